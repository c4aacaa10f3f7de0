#!/usr/bin/env bash
# Records the system calls and the scheduler's switches and wake-ups of the
# flush-rate benchmark's client and of this build's server while it answers
# one change a flush in file mode, and prints where a flush's time goes: the
# median, mean and 90th percentile of each hop from the client's send of the
# flush to its read of the answer (the I/O thread's read, the main thread's
# run, its wake-up of the store's thread, the store's run, its fdatasync,
# its wake-up of the I/O thread, the answer's send and read), the system
# calls and sleeps of each thread per flush, and beside them the same
# figures for the SQLite WAL synchronous=FULL floor's commits, recorded
# while the benchmark measures the floor.
#
#   scripts/flush-timeline.sh [nodes]        (default 20000)
#
# Needs perf (Debian's linux-perf) with access to the tracepoints (root, or
# kernel.perf_event_paranoid <= 1). The tracing slows every hop by a few
# microseconds, so compare runs of this script with each other, not with
# scripts/bench-flush-rate.sh. Variables: ZORV_BUILD_DIR (default ./build,
# with the benchmarks built), RECORD_S (seconds recorded, default 1.5),
# SETTLE_S (seconds between the server's start and the recording, default 3:
# the document is built meanwhile), KEEP_LOGS=1 keeps the folder with the
# recordings. Run it pinned, e.g. `taskset -c 12-13 scripts/flush-timeline.sh`.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
nodes=${1:-20000}
[[ "$nodes" =~ ^[0-9]+$ ]] || { echo "the node count must be a number" >&2; exit 2; }
record_s=${RECORD_S:-1.5}
settle_s=${SETTLE_S:-3}
command -v perf >/dev/null || { echo "perf is missing (Debian package linux-perf)" >&2; exit 2; }
[ -x "$build/bin/TandelFlushRateBench" ] || { echo "no $build/bin/TandelFlushRateBench: build the benchmarks" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/flush-timeline.XXXXXX")
[ "${KEEP_LOGS:-0}" = 1 ] && echo "logs in $work"
seconds=$(python3 -c "print(max(6, int($settle_s + $record_s + 3)))")
ZORV_BENCH_MODES=files ZORV_BENCH_ROUNDS=1 ZORV_BENCH_NODES=$nodes ZORV_BENCH_CADENCES=1 ZORV_BENCH_SECONDS=$seconds \
  ZORV_WIDESHARE_ROOT=${ZORV_WIDESHARE_ROOT:-$top/data} \
  "$build/bin/TandelFlushRateBench" "after=$build/bin/zorv-server" >"$work/bench.log" 2>&1 &
bench=$!
server=""
cleanup_bench() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  kill "$bench" 2>/dev/null || true
  wait "$bench" 2>/dev/null || true
}
# The benchmark (with its server) never outlives the script.
trap 'cleanup_bench; [ "${KEEP_LOGS:-0}" = 1 ] || rm -rf "$work"' EXIT
events=(-e raw_syscalls:sys_enter -e raw_syscalls:sys_exit -e sched:sched_switch -e sched:sched_wakeup)
# The floor is measured first, for as long as a case runs.
sleep 1
perf record -q -o "$work/floor.data" -p "$bench" "${events[@]}" -- sleep 1 >/dev/null 2>&1
for _ in $(seq 1 600); do
  server=$(pgrep -P "$bench" -x zorv-server | head -n 1 || true)
  [ -n "$server" ] && break
  sleep 0.05
done
[ -n "$server" ] || { echo "the server did not start:" >&2; tail -n 20 "$work/bench.log" >&2; exit 1; }
sleep "$settle_s"
perf record -q -o "$work/flush.data" -p "$bench,$server" "${events[@]}" -- sleep "$record_s" >/dev/null 2>&1
wait "$bench" || true
perf script -i "$work/floor.data" -F comm,tid,time,event,trace 2>/dev/null >"$work/floor.txt"
perf script -i "$work/flush.data" -F comm,tid,time,event,trace 2>/dev/null >"$work/flush.txt"
grep -E "^(after|floor)" "$work/bench.log" || true
python3 "$top/scripts/flush-timeline.py" "$work/flush.txt" "$work/floor.txt"

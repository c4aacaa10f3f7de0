#!/usr/bin/env bash
# Records which system calls the fan-out benchmark's server makes while one
# change at a time reaches N readers, and prints per thread where a change's
# time goes: when its first and last send leave (ms after the change's first
# send anywhere), how many sends, acknowledgement reads (recv), epoll waits,
# wake-up writes and futex calls fall within it, and for one change the
# order of those calls as runs ("S158@1.229" = 158 sends from 1.229 ms on).
# The client program's reader threads are listed as well: their recv counts
# the messages they read, their epoll_wait how often they ran out of them.
#
#   scripts/fanout-timeline.sh [readers]        (default 1000)
#
# Needs perf (Debian's linux-perf) with access to the syscall tracepoints
# (root, or kernel.perf_event_paranoid <= 1); the tracing slows the server
# somewhat, so compare runs of this script with each other, not with
# scripts/bench-fanout.sh. Variables: ZORV_BUILD_DIR (default ./build, with
# TandelBench and FanOutClients built), RECORD_S (seconds recorded, default
# 1), SETTLE_S (seconds before recording, default 12: the logins and the
# first changes), GAP_MS (a pause between sends longer than this starts a new
# change, default 0.8; the writer waits at least a millisecond between
# changes), KEEP_LOGS=1 keeps the folder with the recording.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
readers=${1:-1000}
record_s=${RECORD_S:-1}
settle_s=${SETTLE_S:-12}
command -v perf >/dev/null || { echo "perf is missing (Debian package linux-perf)" >&2; exit 2; }
[ -x "$build/bin/TandelBench" ] || { echo "no $build/bin/TandelBench: build the benchmarks first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fanout-timeline.XXXXXX")
[ "${KEEP_LOGS:-0}" = 1 ] && echo "logs in $work"

# Many sequential changes, so that the recording falls among them.
ZORV_FANOUT_SAMPLES=100000 ZORV_FANOUT_BURST=500 ZORV_WIDESHARE_ROOT=${ZORV_WIDESHARE_ROOT:-$top/data} \
  "$build/bin/TandelBench" --benchmark_filter="BM_FanOut/$readers/" >"$work/bench.log" 2>&1 &
bench=$!
cleanup_bench() {
  kill "$bench" 2>/dev/null || true
  pkill -P "$bench" 2>/dev/null || true
  wait "$bench" 2>/dev/null || true
}
# The benchmark (with its client program) never outlives the script.
trap 'cleanup_bench; [ "${KEEP_LOGS:-0}" = 1 ] || rm -rf "$work"' EXIT
sleep "$settle_s"
kill -0 "$bench" 2>/dev/null || { echo "the benchmark ended early:" >&2; tail -n 20 "$work/bench.log" >&2; exit 1; }
# The client program too: how often its reader threads wait for the next
# message shows whether the server's sends keep them busy or wake them one
# message at a time (a wake-up the sending thread pays for).
clients=$(pgrep -P "$bench" -x FanOutClients | paste -sd, - || true)
perf record -q -o "$work/perf.data" -p "$bench${clients:+,$clients}" \
  -e syscalls:sys_enter_sendto -e syscalls:sys_enter_recvfrom -e syscalls:sys_enter_epoll_wait \
  -e syscalls:sys_enter_write -e syscalls:sys_enter_futex -- sleep "$record_s" >/dev/null 2>&1
cleanup_bench
perf script -i "$work/perf.data" -F comm,tid,time,event 2>/dev/null >"$work/calls.txt"

GAP_MS=${GAP_MS:-0.8} python3 - "$work/calls.txt" <<'PY'
import collections, os, statistics, sys

KINDS = {"sendto": "S", "recvfrom": "R", "epoll_wait": "W", "write": "X", "futex": "F"}
calls = collections.defaultdict(list)
names = {}
sends = []
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) < 4:
        continue
    event = parts[-1].rstrip(":").split("sys_enter_")[-1]
    kind = KINDS.get(event)
    if not kind:
        continue
    comm, tid, t = " ".join(parts[:-3]), parts[-3], float(parts[-2].rstrip(":"))
    names[tid] = comm
    calls[tid].append((t, kind))
    # The changes are told apart by the server's sends only.
    if kind == "S" and comm != "FanOutClients":
        sends.append(t)
if not sends:
    sys.exit("no sends recorded")
sends.sort()
# A change: sends with no gap above GAP_MS between them.
gap = float(os.environ["GAP_MS"]) / 1e3
changes, start, prev = [], sends[0], sends[0]
for t in sends[1:]:
    if t - prev > gap:
        changes.append((start, prev))
        start = t
    prev = t
changes.append((start, prev))
inner = changes[2:-2] or changes
print("changes recorded: %d; from a change's first send to its last: median %.3f ms"
      % (len(changes), statistics.median([(b - a) * 1e3 for a, b in inner])))
print("per thread, medians over the changes (ms after the change's first send):")
for tid in sorted(calls, key=lambda k: names[k]):
    rows = []
    for a, b in inner:
        own = [((t - a) * 1e3, k) for t, k in calls[tid] if a - 0.0005 <= t <= b]
        if own:
            own_sends = [t for t, k in own if k == "S"]
            rows.append((own_sends[0] if own_sends else None, own_sends[-1] if own_sends else None,
                         collections.Counter(k for _, k in own)))
    if len(rows) < max(3, len(inner) // 2):
        continue
    def median(values):
        values = [v for v in values if v is not None]
        return "%7.3f" % statistics.median(values) if values else "      -"
    counts = {k: statistics.median([r[2].get(k, 0) for r in rows]) for k in "SRWXF"}
    print("  %-16s first send %s  last send %s  sends %5g  recv %5g  epoll_wait %4g  write %4g  futex %4g"
          % (names[tid], median(r[0] for r in rows), median(r[1] for r in rows), counts["S"], counts["R"],
             counts["W"], counts["X"], counts["F"]))
a, b = inner[len(inner) // 2]
print("one change, in order (kind, count, start in ms):")
for tid in sorted(calls, key=lambda k: names[k]):
    own = [((t - a) * 1e3, k) for t, k in calls[tid] if a - 0.0005 <= t <= b]
    if len(own) < 10:
        continue
    runs, last, count, begin = [], None, 0, 0.0
    for t, k in own:
        if k == last:
            count += 1
            continue
        if last:
            runs.append("%s%d@%.3f" % (last, count, begin))
        last, count, begin = k, 1, t
    runs.append("%s%d@%.3f" % (last, count, begin))
    print("  %-16s %s" % (names[tid], " ".join(runs)))
PY

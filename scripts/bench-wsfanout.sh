#!/usr/bin/env bash
# Benchmarks one note change fanned out by the server program (not run by
# CI), in one run on this machine: the sequential latency (p50, p99, send to
# the last reader's receipt) of a note's text change reaching 1, 100 and
# 1,000 websockets of one room (/ws, one access token, so the gateway feeds
# them from one REST stream) beside the same change read on 1,000 REST
# streams directly, all over the public TLS port of scripts/run.sh's default
# configuration. The writer and the readers are the native program
# WsFanOutReaders (a few threads, each owning many non-blocking TLS sockets
# in an epoll set); READER=python runs the Python readers instead
# (network-frontend/bench/ws_fanout.py, 4 processes), READER="native python"
# both against the same server, one after the other. Beside them, in the
# same run, the native fan-out of the same counts (TandelBench's BM_FanOut:
# raw engine clients on loopback, registered for 10, 100, 1,000 and 10,000
# readers; a count it has no run for shows "-").
# The server runs on cores 0-3, the writer and the readers on 4-7; the
# native benchmark on 0-7 (SERVER_CPUS, CLIENT_CPUS and NATIVE_CPUS move
# them). ROUNDS (default 1) repeats the whole (server
# runs and native fan-out); the table gives every figure's median over the
# rounds, and the server's CPU use over the measured changes (cores, and
# ms per change; the native readers only).
#   scripts/bench-wsfanout.sh
# Variables: ZORV_BUILD_DIR (default ./build), ZORV_SERVER_BUILD_DIR (the
# server program's build, default ZORV_BUILD_DIR: another checkout's, for
# "before" figures read by today's readers), ZORV_JOBS (default 3),
# READERS (websocket counts, default "1 100 1000"), REST_READERS (default
# 1000), EXTRA_RUNS (more runs after those, e.g. "rest:1"), NO_NATIVE=1
# (leaves the native fan-out out), READER, ROUNDS, and the readers'
# CHANGES, WARMUP, CHANGE_TIMEOUT_S (both), READER_THREADS (native),
# READER_PROCS (Python); KEEP_LOGS=1 keeps the work folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/bench-serving.sh
. "$top/scripts/bench-serving.sh"
build=${ZORV_BUILD_DIR:-$top/build}
server_build=${ZORV_SERVER_BUILD_DIR:-$build}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
native_cpus=${NATIVE_CPUS:-0-7}
read -r -a ws_counts <<<"${READERS:-1 100 1000}"
rest_count=${REST_READERS:-1000}
for n in "${ws_counts[@]}" "$rest_count"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "READERS and REST_READERS must hold positive numbers" >&2; exit 2; }
done
read -r -a drivers <<<"${READER:-native}"
use_python=0
for d in "${drivers[@]}"; do
  case "$d" in
    native) ;;
    python) use_python=1 ;;
    *) echo "READER must hold native and/or python" >&2; exit 2 ;;
  esac
done
rounds=${ROUNDS:-1}
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number" >&2; exit 2; }
python=/usr/bin/python3
[ "$use_python" = 0 ] || "$python" -c 'import websockets' 2>/dev/null || { echo "python3-websockets is missing" >&2; exit 1; }
# ZORV_BENCH_NO_BUILD=1 runs a build folder as it is (another checkout's, for "before" figures).
native_targets=()
[ "${NO_NATIVE:-0}" = 1 ] || native_targets=(TandelBench FanOutClients)
[ "${ZORV_BENCH_NO_BUILD:-0}" = 1 ] ||
  cmake --build "$build" --target zorv-tessary-server WsFanOutReaders "${native_targets[@]}" \
    --parallel "${ZORV_JOBS:-3}" >/dev/null
program=$server_build/bin/zorv-tessary-server
[ -x "$program" ] || { echo "$program is missing" >&2; exit 1; }
readers_program=$build/bin/WsFanOutReaders
[ -x "$readers_program" ] || { echo "$readers_program is missing" >&2; exit 1; }

# Every reader is a descriptor in the server and in the readers.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-wsfanout.XXXXXX")
run_pid=
stop_server() {
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  run_pid=
}
cleanup() {
  stop_server
  if [ "${KEEP_LOGS:-0}" = 1 ]; then echo "logs in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

start_server() {
  ZORV_RUN_NO_BUILD=1 ZORV_RUN_DATA="$work/data" ZORV_PORT="$port" ZORV_BUILD_DIR="$server_build" \
    taskset -c "$server_cpus" "$top/scripts/run.sh" >"$work/run.out" 2>&1 &
  run_pid=$!
  wait_until_serving "$work/run.out" "$run_pid" 'Ctrl-C stops' 1500
  # The server program is run.sh's child.
  server_pid=$(ps -o pid=,comm= --ppid "$run_pid" | awk '$2 ~ /^zorv-tessary/ { print $1; exit }')
}
# The first start writes the configuration. All readers come from one
# address, 127.0.0.1, at once: the public port's bounds per client address
# (connections held, opened a second, waiting for their first bytes) are
# raised for this run, and so are the deadlines for a connection's first
# bytes and its TLS handshake (a reader process that opens hundreds of
# connections at once sends the last ones' first bytes late); then the
# server starts again on it.
start_server
stop_server
awk '{ print } /^\[reverse-proxy\]/ {
  print "max-connections-per-address=20000"
  print "new-connections-per-address-per-sec=20000"
  print "max-peek-waiting-per-address=20000"
  print "peek-timeout-sec=120"
  print "handshake-timeout-sec=120"
}' "$work/data/server.ini" >"$work/server.ini.new"
chmod 600 "$work/server.ini.new"
mv "$work/server.ini.new" "$work/data/server.ini"
start_server
cert=$(sed -n 's/^certificate: \(.*\) (SHA-256.*/\1/p' "$work/run.out")
# A throwaway administrator of this run's own data folder; its generated
# password reaches the driver through the environment, not its arguments.
password=$("$program" --server-config "$work/data/server.ini" --create-admin bench@example.org 2>/dev/null |
  sed -n 's/^ *Password: //p')
[ -n "$password" ] || { echo "--create-admin printed no password" >&2; exit 1; }

curl -sS -o /dev/null --cacert "$cert" "https://127.0.0.1:$port/api/v1/server-info" || { echo "the server's certificate does not verify" >&2; exit 1; }
runs=()
for n in "${ws_counts[@]}"; do runs+=("ws:$n"); done
runs+=("rest:$rest_count")
[ -n "${EXTRA_RUNS:-}" ] && read -r -a extra <<<"$EXTRA_RUNS" && runs+=("${extra[@]}")
native_counts=$(printf '%s\n' "${ws_counts[@]}" "$rest_count" | sort -un)
load_start=$(uptime | sed 's/.*load average: //')
# Every figure of every round: "<driver> <mode> <readers> <p50> <p99> <server cores> <server ms per change>".
: >"$work/figures"
for round in $(seq "$rounds"); do
  [ -n "$run_pid" ] || start_server
  for driver in "${drivers[@]}"; do
    echo "round $round, $driver readers (load average $(uptime | sed 's/.*load average: //'))"
    if [ "$driver" = native ]; then
      FANOUT_PASSWORD=$password SERVER_PID=$server_pid taskset -c "$client_cpus" "$readers_program" \
        "$port" "$cert" bench@example.org "${runs[@]}" | tee "$work/results-$round-$driver"
    else
      FANOUT_PASSWORD=$password taskset -c "$client_cpus" "$python" "$top/network-frontend/bench/ws_fanout.py" \
        "$port" "$cert" bench@example.org "${runs[@]}" | tee "$work/results-$round-$driver"
    fi
    awk -v driver="$driver" '/^RESULT/ {
      delete f
      for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
      print driver, f["mode"], f["readers"], f["p50_ms"], f["p99_ms"], ("server_cpu" in f ? f["server_cpu"] : "-"),
        ("server_cpu_ms" in f ? f["server_cpu_ms"] : "-")
    }' "$work/results-$round-$driver" >>"$work/figures"
  done
  # The native fan-out of the same counts, after the server above has
  # stopped (its readers are gone; the native benchmark starts a server of
  # its own in file mode).
  stop_server
  if [ "${NO_NATIVE:-0}" != 1 ]; then
    for n in $native_counts; do
      out=$work/native-$round-$n.log
      ZORV_WIDESHARE_ROOT=${ZORV_WIDESHARE_ROOT:-$top/data} taskset -c "$native_cpus" "$build/bin/TandelBench" \
        --benchmark_filter="^BM_FanOut/$n/" >"$out" 2>&1 || true
      line=$(grep '^RESULT' "$out" | tail -n 1 || true)
      [ -n "$line" ] || continue
      n50=$(tr ' ' '\n' <<<"$line" | sed -n 's/^p50_ms=//p')
      n99=$(tr ' ' '\n' <<<"$line" | sed -n 's/^p99_ms=//p')
      echo "round $round, native fan-out $n: p50_ms=$n50 p99_ms=$n99"
      echo "engine native $n $n50 $n99 - -" >>"$work/figures"
    done
  fi
done
load_end=$(uptime | sed 's/.*load average: //')

# The median of each figure over the rounds: "<driver> <mode> <readers> <p50> <p99> <cores> <ms per change>".
medians=$(awk '
  function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    if (n == 0) return "-"
    return n % 2 ? a[(n + 1) / 2] : sprintf("%.3f", (a[n / 2] + a[n / 2 + 1]) / 2)
  }
  {
    key = $1 " " $2 " " $3
    if (!(key in seen)) { seen[key] = 1; order[++count] = key }
    p50[key] = p50[key] " " $4; p99[key] = p99[key] " " $5
    if ($6 != "-") cpu[key] = cpu[key] " " $6
    if ($7 != "-") cost[key] = cost[key] " " $7
  }
  END {
    for (i = 1; i <= count; ++i) {
      k = order[i]
      print k, median(substr(p50[k], 2)), median(substr(p99[k], 2)), (k in cpu ? median(substr(cpu[k], 2)) : "-"),
        (k in cost ? median(substr(cost[k], 2)) : "-")
    }
  }' "$work/figures")
echo
echo "one note change to N readers of one canvas; $(nproc) CPUs (nproc); server on CPUs $server_cpus, writer and readers on $client_cpus, native fan-out on $native_cpus;" \
  "medians of $rounds round(s); load average $load_start at the start, $load_end at the end"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
lookup() { awk -v key="$1 $2 $3" -v col="$4" '$1 " " $2 " " $3 == key { print $col; found = 1 } END { if (!found) print "-" }' <<<"$medians"; }
echo "| readers | p50 ms | p99 ms | p50 / REST $rest_count | p99 / REST $rest_count | native p50 ms | native p99 ms |" \
  "p50 / native | p99 / native | server CPU (cores) | server CPU ms per change |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
while read -r driver mode n a b cpu cost; do
  [ "$driver" = engine ] && continue
  rest50=$(lookup "$driver" rest "$rest_count" 4)
  rest99=$(lookup "$driver" rest "$rest_count" 5)
  n50=$(lookup engine native "$n" 4)
  n99=$(lookup engine native "$n" 5)
  echo "| $mode $n ($driver readers) | $a | $b | $(ratio "$a" "$rest50") | $(ratio "$b" "$rest99") | $n50 | $n99 |" \
    "$(ratio "$a" "$n50") | $(ratio "$b" "$n99") | $cpu | $cost |"
done <<<"$medians"

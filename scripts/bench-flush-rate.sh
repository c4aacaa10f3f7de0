#!/usr/bin/env bash
# Benchmarks acknowledged flushes per second (not run by CI) of this build's
# engine server program and, in the same run, a reference build's (by
# default the main checkout's build), in file mode and PostgreSQL mode, at
# 1,000, 20,000 and 50,000 nodes with a flush after every change and after
# every 25, beside the SQLite WAL synchronous=FULL and pgbench floors of the
# same run: see Tandel/bench/storage/FlushRateBench.cpp. Each case runs in
# rounds whose order of the programs turns each round (the first is
# favoured), and ends with the medians over the rounds, the after / before
# ratio of each round among them. PostgreSQL mode and pgbench run on a
# private cluster with fsync on. Prints the core count, the CPUs the run is
# pinned to and the load before and after.
#   scripts/bench-flush-rate.sh [seconds per case and round, default 3]
# Variables: ZORV_BUILD_DIR (default ./build), ZORV_REFERENCE_BUILD_DIR
# (default /work/main/build; empty measures this build alone),
# ZORV_BENCH_ROUNDS (default 4), ZORV_BENCH_MODES, ZORV_BENCH_NODES,
# ZORV_BENCH_CADENCES (see the source).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
reference=${ZORV_REFERENCE_BUILD_DIR-/work/main/build}
seconds=${1:-3}
[[ "$seconds" =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "the seconds per case must be a number" >&2; exit 2; }
bench=$build/bin/TandelFlushRateBench
[ -x "$bench" ] || { echo "no benchmark at $bench (ZORV_BUILD_BENCHMARKS=ON)" >&2; exit 1; }
programs=()
if [ -n "$reference" ]; then
  [ -x "$reference/bin/zorv-server" ] || { echo "no server program at $reference/bin/zorv-server" >&2; exit 1; }
  before=$reference/bin/zorv-server
  # A reference build copied with its lib folder still finds its libraries
  # through the run path of the build it was made in, which may since hold
  # other code: it runs with its own libraries first (exec keeps the pid the
  # benchmark reads the thread sleeps of).
  if [ -d "$reference/lib" ]; then
    wrapper_dir=$(mktemp -d)
    printf '#!/bin/sh\nLD_LIBRARY_PATH=%q${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} exec %q "$@"\n' \
      "$(cd "$reference/lib" && pwd)" "$(cd "$reference/bin" && pwd)/zorv-server" >"$wrapper_dir/zorv-server"
    chmod +x "$wrapper_dir/zorv-server"
    before=$wrapper_dir/zorv-server
  fi
  programs+=("before=$before")
fi
programs+=("after=$build/bin/zorv-server")
# Both programs take this checkout's data folder: a reference build copied
# without its sources has none beside it to find.
export ZORV_WIDESHARE_ROOT=${ZORV_WIDESHARE_ROOT:-$top/data}
# PostgreSQL mode runs on a cluster of its own with fsync on, so that the
# server's flushes and pgbench's floor both wait for the disk, as they would
# on a real installation (the tests' cluster does not sync).
pg_state=$(mktemp -d)
cleanup() {
  "$top/scripts/pg-test-cluster.sh" stop "$pg_state" >/dev/null 2>&1 || true
  rm -rf "$pg_state" ${wrapper_dir:+"$wrapper_dir"}
}
trap cleanup EXIT
ZORV_PG_FSYNC=on "$top/scripts/pg-test-cluster.sh" start "$pg_state"
export ZORV_TEST_PG_DIR=$pg_state
echo "cores: $(nproc); pinned to: $(taskset -pc $$ | sed 's/.*: //'); load: $(cut -d' ' -f1-3 /proc/loadavg);" \
  "PostgreSQL fsync: on"
ZORV_BENCH_SECONDS=$seconds "$bench" "${programs[@]}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Benchmarks the flush latency of the file store during compactions of a
# 50,000-node document (not run by CI), beside the flush latency without
# compaction, for this build's engine server program and, in the same run,
# a reference build's (by default the main checkout's build): see
# Tandel/bench/storage/FlushCompactionBench.cpp. Prints the core count and
# load before and after.
#   scripts/bench-flush-compaction.sh [flushes per run, default 200]
# Variables: ZORV_BUILD_DIR (default ./build), ZORV_REFERENCE_BUILD_DIR
# (default /work/main/build; empty measures this build alone).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
reference=${ZORV_REFERENCE_BUILD_DIR-/work/main/build}
flushes=${1:-200}
[[ "$flushes" =~ ^[1-9][0-9]*$ ]] || { echo "the flushes per run must be a positive number" >&2; exit 2; }
bench=$build/bin/TandelFlushCompactionBench
[ -x "$bench" ] || { echo "no benchmark at $bench (ZORV_BUILD_BENCHMARKS=ON)" >&2; exit 1; }
programs=()
if [ -n "$reference" ]; then
  [ -x "$reference/bin/zorv-server" ] || { echo "no server program at $reference/bin/zorv-server" >&2; exit 1; }
  programs+=("before=$reference/bin/zorv-server")
fi
programs+=("after=$build/bin/zorv-server")
echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
ZORV_BENCH_FLUSHES=$flushes "$bench" "${programs[@]}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

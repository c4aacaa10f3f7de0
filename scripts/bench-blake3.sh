#!/usr/bin/env bash
# BLAKE3 on one thread beside b3sum --num-threads 1 (not run by CI): runs the
# Blake3Bench cases of TorvikBench (the hash of a 256 MiB buffer in memory
# with AVX2, and of a 256 MiB file read in 64 KiB and 1 MiB pieces) and b3sum
# on the same file, REPS repetitions interleaved at random, on one CPU. On a
# loaded machine the best repetition is the figure least disturbed by other
# work, so the script prints the best real time of each case and its speed
# as a multiple of b3sum's best (above 1: faster than b3sum).
#   scripts/bench-blake3.sh [build dir ...]
# The build dirs default to ./build (each must hold bin/TorvikBench; give
# another checkout's first for "before" figures). Variables: CPU (default 6),
# REPS (default 8).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$top/build")
cpu=${CPU:-6}
reps=${REPS:-8}
[[ "$cpu" =~ ^[0-9]+$ ]] || { echo "CPU must be a CPU number" >&2; exit 2; }
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || { echo "REPS must be a positive number" >&2; exit 2; }
command -v b3sum >/dev/null || { echo "b3sum is missing (Debian package b3sum)" >&2; exit 1; }
for build in "${builds[@]}"; do
  [ -x "$build/bin/TorvikBench" ] || { echo "no TorvikBench in $build/bin" >&2; exit 1; }
done
echo "cores $(nproc), CPU $cpu, $(uptime | sed 's/.*load/load/')"
for build in "${builds[@]}"; do
  echo "== $build"
  taskset -c "$cpu" "$build/bin/TorvikBench" --benchmark_filter='^(memory/impl:2|file|b3sumFile)' \
    --benchmark_min_time=0.5 --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
best = {}
for run in json.load(sys.stdin)["benchmarks"]:
    if run.get("run_type") != "iteration" or run.get("error_occurred"):
        continue
    name = run["run_name"].removesuffix("/real_time")
    best[name] = min(best.get(name, float("inf")), run["real_time"])
anchor = best.get("b3sumFile")
for name in sorted(best):
    ratio = "%5.2f x b3sum" % (anchor / best[name]) if anchor else "(no b3sum figure)"
    print("%-24s best %7.1f ms  %s" % (name, best[name], ratio))
'
done
echo "after: $(uptime | sed 's/.*load/load/')"

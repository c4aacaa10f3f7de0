#!/usr/bin/env bash
# BLAKE3 on one thread beside b3sum --num-threads 1 (not run by CI): runs the
# Blake3Bench cases of TorvikBench (the hash of a 256 MiB buffer in memory
# with AVX2, and of a 256 MiB file read in 64 KiB and 1 MiB pieces) and b3sum
# on the same file, REPS repetitions interleaved at random, on one CPU. With
# several build dirs (say another checkout's first, for "before" figures) the
# builds take turns, ROUNDS times, so that each sees the same load. On a
# loaded machine the best repetition is the figure least disturbed by other
# work: the script prints each case's best real time and, as a multiple of
# b3sum's time in the same run (above 1: faster than b3sum), the ratio of the
# best times of each round, their median and range.
#   scripts/bench-blake3.sh [build dir ...]
# The build dirs default to ./build (each must hold bin/TorvikBench).
# Variables: CPU (default 6), REPS (default 8), ROUNDS (default 1).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$top/build")
cpu=${CPU:-6}
reps=${REPS:-8}
rounds=${ROUNDS:-1}
[[ "$cpu" =~ ^[0-9]+$ ]] || { echo "CPU must be a CPU number" >&2; exit 2; }
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || { echo "REPS must be a positive number" >&2; exit 2; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number" >&2; exit 2; }
command -v b3sum >/dev/null || { echo "b3sum is missing (Debian package b3sum)" >&2; exit 1; }
for build in "${builds[@]}"; do
  [ -x "$build/bin/TorvikBench" ] || { echo "no TorvikBench in $build/bin" >&2; exit 1; }
done
results=$(mktemp)
trap 'rm -f "$results"' EXIT
echo "cores $(nproc --all), CPU $cpu, $(uptime | sed 's/.*load/load/')"
for round in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    taskset -c "$cpu" "${builds[$i]}/bin/TorvikBench" --benchmark_filter='^(memory/impl:2|file|b3sumFile)' \
      --benchmark_min_time=0.5 --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
      --benchmark_format=json 2>/dev/null |
      python3 -c '
import json, sys
for run in json.load(sys.stdin)["benchmarks"]:
    if run.get("run_type") == "iteration" and not run.get("error_occurred"):
        print(sys.argv[1], sys.argv[2], run["run_name"].removesuffix("/real_time"), run["real_time"])
' "$round" "$i" >>"$results"
  done
done
python3 - "$results" "${builds[@]}" <<'PY'
import statistics, sys
builds = sys.argv[2:]
best, rounds = {}, {}
for line in open(sys.argv[1]):
    r, b, name, t = line.split()
    key = (int(b), name)
    best[key] = min(best.get(key, float("inf")), float(t))
    run = rounds.setdefault((r, int(b)), {})
    run[name] = min(run.get(name, float("inf")), float(t))
for b, build in enumerate(builds):
    print("== " + build)
    for name in sorted(n for bb, n in best if bb == b):
        ratios = [run["b3sumFile"] / run[name] for (r, bb), run in rounds.items()
                  if bb == b and "b3sumFile" in run and name in run]
        text = "%-24s best %7.1f ms" % (name, best[(b, name)])
        if name != "b3sumFile" and ratios:
            text += "  %5.2f x b3sum" % statistics.median(ratios)
            if len(ratios) > 1:
                text += " (%.2f-%.2f in %d rounds)" % (min(ratios), max(ratios), len(ratios))
        print(text)
PY
echo "after: $(uptime | sed 's/.*load/load/')"

# shellcheck shell=bash
# scripts/bench-serving.sh - sourced by the benchmark scripts that start the
# server through scripts/run.sh.
#
#   wait_until_serving OUT PID PATTERN TRIES
# Waits, 20 ms a try, until the file OUT (run.sh's output) holds PATTERN;
# ends the calling script with OUT's text when the process PID ends first or
# the tries run out.
wait_until_serving() {
  local out=$1 pid=$2 pattern=$3 tries=$4
  for _ in $(seq "$tries"); do
    grep -q "$pattern" "$out" && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; echo "run.sh ended before serving" >&2; exit 1; }
    sleep 0.02
  done
  cat "$out" >&2
  echo "run.sh did not serve in time" >&2
  exit 1
}

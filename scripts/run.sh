#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the main program.
# The server program does not exist yet; until it does, this runs the
# base runtime's benchmark program, which exercises logging, locks and
# the futures library on this machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
exec "$build/bin/TorvikBench" "$@"

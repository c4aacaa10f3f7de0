#!/usr/bin/env bash
# Configures and builds everything into ./build (or $ZORV_BUILD_DIR).
# ZORV_JOBS sets how many compile jobs run at once (default: every core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
jobs=${ZORV_JOBS:-$(nproc)}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "$@"
cmake --build "$build" --parallel "$jobs"

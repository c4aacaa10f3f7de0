#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   scripts/test.sh          set up, build and run every test (the README's
#                            test command)
#   scripts/test.sh build    only set up and build
#   scripts/test.sh run      only run the tests of the last build
# ZORV_JOBS sets how many compile jobs and tests run at once (default: every
# core for the build; for the tests every core, and twice the cores below 4
# cores). In a ThreadSanitizer build the tests run with tsan.supp. Warnings
# fail the build here (ZORV_WERROR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
what=${1:-all}
case "$what" in
  all | build | run) ;;
  *)
    echo "usage: scripts/test.sh [build | run]" >&2
    exit 2
    ;;
esac
if [ "$what" != run ]; then
  "$top/scripts/setup.sh"
  # Line tables and function names are all the tests need of the debug
  # information (call stacks name functions, files and lines); the full
  # information (-g) costs a fifth more compile time.
  "$top/scripts/build.sh" -DZORV_WERROR=ON "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DZORV_LIBRARY_UNITY=8 -DZORV_LIBRARY_PCH=ON -DZORV_TEST_UNITY=12 -DZORV_TEST_OPTIMIZATION=-Og
fi
if [ "$what" != build ]; then
  cd "$build"
  # Most tests spend their time waiting on sockets, the database and child
  # processes rather than computing, so where cores are few one test per
  # core leaves them idle: on 2 cores, 4 tests at once run the whole suite a
  # quarter faster. From 4 cores on, one per core already keeps them busy.
  cores=$(nproc)
  test_jobs=$cores
  if [ "$cores" -lt 4 ]; then test_jobs=$((cores * 2)); fi
  ctest --output-on-failure --timeout 300 -j "${ZORV_JOBS:-$test_jobs}"
fi

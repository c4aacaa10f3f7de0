#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
# ZORV_JOBS sets how many compile jobs and tests run at once (default: every
# core). In a ThreadSanitizer build the tests run with tsan.supp. Warnings
# fail the build here (ZORV_WERROR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh" -DZORV_WERROR=ON
cd "$build"
ctest --output-on-failure --timeout 300 -j "${ZORV_JOBS:-$(nproc)}"

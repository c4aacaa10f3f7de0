#!/usr/bin/env bash
# Runs a test program with the project's sanitizer suppressions added to
# whatever TSAN_OPTIONS and LSAN_OPTIONS the caller set (the build uses it as
# the test launcher of ThreadSanitizer and AddressSanitizer builds).
top=$(cd "$(dirname "$0")/.." && pwd)
export TSAN_OPTIONS="suppressions=$top/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$top/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec "$@"

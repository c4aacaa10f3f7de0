#!/usr/bin/env bash
# Runs a test program with the project's ThreadSanitizer suppressions added to
# whatever TSAN_OPTIONS the caller set (the build uses it as the test launcher
# of ThreadSanitizer builds).
top=$(cd "$(dirname "$0")/.." && pwd)
export TSAN_OPTIONS="suppressions=$top/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
exec "$@"

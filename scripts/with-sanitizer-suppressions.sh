#!/usr/bin/env bash
# Runs a test program with the project's sanitizer suppressions added to
# whatever TSAN_OPTIONS and LSAN_OPTIONS the caller set (the build uses it as
# the test launcher of ThreadSanitizer and AddressSanitizer builds).
#
# The thread checker keeps the largest access history it can (history_size=7,
# about 30 MB more per test process): the suppressions of Qt's posted-event
# queue match the posting side's frames, and with the default history a busy
# thread's older accesses are forgotten before the receiving thread's, so a
# loaded machine got reports whose posting side read "failed to restore the
# stack" and that no suppression could match.
top=$(cd "$(dirname "$0")/.." && pwd)
export TSAN_OPTIONS="suppressions=$top/tsan.supp history_size=7${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$top/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec "$@"

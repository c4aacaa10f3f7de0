#!/usr/bin/env bash
# Runs one command under a private X server of its own (Xvfb) with Mesa's
# software rasteriser, then stops that server. Used by the tests that need a
# real display: GL contexts and screen lists.
#
#   with-xvfb.sh [--screen WxHxD]... [--] command [args...]
#
# Without --screen the server has one screen of 1280x1024x24. The display
# number is chosen by the server (-displayfd), so parallel runs never clash.
# No display is a failure of the run, never a silent skip.
set -euo pipefail

screens=()
while [ $# -gt 0 ]; do
  case "$1" in
    --screen) screens+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "with-xvfb.sh: no command given" >&2; exit 2; }
[ ${#screens[@]} -gt 0 ] || screens=("1280x1024x24")

command -v Xvfb >/dev/null || { echo "with-xvfb.sh: Xvfb is not installed (package xvfb)" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

args=(-displayfd 3 -nolisten tcp -noreset)
i=0
for s in "${screens[@]}"; do
  args+=(-screen "$i" "$s")
  i=$((i + 1))
done
Xvfb "${args[@]}" 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!

# The server writes its display number to fd 3 once it accepts clients.
for _ in $(seq 1 1000); do
  if [ -s "$work/display" ] && grep -q . "$work/display"; then break; fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "with-xvfb.sh: Xvfb ended before it served a display:" >&2
    cat "$work/xvfb.log" >&2
    exit 2
  fi
  sleep 0.01
done
display=$(head -n1 "$work/display" | tr -d '[:space:]')
[ -n "$display" ] || { echo "with-xvfb.sh: Xvfb gave no display number in 10 s" >&2; cat "$work/xvfb.log" >&2; exit 2; }

export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
export GALLIUM_DRIVER=llvmpipe
export LIBGL_ALWAYS_SOFTWARE=1
set +e
"$@"
rc=$?
set -e
exit "$rc"

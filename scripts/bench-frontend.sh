#!/usr/bin/env bash
# Benchmarks the HTTP front end beside nginx serving the same bytes on the
# same machine (not run by CI):
#   - /api/v1/server-info, answered inside the slot by the benchmark's
#     callback table, against nginx serving those bytes as a static file;
#   - a 1 MiB download (/api/v1/assets/<hash>) against nginx serving the
#     same file;
#   - the answer-to-socket latency (p50, p99) of answers sent to 100 and to
#     1,000 open subscription streams at once.
# Servers run on cores 0-3, wrk on cores 4-7. Installs wrk when missing.
#   scripts/bench-frontend.sh [seconds per run, default 10]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
seconds=${1:-10}

if ! command -v wrk >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y wrk; else sudo apt-get install -y wrk; fi
fi
command -v nginx >/dev/null || { echo "nginx is missing (scripts/setup.sh installs it)" >&2; exit 1; }
cmake --build "$build" --target NetworkFrontendBench --parallel "${ZORV_JOBS:-5}" >/dev/null

work=$(mktemp -d)
fe_pid=
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "$fe_pid" ] && kill "$fe_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c 1048576 /dev/urandom >"$work/file.bin"
mkfifo "$work/fe-in"
taskset -c 0-3 "$build/bin/NetworkFrontendBench" serve "$work/file.bin" <"$work/fe-in" >"$work/fe-out" &
fe_pid=$!
exec 3>"$work/fe-in"
for _ in $(seq 200); do grep -q '^port ' "$work/fe-out" 2>/dev/null && break; sleep 0.05; done
fe_port=$(awk '/^port /{print $2}' "$work/fe-out")
fe="http://127.0.0.1:$fe_port"

mkdir -p "$work/root/api/v1/assets"
curl -s "$fe/api/v1/server-info" >"$work/root/api/v1/server-info"
cp "$work/file.bin" "$work/root/api/v1/assets/x"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  default_type text/plain;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/root; }
}
CONF
mkdir -p "$work/tmp"
# nginx's workers read the files as another user.
chmod -R a+rX "$work"
taskset -c 0-3 nginx -p "$work" -c "$work/nginx.conf"
ng="http://127.0.0.1:$nginx_port"
cmp -s <(curl -s "$fe/api/v1/assets/x") <(curl -s "$ng/api/v1/assets/x") || { echo "the two downloads differ" >&2; exit 1; }

rate() { taskset -c 4-7 wrk -t4 -c64 -d"${seconds}s" "$1" | awk '/Requests\/sec/{print $2}'; }
echo "cores: $(nproc), load before: $(uptime | sed 's/.*load average: //')"
for path in /api/v1/server-info /api/v1/assets/x; do
  a=$(rate "$fe$path")
  b=$(rate "$ng$path")
  printf '%-22s front end %10s req/s   nginx %10s req/s   ratio %s\n' "$path" "$a" "$b" \
    "$(python3 -c "print(round($a/$b, 3))")"
done
for streams in 100 1000; do taskset -c 0-7 "$build/bin/NetworkFrontendBench" latency "$streams"; done
echo "load after: $(uptime | sed 's/.*load average: //')"

#!/usr/bin/env bash
# Benchmarks the reverse proxy's HTTP path beside haproxy (not run by CI):
# both in front of the same REST front end (the front-end benchmark's
# server, answering /api/v1/server-info inside its slot), requests per second
# and p99 latency of that route through each, with wrk, in the same run.
# The backend runs on cores 0-3, the proxy under test on 4-7, wrk on 8-11.
#   scripts/bench-proxy.sh [seconds per run, default 10]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
seconds=${1:-10}

command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }
command -v haproxy >/dev/null || { echo "haproxy is missing (apt-get install -y haproxy)" >&2; exit 1; }
cmake --build "$build" --target NetworkFrontendBench zorv-network-frontend --parallel "${ZORV_JOBS:-3}" >/dev/null
lib=$(find "$build" -name 'libzorv-network-frontend.so*' -type f | head -1)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The backend.
head -c 16 /dev/urandom >"$work/file.bin"
mkfifo "$work/fe-in"
taskset -c 0-3 "$build/bin/NetworkFrontendBench" serve "$work/file.bin" <"$work/fe-in" >"$work/fe-out" &
pids+=($!)
exec 3>"$work/fe-in"
for _ in $(seq 200); do grep -q '^port ' "$work/fe-out" 2>/dev/null && break; sleep 0.05; done
fe_port=$(awk '/^port /{print $2}' "$work/fe-out")

# The reverse proxy, through its C export on a thread of a small host.
proxy_port=$(free_port)
taskset -c 4-7 python3 - "$lib" "$proxy_port" "$fe_port" <<'PY' &
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.StartReverseProxy.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
settings = '{"Host": "127.0.0.1", "Port": %s, "RestapiPort": %s}' % (sys.argv[2], sys.argv[3])
sys.exit(lib.StartReverseProxy(None, settings.encode()))
PY
pids+=($!)

# haproxy in front of the same backend.
haproxy_port=$(free_port)
cat >"$work/haproxy.cfg" <<CONF
global
  nbthread 4
  maxconn 4096
defaults
  mode http
  timeout connect 10s
  timeout client 120s
  timeout server 120s
  option http-keep-alive
frontend public
  bind 127.0.0.1:$haproxy_port
  default_backend rest
backend rest
  http-reuse always
  server fe 127.0.0.1:$fe_port
CONF
taskset -c 4-7 haproxy -f "$work/haproxy.cfg" -db >/dev/null 2>&1 &
pids+=($!)

path=/api/v1/server-info
for port in "$proxy_port" "$haproxy_port"; do
  for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port$path" >/dev/null && break; sleep 0.05; done
done
cmp -s <(curl -s "http://127.0.0.1:$proxy_port$path") <(curl -s "http://127.0.0.1:$haproxy_port$path") ||
  { echo "the two answers differ" >&2; exit 1; }

run() { taskset -c 8-11 wrk -t4 -c64 -d"${seconds}s" --latency "$1"; }
# Requests per second, p99 and the answers that were not 2xx or 3xx (wrk
# counts those too; any of them makes the figure void).
figures() { awk '/Requests\/sec/{r=$2} /^ +99%/{p=$2} /Non-2xx/{n=$NF} END{print r, p, n+0}'; }
echo "cores: $(nproc), load before: $(uptime | sed 's/.*load average: //')"
read -r direct_rate direct_p99 direct_bad < <(run "http://127.0.0.1:$fe_port$path" | figures)
read -r proxy_rate proxy_p99 proxy_bad < <(run "http://127.0.0.1:$proxy_port$path" | figures)
read -r ha_rate ha_p99 ha_bad < <(run "http://127.0.0.1:$haproxy_port$path" | figures)
printf '%-10s %12s req/s   p99 %-8s non-2xx %s\n' "direct" "$direct_rate" "$direct_p99" "$direct_bad" \
  "proxy" "$proxy_rate" "$proxy_p99" "$proxy_bad" "haproxy" "$ha_rate" "$ha_p99" "$ha_bad"
echo "proxy/haproxy requests per second: $(python3 -c "print(round($proxy_rate/$ha_rate, 3))")"
echo "load after: $(uptime | sed 's/.*load average: //')"

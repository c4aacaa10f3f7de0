#!/usr/bin/env bash
# Benchmarks the reverse proxy's HTTP path beside haproxy (not run by CI):
# both in front of the same REST front end (the front-end benchmark's
# server, answering /api/v1/server-info inside its slot), in the same run:
# requests per second and p99 latency of that route through each, with wrk,
# plain and over TLS (both terminating TLS with the same RSA certificate,
# the same minimum version, groups and TLS 1.2 suites, no ALPN), and full
# handshakes per second with openssl s_time (no session reuse).
# The backend runs on cores 0-3, the proxy under test on 4-7, the clients
# on 8-11.
#   scripts/bench-proxy.sh [seconds per run, default 10]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
seconds=${1:-10}

command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }
command -v haproxy >/dev/null || { echo "haproxy is missing (apt-get install -y haproxy)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl is missing" >&2; exit 1; }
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

# The certificate both proxies serve (haproxy wants the pair in one file).
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
cat "$work/cert.pem" "$work/key.pem" >"$work/pair.pem"

# The reverse proxy, through its C export on a thread of a small host; one
# run per process, so the TLS run is a second host.
start_proxy() {
  taskset -c 4-7 python3 - "$lib" "$1" <<'PY' &
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.StartReverseProxy.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
sys.exit(lib.StartReverseProxy(None, sys.argv[2].encode()))
PY
  pids+=($!)
}
proxy_port=$(free_port)
start_proxy "{\"Host\": \"127.0.0.1\", \"Port\": $proxy_port, \"RestapiPort\": $fe_port}"
proxy_tls_port=$(free_port)
start_proxy "{\"Host\": \"127.0.0.1\", \"Port\": $proxy_tls_port, \"RestapiPort\": $fe_port, \"SSLEnabled\": true,
  \"SslCertFile\": \"$work/cert.pem\", \"SslKeyFile\": \"$work/key.pem\"}"

# haproxy in front of the same backend, with the proxy's TLS parameters.
haproxy_port=$(free_port)
haproxy_tls_port=$(free_port)
cat >"$work/haproxy.cfg" <<CONF
global
  nbthread 4
  maxconn 4096
  ssl-default-bind-options ssl-min-ver TLSv1.2
  ssl-default-bind-ciphers ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA
  ssl-default-bind-curves P-521:P-384:P-256
defaults
  mode http
  timeout connect 10s
  timeout client 120s
  timeout server 120s
  option http-keep-alive
frontend public
  bind 127.0.0.1:$haproxy_port
  default_backend rest
frontend public-tls
  bind 127.0.0.1:$haproxy_tls_port ssl crt $work/pair.pem
  default_backend rest
backend rest
  http-reuse always
  server fe 127.0.0.1:$fe_port
CONF
taskset -c 4-7 haproxy -f "$work/haproxy.cfg" -db >/dev/null 2>&1 &
pids+=($!)

path=/api/v1/server-info
for url in "http://127.0.0.1:$proxy_port" "http://127.0.0.1:$haproxy_port" "https://127.0.0.1:$proxy_tls_port" \
  "https://127.0.0.1:$haproxy_tls_port"; do
  for _ in $(seq 200); do curl -sfk "$url$path" >/dev/null && break; sleep 0.05; done
done
cmp -s <(curl -s "http://127.0.0.1:$proxy_port$path") <(curl -s "http://127.0.0.1:$haproxy_port$path") ||
  { echo "the two answers differ" >&2; exit 1; }
cmp -s <(curl -s --cacert "$work/cert.pem" "https://127.0.0.1:$proxy_tls_port$path") \
  <(curl -s --cacert "$work/cert.pem" "https://127.0.0.1:$haproxy_tls_port$path") ||
  { echo "the two answers over TLS differ" >&2; exit 1; }

run() { taskset -c 8-11 wrk -t4 -c64 -d"${seconds}s" --latency "$1"; }
# Requests per second, p99 and the answers that were not 2xx or 3xx (wrk
# counts those too; any of them makes the figure void).
figures() { awk '/Requests\/sec/{r=$2} /^ +99%/{p=$2} /Non-2xx/{n=$NF} END{print r, p, n+0}'; }
# Full handshakes per second: four s_time clients at once (one per client
# core), each opening new sessions for the whole run; the sum of their
# connection counts over the run's real seconds.
handshakes() {
  local outs=()
  for core in 8 9 10 11; do
    taskset -c "$core" openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" >"$work/stime.$core" 2>&1 &
    outs+=($!)
  done
  wait "${outs[@]}"
  cat "$work"/stime.* | awk '/connections in [0-9.]+ real seconds/{n+=$1; if ($4>t) t=$4} END{printf "%.0f\n", n/t}'
}
echo "cores: $(nproc), load before: $(uptime | sed 's/.*load average: //')"
read -r direct_rate direct_p99 direct_bad < <(run "http://127.0.0.1:$fe_port$path" | figures)
read -r proxy_rate proxy_p99 proxy_bad < <(run "http://127.0.0.1:$proxy_port$path" | figures)
read -r ha_rate ha_p99 ha_bad < <(run "http://127.0.0.1:$haproxy_port$path" | figures)
read -r proxy_tls_rate proxy_tls_p99 proxy_tls_bad < <(run "https://127.0.0.1:$proxy_tls_port$path" | figures)
read -r ha_tls_rate ha_tls_p99 ha_tls_bad < <(run "https://127.0.0.1:$haproxy_tls_port$path" | figures)
proxy_hs=$(handshakes "$proxy_tls_port")
ha_hs=$(handshakes "$haproxy_tls_port")
printf '%-12s %12s req/s   p99 %-8s non-2xx %s\n' "direct" "$direct_rate" "$direct_p99" "$direct_bad" \
  "proxy" "$proxy_rate" "$proxy_p99" "$proxy_bad" "haproxy" "$ha_rate" "$ha_p99" "$ha_bad" \
  "proxy tls" "$proxy_tls_rate" "$proxy_tls_p99" "$proxy_tls_bad" "haproxy tls" "$ha_tls_rate" "$ha_tls_p99" "$ha_tls_bad"
printf '%-12s %12s handshakes/s\n' "proxy tls" "$proxy_hs" "haproxy tls" "$ha_hs"
ratio() { python3 -c "print(round($1/$2, 3))"; }
echo "proxy/haproxy requests per second: plain $(ratio "$proxy_rate" "$ha_rate"), tls $(ratio "$proxy_tls_rate" "$ha_tls_rate")"
echo "proxy/haproxy handshakes per second: $(ratio "$proxy_hs" "$ha_hs")"
echo "load after: $(uptime | sed 's/.*load average: //')"

#!/usr/bin/env bash
# Benchmarks GET /api/v1/server-info of two builds side by side (not run by
# CI): both servers run at once (scripts/run.sh's default configuration,
# each with its own data folder and port), and wrk measures, in turns and
# ROUNDS times, each build's public TLS port and its loopback REST port
# (plain HTTP), beside nginx serving the same bytes as a file over TLS with
# the same certificate. Taking turns lets every figure see the same minutes
# of a host whose load drifts; the table gives each one's median over the
# rounds and its ratio to nginx's.
#   scripts/bench-serverinfo.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [seconds per run, default 5]
# Servers and nginx on SERVER_CPUS (default 0-3; nginx gets one worker per
# CPU there), wrk on CLIENT_CPUS (default 4-7). Variables: ROUNDS (default
# 3), KEEP_LOGS=1 keeps the work folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/bench-serving.sh
. "$top/scripts/bench-serving.sh"
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BUILD_DIR AFTER_BUILD_DIR [seconds]" >&2; exit 2; }
builds=("$1" "$2")
seconds=${3:-5}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "the seconds per run must be a positive number" >&2; exit 2; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number" >&2; exit 2; }
for cpus in "$server_cpus" "$client_cpus"; do
  [[ "$cpus" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || { echo "a CPU list such as 0-3 or 0,2,4 is expected: $cpus" >&2; exit 2; }
done
# The number of CPUs a list such as "0-3,6" names.
cpu_count() { awk -v list="$1" 'BEGIN { n = split(list, parts, ","); c = 0
  for (i = 1; i <= n; ++i) { if (split(parts[i], r, "-") == 2) c += r[2] - r[1] + 1; else ++c }; print c }'; }
for tool in wrk nginx curl ss python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
for b in "${builds[@]}"; do
  [ -x "$b/bin/zorv-tessary-server" ] || { echo "no zorv-tessary-server in $b/bin" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-serverinfo.XXXXXX")
run_pids=()
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  for pid in "${run_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "${KEEP_LOGS:-0}" = 1 ]; then echo "logs in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ports=() rest_ports=()
for i in 0 1; do
  port=$(free_port)
  ZORV_RUN_NO_BUILD=1 ZORV_RUN_DATA="$work/data-$i" ZORV_PORT="$port" ZORV_BUILD_DIR="${builds[$i]}" \
    taskset -c "$server_cpus" "$top/scripts/run.sh" >"$work/run-$i.out" 2>&1 &
  run_pids+=($!)
  wait_until_serving "$work/run-$i.out" "${run_pids[$i]}" 'Ctrl-C stops' 1500
  server_pid=$(pgrep -P "${run_pids[$i]}" -f zorv-tessary-server | head -n 1)
  rest=
  for p in $(ss -ltnpH | awk -v pid="pid=$server_pid," '$0 ~ pid { n = split($4, a, ":"); print a[n] }' | sort -u); do
    [ "$p" = "$port" ] && continue
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$p/api/v1/server-info")" = 200 ]; then
      rest=$p
    fi
  done
  [ -n "$rest" ] || { echo "the loopback REST port of ${builds[$i]} was not found" >&2; exit 1; }
  ports+=("$port")
  rest_ports+=("$rest")
done

root=$(awk -F= '/^root=/{print $2; exit}' "$work/data-1/server.ini")
cert=$root/server/certificates/127.0.0.1.cert.pem
key=$(find "$root/server/certificates" -name '127.0.0.1*key*.pem' | head -n 1)
mkdir -p "$work/files" "$work/tmp"
cp "$cert" "$work/cert.pem"
cp "$key" "$work/key.pem"
curl -sk -o "$work/files/server-info" "https://127.0.0.1:${ports[1]}/api/v1/server-info"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes $(cpu_count "$server_cpus");
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location = /api/v1/server-info { alias $work/files/server-info; }
  }
}
CONF
chmod -R a+rX "$work/nginx.conf" "$work/cert.pem" "$work/key.pem" "$work/tmp" "$work/files"
chmod a+x "$work"
taskset -c "$server_cpus" nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log"
bytes=$(wc -c <"$work/files/server-info")

rps() {
  taskset -c "$client_cpus" wrk -t4 -c64 -d"${seconds}s" "$1/api/v1/server-info" | awk '/Requests\/sec/ { print $2 }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.3f", a / b; else print "-" }'; }

names=("before public TLS" "after public TLS" "before REST port" "after REST port" "nginx file TLS")
urls=("https://127.0.0.1:${ports[0]}" "https://127.0.0.1:${ports[1]}" "http://127.0.0.1:${rest_ports[0]}"
  "http://127.0.0.1:${rest_ports[1]}" "https://127.0.0.1:$nginx_port")
declare -A got
load_start=$(uptime | sed 's/.*load average: //')
for ((r = 1; r <= rounds; ++r)); do
  for i in "${!urls[@]}"; do
    got[$i]+=" $(rps "${urls[$i]}")"
  done
done
echo "server-info ($bytes bytes), wrk -t4 -c64 ${seconds}s, $rounds rounds in turns; $(nproc) CPUs; servers and nginx" \
  "on $server_cpus, wrk on $client_cpus; load $load_start at the start, $(uptime | sed 's/.*load average: //') at the end"
printf '%-20s %12s %12s   %s\n' "" "median req/s" "/ nginx" "rounds"
nginx_median=$(median ${got[4]})
for i in "${!urls[@]}"; do
  m=$(median ${got[$i]})
  printf '%-20s %12s %12s  %s\n' "${names[$i]}" "$m" "$(ratio "$m" "$nginx_median")" "${got[$i]}"
done

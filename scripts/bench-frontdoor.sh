#!/usr/bin/env bash
# Benchmarks the server program's single public TLS port beside nginx (not
# run by CI), in one run on this machine:
#   - REST requests per second and p99 of /api/v1/server-info with wrk over
#     TLS, through our port and through nginx terminating TLS with the same
#     certificate and key in front of the same loopback REST port, beside
#     nginx serving the same bytes as a file over TLS and beside the
#     loopback REST port itself (plain HTTP);
#   - full TLS handshakes per second (openssl s_time -new, no session
#     reuse) against both;
#   - native MB/s over 500 connections through our port and through nginx's
#     stream proxy in front of the engine's loopback port (only when nginx's
#     stream module is installed; the line says so otherwise);
#   - scripts/run.sh's time to a served /api/v1/server-info, beside the
#     time of the same configuration with the reverse proxy off to a served
#     native port;
#   - REST PATCH latency (p50, p99; sequential changes of one note over one
#     keep-alive connection, network-frontend/bench/rest_patch.py) through
#     the public TLS port and through the plain loopback REST port;
#   - a 100 MB multipart upload (an image's "data" part, signed in as a
#     throwaway administrator) through our public TLS port (HTTP/2 and
#     HTTP/1.1) beside the same upload on the loopback REST port, and beside
#     a loopback TCP copy into a file with fsync (python), in rounds of one
#     of each; each upload's answer status is printed with it (the bytes are
#     no image: the answer comes after the whole body); beside the same
#     upload over HTTP/2 and over HTTP/1.1 into a TLS sink (nginx handing
#     the body to a loopback reader that drops it): what the client's
#     sender reaches alone;
#   - a 100 MB download of a file of the web-client folder through our
#     public TLS port beside nginx serving the same file over TLS with the
#     same certificate, and of the uploaded image's file (the REST front
#     end's answer through the proxy) beside nginx terminating TLS in front
#     of the loopback REST port and beside that port itself.
# Our server and nginx run on cores 0-3, the clients on 4-7 (SERVER_CPUS and
# CLIENT_CPUS move them).
#   scripts/bench-frontdoor.sh [seconds per run, default 10]
# Variables: ZORV_BUILD_DIR (default ./build), ZORV_JOBS (default 3),
# UPLOADS (rounds of uploads, one per port and one copy each, the median
# counted, default 1), H2LOAD=1 (the uploads also sent by h2load),
# CPU_ACCOUNT=1 (each upload kind's server CPU time and context switches
# per upload, by thread name, after the table), STARTS (run.sh starts
# measured per mode, default 3), PATCHES (measured
# PATCHes per port, default 200), KEEP_LOGS=1, TRANSFERS_ONLY=1 (only the
# upload and download figures), NO_TRANSFERS=1 (all but those), ZORV_RUN_NO_BUILD=1 or ZORV_BENCH_NO_BUILD=1
# (measure the build folder as it stands, another checkout's for "before"
# figures).
set -euo pipefail
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
uploads=${UPLOADS:-1}
[[ "$uploads" =~ ^[1-9][0-9]*$ ]] || { echo "UPLOADS must be a positive number" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/bench-serving.sh
. "$top/scripts/bench-serving.sh"
build=${ZORV_BUILD_DIR:-$top/build}
seconds=${1:-10}
starts=${STARTS:-3}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "the seconds per run must be a positive number" >&2; exit 2; }
[[ "$starts" =~ ^[1-9][0-9]*$ ]] || { echo "STARTS must be a positive number" >&2; exit 2; }

for tool in wrk nginx openssl curl ss python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
# ZORV_RUN_NO_BUILD=1 or ZORV_BENCH_NO_BUILD=1 measures the build as it stands (another tree's).
[ -n "${ZORV_RUN_NO_BUILD:-}" ] || [ "${ZORV_BENCH_NO_BUILD:-0}" = 1 ] ||
  cmake --build "$build" --target zorv-tessary-server --parallel "${ZORV_JOBS:-3}" >/dev/null
program=$build/bin/zorv-tessary-server

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-frontdoor.XXXXXX")
run_pid=
sink_pid=
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null || true
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  if [ "${KEEP_LOGS:-0}" = 1 ]; then echo "logs in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

# Starts run.sh (no build) on the given configuration ("" for its own
# default in $work/data) and waits for its "listens on" line; the seconds
# from the start to that line go to $started (not run in a subshell: the
# caller keeps run_pid to stop it).
start_run() {
  local config=$1 t0 t1
  t0=$(now)
  ZORV_RUN_NO_BUILD=1 ZORV_RUN_DATA="$work/data" ZORV_PORT="$public_port" ZORV_BUILD_DIR="$build" \
    taskset -c "$server_cpus" "$top/scripts/run.sh" ${config:+"$config"} >"$work/run.out" 2>&1 &
  run_pid=$!
  wait_until_serving "$work/run.out" "$run_pid" 'listens on' 1200
  t1=$(now)
  started=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
}
stop_run() {
  kill -TERM "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  run_pid=
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

public_port=$(free_port)
load_start=$(uptime | sed 's/.*load average: //')

# --- run.sh's start, proxy on (its default) and off --------------------------
# The first start writes the configuration and the certificate: not counted.
start_run ""
stop_run
config=$work/data/server.ini
off_config=$work/off.ini
# With the proxy off the native port is system/port; run.sh looks for it
# under [tcp], which must then hold the same value. The REST API is off in
# that start: without the proxy it would take the fixed port 8090, which the
# test suites of this machine use.
awk -v tcp="$public_port" '
  /^\[/ { section = $0 }
  section == "[reverse-proxy]" && /^enabled=/ { print "enabled=false"; next }
  section == "[rest-api]" && /^enabled=/ { print "enabled=false"; next }
  { print }
  END { print ""; print "[tcp]"; print "address=127.0.0.1"; print "port=" tcp }
' "$config" >"$off_config"
chmod 600 "$off_config"
on_times=() off_times=()
[ "${TRANSFERS_ONLY:-0}" = 1 ] && starts=0
for ((i = 0; i < starts; ++i)); do
  start_run ""
  on_times+=("$started")
  stop_run
  start_run "$off_config"
  off_times+=("$started")
  stop_run
done

# --- the running server and nginx in front of its loopback ports -------------
start_run ""
server_pid=$(pgrep -P "$run_pid" -f zorv-tessary-server | head -n 1)
root=$(awk -F= '/^root=/{print $2; exit}' "$config")
cert=$root/server/certificates/127.0.0.1.cert.pem
key=$(find "$root/server/certificates" -name '127.0.0.1*key*.pem' | head -n 1)
[ -f "$cert" ] && [ -n "$key" ] || { echo "no certificate and key under $root/server/certificates" >&2; exit 1; }
# The loopback ports besides the public one: the REST port answers plain
# HTTP, the other is the engine's.
engine_port= rest_loop_port=
for p in $(ss -ltnpH | awk -v pid="pid=$server_pid," '$0 ~ pid { n = split($4, a, ":"); print a[n] }' | sort -u); do
  [ "$p" = "$public_port" ] && continue
  if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$p/api/v1/server-info")" = 200 ]; then
    rest_loop_port=$p
  else
    engine_port=$p
  fi
done
[ -n "$rest_loop_port" ] || { echo "the server's loopback REST port was not found" >&2; exit 1; }

stream_module=
for m in /usr/lib/nginx/modules/ngx_stream_module.so /usr/share/nginx/modules/ngx_stream_module.so; do
  [ -f "$m" ] && stream_module=$m
done
nginx_port=$(free_port)
nginx_native_port=$(free_port)
nginx_same_port=$(free_port)
nginx_sink_port=$(free_port)
# The sink's reader binds a port of its own choice (one found free here
# could be taken before it binds): nginx's configuration names it once the
# reader has written it to $work/sink-port.
sink_port=SINKPORT
mkdir -p "$work/tmp" "$work/files"
cp "$cert" "$work/cert.pem"
cp "$key" "$work/key.pem"
{
  [ -n "$stream_module" ] && echo "load_module $stream_module;"
  cat <<CONF
worker_processes 4;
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
  upstream rest { server 127.0.0.1:$rest_loop_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location /download/ { alias $work/files/; }
    location / { proxy_pass http://rest; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
  # The same with our port's TLS parameters: minimum version, key-exchange
  # groups, TLS 1.2 suites, server preference, no session reuse.
  server {
    listen 127.0.0.1:$nginx_same_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve P-521:P-384:P-256;
    ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA;
    ssl_prefer_server_ciphers on;
    ssl_session_cache off;
    ssl_session_tickets off;
    location / { proxy_pass http://rest; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
  # A sink for the senders alone: HTTP/2 over TLS, every body streamed to
  # a loopback reader that drops it.
  server {
    listen 127.0.0.1:$nginx_sink_port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    client_max_body_size 0;
    # The stream's window as large as our port's, so that the sink's own
    # window does not bound the sender.
    http2_body_preread_size 1m;
    location / { proxy_pass http://127.0.0.1:$sink_port; proxy_http_version 1.1; proxy_request_buffering off; }
  }
}
CONF
  if [ -n "$stream_module" ] && [ -n "$engine_port" ]; then
    cat <<CONF
stream {
  server {
    listen 127.0.0.1:$nginx_native_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    proxy_pass 127.0.0.1:$engine_port;
  }
}
CONF
  fi
} >"$work/nginx.conf"
# The transferred bytes: random, so that nothing on the way compresses them.
head -c 100000000 /dev/urandom >"$work/files/blob.bin"
web_client=$(awk -F= '/^web-client-path=/{print $2; exit}' "$config")
[ -n "$web_client" ] || web_client=$work/data/web-client
cp "$work/files/blob.bin" "$web_client/blob.bin"
chmod -R a+rX "$work/nginx.conf" "$work/cert.pem" "$work/key.pem" "$work/tmp" "$work/files"
chmod a+x "$work"
# The sink's reader: reads each request's body (Content-Length) and answers.
taskset -c "$server_cpus" python3 - "$work/sink-port" <<'PY' &
import os, socket, sys, threading
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(sys.argv[1] + ".new", "w") as out:
    out.write(str(listener.getsockname()[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
def serve(conn):
    held = b""
    while True:
        while b"\r\n\r\n" not in held:
            block = conn.recv(65536)
            if not block:
                return conn.close()
            held += block
        head, held = held.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        left = length - len(held)
        held = b"" if left >= 0 else held[length:]
        while left > 0:
            block = conn.recv(min(left, 1 << 20))
            if not block:
                return conn.close()
            left -= len(block)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
sink_pid=$!
for _ in $(seq 500); do
  [ -s "$work/sink-port" ] && break
  kill -0 "$sink_pid" 2>/dev/null || { echo "the sink's reader ended before it listened" >&2; exit 1; }
  sleep 0.02
done
[ -s "$work/sink-port" ] || { echo "the sink's reader did not listen in time" >&2; exit 1; }
sink_port=$(cat "$work/sink-port")
sed -i "s/127\.0\.0\.1:SINKPORT;/127.0.0.1:$sink_port;/" "$work/nginx.conf"
taskset -c "$server_cpus" nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log"
ours=https://127.0.0.1:$public_port
theirs=https://127.0.0.1:$nginx_port
# A throwaway administrator of this run's own data folder for the PATCHes; its
# generated password reaches the driver through the environment.
password=$("$program" --server-config "$config" --create-admin bench@example.org 2>/dev/null |
  sed -n 's/^ *Password: //p')
[ -n "$password" ] || { echo "--create-admin printed no password" >&2; exit 1; }
cmp -s <(curl -sk "$ours/api/v1/server-info") <(curl -sk "$theirs/api/v1/server-info") ||
  { echo "the two server-info answers differ" >&2; exit 1; }
# The same bytes as a file that nginx serves itself (the static anchor).
curl -sk -o "$work/files/server-info" "$ours/api/v1/server-info"
chmod a+r "$work/files/server-info"

# wrk over TLS: requests/s and p99 (ms).
rest_run() {
  taskset -c "$client_cpus" wrk -t4 -c64 -d"${seconds}s" --latency "$1${2:-/api/v1/server-info}" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                  else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } p99 = v }
    END { printf "%s %.3f\n", rps, p99 }'
}
# Full handshakes per second: four openssl s_time clients at once, summed.
handshakes() {
  local host_port=$1 i
  for i in 1 2 3 4; do
    taskset -c "$client_cpus" openssl s_time -connect "$host_port" -new -time "$seconds" 2>/dev/null |
      awk '/connections in .* real seconds/ { print $1 / $4 }' >"$work/hs-$i" &
  done
  wait
  cat "$work"/hs-* | awk '{ s += $1 } END { printf "%.0f\n", s }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.3f", a / b; else print "-" }'; }

echo "cores: $(nproc); load at the start: $load_start; our server and nginx on CPUs $server_cpus, clients on $client_cpus"

# --- 100 MB up and down ------------------------------------------------------
if [ "${NO_TRANSFERS:-0}" != 1 ]; then
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
# Its own administrator: the PATCH driver signs in later with the first
# one's password, which this must not overwrite.
upload_password=$("$program" --server-config "$config" --create-admin bench-upload@example.org 2>/dev/null |
  sed -n 's/^ *Password: //p')
[ -n "$upload_password" ] || { echo "--create-admin printed no password" >&2; exit 1; }
token=$(curl -sk -H 'Content-Type: application/json' \
  -d "{\"email\":\"bench-upload@example.org\",\"password\":\"$upload_password\"}" "$ours/api/v1/users/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
canvas=$(curl -sk -H "Private-Token: $token" -H 'Content-Type: application/json' -d '{"title":"upload bench"}' \
  "$ours/api/v1/canvases" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
# One upload: "status bytes/s"; the answer (the new image) in $work/uploaded.json.
# Further arguments go to curl (--http1.1).
# CPU_ACCOUNT=1: the server's threads' CPU time (schedstat, ns) and
# context switches (voluntary: the thread slept and was woken) before and
# after each upload, summed by kind and thread name.
thread_snapshot() {
  local t
  for t in /proc/"$server_pid"/task/*; do
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")" \
      "$(awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 } END { print v, n }' "$t/status")"
  done 2>/dev/null
}
# accounted KIND command...: runs the command (its output passes) and adds
# the server's per-thread differences to $work/cpu-KIND.
accounted() {
  local kind=$1
  shift
  if [ "${CPU_ACCOUNT:-0}" != 1 ]; then
    "$@"
    return
  fi
  local out
  thread_snapshot >"$work/snap-before"
  out=$("$@")
  thread_snapshot >"$work/snap-after"
  awk 'NR == FNR { ns[$1] = $3; v[$1] = $4; n[$1] = $5; next }
       { printf "%s %d %d %d\n", $2, $3 - ns[$1], $4 - v[$1], $5 - n[$1] }' \
    "$work/snap-before" "$work/snap-after" >>"$work/cpu-$kind"
  echo x >>"$work/count-$kind"
  printf '%s\n' "$out"
}
# The server's threads' CPU time summed (ns).
server_cpu() { cat /proc/"$server_pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }
# Until the server's threads are idle (the sign-in's password hash and the
# like run on after their answers): less than 5 ms of CPU in 0.2 s.
settle() {
  local a b
  b=$(server_cpu)
  for _ in $(seq 100); do
    a=$b
    sleep 0.2
    b=$(server_cpu)
    [ $((b - a)) -lt 5000000 ] && return
  done
}
# The table of one kind: ms of CPU per upload and switches per upload by
# thread name, the busiest first, and the sum.
account_summary() {
  local kind=$1 count
  count=$(wc -l <"$work/count-$kind")
  awk -v kind="$kind" -v count="$count" '
    { ms[$1] += $2 / 1e6; vol[$1] += $3; inv[$1] += $4; total += $2 / 1e6; tv += $3; ti += $4 }
    END {
      printf "server CPU per upload, %s (%d uploads): %.1f ms, %.0f voluntary / %.0f involuntary switches\n", kind, count, total / count, tv / count, ti / count
      for (t in ms) if (ms[t] / count >= 0.5 || vol[t] / count >= 5)
        printf "  %-24s %8.1f ms %8.0f vol %6.0f invol\n", t, ms[t] / count, vol[t] / count, inv[t] / count
    }' "$work/cpu-$kind" | { read -r first; echo "$first"; sort -k2 -gr; }
}
upload_once() {
  local base=$1
  shift
  taskset -c "$client_cpus" curl -sk "$@" -o "$work/uploaded.json" -w '%{http_code} %{speed_upload}' -H "Private-Token: $token" -H 'Expect:' \
    -F "data=@$work/files/blob.bin;type=image/png;filename=blob.png" "$base/api/v1/canvases/$canvas/images"
  echo
}
# The status and the median of bytes/s (every figure on stderr's "uploads"
# line) of the runs of one kind.
upload_summary() {
  local name=$1 status=$2
  shift 2
  echo "uploads, $name: $* bytes/s" >&2
  echo "$status $(median "$@")"
}
# The copy with fsync: the receiver writes every byte to a file and syncs
# it before it answers; bytes/s from the sender's first byte to the answer.
fsync_copy() {
  taskset -c "$server_cpus,$client_cpus" python3 - "$work/files/blob.bin" "$work/tmp/copy.bin" <<'PY'
import os, socket, sys, threading, time
source, target = sys.argv[1], sys.argv[2]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
def receive():
    conn, _ = listener.accept()
    with open(target, "wb") as out:
        while True:
            block = conn.recv(1 << 20)
            if not block:
                break
            out.write(block)
        out.flush()
        os.fsync(out.fileno())
    conn.sendall(b"k")
    conn.close()
thread = threading.Thread(target=receive)
thread.start()
sender = socket.create_connection(listener.getsockname())
size = os.path.getsize(source)
start = time.monotonic()
with open(source, "rb") as data:
    sender.sendfile(data)
sender.shutdown(socket.SHUT_WR)
sender.recv(1)
print(f"{size / (time.monotonic() - start):.0f}")
thread.join()
PY
}
download() {
  taskset -c "$client_cpus" curl -sk -o /dev/null -w '%{http_code} %{speed_download}' -H "Private-Token: $token" "$1"
  echo
}
# UPLOADS rounds, each one upload of every kind and one copy, in turn, so
# that a change of the machine's load meets every kind alike. The first
# upload stores the bytes; every later one finds them stored.
# The same upload by curl over HTTP/2 into the sink: what curl's sender
# reaches alone (bytes/s).
# Further arguments go to curl (--http1.1).
sink_once() {
  taskset -c "$client_cpus" curl -sk --fail "$@" -o /dev/null -w '%{speed_upload}' -H 'Expect:' \
    -F "data=@$work/files/blob.bin;type=image/png;filename=blob.png" "https://127.0.0.1:$nginx_sink_port/upload"
  echo
}
h2_speeds=() h1_speeds=() loop_speeds=() copies=() sink_speeds=() sink_h1_speeds=()
[ "${CPU_ACCOUNT:-0}" = 1 ] && settle
for ((i = 0; i < uploads; ++i)); do
  read -r up_ours_status speed < <(accounted curl-h2-public upload_once "$ours")
  h2_speeds+=("$speed")
  read -r up_h1_status speed < <(accounted curl-h1-public upload_once "$ours" --http1.1)
  h1_speeds+=("$speed")
  read -r up_loop_status speed < <(accounted curl-h1-rest upload_once "http://127.0.0.1:$rest_loop_port")
  loop_speeds+=("$speed")
  copies+=("$(fsync_copy)")
  sink_speeds+=("$(sink_once)")
  sink_h1_speeds+=("$(sink_once --http1.1)")
done
# H2LOAD=1: the same upload sent by h2load as well (its HTTP/2 sender is
# not bound to 16 KiB frames sent as two TLS records each, as curl's is),
# over HTTP/2 to the public port and over HTTP/1.1 to the REST port, then
# into the sink, then over HTTP/1.1 to the public port and into the sink
# (a TLS sender that is not curl's), in turn, each UPLOADS times: "h2load
# uploads" rows after the table.
h2load_once() {
  local url=$1 out seconds
  shift
  out=$(taskset -c "$client_cpus" h2load -n 1 -c 1 "$@" -d "$work/body.bin" -H "private-token: $token" \
    -H "content-type: multipart/form-data; boundary=$boundary" "$url/api/v1/canvases/$canvas/images" 2>&1)
  grep -q 'status codes: 1 2xx' <<<"$out" || { echo "h2load upload to $url failed: $out" >&2; exit 1; }
  seconds=$(sed -n 's/^finished in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' <<<"$out" | awk '{print ($2 == "ms") ? $1 / 1000 : $1}')
  awk -v b="$body_bytes" -v s="$seconds" 'BEGIN { printf "%.0f\n", b / s }'
}
if [ "${H2LOAD:-0}" = 1 ]; then
  command -v h2load >/dev/null || { echo "H2LOAD=1 needs h2load (Debian's nghttp2-client)" >&2; exit 1; }
  boundary=zorvbenchboundary7
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="data"; filename="blob.png"\r\nContent-Type: image/png\r\n\r\n' "$boundary"
    cat "$work/files/blob.bin"
    printf -- '\r\n--%s--\r\n' "$boundary"
  } >"$work/body.bin"
  body_bytes=$(stat -c %s "$work/body.bin")
  h2load_h2=() h2load_h1=() h2load_sink=() h2load_public_h1=() h2load_sink_h1=()
  for ((i = 0; i < uploads; ++i)); do
    h2load_h2+=("$(accounted h2load-h2-public h2load_once "$ours")")
    h2load_h1+=("$(accounted h2load-h1-rest h2load_once "http://127.0.0.1:$rest_loop_port" --h1)")
    h2load_sink+=("$(h2load_once "https://127.0.0.1:$nginx_sink_port")")
    h2load_public_h1+=("$(accounted h2load-h1-public h2load_once "$ours" --h1)")
    h2load_sink_h1+=("$(h2load_once "https://127.0.0.1:$nginx_sink_port" --h1)")
  done
  echo "h2load uploads, public port, HTTP/2: ${h2load_h2[*]} bytes/s" >&2
  echo "h2load uploads, REST port, HTTP/1.1: ${h2load_h1[*]} bytes/s" >&2
  echo "h2load uploads, sink, HTTP/2: ${h2load_sink[*]} bytes/s" >&2
  echo "h2load uploads, public port, HTTP/1.1: ${h2load_public_h1[*]} bytes/s" >&2
  echo "h2load uploads, sink, HTTP/1.1: ${h2load_sink_h1[*]} bytes/s" >&2
fi
read -r up_ours_status up_ours < <(upload_summary "public port, HTTP/2" "$up_ours_status" "${h2_speeds[@]}")
read -r up_h1_status up_h1 < <(upload_summary "public port, HTTP/1.1" "$up_h1_status" "${h1_speeds[@]}")
read -r up_loop_status up_loop < <(upload_summary "REST port" "$up_loop_status" "${loop_speeds[@]}")
up_copy=$(median "${copies[@]}")
echo "copies with fsync: ${copies[*]} bytes/s" >&2
echo "curl uploads into the sink, HTTP/2: ${sink_speeds[*]} bytes/s" >&2
echo "curl uploads into the sink, HTTP/1.1: ${sink_h1_speeds[*]} bytes/s" >&2
up_sink=$(median "${sink_speeds[@]}")
up_sink_h1=$(median "${sink_h1_speeds[@]}")
image=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/uploaded.json")
asset=/api/v1/canvases/$canvas/images/$image/download
read -r down_ours_status down_ours < <(download "$ours/blob.bin")
read -r down_theirs_status down_theirs < <(download "$theirs/download/blob.bin")
read -r rest_ours_status rest_ours < <(download "$ours$asset")
read -r rest_theirs_status rest_theirs < <(download "$theirs$asset")
read -r rest_loop_status rest_loop < <(download "http://127.0.0.1:$rest_loop_port$asset")
printf '%-44s %10s %10s %10s %12s\n' "" "ours" "anchor" "ratio" "statuses"
printf '%-44s %10s %10s %10s %12s\n' "100 MB upload MB/s, public port / REST port" "$(mb "$up_ours")" "$(mb "$up_loop")" \
  "$(ratio "$up_ours" "$up_loop")" "$up_ours_status/$up_loop_status"
printf '%-44s %10s %10s %10s\n' "100 MB upload MB/s, public port / fsync copy" "$(mb "$up_ours")" "$(mb "$up_copy")" \
  "$(ratio "$up_ours" "$up_copy")"
printf '%-44s %10s %10s %10s %12s\n' "  the same over HTTP/1.1 / REST port" "$(mb "$up_h1")" "$(mb "$up_loop")" \
  "$(ratio "$up_h1" "$up_loop")" "$up_h1_status/$up_loop_status"
printf '%-44s %10s %10s %10s\n' "  curl HTTP/2: public port / sink" "$(mb "$up_ours")" "$(mb "$up_sink")" \
  "$(ratio "$up_ours" "$up_sink")"
printf '%-44s %10s %10s %10s\n' "  curl HTTP/1.1: public port / sink" "$(mb "$up_h1")" "$(mb "$up_sink_h1")" \
  "$(ratio "$up_h1" "$up_sink_h1")"
if [ "${H2LOAD:-0}" = 1 ]; then
  h2_median=$(median "${h2load_h2[@]}") h1_median=$(median "${h2load_h1[@]}")
  sink_median=$(median "${h2load_sink[@]}")
  printf '%-44s %10s %10s %10s\n' "  h2load: HTTP/2 public / HTTP/1.1 REST port" "$(mb "$h2_median")" "$(mb "$h1_median")" \
    "$(ratio "$h2_median" "$h1_median")"
  printf '%-44s %10s %10s %10s\n' "  h2load: HTTP/2 public / sink" "$(mb "$h2_median")" "$(mb "$sink_median")" \
    "$(ratio "$h2_median" "$sink_median")"
  public_h1_median=$(median "${h2load_public_h1[@]}") sink_h1_median=$(median "${h2load_sink_h1[@]}")
  printf '%-44s %10s %10s %10s\n' "  h2load: HTTP/1.1 public / REST port" "$(mb "$public_h1_median")" \
    "$(mb "$h1_median")" "$(ratio "$public_h1_median" "$h1_median")"
  printf '%-44s %10s %10s %10s\n' "  h2load: HTTP/1.1 public / sink" "$(mb "$public_h1_median")" \
    "$(mb "$sink_h1_median")" "$(ratio "$public_h1_median" "$sink_h1_median")"
fi
printf '%-44s %10s %10s %10s %12s\n' "100 MB web-client file MB/s, ours / nginx" "$(mb "$down_ours")" \
  "$(mb "$down_theirs")" "$(ratio "$down_ours" "$down_theirs")" "$down_ours_status/$down_theirs_status"
printf '%-44s %10s %10s %10s %12s\n' "100 MB asset MB/s, public port / nginx proxy" "$(mb "$rest_ours")" \
  "$(mb "$rest_theirs")" "$(ratio "$rest_ours" "$rest_theirs")" "$rest_ours_status/$rest_theirs_status"
printf '%-44s %10s %10s %10s %12s\n' "100 MB asset MB/s, public port / REST port" "$(mb "$rest_ours")" \
  "$(mb "$rest_loop")" "$(ratio "$rest_ours" "$rest_loop")" "$rest_ours_status/$rest_loop_status"
fi
if [ "${CPU_ACCOUNT:-0}" = 1 ]; then
  for kind in curl-h1-rest curl-h1-public curl-h2-public h2load-h1-rest h2load-h1-public h2load-h2-public; do
    [ -f "$work/count-$kind" ] && account_summary "$kind"
  done
fi
if [ "${TRANSFERS_ONLY:-0}" = 1 ]; then
  echo "load at the end: $(uptime | sed 's/.*load average: //')"
  exit 0
fi
same=https://127.0.0.1:$nginx_same_port
read -r ours_rps ours_p99 < <(rest_run "$ours")
read -r theirs_rps theirs_p99 < <(rest_run "$theirs")
read -r same_rps same_p99 < <(rest_run "$same")
read -r static_rps static_p99 < <(rest_run "$theirs" /download/server-info)
read -r loop_rps loop_p99 < <(rest_run "http://127.0.0.1:$rest_loop_port")
PATCH_PASSWORD=$password PATCHES=${PATCHES:-200} taskset -c "$client_cpus" python3 "$top/network-frontend/bench/rest_patch.py" \
  "$public_port" "$cert" bench@example.org "$rest_loop_port" >"$work/patch-results"
patch_field() { awk -v port="port=$1" -v key="$2=" '$0 ~ port { for (i = 1; i <= NF; ++i) if (index($i, key) == 1) print substr($i, length(key) + 1) }' "$work/patch-results"; }
ours_hs=$(handshakes "127.0.0.1:$public_port")
theirs_hs=$(handshakes "127.0.0.1:$nginx_port")
same_hs=$(handshakes "127.0.0.1:$nginx_same_port")
echo "nginx: its stock TLS settings; nginx-same: with our port's TLS parameters"
printf '%-34s %12s %12s %12s %14s %14s\n' "" ours nginx nginx-same "ours/nginx" "ours/nginx-same"
printf '%-34s %12s %12s %12s %14s %14s\n' "REST server-info req/s (wrk -c64)" "$ours_rps" "$theirs_rps" "$same_rps" \
  "$(ratio "$ours_rps" "$theirs_rps")" "$(ratio "$ours_rps" "$same_rps")"
printf '%-34s %12s %12s %12s %14s %14s\n' "REST server-info p99 ms" "$ours_p99" "$theirs_p99" "$same_p99" \
  "$(ratio "$ours_p99" "$theirs_p99")" "$(ratio "$ours_p99" "$same_p99")"
printf '%-34s %12s %12s %12s %14s\n' "server-info, other anchors" "nginx-static" "REST-port" "" "ours/static"
printf '%-34s %12s %12s %12s %14s\n' "  req/s (wrk -c64)" "$static_rps" "$loop_rps" "" "$(ratio "$ours_rps" "$static_rps")"
printf '%-34s %12s %12s %12s %14s\n' "  p99 ms" "$static_p99" "$loop_p99" "" "$(ratio "$ours_p99" "$static_p99")"
printf '%-34s %12s %12s %12s %14s %14s\n' "TLS full handshakes/s (4 clients)" "$ours_hs" "$theirs_hs" "$same_hs" \
  "$(ratio "$ours_hs" "$theirs_hs")" "$(ratio "$ours_hs" "$same_hs")"
printf '%-34s %12s %12s\n' "REST PATCH ms (one connection)" p50 p99
printf '%-34s %12s %12s\n' "  public TLS port" "$(patch_field public p50_ms)" "$(patch_field public p99_ms)"
printf '%-34s %12s %12s\n' "  loopback REST port" "$(patch_field loopback p50_ms)" "$(patch_field loopback p99_ms)"
if [ -z "$stream_module" ]; then
  echo "native MB/s over 500 connections: not measured, nginx's stream module (libnginx-mod-stream) is not installed"
fi
on_median=$(median "${on_times[@]}")
off_median=$(median "${off_times[@]}")
printf 'run.sh to a served server-info    proxy on %s s (runs: %s)   proxy off to the native port %s s (runs: %s)   ratio %s\n' \
  "$on_median" "${on_times[*]}" "$off_median" "${off_times[*]}" "$(ratio "$on_median" "$off_median")"
echo "load at the end: $(uptime | sed 's/.*load average: //')"

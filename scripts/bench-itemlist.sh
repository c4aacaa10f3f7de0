#!/usr/bin/env bash
# Benchmarks a canvas's item list through the server program's public TLS
# port beside nginx serving the same saved bytes over TLS with the same
# certificate and key (not run by CI). For each build given: scripts/run.sh
# starts that build's server on its own data folder, a throwaway
# administrator fills a new canvas with NOTES notes over REST, the notes list
# (/api/v1/canvases/<id>/notes) is saved, nginx serves the saved file, and
# wrk measures both with 16 connections and with 1 (answers/s, p50, p99),
# in the same run; the list's size and the ratio ours / nginx are printed.
# The notes' creations are timed (p50, p99), and the user's canvas list
# (/api/v1/canvases, CANVASES canvases in all) is measured beside nginx
# serving its saved bytes, with 16 connections.
# A last figure has each of 16 connections change a note's title (PATCH)
# between every two lists, so that every list after a change is built anew:
# the lists/s it gives is the cost of a rebuild beside the cost of a change.
# Beside each of our figures stands the CPU time the server's main thread
# (which builds the lists) spent per list: utime + stime of that thread from
# /proc before and after the run, divided by the lists answered.
# Our server and nginx run on SERVER_CPUS (default 0-3), wrk and the setup
# client on CLIENT_CPUS (default 4-7).
#   scripts/bench-itemlist.sh [seconds per run, default 10] [build dir ...]
# The build dirs default to ./build (each must hold bin/zorv-tessary-server;
# give another checkout's first for "before" figures). Variables: NOTES
# (default 1000), CANVASES (default 1000), SERVER_CPUS, CLIENT_CPUS,
# KEEP_LOGS=1, PROFILE=<folder>
# (perf record -g of our server during an extra 16-connection run of each
# build, unchanged and with changes; the reports, perf-<n>.txt and
# perf-<n>-change.txt, go to that folder).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/bench-serving.sh
. "$top/scripts/bench-serving.sh"
seconds=${1:-10}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "the seconds per run must be a positive number" >&2; exit 2; }
shift || true
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$top/build")
notes=${NOTES:-1000}
canvases=${CANVASES:-1000}
[[ "$canvases" =~ ^[1-9][0-9]*$ ]] || { echo "CANVASES must be a positive number" >&2; exit 2; }
[[ "$notes" =~ ^[1-9][0-9]*$ ]] || { echo "NOTES must be a positive number" >&2; exit 2; }
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
for cpus in "$server_cpus" "$client_cpus"; do
  [[ "$cpus" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || { echo "not a CPU list: $cpus" >&2; exit 2; }
done
ticks_per_second=$(getconf CLK_TCK)
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
for build in "${builds[@]}"; do
  [ -x "$build/bin/zorv-tessary-server" ] || { echo "no server program in $build/bin" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-itemlist.XXXXXX")
run_pid=
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  if [ "${KEEP_LOGS:-0}" = 1 ]; then echo "logs in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts run.sh for build $1 on data folder $2 and port $3, its output to $4,
# and waits until it serves.
start_run() {
  ZORV_RUN_NO_BUILD=1 ZORV_RUN_DATA="$2" ZORV_PORT="$3" ZORV_BUILD_DIR="$1" \
    taskset -c "$server_cpus" "$top/scripts/run.sh" >"$4" 2>&1 &
  run_pid=$!
  wait_until_serving "$4" "$run_pid" 'listens on' 3000
}
stop_run() {
  kill -TERM "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  run_pid=
}
# wrk over TLS with `connections`: "answers/s p50-ms p99-ms not-2xx answers".
measure() {
  local url=$1 connections=$2 threads=$((connections < 4 ? connections : 4))
  shift 2
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url" | awk '
    function ms(v) { if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms$/, "", v); return v }
                     if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 } return v }
    /Requests\/sec/ { rps = $2 }
    / requests in / { answers = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %.2f %.2f %s %s\n", rps, p50, p99, (bad == "" ? 0 : bad), answers }'
}
# The CPU clock ticks the main thread of process $1 has used (utime + stime;
# the fields after the parenthesised name, which may hold spaces).
main_ticks() { sed -e 's/^.*) //' "/proc/$1/task/$1/stat" | awk '{ print $12 + $13 }'; }
# Milliseconds of main-thread CPU per list: ticks before, after, lists.
ms_per_list() {
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$ticks_per_second" \
    'BEGIN { if (n + 0 > 0) printf "%.3f", (b - a) * 1000 / hz / n; else print "-" }'
}
# With PROFILE: perf record -g of our server (pid $1) during one more wrk run
# with the arguments after the report's name $2, reported to $PROFILE/$2.txt.
profile_run() {
  local pid=$1 name=$2
  shift 2
  [ -n "${PROFILE:-}" ] || return 0
  mkdir -p "$PROFILE"
  measure "$@" >/dev/null &
  local load_pid=$!
  perf record -g -p "$pid" -o "$work/$name.data" -- sleep "$seconds" >/dev/null 2>&1
  wait "$load_pid"
  perf report -i "$work/$name.data" --no-children --percent-limit 0.5 --stdio 2>/dev/null >"$PROFILE/$name.txt"
  echo "  profile: $PROFILE/$name.txt"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.3f", a / b; else print "-" }'; }

echo "cores: $(nproc); load at the start: $(cut -d' ' -f1-3 /proc/loadavg); server and nginx on CPUs $server_cpus, wrk on $client_cpus"
echo "notes per canvas: $notes; $seconds s per figure"
index=0
for build in "${builds[@]}"; do
  index=$((index + 1))
  data=$work/data-$index
  port=$(free_port)
  start_run "$build" "$data" "$port" "$work/run-$index.out"
  # The first start writes the configuration; the user's canvases are made
  # faster than a user may make them by default, so the rate is raised for
  # this run and the server started again on it.
  stop_run
  config=$data/server.ini
  printf '\n[documents]\nmax-created-per-user-per-minute=1000000\n' >>"$config"
  start_run "$build" "$data" "$port" "$work/run-$index.out"
  root=$(awk -F= '/^root=/{print $2; exit}' "$config")
  cert=$root/server/certificates/127.0.0.1.cert.pem
  key=$(find "$root/server/certificates" -name '127.0.0.1*key*.pem' | head -n 1)
  [ -f "$cert" ] && [ -n "$key" ] || { echo "no certificate and key under $root/server/certificates" >&2; exit 1; }
  password=$("$build/bin/zorv-tessary-server" --server-config "$config" --create-admin bench@example.org 2>/dev/null |
    sed -n 's/^ *Password: //p')
  [ -n "$password" ] || { echo "--create-admin printed no password" >&2; exit 1; }

  # A canvas of $notes notes made over REST, each creation timed, and
  # $canvases - 1 further canvases; prints "token canvas p50-ms p99-ms".
  read -r token canvas create_p50 create_p99 < <(BENCH_PASSWORD="$password" taskset -c "$client_cpus" python3 - "$port" "$notes" "$canvases" <<'EOF'
import http.client, json, os, ssl, sys, time
port, count, canvases = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
context = ssl._create_unverified_context()
c = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=60)
def call(method, path, token=None, body=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Private-Token"] = token
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    answer = c.getresponse()
    data = answer.read()
    if answer.status != 200:
        sys.exit(f"{method} {path}: {answer.status} {data[:200]!r}")
    return json.loads(data)
token = call("POST", "/api/v1/users/login", body={"email": "bench@example.org",
                                                  "password": os.environ["BENCH_PASSWORD"]})["token"]
canvas = call("POST", "/api/v1/canvases", token, {"name": "Item list bench"})["id"]
times = []
for i in range(count):
    start = time.perf_counter()
    call("POST", f"/api/v1/canvases/{canvas}/notes", token,
         {"text": f"Note {i}: some text of a usual length, with a line\nand a second one", "title": f"Title {i}"})
    times.append((time.perf_counter() - start) * 1000)
for i in range(1, canvases):
    call("POST", "/api/v1/canvases", token, {"name": f"Canvas {i:05d} of the list bench"})
times.sort()
print(token, canvas, f"{times[len(times) // 2]:.3f}", f"{times[min(len(times) - 1, len(times) * 99 // 100)]:.3f}")
EOF
  )
  list=/api/v1/canvases/$canvas/notes
  ours=https://127.0.0.1:$port$list
  curl -sk -H "Private-Token: $token" -o "$work/list-$index.json" "$ours"
  curl -sk -H "Private-Token: $token" -o "$work/list-$index-again.json" "$ours"
  cmp -s "$work/list-$index.json" "$work/list-$index-again.json" ||
    { echo "two lists of an unchanged canvas differ" >&2; exit 1; }
  entries=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/list-$index.json")
  [ "$entries" = "$notes" ] || { echo "the list holds $entries notes, not $notes" >&2; exit 1; }
  canvas_list=https://127.0.0.1:$port/api/v1/canvases
  curl -sk -H "Private-Token: $token" -o "$work/canvases-$index.json" "$canvas_list"
  listed=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/canvases-$index.json")
  [ "$listed" = "$canvases" ] || { echo "the canvas list holds $listed canvases, not $canvases" >&2; exit 1; }

  mkdir -p "$work/files-$index" "$work/tmp-$index"
  cp "$work/list-$index.json" "$work/files-$index/notes"
  cp "$work/canvases-$index.json" "$work/files-$index/canvases"
  cp "$cert" "$work/cert-$index.pem"
  cp "$key" "$work/key-$index.pem"
  nginx_port=$(free_port)
  cat >"$work/nginx-$index.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp-$index;
  proxy_temp_path $work/tmp-$index;
  fastcgi_temp_path $work/tmp-$index;
  uwsgi_temp_path $work/tmp-$index;
  scgi_temp_path $work/tmp-$index;
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert-$index.pem;
    ssl_certificate_key $work/key-$index.pem;
    location = $list { alias $work/files-$index/notes; }
    location = /api/v1/canvases { alias $work/files-$index/canvases; }
  }
}
CONF
  chmod -R a+rX "$work"
  taskset -c "$server_cpus" nginx -p "$work" -c "$work/nginx-$index.conf" -e "$work/nginx-error.log"
  theirs=https://127.0.0.1:$nginx_port$list
  for _ in $(seq 500); do curl -sk -o /dev/null "$theirs" && break; sleep 0.02; done
  cmp -s "$work/list-$index.json" <(curl -sk "$theirs") || { echo "nginx serves other bytes" >&2; exit 1; }
  their_canvas_list=https://127.0.0.1:$nginx_port/api/v1/canvases

  echo "build $build: list of $entries notes, $(stat -c %s "$work/list-$index.json") bytes; the notes made over one connection p50 $create_p50 ms p99 $create_p99 ms"
  server_pid=$(pgrep -P "$run_pid" -f zorv-tessary-server | head -n 1)
  [ -n "$server_pid" ] && [ -r "/proc/$server_pid/task/$server_pid/stat" ] ||
    { echo "no server process below run.sh" >&2; exit 1; }
  for connections in 16 1; do
    before=$(main_ticks "$server_pid")
    read -r our_rps our_p50 our_p99 our_bad our_answers < <(measure "$ours" "$connections" -H "Private-Token: $token")
    after=$(main_ticks "$server_pid")
    read -r their_rps their_p50 their_p99 their_bad their_answers < <(measure "$theirs" "$connections")
    printf '  %2d connection(s): ours %9s answers/s p50 %7s ms p99 %7s ms (%s not 2xx), main thread %s ms per list; nginx %9s answers/s p50 %7s ms p99 %7s ms; ours / nginx %s\n' \
      "$connections" "$our_rps" "$our_p50" "$our_p99" "$our_bad" "$(ms_per_list "$before" "$after" "$our_answers")" \
      "$their_rps" "$their_p50" "$their_p99" "$(ratio "$our_rps" "$their_rps")"
  done
  profile_run "$server_pid" "perf-$index" "$ours" 16 -H "Private-Token: $token"
  before=$(main_ticks "$server_pid")
  read -r our_rps our_p50 our_p99 our_bad our_answers < <(measure "$canvas_list" 16 -H "Private-Token: $token")
  after=$(main_ticks "$server_pid")
  read -r their_rps their_p50 their_p99 their_bad their_answers < <(measure "$their_canvas_list" 16)
  printf '  the canvas list (%s canvases, %s bytes), 16 connections: ours %9s answers/s p50 %7s ms p99 %7s ms (%s not 2xx), main thread %s ms per list; nginx %9s answers/s; ours / nginx %s\n' \
    "$listed" "$(stat -c %s "$work/canvases-$index.json")" "$our_rps" "$our_p50" "$our_p99" "$our_bad" \
    "$(ms_per_list "$before" "$after" "$our_answers")" "$their_rps" "$(ratio "$our_rps" "$their_rps")"
  # Each connection alternates a list and a PATCH of the first note's title.
  note=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[0]["id"])' "$work/list-$index.json")
  cat >"$work/change-$index.lua" <<LUA
local counter = 0
request = function()
  counter = counter + 1
  if counter % 2 == 0 then
    return wrk.format("PATCH", "/api/v1/canvases/$canvas/notes/$note",
      {["Private-Token"] = "$token", ["Content-Type"] = "application/json"},
      '{"title":"Changed ' .. counter .. '"}')
  end
  return wrk.format("GET", "$list", {["Private-Token"] = "$token"})
end
LUA
  before=$(main_ticks "$server_pid")
  read -r mixed_rps mixed_p50 mixed_p99 mixed_bad mixed_answers < <(measure "$ours" 16 -s "$work/change-$index.lua")
  after=$(main_ticks "$server_pid")
  profile_run "$server_pid" "perf-$index-change" "$ours" 16 -s "$work/change-$index.lua"
  printf '  16 connection(s), a change between every two lists: %9s answers/s (lists and changes) p50 %7s ms p99 %7s ms (%s not 2xx); lists/s %s, main thread %s ms per list and its change\n' \
    "$mixed_rps" "$mixed_p50" "$mixed_p99" "$mixed_bad" "$(awk -v a="$mixed_rps" 'BEGIN { printf "%.1f", a / 2 }')" \
    "$(ms_per_list "$before" "$after" "$(awk -v a="$mixed_answers" 'BEGIN { printf "%d", a / 2 }')")"
  echo "  load now: $(cut -d' ' -f1-3 /proc/loadavg)"
  kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  for _ in $(seq 250); do [ -f "$work/nginx.pid" ] || break; sleep 0.02; done
  rm -f "$work/nginx.pid"
  stop_run
done

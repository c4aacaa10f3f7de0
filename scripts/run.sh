#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the server program
# zorv-tessary-server on its embedded default: documents in JSON files and
# users in SQLite under ./run-data, native clients on 127.0.0.1 port
# ${ZORV_PORT:-12000}, no PostgreSQL. The configuration run-data/server.ini is
# made from the shipped JSON example when it is missing. Prints the address
# and the log file once the server listens (the log file when it does not
# start). Stop it with Ctrl-C. A configuration file given as the first
# argument replaces the default one; ZORV_RUN_DATA moves ./run-data and
# ZORV_RUN_NO_BUILD=1 skips the set-up and the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
if [ -z "${ZORV_RUN_NO_BUILD:-}" ]; then
  "$top/scripts/setup.sh"
  "$top/scripts/build.sh"
fi
export ZORV_WIDESHARE_ROOT=${ZORV_WIDESHARE_ROOT:-$top/data}

# set_key <file> <section> <key> <value>: sets the key in its section,
# replacing the key or its commented-out line, or adding it at the section's
# end (the section at the file's end when it is missing).
set_key() {
  local file=$1 section=$2 key=$3 value=$4 tmp
  tmp=$(mktemp "$file.XXXXXX")
  awk -v section="[$section]" -v key="$key" -v value="$value" '
    function emit() { if (!done) { print key "=" value; done = 1 } }
    /^\[/ { if (inside) emit(); inside = ($0 == section) }
    inside && ($0 ~ "^;?" key "=") { emit(); next }
    { print }
    END { if (inside) emit(); else if (!done) { print ""; print section; print key "=" value } }
  ' "$file" > "$tmp"
  mv "$tmp" "$file"
}

config=${1:-}
if [ -z "$config" ]; then
  data=${ZORV_RUN_DATA:-$top/run-data}
  config=$data/server.ini
  port=${ZORV_PORT:-12000}
  if [ ! -f "$config" ]; then
    # Owner-only, as the server makes everything it writes.
    (umask 077 && mkdir -p "$data/root" "$data/json-storage" "$data/assets" "$data/mipmaps" "$data/logs" "$data/backups")
    example=$top/tessary/tessary-server/zorv-tessary-server/examples/zorv-tessary-server-json.ini.example
    cp "$example" "$config.new"
    chmod 600 "$config.new"
    # The REST API and the reverse proxy are not built: both stay off, and
    # native clients use plain TCP at the listen address.
    set_key "$config.new" system root "$data/root"
    set_key "$config.new" system asset-directory "$data/assets"
    set_key "$config.new" system mipmap-cache-directory "$data/mipmaps"
    set_key "$config.new" system log-path "$data/logs"
    set_key "$config.new" system address 127.0.0.1
    set_key "$config.new" system port "$port"
    set_key "$config.new" system external-url "http://127.0.0.1:$port"
    set_key "$config.new" tcp address 127.0.0.1
    set_key "$config.new" tcp port "$port"
    set_key "$config.new" rest-api enabled false
    set_key "$config.new" reverse-proxy enabled false
    set_key "$config.new" sql enabled false
    set_key "$config.new" json-storage enabled true
    set_key "$config.new" json-storage root-dir "$data/json-storage"
    set_key "$config.new" backup root "$data/backups"
    mv "$config.new" "$config"
  fi
fi

# What the server reads: its address, port and log folder.
ini_value() {
  awk -v section="[$1]" -v key="$2" '
    /^\[/ { inside = ($0 == section); next }
    inside && index($0, key "=") == 1 { value = substr($0, length(key) + 2) }
    END { print value }
  ' "$config"
}
address=$(ini_value tcp address)
address=${address:-127.0.0.1}
listen_port=$(ini_value tcp port)
log_dir=$(ini_value system log-path)
log_offset=0
if [ -n "$log_dir" ]; then
  log_file="$log_dir/zorv-tessary-server-$(date +%F).log"
  # The day's log file may hold earlier runs: only what this run appends counts.
  [ -f "$log_file" ] && log_offset=$(stat -c %s "$log_file")
else
  log_file="(none: system/log-path is empty)"
fi

# Listening: the server logs that its start is complete (after the listener
# is up); without a log file, the port accepting a connection.
started() {
  if [ -n "$log_dir" ]; then
    [ -f "$log_file" ] && tail -c +"$((log_offset + 1))" "$log_file" | grep -q '\] start complete'
  else
    [ -n "$listen_port" ] && (exec 3<>"/dev/tcp/$address/$listen_port") 2>/dev/null
  fi
}

"$build/bin/zorv-tessary-server" --server-config "$config" &
server=$!
# Ctrl-C reaches the server by itself (same process group); a TERM sent to
# this script is passed on. A second signal would end the server at once.
trap '' INT
trap 'kill -TERM "$server" 2>/dev/null || true' TERM HUP

listening=
while kill -0 "$server" 2>/dev/null; do
  if started && kill -0 "$server" 2>/dev/null; then
    listening=1
    break
  fi
  sleep 0.2
done
if [ -n "$listening" ]; then
  echo "zorv-tessary-server listens on $address port $listen_port (native clients); log file: $log_file"
fi
# A trapped signal interrupts the wait while the server still runs; the
# shell keeps the exit code of the ended server for the last wait.
while kill -0 "$server" 2>/dev/null; do
  wait "$server" || true
done
status=0
wait "$server" || status=$?
if [ -z "$listening" ]; then
  echo "zorv-tessary-server did not start (exit code $status); log file: $log_file" >&2
fi
exit "$status"

#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the server program
# zorv-tessary-server on its embedded default: documents in JSON files and
# users in SQLite under ./run-data, no PostgreSQL, one TLS port of 127.0.0.1
# (${ZORV_PORT:-12000}) for native clients, the REST API (/api/v1) and
# websockets (/ws), with the server's self-signed certificate.
#
# A missing run-data/server.ini is written in that form (REST API and
# reverse proxy on, a session secret of its own, sign-up off); an empty
# run-data/web-client gets the placeholder page. Once the server says it
# serves, the script prints where it listens, the certificate
# file with its SHA-256 fingerprint and the log file; while the server has
# no administrator it prints the command that makes one and the sign-in
# line (it makes no account and shows no password). A failed start or a
# non-zero end prints the exit code and the log file; a data folder that a
# running server uses already is said as such. Stop it with Ctrl-C.
#
# A configuration file given as the first argument is used as it is (as is
# an existing run-data/server.ini); ZORV_RUN_DATA moves ./run-data and
# ZORV_RUN_NO_BUILD=1 skips the set-up and the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
if [ -z "${ZORV_RUN_NO_BUILD:-}" ]; then
  "$top/scripts/setup.sh"
  "$top/scripts/build.sh"
fi
export ZORV_WIDESHARE_ROOT=${ZORV_WIDESHARE_ROOT:-$top/data}
program=$build/bin/zorv-tessary-server

data=${ZORV_RUN_DATA:-$top/run-data}
config=${1:-}
if [ -z "$config" ]; then
  config=$data/server.ini
  port=${ZORV_PORT:-12000}
  # Owner-only, as the server makes everything it writes.
  (umask 077 && mkdir -p "$data/root" "$data/json-storage" "$data/assets" "$data/mipmaps" "$data/logs" \
    "$data/backups" "$data/web-client")
  if [ ! -f "$config" ]; then
    # The session secret is made once, here, and lives only in this file.
    secret=$(openssl rand -hex 32)
    (
      umask 077
      cat > "$config.new" <<EOF
; Made by scripts/run.sh: one TLS port of 127.0.0.1 for native clients, the
; REST API and websockets; documents in JSON files, users in SQLite.

[system]
address=127.0.0.1
port=$port
ssl-enabled=true
; Its default would bind port 80 for plain HTTP redirects.
http-redirect-enabled=false
external-url=https://127.0.0.1:$port
root=$data/root
asset-directory=$data/assets
mipmap-cache-directory=$data/mipmaps
log-path=$data/logs

[rest-api]
enabled=true

[reverse-proxy]
enabled=true
web-client-path=$data/web-client
session-secret=$secret

[authentication]
; No mail server and no identity provider: accounts are made with
; zorv-tessary-server --create-admin / --create-user.
password-sign-up-enabled=false
saml-sign-up-enabled=false

[sql]
enabled=false

[json-storage]
enabled=true
root-dir=$data/json-storage

[backup]
root=$data/backups
EOF
    )
    chmod 600 "$config.new"
    mv "$config.new" "$config"
  fi
  # Without a folder holding index.html the proxy serves no sign-in gateway
  # and no websocket bridge: an empty folder gets the placeholder page.
  if [ -z "$(ls -A "$data/web-client")" ]; then
    cp "$top/tessary/tessary-server/zorv-tessary-server/web-client/index.html" "$data/web-client/index.html"
  fi
fi

# What the server reads: its addresses, ports, TLS and root folder.
ini_value() {
  awk -v section="[$1]" -v key="$2" '
    /^\[/ { inside = ($0 == section); next }
    inside && index($0, key "=") == 1 { value = substr($0, length(key) + 2) }
    END { print value }
  ' "$config"
}
is_true() { case "$1" in true | 1 | yes | on) return 0 ;; *) return 1 ;; esac }
proxy=$(ini_value reverse-proxy enabled)
proxy=${proxy:-true}
ssl=$(ini_value system ssl-enabled)
ssl=${ssl:-true}
root=$(ini_value system root)
if is_true "$proxy"; then
  address=$(ini_value system address)
  listen_port=$(ini_value system port)
  if [ -z "$listen_port" ]; then
    if is_true "$ssl"; then listen_port=443; else listen_port=80; fi
  fi
else
  address=$(ini_value tcp address)
  listen_port=$(ini_value tcp port)
fi
address=${address:-127.0.0.1}
[ "$address" = 0.0.0.0 ] && address=127.0.0.1
cert=$(ini_value certificates certificate-file)
[ -z "$cert" ] && cert="$root/server/certificates/127.0.0.1.cert.pem"

console=$(mktemp "${TMPDIR:-/tmp}/zorv-run-console.XXXXXX")
trap 'rm -f "$console"' EXIT
"$program" --server-config "$config" >"$console" 2>&1 &
server=$!
# Ctrl-C reaches the server by itself (same process group); a TERM sent to
# this script is passed on. A second signal would end the server at once.
trap '' INT
trap 'kill -TERM "$server" 2>/dev/null || true' TERM HUP

# The log file as the server names it on its console.
log_file() {
  local line
  line=$(grep -m1 -o 'Log is written to .*' "$console" 2>/dev/null || true)
  if [ -n "$line" ]; then echo "${line#Log is written to }"; else echo "(none: the server named no log file)"; fi
}

# Served: the server this script started says so itself on its console
# ("zorv-tessary-server: serving on ..."), once its clients are served (with
# the proxy, once the public port listens). Another server that answers on
# the same port is not taken for it.
served() {
  grep -q '^zorv-tessary-server: serving on ' "$console" 2>/dev/null
}

# The server prints the first error of its run on its console as one line
# ("zorv-tessary-server: ..."): shown as soon as it is there, so that a
# start that waits (for its database) says what it waits for.
shown=0
reasons() { grep '^zorv-tessary-server: ' "$console" 2>/dev/null | grep -v '^zorv-tessary-server: serving on ' || true; }
show_reasons() {
  local count
  count=$(reasons | grep -c . || true)
  if [ "${count:-0}" -gt "$shown" ]; then
    reasons | tail -n "+$((shown + 1))" >&2
    shown=$count
  fi
}

listening=
while kill -0 "$server" 2>/dev/null; do
  show_reasons
  if served && kill -0 "$server" 2>/dev/null; then
    listening=1
    break
  fi
  sleep 0.2
done

if [ -n "$listening" ]; then
  if is_true "$proxy" && is_true "$ssl"; then
    echo "zorv-tessary-server listens on $address port $listen_port (native TLS clients," \
      "https://$address:$listen_port/api/v1, wss://$address:$listen_port/ws); log file: $(log_file)"
    fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$cert")
    echo "certificate: $cert (SHA-256 fingerprint ${fingerprint#*=})"
  elif is_true "$proxy"; then
    echo "zorv-tessary-server listens on $address port $listen_port (native clients," \
      "http://$address:$listen_port/api/v1); log file: $(log_file)"
  else
    echo "zorv-tessary-server listens on $address port $listen_port (native clients); log file: $(log_file)"
  fi
  # The first administrator: only the command is printed, never an account
  # or a password.
  rest=$(ini_value rest-api enabled)
  if is_true "${rest:-true}"; then
    users=$("$program" --server-config "$config" --list-users 2>/dev/null || true)
    if ! printf '%s\n' "$users" | awk 'NR > 1 && $(NF - 1) == "admin" { found = 1 } END { exit !found }'; then
      scheme=http
      cacert=
      if is_true "$ssl"; then
        scheme=https
        cacert="--cacert $(printf '%q' "$cert") "
      fi
      echo "The server has no administrator yet. Make one (the command prints its generated password once):"
      echo "  $(printf '%q' "$program") --server-config $(printf '%q' "$config") --create-admin admin@example.org"
      echo "Then sign in with that password:"
      echo "  curl ${cacert}-H 'Content-Type: application/json'" \
        "-d '{\"email\":\"admin@example.org\",\"password\":\"<password>\"}'" \
        "$scheme://$address:$listen_port/api/v1/users/login"
    fi
  fi
  echo "Ctrl-C stops the server."
fi

# A trapped signal interrupts the wait while the server still runs; the
# shell keeps the exit code of the ended server for the last wait.
while kill -0 "$server" 2>/dev/null; do
  wait "$server" || true
done
status=0
wait "$server" || status=$?
if [ -z "$listening" ] && grep -q '^zorv-tessary-server: already running' "$console"; then
  # The lock of the configuration is held: the folder is served already.
  echo "another server already uses $(basename "$data"): $data (configuration $config) is served by a" \
    "zorv-tessary-server that runs; this one ended with exit code $status" >&2
  show_reasons
elif [ -z "$listening" ]; then
  if [ "$shown" -eq 0 ]; then cat "$console" >&2; else show_reasons; fi
  echo "zorv-tessary-server did not start (exit code $status); log file: $(log_file)" >&2
elif [ "$status" -ne 0 ]; then
  show_reasons
  echo "zorv-tessary-server ended with exit code $status; log file: $(log_file)" >&2
fi
exit "$status"

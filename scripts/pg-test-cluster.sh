#!/usr/bin/env bash
# Starts or stops the private PostgreSQL cluster of a test run.
#
#   pg-test-cluster.sh start <state-dir>   initdb + start; writes <state-dir>/info
#   pg-test-cluster.sh stop <state-dir>    stops the cluster and removes its files
#   pg-test-cluster.sh crash <state-dir>   stops it at once (pg_ctl stop -m immediate), keeping its files
#   pg-test-cluster.sh resume <state-dir>  starts a crashed cluster again on its port
#
# ZORV_PG_FSYNC=on starts the cluster with fsync on (default off: tests need
# no durable disk writes); give it to a resume as well.
# The cluster lives in a fresh temporary folder, listens on 127.0.0.1 only on
# a free port (and on a private socket folder), and accepts only
# scram-sha-256 logins with a random password. The server refuses to run as
# root, so under root (CI) it runs as the unprivileged user "nobody".
# <state-dir>/info holds shell assignments: PGHOST, PGPORT, PGUSER, PGPASSWORD,
# ZORV_PG_DATA; it is readable by its owner only.
set -euo pipefail

bindir=${ZORV_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for v in 17 16 15 14 13; do
    if [ -x "/usr/lib/postgresql/$v/bin/postgres" ]; then bindir=/usr/lib/postgresql/$v/bin; break; fi
  done
fi
[ -n "$bindir" ] || { echo "pg-test-cluster: no PostgreSQL server found (install the postgresql package)" >&2; exit 1; }

cmd=${1:-}
state=${2:-}
[ -n "$cmd" ] && [ -n "$state" ] || { echo "usage: $0 start|stop|crash|resume <state-dir>" >&2; exit 2; }

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

stop_cluster() {
  [ -f "$state/info" ] || return 0
  # shellcheck disable=SC1091
  . "$state/info"
  if [ -n "${ZORV_PG_DATA:-}" ] && [ -d "$ZORV_PG_DATA/data" ]; then
    as_server_user "$bindir/pg_ctl" -D "$ZORV_PG_DATA/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$ZORV_PG_DATA"
  fi
  rm -f "$state/info"
}

# Prints the end of the server's log to stderr (the reason of a failed start
# or stop) and fails.
fail_with_log() {
  echo "pg-test-cluster: $1" >&2
  tail -n 30 "$2" >&2 2>/dev/null || true
  exit 1
}

# The ports the system hands out on its own (port 0 listeners, the local end
# of outgoing connections) are the ephemeral range; a cluster port there can
# be taken by any other program while the cluster is stopped between crash
# and resume, and resume keeps the port. So the port is picked below that
# range, where nothing is handed out without asking for it by number.
port_floor=20000
port_span=40000
if read -r ephemeral_low _ 2>/dev/null </proc/sys/net/ipv4/ip_local_port_range \
  && [ "$ephemeral_low" -gt $((port_floor + 1000)) ]; then
  port_span=$((ephemeral_low - port_floor))
fi

# The tests need no durable disk writes (fsync off, the default); a
# benchmark that compares flush rates asks for them with ZORV_PG_FSYNC=on.
fsync=${ZORV_PG_FSYNC:-off}
case "$fsync" in on | off) ;; *) echo "pg-test-cluster: ZORV_PG_FSYNC must be on or off" >&2; exit 2 ;; esac
server_options() {
  echo "-c listen_addresses=127.0.0.1 -p $1 -k $2 -c fsync=$fsync -c max_connections=200"
}

case "$cmd" in
  stop)
    stop_cluster
    ;;
  crash)
    # shellcheck disable=SC1091
    . "$state/info"
    as_server_user "$bindir/pg_ctl" -D "$ZORV_PG_DATA/data" -m immediate -w stop >/dev/null \
      || fail_with_log "the server did not stop" "$ZORV_PG_DATA/server.log"
    ;;
  resume)
    # shellcheck disable=SC1091
    . "$state/info"
    as_server_user "$bindir/pg_ctl" -D "$ZORV_PG_DATA/data" -w -t 60 -l "$ZORV_PG_DATA/server.log" \
      -o "$(server_options "$PGPORT" "$ZORV_PG_DATA")" start >/dev/null \
      || fail_with_log "the server did not start again on port $PGPORT" "$ZORV_PG_DATA/server.log"
    ;;
  start)
    stop_cluster
    mkdir -p "$state"
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/zorv-pg.XXXXXX")
    chmod 700 "$tmp"
    password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    printf '%s\n' "$password" > "$tmp/pwfile"
    if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$tmp"; fi
    as_server_user "$bindir/initdb" -D "$tmp/data" -U zorv_test --pwfile="$tmp/pwfile" \
      --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$tmp/initdb.log" 2>&1 \
      || { cat "$tmp/initdb.log" >&2; rm -rf "$tmp"; exit 1; }
    rm -f "$tmp/pwfile"
    started=""
    for attempt in $(seq 1 20); do
      port=$(( port_floor + (RANDOM * 32768 + RANDOM) % port_span ))
      if as_server_user "$bindir/pg_ctl" -D "$tmp/data" -w -t 60 -l "$tmp/server.log" \
           -o "$(server_options "$port" "$tmp")" start >/dev/null 2>&1; then
        started=yes
        break
      fi
    done
    if [ -z "$started" ]; then
      cat "$tmp/server.log" >&2 || true
      rm -rf "$tmp"
      echo "pg-test-cluster: the server did not start" >&2
      exit 1
    fi
    umask 077
    cat > "$state/info" <<INFO
PGHOST=127.0.0.1
PGPORT=$port
PGUSER=zorv_test
PGPASSWORD=$password
ZORV_PG_DATA=$tmp
ZORV_PG_BINDIR=$bindir
INFO
    echo "pg-test-cluster: PostgreSQL on 127.0.0.1:$port (data in $tmp)"
    ;;
  *)
    echo "usage: $0 start|stop|crash|resume <state-dir>" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the engine server on its
# embedded default: documents in JSON files and users in SQLite under
# ./run-data, native clients on 127.0.0.1 port ${ZORV_PORT:-12000}.
# Stop it with Ctrl-C. A settings file given as the first argument replaces
# the default one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
export ZORV_WIDESHARE_ROOT=${ZORV_WIDESHARE_ROOT:-$top/data}
config=${1:-}
if [ -z "$config" ]; then
  data=$top/run-data
  mkdir -p "$data/root/server" "$data/json-storage" "$data/assets" "$data/mipmaps"
  config=$data/server.ini
  port=${ZORV_PORT:-12000}
  if [ ! -f "$config" ]; then
    # What the shared configuration tells clients is what this run serves:
    # native clients on plain TCP at the listen address (TLS for them comes
    # with the reverse proxy, which this run does not start).
    cat > "$config" <<INI
[system]
root=$data/root
asset-directory=$data/assets
mipmap-cache-directory=$data/mipmaps
ssl-enabled=false
external-url=http://127.0.0.1:$port
[sql]
enabled=false
[json-storage]
enabled=true
root-dir=$data/json-storage
[tcp]
address=127.0.0.1
port=$port
[document-types]
definitions-directories=$top/Tandel/tests/data/nodetypes;wideshare:server
INI
  fi
fi
exec "$build/bin/zorv-server" "$config"

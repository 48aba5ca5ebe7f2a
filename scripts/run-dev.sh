#!/usr/bin/env bash
# Starts one local development node on 127.0.0.1 with its data under .dev/
# (ignored by git). The first run creates the node's unseal key file (0600);
# every run unseals the node as soon as it answers. Ctrl-C stops it cleanly.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/tavik}
DEV=${TAVIK_DEV_DIR:-$ROOT/.dev}
HTTP=${TAVIK_DEV_HTTP:-127.0.0.1:8200}
RAFT=${TAVIK_DEV_RAFT:-127.0.0.1:7000}
KEY=$DEV/unseal.key

mkdir -p "$DEV"
chmod 700 "$DEV"
if [[ ! -s $KEY ]]; then
  "$BIN" operator generate-unseal-key -out "$KEY" >/dev/null
  echo "run-dev: created the node's unseal key in $KEY (keep it: the data is sealed under it)"
fi

if curl -s -o /dev/null "http://$HTTP/v1/sys/health" 2>/dev/null; then
  echo "run-dev: something already answers on $HTTP; stop it first" >&2
  exit 1
fi

# Unseal once the node answers; the key is read from its owner-only file.
unseal() {
  for _ in $(seq 1 150); do
    if curl -s -o /dev/null "http://$HTTP/v1/sys/health"; then
      if TAVIK_ADDR="http://$HTTP" "$BIN" unseal -key-file "$KEY" >/dev/null; then
        local tv="$BIN"
        [[ $tv == "$ROOT/"* ]] && tv=${tv#"$ROOT/"}
        cat >&2 <<MSG

run-dev: the node is up and unsealed at http://$HTTP (data in $DEV/data)
Try, from $ROOT in another terminal:
  $tv status
  printf 's3cr3t' | $tv kv put app/db -type login -field username=alice -field password=@-
  $tv kv get app/db
  $tv kv put notes/hello 'hello world'
  $tv kv get notes/hello
Requests from this machine act as the development admin (no token on loopback).
Ctrl-C stops the node; make run again reuses the same data and key.

MSG
      else
        echo "run-dev: unsealing failed; unseal by hand: $BIN unseal -key-file $KEY" >&2
      fi
      return
    fi
    sleep 0.2
  done
  echo "run-dev: the node did not answer on $HTTP within 30 s" >&2
}
unseal &

exec "$BIN" server -node-id dev1 -data-dir "$DEV/data" -bootstrap -raft-bind "$RAFT" -http-bind "$HTTP"

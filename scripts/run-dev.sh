#!/usr/bin/env bash
# Starts a local development node. The server command is not built yet:
# until it is, this shows the built binary's version and usage.
set -euo pipefail
BIN=${1:-build/tavik}
"$BIN" version
echo
"$BIN" help || true

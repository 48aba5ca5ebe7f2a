#!/usr/bin/env bash
# Installs the Debian packages tavik needs to build, test and benchmark.
# Idempotent: returns at once when every package is already present.
#
#   bash scripts/deps.sh          build and test (make test, CI)
#   bash scripts/deps.sh bench    also what make bench needs (nginx, wrk)
#   bash scripts/deps.sh fuzz     also what make fuzz needs (clang 16 and its libFuzzer)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libraft-dev libuv1-dev libssl-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  openssl curl
)

case "${1:-}" in
  "") ;;
  bench) PACKAGES+=(nginx wrk) ;;
  fuzz) PACKAGES+=(clang-16 libclang-rt-16-dev) ;;
  *)
    echo "usage: bash scripts/deps.sh [bench|fuzz]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "deps: installing ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

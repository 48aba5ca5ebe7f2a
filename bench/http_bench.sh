#!/usr/bin/env bash
# HTTP benchmark: GET /v1/sys/health of a running `tavik server` against
# nginx serving a static file of the same size, over HTTP and over HTTPS,
# 64 keep-alive connections each (wrk -c64 -t2 -d10s --latency).
#
#   bash bench/http_bench.sh [path/to/tavik]     (default build-bench/tavik)
#
# Builds nothing (make bench builds first) and needs nginx, wrk, openssl and
# curl (bash scripts/deps.sh bench). Everything lives in one temporary
# directory: the node's data, a certificate made for this run, and nginx's
# config, pid file, logs and temp paths. Every listener is on 127.0.0.1.
# nginx runs in the foreground as an unprivileged user (nobody when this
# script runs as root), with no system service and nothing under /etc.
# Every process started here is stopped when the script ends, however it
# ends (trap on EXIT, INT and TERM).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TAVIK=${1:-$ROOT/build-bench/tavik}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
WRK_ARGS=(-c64 -t2 "-d${BENCH_SECONDS:-10}s" --latency)

die() {
  echo "http_bench: $*" >&2
  exit 1
}

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[[ -x $TAVIK ]] || die "no tavik binary at $TAVIK (run make bench, or pass the path)"
[[ -x $NGINX ]] || die "nginx not found (bash scripts/deps.sh bench)"
for tool in wrk openssl curl; do
  command -v "$tool" >/dev/null || die "$tool not found (bash scripts/deps.sh bench)"
done

# --- processes and cleanup -------------------------------------------------

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavik-http-bench.XXXXXX")
TAVIK_PID=""
NGINX_PID=""
WRK_PID=""


stop_tavik() {
  stop "$TAVIK_PID"
  TAVIK_PID=""
}

stop_nginx() {
  [[ -n $NGINX_PID ]] || return 0
  # The workers are the master's children; note them first so that none is
  # left behind should the master have to be killed.
  local workers
  workers=$(cat /proc/[0-9]*/stat 2>/dev/null |
    awk -v p="$NGINX_PID" '{ pid = $1; sub(/.*\) /, ""); if ($2 == p) print pid }' || true)
  stop "$NGINX_PID"
  local w
  for w in $workers; do
    # Only if that pid is still an nginx worker (not one reused since).
    if [[ $(tr '\0' ' ' 2>/dev/null <"/proc/$w/cmdline") == "nginx: worker"* ]]; then
      kill -KILL "$w" 2>/dev/null || true
    fi
  done
  NGINX_PID=""
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop "$WRK_PID"
  stop_tavik
  stop_nginx
  rm -rf "$TMP"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- helpers ----------------------------------------------------------------



# to_ms converts a wrk duration (812.00us, 3.45ms, 1.02s, 2.00m) to ms.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    else if (u != "ms") { print "?"; exit }
    printf "%.2f", n
  }'
}

# run_wrk NAME URL: runs wrk, keeps its output in $TMP/NAME.wrk, and sets
# RPS[NAME], P99[NAME] (ms) and ERRS[NAME] (non-2xx answers and socket errors).
declare -A RPS P99 ERRS
run_wrk() {
  local name=$1 url=$2 out=$TMP/$1.wrk
  echo "== $name: wrk ${WRK_ARGS[*]} $url"
  if ! wrk_in_background "$out" "${WRK_ARGS[@]}" "$url"; then
    cat "$out" >&2
    die "wrk failed against $url"
  fi
  sed 's/^/   /' "$out"
  local rps p99 non2xx sock
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  p99=$(awk '$1 == "99%" { print $2 }' "$out")
  [[ -n $rps && -n $p99 ]] || die "cannot read requests/s and p99 from wrk's output for $name"
  non2xx=$(awk -F': *' '/Non-2xx or 3xx responses/ { print $2 }' "$out")
  sock=$(awk '/Socket errors/ { gsub(/,/, ""); for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) n += $i; print n }' "$out")
  RPS[$name]=$rps
  P99[$name]=$(to_ms "$p99")
  ERRS[$name]=$((${non2xx:-0} + ${sock:-0}))
}

# --- certificate, shared by tavik and nginx ----------------------------------

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=localhost" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" 2>/dev/null || die "openssl req failed"
chmod 600 "$TMP/key.pem"

# --- nginx --------------------------------------------------------------------

NGX=$TMP/nginx
mkdir -p "$NGX/html" "$NGX/temp"
cp "$TMP/cert.pem" "$TMP/key.pem" "$NGX/"
chmod 600 "$NGX/key.pem"
free_port
NGINX_HTTP=$PORT
free_port
NGINX_HTTPS=$PORT
# Close to nginx's defaults for a static file: sendfile, one worker per
# core, no access log (tavik writes none per request either), and no limit
# on the requests of a kept-alive connection, like tavik.
cat >"$NGX/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
pid $NGX/nginx.pid;
error_log $NGX/error.log warn;
events {
    worker_connections 1024;
}
http {
    types { }
    default_type application/json;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 120s;
    keepalive_requests 100000000;
    client_body_temp_path $NGX/temp/body;
    proxy_temp_path $NGX/temp/proxy;
    fastcgi_temp_path $NGX/temp/fastcgi;
    uwsgi_temp_path $NGX/temp/uwsgi;
    scgi_temp_path $NGX/temp/scgi;
    ssl_protocols TLSv1.2 TLSv1.3;
    server {
        listen 127.0.0.1:$NGINX_HTTP;
        listen 127.0.0.1:$NGINX_HTTPS ssl;
        ssl_certificate $NGX/cert.pem;
        ssl_certificate_key $NGX/key.pem;
        root $NGX/html;
    }
}
CONF
# Replaced by each tavik run's own answer before nginx is measured.
echo '{}' >"$NGX/html/health"

RUN_AS=()
if [[ $(id -u) -eq 0 ]]; then
  # Not as root: nobody gets the nginx folder (and a way through $TMP to it).
  chmod 711 "$TMP"
  chown -R nobody:"$(id -g nobody)" "$NGX"
  RUN_AS=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --)
fi

"${RUN_AS[@]}" "$NGINX" -p "$NGX" -e "$NGX/error.log" -c "$NGX/nginx.conf" &
NGINX_PID=$!
if ! wait_for "http://127.0.0.1:$NGINX_HTTP/health" "{" "$NGINX_PID" ||
  ! wait_for "https://127.0.0.1:$NGINX_HTTPS/health" "{" "$NGINX_PID"; then
  cat "$NGX/error.log" >&2 2>/dev/null || true
  die "nginx did not start"
fi

# --- runs -----------------------------------------------------------------------

# start_tavik SCHEME: a fresh single-node cluster (sealed: health needs no
# unseal) with its API over SCHEME; sets TAVIK_URL.
start_tavik() {
  local scheme=$1 dir=$TMP/tavik-$1 raft http
  mkdir -p "$dir"
  free_port
  raft=$PORT
  free_port
  http=$PORT
  local args=(server -node-id bench -data-dir "$dir/data" -bootstrap
    -raft-bind "127.0.0.1:$raft" -http-bind "127.0.0.1:$http")
  [[ $scheme == https ]] && args+=(-tls-cert "$TMP/cert.pem" -tls-key "$TMP/key.pem")
  "$TAVIK" "${args[@]}" 2>"$dir/server.log" &
  TAVIK_PID=$!
  TAVIK_URL="$scheme://127.0.0.1:$http/v1/sys/health"
  # Wait for leadership so that the answer (and its size) is final.
  if ! wait_for "$TAVIK_URL" '"leader":true' "$TAVIK_PID"; then
    cat "$dir/server.log" >&2
    die "tavik ($scheme) did not become a healthy leader"
  fi
}

for scheme in http https; do
  start_tavik "$scheme"
  # nginx serves exactly the bytes tavik answers.
  curl -sfk "$TAVIK_URL" >"$NGX/html/health.new"
  [[ ${#RUN_AS[@]} -eq 0 ]] || chown nobody "$NGX/html/health.new"
  mv "$NGX/html/health.new" "$NGX/html/health"
  run_wrk "tavik-$scheme" "$TAVIK_URL"
  stop_tavik

  if [[ $scheme == http ]]; then port=$NGINX_HTTP; else port=$NGINX_HTTPS; fi
  NGINX_URL="$scheme://127.0.0.1:$port/health"
  size_t=$(wc -c <"$NGX/html/health")
  size_n=$(curl -sfk -o /dev/null -w '%{size_download}' "$NGINX_URL")
  [[ $size_t -eq $size_n ]] || die "nginx answers $size_n bytes, tavik $size_t"
  run_wrk "nginx-$scheme" "$NGINX_URL"
done
stop_nginx

# --- report ---------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

body=$(wc -c <"$NGX/html/health")
echo
echo "GET /v1/sys/health ($body-byte answer) against nginx serving a $body-byte file; wrk ${WRK_ARGS[*]}"
row() { printf '%-6s  %12s  %12s  %11s  %13s  %13s  %11s\n' "$@"; }
row scheme "tavik req/s" "nginx req/s" tavik/nginx "tavik p99 ms" "nginx p99 ms" tavik/nginx
for scheme in http https; do
  t=tavik-$scheme n=nginx-$scheme
  row "$scheme" "${RPS[$t]}" "${RPS[$n]}" "$(ratio "${RPS[$t]}" "${RPS[$n]}")" \
    "${P99[$t]}" "${P99[$n]}" "$(ratio "${P99[$t]}" "${P99[$n]}")"
done
for name in tavik-http nginx-http tavik-https nginx-https; do
  if [[ ${ERRS[$name]} -ne 0 ]]; then
    echo "warning: $name had ${ERRS[$name]} failed requests (non-2xx answers or socket errors); see its wrk output"
  fi
done

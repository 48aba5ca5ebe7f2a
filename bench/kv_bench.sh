#!/usr/bin/env bash
# Key/value benchmark: PUT and GET of 1 KiB values on /v1/kv/ through the
# HTTP API, on one node and on a three-node cluster over loopback, 64
# keep-alive connections each (wrk -c64 -t2 -d10s --latency with a Lua
# script).
#
#   bash bench/kv_bench.sh [path/to/tavik]     (default build-bench/tavik)
#
# Builds nothing (make bench builds first) and needs wrk, openssl and curl
# (bash scripts/deps.sh bench). Each node runs with plain HTTP on 127.0.0.1
# and no admin token hashes, so these loopback requests act as the
# development admin. Everything lives in one temporary directory: the
# nodes' data and logs, the unseal key made for this run (0600, sent on
# curl's standard input, never on a command line), the value and the Lua
# script. Writes spread over 1024 rotating paths; reads go over 1024 other
# paths filled before the read runs. Every answer that is not 2xx (a 307
# from a node that is not the leader included) and every socket error is
# counted: a run with any of them is reported as failed, not as throughput,
# and the script then exits with status 1. Every process started here is
# stopped when the script ends, however it ends (trap on EXIT, INT and TERM).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TAVIK=${1:-$ROOT/build-bench/tavik}
WRK_ARGS=(-c64 -t2 "-d${BENCH_SECONDS:-10}s" --latency)
KEYS=1024
VALUE_BYTES=1024

die() {
  echo "kv_bench: $*" >&2
  exit 1
}

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[[ -x $TAVIK ]] || die "no tavik binary at $TAVIK (run make bench, or pass the path)"
for tool in wrk openssl curl; do
  command -v "$tool" >/dev/null || die "$tool not found (bash scripts/deps.sh bench)"
done

# --- processes and cleanup -------------------------------------------------

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavik-kv-bench.XXXXXX")
declare -A NODE_PID=() NODE_URL=() NODE_RAFT=()
WRK_PID=""


# stop_nodes: every node of the current run, then forgets them.
stop_nodes() {
  local name
  for name in "${!NODE_PID[@]}"; do
    stop "${NODE_PID[$name]}"
  done
  NODE_PID=()
  NODE_URL=()
  NODE_RAFT=()
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop "$WRK_PID"
  stop_nodes
  rm -rf "$TMP"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- helpers ----------------------------------------------------------------



# node_failed NAME MESSAGE: shows the node's log and stops the script.
node_failed() {
  cat "$TMP/$PHASE/$1/server.log" >&2 2>/dev/null || true
  die "$2"
}

# start_node NAME [FLAG...]: starts a node with a new data directory (under
# the current PHASE's folder) and free Raft and HTTP ports; sets NODE_PID,
# NODE_URL and NODE_RAFT for NAME.
PHASE=""
start_node() {
  local name=$1 dir=$TMP/$PHASE/$1 raft http
  shift
  mkdir -p "$dir"
  free_port
  raft=$PORT
  free_port
  http=$PORT
  "$TAVIK" server -node-id "$name" -data-dir "$dir/data" "$@" \
    -raft-bind "127.0.0.1:$raft" -http-bind "127.0.0.1:$http" 2>"$dir/server.log" &
  NODE_PID[$name]=$!
  NODE_URL[$name]="http://127.0.0.1:$http"
  NODE_RAFT[$name]="127.0.0.1:$raft"
}

# unseal NAME: unseals the node with this run's key.
unseal() {
  local name=$1 answer
  answer=$(printf '{"key":"%s"}' "$(<"$TMP/unseal.key")" |
    curl -sS --fail-with-body --max-time 10 --data-binary @- "${NODE_URL[$name]}/v1/sys/unseal" 2>&1) ||
    node_failed "$name" "unsealing $name failed: $answer"
}

# join NAME: adds the node as a voter through the leader n1.
join() {
  local name=$1 answer
  answer=$(curl -sS --fail-with-body --max-time 30 \
    --data-binary "{\"id\":\"$name\",\"addr\":\"${NODE_RAFT[$name]}\"}" \
    "${NODE_URL[n1]}/v1/sys/join" 2>&1) || node_failed n1 "joining $name failed: $answer"
  # The node knows it is in the cluster once it has heard from the leader.
  wait_for "${NODE_URL[$name]}/v1/sys/health" "\"leader_addr\":\"${NODE_RAFT[n1]}\"" "${NODE_PID[$name]}" ||
    node_failed "$name" "$name did not learn of the leader after joining"
}

# prefill NAME: stores the value under every read path through the node,
# every answer checked.
prefill() {
  local name=$1 codes
  codes=$(curl -sS --max-time 120 -X PUT --data-binary @"$TMP/value" -o /dev/null -w '%{http_code}\n' \
    "${NODE_URL[$name]}/v1/kv/bench/get/k[0-$((KEYS - 1))]") || die "filling the read paths failed"
  [[ $(grep -c '^200$' <<<"$codes") -eq $KEYS ]] ||
    die "filling the read paths: not every answer was 200 ($(sort <<<"$codes" | uniq -c | tr -s ' \n' ' '))"
}

# check_read NAME: waits until the node has the last read path (entries apply
# in log order, so the others are there too) and checks that the value comes
# back unchanged.
check_read() {
  local name=$1 url body
  url="${NODE_URL[$name]}/v1/kv/bench/get/k$((KEYS - 1))"
  wait_for "$url" '"value":' "${NODE_PID[$name]}" || node_failed "$name" "$name does not serve the read paths"
  body=$(curl -sf --max-time 5 "$url") || die "reading back from $name failed"
  [[ $body == *"\"value\":\"$(<"$TMP/value")\""* ]] || die "$name answers another value than the one stored"
}

# --- the value and the wrk script -------------------------------------------

openssl rand -hex 32 >"$TMP/unseal.key"
chmod 600 "$TMP/unseal.key"
# Printable text, so that the answer's JSON carries it unescaped.
awk -v n="$VALUE_BYTES" 'BEGIN {
  s = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"; v = ""
  while (length(v) < n) v = v s
  printf "%s", substr(v, 1, n)
}' >"$TMP/value"
[[ $(wc -c <"$TMP/value") -eq $VALUE_BYTES ]] || die "could not make a ${VALUE_BYTES}-byte value"

# Arguments after "--": put|get, the number of paths, the path prefix and, for
# put, the file holding the value. Every request is built once in init();
# each thread walks the paths from its own offset. response() counts the
# answers that are not 2xx (wrk itself counts only those above 399, so a 307
# would pass unnoticed) and keeps the first one; done() hands the figures to
# the shell in one line.
cat >"$TMP/kv.lua" <<'LUA'
local threads = {}
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

function init(args)
  local mode, keys, prefix, file = args[1], tonumber(args[2]), args[3], args[4]
  local body
  if mode == "put" then
    local f = assert(io.open(file, "rb"))
    body = f:read("*a")
    f:close()
  end
  reqs = {}
  for i = 0, keys - 1 do
    if mode == "put" then
      reqs[i + 1] = wrk.format("PUT", prefix .. i, { ["Content-Type"] = "text/plain" }, body)
    else
      reqs[i + 1] = wrk.format("GET", prefix .. i)
    end
  end
  pos = math.floor(id * keys * 0.618) % keys
  bad = 0
  first_bad = ""
end

function request()
  pos = pos + 1
  if pos > #reqs then pos = 1 end
  return reqs[pos]
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    bad = bad + 1
    if first_bad == "" then
      local text = string.gsub(string.sub(body or "", 1, 120), "%s+", " ")
      text = string.gsub(text, " $", "")
      first_bad = status .. " " .. text
    end
  end
end

function done(summary, latency, requests)
  local bad_total, first = 0, ""
  for _, t in ipairs(threads) do
    bad_total = bad_total + t:get("bad")
    if first == "" then first = t:get("first_bad") end
  end
  local e = summary.errors
  io.write(string.format(
    "kvbench: requests=%d duration_us=%d p50_us=%d p99_us=%d non2xx=%d socket=%d first_bad=%s\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    bad_total, e.connect + e.read + e.write + e.timeout, first))
end
LUA

# --- runs -------------------------------------------------------------------

# run_wrk NAME NODE put|get: runs wrk against NODE, keeps its output in
# $TMP/NAME.wrk and sets RPS, P50 and P99 (ms) and ERRS (text, empty when
# every answer was 2xx) for NAME.
# field NAME LINE prints the value of NAME=value in the script's result line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

declare -A RPS P50 P99 ERRS
ORDER=()
FAILED=0
run_wrk() {
  local name=$1 node=$2 mode=$3 out=$TMP/$1.wrk prefix args
  prefix=/v1/kv/bench/$mode/k
  args=(-s "$TMP/kv.lua" "${NODE_URL[$node]}" -- "$mode" "$KEYS" "$prefix")
  [[ $mode == put ]] && args+=("$TMP/value")
  echo "== $name: wrk ${WRK_ARGS[*]} (${mode^^} ${NODE_URL[$node]}${prefix}0..$((KEYS - 1)))"
  if ! wrk_in_background "$out" "${WRK_ARGS[@]}" "${args[@]}"; then
    cat "$out" >&2
    die "wrk failed against ${NODE_URL[$node]}"
  fi
  sed 's/^/   /' "$out"
  local line requests duration p50 p99 non2xx sock first
  line=$(grep '^kvbench: ' "$out") || die "no result line in wrk's output for $name"
  requests=$(field requests "$line")
  duration=$(field duration_us "$line")
  p50=$(field p50_us "$line")
  p99=$(field p99_us "$line")
  non2xx=$(field non2xx "$line")
  sock=$(field socket "$line")
  first=${line#* first_bad=}
  [[ -n $requests && -n $duration && -n $p50 && -n $p99 && -n $non2xx && -n $sock ]] ||
    die "cannot read the figures of $name from: $line"
  ORDER+=("$name")
  RPS[$name]=$(awk -v r="$requests" -v d="$duration" 'BEGIN { printf "%.0f", r / (d / 1e6) }')
  P50[$name]=$(awk -v v="$p50" 'BEGIN { printf "%.2f", v / 1000 }')
  P99[$name]=$(awk -v v="$p99" 'BEGIN { printf "%.2f", v / 1000 }')
  ERRS[$name]=""
  if [[ $non2xx -ne 0 || $sock -ne 0 ]]; then
    ERRS[$name]="$non2xx non-2xx, $sock socket errors${first:+ (first: $first)}"
    FAILED=1
  fi
}

echo "kv_bench: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

# One node.
PHASE=one-node
start_node n1 -bootstrap
wait_for "${NODE_URL[n1]}/v1/sys/health" '"leader":true' "${NODE_PID[n1]}" ||
  node_failed n1 "the single node did not become leader"
unseal n1
prefill n1
check_read n1
run_wrk "1 node: PUT, leader" n1 put
run_wrk "1 node: GET, leader" n1 get
stop_nodes

# Three nodes: n1 bootstraps, n2 and n3 join through it.
PHASE=three-nodes
start_node n1 -bootstrap
start_node n2
start_node n3
wait_for "${NODE_URL[n1]}/v1/sys/health" '"leader":true' "${NODE_PID[n1]}" ||
  node_failed n1 "n1 did not become leader"
unseal n1
for name in n2 n3; do
  wait_for "${NODE_URL[$name]}/v1/sys/health" '"sealed":true' "${NODE_PID[$name]}" ||
    node_failed "$name" "$name did not start"
  join "$name"
  unseal "$name"
done
prefill n1
for name in n1 n2 n3; do
  check_read "$name"
done
run_wrk "3 nodes: PUT, leader" n1 put
run_wrk "3 nodes: GET, leader" n1 get
run_wrk "3 nodes: GET, follower" n2 get
stop_nodes

echo "kv_bench: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

# --- report -------------------------------------------------------------------

echo
echo "/v1/kv/ with ${VALUE_BYTES}-byte values over $KEYS paths; wrk ${WRK_ARGS[*]}"
row() { printf '%-24s  %10s  %8s  %8s  %s\n' "$@"; }
row run "req/s" "p50 ms" "p99 ms" errors
for name in "${ORDER[@]}"; do
  if [[ -n ${ERRS[$name]} ]]; then
    row "$name" FAILED - - "${ERRS[$name]}"
  else
    row "$name" "${RPS[$name]}" "${P50[$name]}" "${P99[$name]}" 0
  fi
done
if [[ $FAILED -ne 0 ]]; then
  die "some runs had failed requests; their figures are not throughput (see their wrk output above)"
fi

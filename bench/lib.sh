#!/usr/bin/env bash
# Helpers shared by the benchmark scripts; sourced, never run. The sourcing
# script defines die.

# stop PID: SIGTERM, up to 10 s to exit, then SIGKILL. Only processes this
# script started are ever signalled, by their own pid.
stop() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# free_port sets PORT to a loopback TCP port that nothing listens on and that
# this script has not handed out yet, below the usual ephemeral range so that
# wrk's own connections do not take it. (It sets a variable rather than
# printing, so that the list of ports handed out survives the call.)
USED_PORTS=" "
PORT=""
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % 22000))
    [[ $USED_PORTS == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      USED_PORTS+="$p "
      # shellcheck disable=SC2034  # read by the sourcing script
      PORT=$p
      return 0
    fi
  done
  die "no free loopback port found"
}

# wait_for URL CHECK PID: waits up to 30 s until curl fetches URL and its
# body contains CHECK, failing early when PID exits.
wait_for() {
  local url=$1 check=$2 pid=$3 body
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 1
    if body=$(curl -sfk --max-time 2 "$url" 2>/dev/null) && [[ $body == *"$check"* ]]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# wrk_in_background OUT ARG...: runs wrk with ARG... writing to OUT, in the
# background so that a signal to the script is handled at once rather than
# when wrk is done; WRK_PID names it meanwhile (for the cleanup trap).
# Returns wrk's exit status.
wrk_in_background() {
  local out=$1
  shift
  wrk "$@" >"$out" 2>&1 &
  WRK_PID=$!
  local rc=0
  wait "$WRK_PID" || rc=$?
  WRK_PID=""
  return "$rc"
}

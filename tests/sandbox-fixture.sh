#!/usr/bin/env bash
# The local sandbox service for the tests that talk to it.
#   sandbox-fixture.sh start <deployment.cmake> <pki dir> <state dir>
#   sandbox-fixture.sh stop <state dir>
#   sandbox-fixture.sh selftest   (the sandbox's own tests, on free ports of their own)
# start also writes, into <state dir>/expected, the bodies the sandbox serves for the requests
# the tests compare against.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sandbox="python3 $here/../sandbox/k5_sandbox.py"
# The ports of a deployment file, one per line; nothing when it cannot be read.
ports_of() {
  sed -n 's/^set(K5_ENV_[A-Z_]*_HOST "https:\/\/[^:]*:\([0-9]*\)")/\1/p' "$1" 2>/dev/null || true
}
# The ports are the deployment's, so only one sandbox runs at a time on this machine: wait (until
# $SECONDS reaches $give_up) for another build's test run to stop its sandbox. A sandbox whose
# test run is gone (killed before its fixture could stop it) would hold the ports for good: it is
# stopped instead of waited for.
wait_for_ports() {
  local ports busy port
  ports=$(ports_of "$1")
  while [ "$SECONDS" -lt "$give_up" ]; do
    busy=0
    for port in $ports; do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then busy=1; fi
    done
    [ "$busy" = 0 ] && return
    stop_orphans "$ports"
    sleep 1
  done
}
# "<pid> <start time>" of a process, or nothing: the start time tells a reused pid apart.
process_id() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  echo "$1 $(cut -d' ' -f20 <<<"$stat")"
}
# stop_orphans <ports>: stops each running sandbox on any of <ports> whose owner (the test run
# that started it, in <state>/owner) is gone. A sandbox without that file (the demo's, one started
# by hand) is left alone, and so is every sandbox on other ports.
stop_orphans() {
  local cmdline args state owner theirs
  # Through /proc rather than pgrep, which a bare machine may not have.
  for cmdline in /proc/[0-9]*/cmdline; do
    args=$(tr '\0' '\n' <"$cmdline" 2>/dev/null) || continue
    [[ "$args" == *k5_sandbox.py$'\n'serve$'\n'* ]] || continue
    theirs=$(ports_of "$(sed -n '/^--deployment$/{n;p;q}' <<<"$args")")
    [ -n "$theirs" ] && grep -qxFf <(echo "$1") <<<"$theirs" || continue
    state=$(sed -n '/^--state$/{n;p;q}' <<<"$args")
    [ -n "$state" ] && owner=$(cat "$state/owner" 2>/dev/null) || continue
    if [ "$(process_id "${owner%% *}")" != "$owner" ]; then
      echo "stopping the sandbox of a test run that is gone ($state)" >&2
      $sandbox stop --state "$state" >&2 || true
      rm -f "$state/owner"
    fi
  done
}
case "$1" in
  start)
    deployment=$2 pki=$3 state=$4
    give_up=$((SECONDS + 600))
    # Runs that waited for the same sandbox to stop see the ports free at the same moment: the one
    # that loses the race to listen waits for the winner's sandbox in turn.
    while ! out=$($sandbox start --deployment "$deployment" --pki "$pki" --state "$state" 2>&1); do
      if [[ "$out" != *"cannot listen on"* || "$SECONDS" -ge "$give_up" ]]; then
        echo "$out" >&2
        exit 1
      fi
      echo "another sandbox took the ports first; waiting for it: ${out##*k5 sandbox: }" >&2
      sleep 1
      wait_for_ports "$deployment"
    done
    echo "$out"
    # The test run (CTest, or the script that called this) owns the sandbox until its stop.
    process_id "$PPID" >"$state/owner"
    mkdir -p "$state/expected"
    $sandbox book orderBook EUR_USD 2019-12-23T15:00:00Z >"$state/expected/orderBook-EUR_USD-2019-12-23T15.json"
    $sandbox book positionBook USD_JPY >"$state/expected/positionBook-USD_JPY.json"
    ;;
  stop)
    rm -f "$2/owner"
    $sandbox stop --state "$2"
    ;;
  selftest)
    cd "$here/../sandbox" && python3 -m unittest test_k5_sandbox
    ;;
  *)
    echo "usage: $0 start <deployment> <pki> <state> | stop <state> | selftest" >&2
    exit 2
    ;;
esac

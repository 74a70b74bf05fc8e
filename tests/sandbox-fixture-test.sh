#!/usr/bin/env bash
# The sandbox fixture's start when the deployment's ports are taken, on ports of its own (a copy
# of the deployment with free ports), beside any other sandbox:
#   - by a sandbox whose test run is gone: that sandbox is stopped and the start goes on at once;
#   - by one whose test run is alive, or one without an owner (the demo's): the start waits, and
#     comes up once that sandbox stops.
# Usage: sandbox-fixture-test.sh <deployment.cmake> <pki dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixture=$here/sandbox-fixture.sh
sandbox="python3 $here/../sandbox/k5_sandbox.py"
deployment=$1 pki=$2
work=$(mktemp -d)
failures=0
cleanup() {
  for state in "$work"/*/; do $sandbox stop --state "$state" >/dev/null 2>&1; done
  rm -rf "$work"
}
trap cleanup EXIT

ports=($(python3 -c 'import socket
socks = [socket.socket() for _ in range(5)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))'))
i=0
while IFS= read -r line; do
  if [[ "$line" =~ ^set\(K5_ENV_[A-Z_]*_HOST\ \"https://[^:]*:[0-9]+\"\)$ ]]; then
    line=$(sed "s/:[0-9]*\")\$/:${ports[$i]}\")/" <<<"$line")
    i=$((i + 1))
  fi
  echo "$line"
done <"$deployment" >"$work/deployment.cmake"
first_port=${ports[0]}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$first_port") 2>/dev/null; }
check() {  # check <what> <condition...>
  local what=$1
  shift
  if "$@"; then echo "PASS $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# holder <mode> <state>: a sandbox on the ports, started as <mode> says.
holder() {
  case $1 in
    gone) bash -c '"$0" start "$1" "$2" "$3" >/dev/null; true' "$fixture" "$work/deployment.cmake" "$pki" "$2" ;;
    alive) "$fixture" start "$work/deployment.cmake" "$pki" "$2" >/dev/null ;;
    unowned) $sandbox start --deployment "$work/deployment.cmake" --pki "$pki" --state "$2" >/dev/null ;;
  esac
}

for mode in gone alive unowned; do
  holder "$mode" "$work/$mode-holder" || { check "$mode: the first sandbox starts" false; continue; }
  check "$mode: the first sandbox holds the ports" port_open
  "$fixture" start "$work/deployment.cmake" "$pki" "$work/$mode-next" >"$work/$mode.out" 2>"$work/$mode.err" &
  next=$!
  if [ "$mode" = gone ]; then
    # The fixture looks for a gone owner once a second; a stopped sandbox frees its ports at once.
    for _ in $(seq 1 300); do kill -0 "$next" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$next" 2>/dev/null; then
      kill "$next"
      check "gone: the start stops the sandbox of the run that is gone (still waiting after 30 s)" false
    else
      wait "$next"
      check "gone: the start stops the sandbox of the run that is gone and comes up" \
        test $? = 0 -a -f "$work/$mode-next/sandbox.pid"
      check "gone: it says so" grep -q "stopping the sandbox of a test run that is gone" "$work/$mode.err"
    fi
  else
    # Three looks for a gone owner.
    sleep 3
    check "$mode: the start still waits after 3 s" kill -0 "$next"
    check "$mode: the first sandbox still runs" test -f "$work/$mode-holder/sandbox.pid"
    $sandbox stop --state "$work/$mode-holder" >/dev/null
    for _ in $(seq 1 300); do kill -0 "$next" 2>/dev/null || break; sleep 0.1; done
    kill "$next" 2>/dev/null
    wait "$next"
    check "$mode: once it stops, the start comes up" test $? = 0 -a -f "$work/$mode-next/sandbox.pid"
  fi
  # Whatever happened, the ports are free for the next case.
  $sandbox stop --state "$work/$mode-holder" >/dev/null 2>&1
  $sandbox stop --state "$work/$mode-next" >/dev/null 2>&1
  for _ in $(seq 1 50); do port_open || break; sleep 0.1; done
done
[ "$failures" = 0 ]

#!/usr/bin/env bash
# Runs a Windows test program under Wine (wine-run.sh) and passes only when it exits with 0 *and*
# printed a line matching <pattern>, its own word that it ran to the end. The exit code alone is
# not enough: when the prefix's Wine server goes away, Wine ends its programs with exit code 0
# and no output.
# Usage: wine-test.sh <pattern (grep -E)> <program.exe> [arguments...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pattern=$1
shift
# Into a file, not a pipe: a Wine server started by this program keeps a pipe's end open.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$here/wine-run.sh" "$@" >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" != 0 ]; then
  exit "$status"
fi
if ! grep -Eq "$pattern" "$out"; then
  echo "wine-test.sh: the program exited with 0 but never printed a line matching '$pattern'"
  exit 1
fi

#!/usr/bin/env bash
# Usage: check-dll-tables.sh <objdump> <dll> <Name1,Name2,...>
# Passes when the DLL exports exactly the given names, undecorated, the first at ordinal 1, the
# next at 2 and so on (no gaps, nothing exported by ordinal alone), and imports only DLLs that
# every Windows has.
set -euo pipefail
objdump=$1 dll=$2 expected_names=$3

dump=$("$objdump" -p "$dll")
# "Export Address Table -- Ordinal Base 1" heads one row per exported address; rows of the
# "[Ordinal/Name Pointer] Table" look like "	[   0] OrderBook_Free", with the ordinal less the
# base, sorted by name. Both become "<ordinal> <name>" in ordinal order.
exports=$(printf '%s\n' "$dump" | awk '
  /^Export Address Table -- Ordinal Base/ { base = $NF; in_eat = 1; next }
  /\[Ordinal\/Name Pointer\] Table/ { in_names = 1; next }
  /^[[:space:]]*$/ { in_eat = 0; in_names = 0; next }
  in_eat && /^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]*\+base/ { addresses++ }
  in_names && match($0, /^[[:space:]]*\[[[:space:]]*[0-9]+\]/) {
    row = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", row)
    name = substr($0, RSTART + RLENGTH); sub(/^[[:space:]]+/, "", name)
    print row + base, name
  }
  END { print "addresses", addresses + 0 }' | sort -k1,1n)
addresses=$(printf '%s\n' "$exports" | sed -n 's/^addresses //p')
found=$(printf '%s\n' "$exports" | grep -v '^addresses ' | paste -sd, - || true)
expected=$(printf '%s\n' "$expected_names" | tr ',' '\n' | awk 'NF { print NR, $0 }' | paste -sd, -)
count=$(printf '%s\n' "$expected_names" | tr ',' '\n' | grep -c . || true)
name_at() {  # name_at <ordinal> <"1 A,2 B,...">: the name at that ordinal, or "nothing"
  tr ',' '\n' <<<"$2" |
    awk -v o="$1" '$1 == o { print $2; found = 1 } END { if (!found) print "nothing" }'
}
if [ "$found" != "$expected" ] || [ "$addresses" != "$count" ]; then
  echo "exports differ (ordinal name)"
  # Nineteen pairs are hard to compare by eye: name the first ordinal that differs.
  first=$(diff <(tr ',' '\n' <<<"$expected") <(tr ',' '\n' <<<"$found") |
    sed -n 's/^[<>] \([0-9]*\) .*/\1/p' | sort -n | head -1 || true)
  if [ -n "$first" ]; then
    echo "  ordinal $first: expected $(name_at "$first" "$expected")," \
      "found $(name_at "$first" "$found")"
  else
    echo "  $addresses exported addresses for $count names: something is exported by ordinal alone"
  fi
  echo "  expected: $expected ($count addresses)"
  echo "  found:    $found ($addresses addresses)"
  exit 1
fi
echo "exports (ordinal name): $found"

allowed='^(KERNEL32|msvcrt|WINHTTP|ADVAPI32|USER32|WS2_32|CRYPT32|bcrypt|ntdll)\.dll$'
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
bad=$(printf '%s\n' "$imports" | grep -viE "$allowed" || true)
echo "imports: $(printf '%s\n' "$imports" | paste -sd' ' -)"
if [ -n "$bad" ]; then
  echo "imports a DLL that is not part of every Windows: $bad"
  exit 1
fi

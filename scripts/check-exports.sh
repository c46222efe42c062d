#!/usr/bin/env bash
# Checks TIDEFS.DLL against the exported interface:
#   - the names in its export table, the TIDEFS_API functions declared in
#     include/tidefs/*.h and the names in tools/tidefs.def are one list, with
#     nothing missing, added or decorated;
#   - it is a PE32 (i386) DLL that imports Windows' own DLLs only, so it
#     needs nothing beside it.
# Usage: scripts/check-exports.sh [PATH/TO/TIDEFS.DLL]   (default build/win32/TIDEFS.DLL)
# Exits non-zero on any difference.
set -euo pipefail
cd "$(dirname "$0")/.."
dll=${1:-build/win32/TIDEFS.DLL}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
[ -f "$dll" ] || { echo "check-exports: no DLL at $dll" >&2; exit 1; }
command -v "$objdump" >/dev/null || { echo "check-exports: $objdump not found (apt-get install binutils-mingw-w64-i686)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every declaration reads "TIDEFS_API <type> TIDEFS_CALL <Name>(".
grep -h 'TIDEFS_API' include/tidefs/*.h | grep -v '#' |
  grep -o 'TIDEFS_CALL[[:space:]]\+[A-Za-z_][A-Za-z_0-9]*' | awk '{print $2}' | sort >"$tmp/headers"
# Declarations the pattern above missed (a line break after TIDEFS_CALL, say).
declared=$(grep -h 'TIDEFS_API' include/tidefs/*.h | grep -vc '#' || true)
if [ "$declared" -ne "$(wc -l <"$tmp/headers")" ]; then
  echo "check-exports: $declared TIDEFS_API lines but $(wc -l <"$tmp/headers") names parsed" >&2
  exit 1
fi

# The .def: the first word of each line after EXPORTS, comments dropped.
sed -n '/^EXPORTS/,$p' tools/tidefs.def | sed '1d; s/;.*//' | awk 'NF {print $1}' | sort >"$tmp/def"

# The DLL's export name table.
"$objdump" -p "$dll" >"$tmp/dump"
sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$tmp/dump" | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' |
  sort >"$tmp/dll"

status=0
compare() {  # compare NAME_A FILE_A NAME_B FILE_B
  if ! cmp -s "$2" "$4"; then
    echo "check-exports: $1 and $3 differ:" >&2
    comm -23 "$2" "$4" | sed "s|^|  only in $1: |" >&2
    comm -13 "$2" "$4" | sed "s|^|  only in $3: |" >&2
    status=1
  fi
}
compare headers "$tmp/headers" tools/tidefs.def "$tmp/def"
compare headers "$tmp/headers" "$dll" "$tmp/dll"
dups=$(uniq -d "$tmp/dll")
[ -z "$dups" ] || { echo "check-exports: exported twice: $dups" >&2; status=1; }

if ! "$objdump" -f "$dll" | grep -q 'file format pei-i386'; then
  echo "check-exports: $dll is not a 32-bit (PE32, i386) image" >&2
  status=1
fi
# Windows' own DLLs only: no libgcc, libstdc++ or winpthread beside it.
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$tmp/dump" | sort -u)
foreign=$(printf '%s\n' "$imports" | grep -viE '^(kernel32|msvcrt|user32|advapi32|ntdll|ws2_32|shell32)\.dll$' || true)
if [ -n "$foreign" ]; then
  echo "check-exports: $dll needs DLLs that Windows does not ship: $foreign" >&2
  status=1
fi

if [ $status -eq 0 ]; then
  echo "check-exports: $dll exports the $(wc -l <"$tmp/headers") TIDEFS_API functions, undecorated, as listed" \
    "in tools/tidefs.def; imports $(printf '%s' "$imports" | tr '\n' ' ')"
fi
exit $status

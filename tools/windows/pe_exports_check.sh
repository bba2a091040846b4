#!/usr/bin/env bash
# The export table of a PE library against its module-definition file: every
# export of the .def file is there by name with its ordinal, and nothing else
# is exported.
#
# pe_exports_check.sh <objdump> <library.dll> <library.def>
set -euo pipefail
objdump=$1
dll=$2
def=$3

expected=$(awk 'toupper($1) == "EXPORTS" { on = 1; next } on && $2 ~ /^@/ { print $1, substr($2, 2) }' "$def" | sort)
table=$("$objdump" -p "$dll")
base=$(printf '%s\n' "$table" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' | head -1)
actual=$(printf '%s\n' "$table" |
    awk -v base="$base" '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
         on && /^[[:space:]]*$/ { on = 0 }
         on { gsub(/[][]/, " "); print $2, $1 + base }' | sort)
if [ "$expected" != "$actual" ]; then
    echo "exports of $dll differ from $def"
    echo "expected:"; printf '%s\n' "$expected"
    echo "found:"; printf '%s\n' "$actual"
    exit 1
fi
printf '%s\n' "$actual" | sed "s|^|$(basename "$dll"): |"

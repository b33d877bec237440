#!/usr/bin/env bash
# Compiles the C example of README.md against the shared object and runs it,
# so the example a newcomer copies keeps working.
#   check_readme_example.sh README SHARED_OBJECT INCLUDE_DIR C_COMPILER
set -euo pipefail
readme=$1 so=$2 inc=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -n '/^```c$/,/^```$/p' "$readme" | sed '1d;$d' > "$work/example.c"
[ -s "$work/example.c" ] || { echo "no C example in $readme"; exit 1; }
"$cc" -std=c11 -Wall -Werror -I"$inc" "$work/example.c" "$so" -Wl,-rpath,"$(dirname "$so")" -o "$work/example"
"$work/example"

#!/usr/bin/env bash
# Checks the shared object against the public headers: every dynamic symbol
# it defines is declared in include/*.h, carries the version LQDMC_1.0, and
# every declared export is there; NEEDED holds only the C library family
# and the loader.
set -euo pipefail
so=$1
inc=$2

fail=0
defined=$(readelf --dyn-syms -W "$so" | awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 != "" {print $8}' | sort -u)
declared=$(grep -hoE '\b(lqdmc|lqrch)_[a-z0-9_]+\(' "$inc"/*.h | tr -d '(' | sort -u)

while read -r s; do
  [ -z "$s" ] && continue
  case "$s" in
    LQDMC_1.0@@LQDMC_1.0|LQDMC_1.0) continue ;;
  esac
  name=${s%%@*}
  ver=${s#*@}
  if [ "$ver" != "@LQDMC_1.0" ]; then
    echo "export without version LQDMC_1.0: $s"; fail=1
  fi
  if ! grep -qx "$name" <<<"$declared"; then
    echo "unexpected export: $s"; fail=1
  fi
done <<<"$defined"

names=$(sed 's/@.*//' <<<"$defined")
while read -r d; do
  [ -z "$d" ] && continue
  if ! grep -qx "$d" <<<"$names"; then
    echo "declared but not exported: $d"; fail=1
  fi
done <<<"$declared"

needed=$(readelf -d -W "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
while read -r n; do
  [ -z "$n" ] && continue
  case "$n" in
    libc.so.*|libdl.so.*|libpthread.so.*|libm.so.*|ld-linux*.so.*|librt.so.*) ;;
    *) echo "unexpected NEEDED entry: $n"; fail=1 ;;
  esac
done <<<"$needed"

[ $fail -eq 0 ] && echo "exports and NEEDED entries as expected"
exit $fail

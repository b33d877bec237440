#!/usr/bin/env bash
# The peer lab refuses to run where it must not: nothing starts in the
# machine's own network namespace or in a namespace the lab did not make,
# `up` refuses a /24 that already exists where it runs and a lab directory
# that is already there, and the probe refuses to multicast outside the lab.
# Needs root and network namespaces; run by scripts/test.sh before the lab
# goes up.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
peers="$root/scripts/peers.sh"
work=$(mktemp -d)
alias_ns="lqp-refusal-own-$$"
iso_ns="lqp-refusal-iso-$$"
passed=0
failed=0

cleanup() {
  # Deleting the alias only removes its name: the machine's namespace stays.
  ip netns del "$alias_ns" 2>/dev/null
  ip netns del "$iso_ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# check NAME EXPECTED_TEXT COMMAND...: the command must fail, say the text,
# and leave no marker file behind.
check() {
  local name=$1 want=$2 out rc
  shift 2
  rm -f "$work/marker"
  out=$("$@" 2>&1)
  rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "FAIL refusal: $name: accepted (exit 0): $out"
    failed=$((failed + 1))
  elif [[ "$out" != *"$want"* ]]; then
    echo "FAIL refusal: $name: exit $rc without '$want': $out"
    failed=$((failed + 1))
  elif [ -e "$work/marker" ]; then
    echo "FAIL refusal: $name: refused, but the command ran"
    failed=$((failed + 1))
  else
    echo "ok   refusal: $name"
    passed=$((passed + 1))
  fi
}

[ "$(id -u)" -eq 0 ] || { echo "skipped: refusal tests need root"; exit 77; }
ip netns add "$iso_ns" 2>/dev/null || { echo "skipped: no network namespaces here"; exit 77; }

# A lab record whose client namespace is another name for the one this test
# runs in (the machine's own here).  /proc/1 may not be readable, so the
# lab also refuses the namespace it runs in.
ip netns attach "$alias_ns" $$
fake="$work/lab"
mkdir -p "$fake"
printf 'client %s %s\n' "$alias_ns" "$(stat -L -c %i "/run/netns/$alias_ns")" > "$fake/namespaces"
check "exec in the machine's own namespace" "machine's own network namespace" \
  env LQP_DIR="$fake" bash "$peers" exec client touch "$work/marker"

# A namespace the lab did not create is not one of its own, even when
# the record names it.
printf 'client %s %s\n' "$iso_ns" 12345 > "$fake/namespaces"
check "exec in a namespace the lab did not create" "not the one the lab created" \
  env LQP_DIR="$fake" bash "$peers" exec client touch "$work/marker"
check "exec in a name the lab does not know" "is not a namespace of the lab" \
  env LQP_DIR="$fake" bash "$peers" exec gerbera touch "$work/marker"
check "exec in the hub" "nothing runs in the hub" \
  env LQP_DIR="$fake" bash "$peers" exec hub touch "$work/marker"

# `up` where the lab's /24 already exists: inside a namespace of this test
# that holds an address of it.
ip -n "$iso_ns" link set lo up
ip -n "$iso_ns" addr add 10.150.15.1/24 dev lo
before=$(ip netns list | sort)
check "up where the /24 is in use" "already in use" \
  ip netns exec "$iso_ns" env LQP_DIR="$work/lab2" LQP_NET=10.150.15 bash "$peers" up
if [ -e "$work/lab2" ] || [ "$(ip netns list | sort)" != "$before" ]; then
  echo "FAIL refusal: up where the /24 is in use: left a lab behind"
  failed=$((failed + 1))
fi
check "up over an existing lab directory" "run 'peers.sh down' first" \
  env LQP_DIR="$fake" LQP_NET=10.150.99 bash "$peers" up

# The probe multicasts only inside a namespace of the lab.  The attempt runs
# in this test's isolated namespace, where nothing could leave anyway.
check "M-SEARCH outside the lab" "refusing to multicast" \
  ip netns exec "$iso_ns" env LQP_NETNS_INODES=1 python3 "$root/scripts/upnp-probe.py" msearch --wait 0.1

echo "refusal: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

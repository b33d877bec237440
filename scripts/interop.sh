#!/usr/bin/env bash
# The interop stage: the lab's refusal tests, then the peer lab up, the
# interop tests against it, and the lab down again, checking that no
# namespace or process of it is left.
#
#   interop.sh BUILD_DIR [GROUP ...]     (groups of tests/interop/run.py)
#
# Needs root and network namespaces.  Without them the stage is skipped,
# except in CI (CI=true), where it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: interop.sh BUILD_DIR [GROUP ...]}" && pwd)
shift
# A lab of its own, whatever a developer has up elsewhere.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LQP_DIR="$work/lab"

rc=0
bash "$root/tests/interop/refusal.sh" || rc=$?
if [ "$rc" -eq 77 ] && [ "${CI:-}" != true ]; then
  echo "interop: skipped: this machine cannot run the peer lab (root and network namespaces)"
  exit 0
fi
[ "$rc" -eq 0 ] || { echo "interop: the lab's refusal tests failed"; exit 1; }

rc=0
bash "$root/scripts/peers.sh" up || rc=$?
if [ "$rc" -eq 77 ]; then
  echo "interop: skipped: the peer lab cannot run here"
  exit 0
fi
[ "$rc" -eq 0 ] || { echo "interop: the peer lab did not come up"; exit 1; }

cp "$LQP_DIR/namespaces" "$work/namespaces"
cp "$LQP_DIR/pids" "$work/pids"
down() {
  bash "$root/scripts/peers.sh" down || true
  # peers.sh start records new PIDs during the tests; the last record counts.
  local left=0 name ns ino pid
  while read -r name ns ino; do
    if [ -e "/run/netns/$ns" ]; then echo "interop: namespace $ns left behind"; left=1; fi
  done < "$work/namespaces"
  while read -r name pid ino; do
    if [ "$(stat -L -c %i "/proc/$pid/ns/net" 2>/dev/null)" = "$ino" ] &&
       [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != Z ]; then
      echo "interop: $name (PID $pid) left running"
      left=1
    fi
  done < "$work/pids"
  return $left
}
trap 'down; rm -rf "$work"' EXIT

rc=0
python3 "$root/tests/interop/run.py" "$build" "$@" || rc=$?
if [ "$rc" -ne 0 ]; then
  # What each peer said last helps to tell its fault from ours.
  for log in "$LQP_DIR"/*/log; do
    echo "--- last lines of $(basename "$(dirname "$log")")'s log"
    tail -n 10 "$log"
  done
fi
cp "$LQP_DIR/pids" "$work/pids"
trap 'rm -rf "$work"' EXIT
down || rc=1
exit "$rc"

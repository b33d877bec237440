#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, which holds nothing
# but the loopback interface: lo up with multicast on and a route for the
# multicast range 224.0.0.0/4 through it.  SSDP multicast sent in there
# cannot reach any real network.
#   scripts/netns-run.sh CMD [ARGS...]
# When no namespace can be made, the run fails under CI (CI=true) and is
# skipped elsewhere with exit status 77 (which CTest reports as skipped).
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

setup='ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo && exec "$@"'

cannot() {
  echo "netns-run: cannot create a network namespace ($1); SSDP tests need 'unshare -n' (root or user namespaces) and iproute2" >&2
  if [ "${CI:-}" = "true" ]; then
    exit 1
  fi
  echo "netns-run: skipped" >&2
  exit 77
}

command -v unshare >/dev/null || cannot "unshare not found"
command -v ip >/dev/null || cannot "ip not found"
# Probe first, so a failure of the command itself is never taken for a
# missing namespace.
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c "$setup" netns-run "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn bash -c "$setup" netns-run "$@"
fi
cannot "unshare -n refused"

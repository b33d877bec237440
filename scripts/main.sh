#!/usr/bin/env bash
# Sets up, builds, and runs the host program lqdmc with the given arguments
# (`bash scripts/main.sh demo` runs its demo, which needs no network).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$root/build/lqdmc" "$@"

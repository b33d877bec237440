#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time, starting from its
# seed corpus under fuzz/corpus/<target name without fuzz_>/.  Fails on any
# crash, leak or sanitizer report.
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
secs=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
targets=$(find "$dir/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
run_one() {
  local t=$1 name corpus
  name=$(basename "$t"); name=${name#fuzz_}
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  if ASAN_OPTIONS=detect_leaks=1 "$t" -max_total_time="$secs" -rss_limit_mb=2048 \
       -artifact_prefix="$work/$name-" "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -c . "$work/$name.log" || true) log lines)"
  else
    echo "fuzz $name: FAILED"; tail -60 "$work/$name.log"; return 1
  fi
}
export -f run_one
export root work secs
# Two at a time: the CI machine has two cores.
if [ -n "$targets" ]; then
  printf '%s\n' $targets | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {} || status=1
fi
exit $status

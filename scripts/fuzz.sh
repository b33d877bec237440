#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time, starting from its
# seed corpus under fuzz/corpus/<target name without fuzz_>/, with the
# libFuzzer options of fuzz/fuzz_<name>.options (max_len = N: inputs long
# enough to reach the target's size limits).  Fails on any crash, leak or
# sanitizer report, and when the targets run are not exactly the fuzz
# targets the build defines (none built, or some missing).
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
secs=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the build defines, from the build tree itself: other targets come and
# go with their sources.
expected=$(cmake --build "$dir" --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort)
if [ -z "$expected" ]; then
  echo "fuzz: the build in $dir defines no fuzz target"; exit 1
fi
for name in $expected; do
  if [ ! -x "$dir/fuzz/$name" ]; then
    echo "fuzz: $name is defined but was not built"; exit 1
  fi
done
run_one() {
  local name=$1 short corpus opts max_len
  short=${name#fuzz_}
  corpus="$work/$short"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$short" ] && cp -r "$root/fuzz/corpus/$short/." "$corpus/"
  opts="$root/fuzz/$name.options"
  max_len=$([ -f "$opts" ] && sed -n 's/^max_len *= *\([0-9]*\)$/\1/p' "$opts" || true)
  if ASAN_OPTIONS=detect_leaks=1 "$dir/fuzz/$name" -max_total_time="$secs" -rss_limit_mb=2048 \
       ${max_len:+-max_len="$max_len"} -artifact_prefix="$work/$short-" "$corpus" \
       >"$work/$short.log" 2>&1; then
    echo "fuzz $short: ok (max_len ${max_len:-default}, $(grep -c . "$work/$short.log" || true) log lines)"
    touch "$work/$short.ran"
  else
    echo "fuzz $short: FAILED"; tail -60 "$work/$short.log"; return 1
  fi
}
export -f run_one
export root work secs dir
status=0
# Two at a time: the CI machine has two cores.
printf '%s\n' $expected | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {} || status=1
want=$(printf '%s\n' $expected | wc -l)
ran=$(find "$work" -maxdepth 1 -name '*.ran' | wc -l)
if [ "$ran" -ne "$want" ]; then
  echo "fuzz: $ran of $want targets ran"; status=1
fi
exit $status

#!/usr/bin/env bash
# Sets up and builds everything, then runs every test:
#   1. the whole suite, g++ build;
#   2. the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer (clang);
#   3. the thread tests under ThreadSanitizer (clang);
#   4. each fuzz target for a short fixed time (clang, libFuzzer, ASan + UBSan);
#   5. the benchmarks built and run once briefly (no timing is asserted).
# Any failure fails the run, and so does a step that ran nothing: ctest with
# no test, the fuzz or benchmark step with fewer programs than the build
# defines.  FUZZ_SECONDS sets the time per fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LQDMC_BUILD_ROOT:-$root/build-ci}
jobs=$(nproc)
bash "$root/scripts/setup.sh"

step() { printf '\n=== %s ===\n' "$*"; }

step "g++ build and unit tests"
bash "$root/scripts/build.sh" "$out/gcc" -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
ctest --no-tests=error --test-dir "$out/gcc" --output-on-failure -j "$jobs"

step "clang ASan+UBSan build and unit tests"
bash "$root/scripts/build.sh" "$out/asan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLQDMC_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --no-tests=error --test-dir "$out/asan" --output-on-failure -j "$jobs"

step "clang ThreadSanitizer build and thread tests"
bash "$root/scripts/build.sh" "$out/tsan" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLQDMC_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --no-tests=error --test-dir "$out/tsan" --output-on-failure -L tsan -j "$jobs"

step "fuzz targets"
bash "$root/scripts/build.sh" "$out/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLQDMC_SANITIZE=address,undefined -DLQDMC_FUZZ=ON -DLQDMC_TESTS=OFF
bash "$root/scripts/fuzz.sh" "$out/fuzz" "${FUZZ_SECONDS:-60}"

step "benchmarks (built and run once, nothing asserted)"
bash "$root/scripts/build.sh" "$out/bench" -DCMAKE_BUILD_TYPE=Release -DLQDMC_BENCH=ON -DLQDMC_TESTS=OFF
# The benchmarks the build defines, from the build tree: each must exist
# and run.
benches=$(cmake --build "$out/bench" --target help | sed -n 's/^\(bench_[A-Za-z0-9_]*\): .*/\1/p' | sort)
ran=0
for name in $benches; do
  b="$out/bench/bench/$name"
  [ -x "$b" ] || { echo "benchmark $name is defined but was not built"; exit 1; }
  # The search benchmark sends SSDP multicast: only inside its own namespace.
  if [ "$name" = bench_search ]; then
    bash "$root/scripts/netns-run.sh" "$b" --benchmark_min_time=0.01 >/dev/null || [ $? -eq 77 ]
    ran=$((ran + 1))
    continue
  fi
  "$b" --benchmark_min_time=0.01 >/dev/null
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "no benchmark ran"; exit 1
fi
echo "benchmarks: $ran ran"
echo "all tests passed"

// Folder access: listing a generated folder of the tree backend whole, and
// writing the listing as JSON.  Reports entries per second and the peak
// resident memory of the process so far (VmHWM).  Sizes 10^4, 10^5 and 10^6
// show that listing cost grows linearly with the folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lqffa.h"

namespace {

// Peak resident set of the process in MiB, from /proc/self/status.
double peak_mib() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) std::sscanf(line + 6, "%ld", &kb);
  std::fclose(f);
  return static_cast<double>(kb) / 1024.0;
}

// Loads a tree whose folder /big holds n files, and opens the backend.
bool setup(long n, int page, benchmark::State &state) {
  static long loaded = -1;
  if (loaded != n) {
    lqffa_reset();
    if (lqffa_fake_register() != 0) return false;
    std::string tree = R"({"name":"","generate":[{"path":"/big","count":)" + std::to_string(n) +
                       R"(,"size":1000}]})";
    if (lqffa_fake_load_tree(tree.c_str()) != 0) {
      state.SkipWithError(lqffa_last_error());
      return false;
    }
    loaded = n;
  }
  if (lqffa_set_page_size(page) != 0 || lqffa_open("fake", "{}") != 0) {
    state.SkipWithError(lqffa_last_error());
    return false;
  }
  return true;
}

// Lists /big whole: every page fetched, every entry validated and copied.
void BM_ListAll(benchmark::State &state) {
  long n = state.range(0);
  if (!setup(n, static_cast<int>(state.range(1)), state)) return;
  for (auto _ : state) {
    if (lqffa_list_all("/big") != 0 || lqffa_count() != n) {
      state.SkipWithError("listing failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peak_MiB"] = peak_mib();
  lqffa_close();
}

// Writes the listing of /big as one compact JSON text.
void BM_ResultJson(benchmark::State &state) {
  long n = state.range(0);
  if (!setup(n, static_cast<int>(state.range(1)), state)) return;
  if (lqffa_list_all("/big") != 0) {
    state.SkipWithError("listing failed");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const char *json = lqffa_result_json();
    bytes = std::strlen(json);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["peak_MiB"] = peak_mib();
  lqffa_close();
}

void sizes(benchmark::internal::Benchmark *b) {
  for (long n : {10000L, 100000L, 1000000L})
    for (long page : {256L, 65536L}) b->Args({n, page});
}

BENCHMARK(BM_ListAll)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultJson)->Apply(sizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

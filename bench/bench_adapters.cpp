// Host adapters: a 4,096-object folder listed through the folder-access
// library on the "dlna" backend, and through the handler's list into JSON,
// over a host transport that answers from memory.  The backend browses the
// whole container for every page the library asks for, so the page size
// and browse_page decide how many exchanges one listing costs; a folder
// that fits one browse page and one cache entry is served from the page
// cache.  Reports entries per second and exchanges per listing.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/cds_server.h"
#include "../tests/host_transport.h"
#include "lqdmc.h"
#include "lqffa.h"
#include "lqrch.h"

namespace {

// A server whose folder "F" holds n items, answering each distinct request
// once from its tree and then from memory, so the figures are the
// library's and not the test server's.
struct bench_server {
  host_transport h;
  cds_server srv{h, "uuid:bench-1", "http://10.0.0.9"};
  velkor_io io{};
  std::mutex m;
  std::map<std::string, host_answer> memo;

  explicit bench_server(int n) {
    srv.add_folder("F", "0", "Folder");
    for (int i = 0; i < n; i++) {
      // Appended piece by piece: g++ 12 warns falsely on "f" + to_string().
      std::string id = "f";
      id += std::to_string(i);
      srv.add_item(id, "F", "Track number " + id, "http://10.0.0.9/media/" + id + ".mp3",
                   1000000 + i);
    }
    h.on_request([this](const host_request &r, host_answer *a) {
      if (r.action != "Browse") return false;
      std::lock_guard<std::mutex> g(m);
      auto it = memo.find(r.body);
      if (it == memo.end()) it = memo.emplace(r.body, srv.answer(r)).first;
      *a = it->second;
      return true;
    });
    io = h.io();
    lqdmc_set_io(&io);
    lqdmc_devices_clear();
    srv.add_to_registry();
  }
};

bench_server &server(int n) {
  static std::map<int, bench_server *> s;
  auto it = s.find(n);
  if (it == s.end()) it = s.emplace(n, new bench_server(n)).first;
  lqdmc_set_io(&it->second->io);
  return *it->second;
}

// Args: objects in the folder, the library's page size, browse_page, and
// whether the page cache is on.
void BM_BackendList(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  bench_server &b = server(n);
  lqdmc_devices_clear();
  b.srv.add_to_registry();
  lqdmc_cache_clear();
  lqdmc_config("browse_page", std::to_string(state.range(2)).c_str());
  lqdmc_config("browse_cache_ms", state.range(3) ? "3600000" : "0");
  lqffa_reset();
  lqdmc_lqffa_register();
  if (lqffa_open("dlna", "{\"udn\":\"uuid:bench-1\"}") != 0 ||
      lqffa_set_page_size(static_cast<int>(state.range(1))) != 0) {
    state.SkipWithError(lqffa_last_error());
    return;
  }
  lqffa_list_all("F");  // warms the cache where it applies
  b.h.forget_requests();
  long listings = 0;
  for (auto _ : state) {
    if (lqffa_list_all("F") != 0 || lqffa_count() != n) {
      state.SkipWithError(lqffa_last_error());
      break;
    }
    listings++;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["exchanges/listing"] =
      listings ? static_cast<double>(b.h.request_count()) / static_cast<double>(listings) : 0;
  b.h.forget_requests();
  lqffa_reset();
  lqdmc_config("browse_cache_ms", "30000");
}
BENCHMARK(BM_BackendList)
    ->ArgNames({"objects", "page", "browse_page", "cache"})
    ->Args({4096, 64, 256, 0})
    ->Args({4096, 64, 512, 0})
    ->Args({4096, 4096, 256, 0})
    ->Args({4096, 4096, 512, 0})
    ->Args({4096, 4096, 1024, 0})
    ->Args({128, 64, 256, 1})
    ->Args({128, 64, 256, 0})
    ->Unit(benchmark::kMillisecond);

// Args: objects in the folder, browse_page.
void BM_HandlerList(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  bench_server &b = server(n);
  lqdmc_devices_clear();
  b.srv.add_to_registry();
  lqdmc_cache_clear();
  lqdmc_config("browse_page", std::to_string(state.range(1)).c_str());
  lqdmc_config("browse_cache_ms", "0");
  const lqrch_handler *h = lqrch_get();
  std::vector<char> out(8 << 20);
  b.h.forget_requests();
  for (auto _ : state) {
    int rc = h->list(&b.io, "{\"UDN\":\"uuid:bench-1\"}", "F", out.data(), static_cast<int>(out.size()));
    if (rc != LQRCH_OK) {
      state.SkipWithError(lqdmc_last_error());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["exchanges/listing"] =
      state.iterations() ? static_cast<double>(b.h.request_count()) / static_cast<double>(state.iterations()) : 0;
  b.h.forget_requests();
  lqdmc_config("browse_cache_ms", "30000");
}
BENCHMARK(BM_HandlerList)
    ->ArgNames({"objects", "browse_page"})
    ->Args({4096, 256})
    ->Args({4096, 512})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

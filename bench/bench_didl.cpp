// DIDL-Lite parsing speed: the 16 generated pages (4,096 objects) appended
// into the item table as a browse does, lqdmc_parse_didl of one page with
// its list JSON, and, when available, gupnp-av's DIDL-Lite parser reading
// the same pages into its objects.  The first benchmark reports how much
// resident memory the table gains for 1, 256 and 4,096 objects.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "didl_pages.h"
#include "lqdmc.h"
#include "base/text.h"
#include "content/didl.h"
#include "frame/frame.h"

#ifdef HAVE_GUPNP_AV
#include <libgupnp-av/gupnp-av.h>
#endif

namespace {

using didl_bench::didl_pages;
using didl_bench::total_bytes;

long resident_pages() {
  long size = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident;
}

// Empties the table and appends every page; the number of records.
int fill_table() {
  plat_guard g(&g_lock);
  char err[MSG_CAP];
  reset_items();
  int n = 0;
  for (const std::string &page : didl_pages()) n = didl_parse(page.c_str(), err, sizeof err);
  return n;
}

void set_rates(benchmark::State &state, size_t bytes, long objects) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["objects/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(objects),
      benchmark::Counter::kIsRate);
}

// The first n objects of the generated pages, as pages of at most 256.
const std::vector<std::string> &first_objects(int n) {
  static std::vector<std::string> one, some;
  if (n >= didl_bench::PAGES * didl_bench::OBJECTS_PER_PAGE) return didl_pages();
  std::vector<std::string> &v = n == 1 ? one : some;
  if (v.empty()) {
    // One object per line after the two lines of the prolog.
    std::string d = didl_pages()[0];
    size_t at = 0;
    for (int line = 0; line < 2 + n; line++) at = d.find('\n', at) + 1;
    v.push_back(d.substr(0, at) + "</DIDL-Lite>");
  }
  return v;
}

// Resident growth of the process while the emptied table, its storage
// given back first, receives n objects: what a listing of n costs.
void BM_DidlResidentGrowth(benchmark::State &state) {
  lqdmc_init();
  const int want = static_cast<int>(state.range(0));
  const std::vector<std::string> &pages = first_objects(want);
  {
    plat_guard g(&g_lock);
    release_items();
  }
  long before = resident_pages();
  int n = 0;
  for (auto _ : state) {
    plat_guard g(&g_lock);
    char err[MSG_CAP];
    reset_items();
    for (const std::string &page : pages) n = didl_parse(page.c_str(), err, sizeof err);
    items_filled();
  }
  long after = resident_pages();
  if (n != want) state.SkipWithError("wrong record count");
  state.counters["records"] = n;
  state.counters["rss_growth_KiB"] = static_cast<double>(after - before) * 4.0;
  plat_guard g(&g_lock);
  state.counters["storage_KiB"] = static_cast<double>(items_storage_bytes()) / 1024.0;
}
// The largest last, so that each starts from pages the one before did not
// need.
BENCHMARK(BM_DidlResidentGrowth)->Arg(1)->Arg(256)->Arg(4096)->Iterations(1);

void BM_DidlParseFill(benchmark::State &state) {
  lqdmc_init();
  const size_t bytes = total_bytes(didl_pages());
  int n = 0;
  for (auto _ : state) {
    n = fill_table();
    benchmark::DoNotOptimize(n);
  }
  if (n != didl_bench::PAGES * didl_bench::OBJECTS_PER_PAGE)
    state.SkipWithError("wrong record count");
  set_rates(state, bytes, n);
}
BENCHMARK(BM_DidlParseFill);

void BM_ParseDidlExportOnePage(benchmark::State &state) {
  const std::string &page = didl_pages()[0];
  for (auto _ : state) {
    int rc = lqdmc_parse_didl(page.c_str());
    benchmark::DoNotOptimize(rc);
  }
  if (lqdmc_item_count() != didl_bench::OBJECTS_PER_PAGE) state.SkipWithError(lqdmc_last_error());
  state.counters["list_json_bytes"] = static_cast<double>(std::strlen(lqdmc_last_json()));
  set_rates(state, page.size(), didl_bench::OBJECTS_PER_PAGE);
}
BENCHMARK(BM_ParseDidlExportOnePage);

#ifdef HAVE_GUPNP_AV

struct gupnp_tally {
  long objects = 0;
  size_t sink = 0;
  bool read_fields = false;
};

size_t len_of(const char *s) { return s ? std::strlen(s) : 0; }

// Reads what the item table keeps of each object: ids, title, class, date
// and every resource's URL, protocolInfo parts, size, duration and
// resolution.
void on_object(GUPnPDIDLLiteParser *, GUPnPDIDLLiteObject *obj, gpointer data) {
  auto *t = static_cast<gupnp_tally *>(data);
  t->objects++;
  if (!t->read_fields) return;
  t->sink += len_of(gupnp_didl_lite_object_get_id(obj));
  t->sink += len_of(gupnp_didl_lite_object_get_parent_id(obj));
  t->sink += len_of(gupnp_didl_lite_object_get_title(obj));
  t->sink += len_of(gupnp_didl_lite_object_get_upnp_class(obj));
  t->sink += len_of(gupnp_didl_lite_object_get_date(obj));
  GList *res = gupnp_didl_lite_object_get_resources(obj);
  for (GList *l = res; l; l = l->next) {
    auto *r = GUPNP_DIDL_LITE_RESOURCE(l->data);
    t->sink += len_of(gupnp_didl_lite_resource_get_uri(r));
    GUPnPProtocolInfo *pi = gupnp_didl_lite_resource_get_protocol_info(r);
    if (pi) {
      t->sink += len_of(gupnp_protocol_info_get_protocol(pi));
      t->sink += len_of(gupnp_protocol_info_get_mime_type(pi));
    }
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_size64(r));
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_duration(r));
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_width(r));
  }
  g_list_free_full(res, g_object_unref);
}

void gupnp_run(benchmark::State &state, bool read_fields) {
  const size_t bytes = total_bytes(didl_pages());
  GUPnPDIDLLiteParser *parser = gupnp_didl_lite_parser_new();
  gupnp_tally t;
  t.read_fields = read_fields;
  g_signal_connect(parser, "object-available", G_CALLBACK(on_object), &t);
  long per_run = 0;
  for (auto _ : state) {
    long start = t.objects;
    for (const std::string &page : didl_pages()) {
      GError *err = nullptr;
      if (!gupnp_didl_lite_parser_parse_didl(parser, page.c_str(), &err)) {
        state.SkipWithError(err ? err->message : "gupnp-av parse failed");
        if (err) g_error_free(err);
        break;
      }
    }
    per_run = t.objects - start;
  }
  benchmark::DoNotOptimize(t.sink);
  g_object_unref(parser);
  if (per_run != didl_bench::PAGES * didl_bench::OBJECTS_PER_PAGE)
    state.SkipWithError("gupnp-av: wrong object count");
  set_rates(state, bytes, per_run);
}

// Objects only, as the parser hands them out.
void BM_GupnpAvParseObjects(benchmark::State &state) { gupnp_run(state, false); }
BENCHMARK(BM_GupnpAvParseObjects);

// Objects with the fields the item table keeps read from each.
void BM_GupnpAvParseFields(benchmark::State &state) { gupnp_run(state, true); }
BENCHMARK(BM_GupnpAvParseFields);

#endif  // HAVE_GUPNP_AV

}  // namespace

BENCHMARK_MAIN();

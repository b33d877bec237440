// DIDL-Lite parsing speed: the 16 generated pages (4,096 objects) appended
// into the item table as a browse does, lqdmc_parse_didl of one page with
// its list JSON, and, when available, gupnp-av's DIDL-Lite parser reading
// the same pages into its objects.  The first benchmark reports how much
// resident memory the table gains for 1, 256 and 4,096 objects.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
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
int fill_table(const std::vector<std::string> &pages = didl_pages()) {
  plat_guard g(&g_lock);
  char err[MSG_CAP];
  reset_items();
  int n = 0;
  for (const std::string &page : pages) n = didl_parse(page.c_str(), err, sizeof err);
  return n;
}

// The captured lab pages (tests/fixtures/didl/lab_<server>.xml), repeated
// to a listing of 4,096 objects.
const std::vector<std::string> &lab_pages(int server) {
  static const char *const names[] = {"lab_minidlna.xml", "lab_gerbera.xml", "lab_rygel.xml"};
  static std::vector<std::string> pages[3];
  std::vector<std::string> &p = pages[server];
  if (p.empty()) {
    std::ifstream f(std::string(LQDMC_FIXTURES) + "/didl/" + names[server], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    p = didl_bench::repeated_pages(ss.str());
  }
  return p;
}
const char *const LAB_NAMES[] = {"minidlna", "gerbera", "rygel"};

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

// The item table for 4,096 objects of each lab server (its captured music,
// video and picture items repeated): resident growth, storage, and storage
// as a share of the DIDL-Lite text it came from; then the fill's speed.
void BM_DidlLabStorage(benchmark::State &state) {
  lqdmc_init();
  const std::vector<std::string> &pages = lab_pages(static_cast<int>(state.range(0)));
  state.SetLabel(LAB_NAMES[state.range(0)]);
  {
    plat_guard g(&g_lock);
    release_items();
  }
  long before = resident_pages();
  int n = 0;
  for (auto _ : state) {
    n = fill_table(pages);
    plat_guard g(&g_lock);
    items_filled();
  }
  long after = resident_pages();
  if (n != didl_bench::PAGES * didl_bench::OBJECTS_PER_PAGE) state.SkipWithError("wrong record count");
  plat_guard g(&g_lock);
  double text = static_cast<double>(total_bytes(pages));
  state.counters["rss_growth_KiB"] = static_cast<double>(after - before) * 4.0;
  state.counters["storage_KiB"] = static_cast<double>(items_storage_bytes()) / 1024.0;
  state.counters["didl_KiB"] = text / 1024.0;
  state.counters["used_KiB"] = static_cast<double>(items_used_bytes()) / 1024.0;
  state.counters["held_pct"] = 100.0 * static_cast<double>(items_storage_bytes()) / text;
  state.counters["used_pct"] = 100.0 * static_cast<double>(items_used_bytes()) / text;
}
BENCHMARK(BM_DidlLabStorage)->Arg(0)->Arg(1)->Arg(2)->Iterations(1);

void BM_DidlParseFillLab(benchmark::State &state) {
  lqdmc_init();
  const std::vector<std::string> &pages = lab_pages(static_cast<int>(state.range(0)));
  state.SetLabel(LAB_NAMES[state.range(0)]);
  int n = 0;
  for (auto _ : state) {
    n = fill_table(pages);
    benchmark::DoNotOptimize(n);
  }
  if (n != didl_bench::PAGES * didl_bench::OBJECTS_PER_PAGE) state.SkipWithError("wrong record count");
  set_rates(state, total_bytes(pages), n);
}
BENCHMARK(BM_DidlParseFillLab)->Arg(0)->Arg(1)->Arg(2);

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

// What is read of each object: nothing, the fields the item record keeps,
// or every field the metadata JSON gives.
enum class gupnp_reads { objects, fields, all };

struct gupnp_tally {
  long objects = 0;
  size_t sink = 0;
  gupnp_reads reads = gupnp_reads::objects;
};

size_t len_of(const char *s) { return s ? std::strlen(s) : 0; }

// Reads what the item table keeps of each object: ids, title, class, date
// and every resource's URL, protocolInfo parts, size, duration and
// resolution.
void on_object(GUPnPDIDLLiteParser *, GUPnPDIDLLiteObject *obj, gpointer data) {
  auto *t = static_cast<gupnp_tally *>(data);
  t->objects++;
  if (t->reads == gupnp_reads::objects) return;
  bool all = t->reads == gupnp_reads::all;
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
    if (!all) continue;
    if (pi) {
      t->sink += len_of(gupnp_protocol_info_get_network(pi));
      t->sink += len_of(gupnp_protocol_info_get_dlna_profile(pi));
      t->sink += static_cast<size_t>(gupnp_protocol_info_get_dlna_operation(pi));
      t->sink += static_cast<size_t>(gupnp_protocol_info_get_dlna_conversion(pi));
      t->sink += static_cast<size_t>(gupnp_protocol_info_get_dlna_flags(pi));
    }
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_bitrate(r));
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_sample_freq(r));
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_bits_per_sample(r));
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_audio_channels(r));
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_color_depth(r));
    t->sink += static_cast<size_t>(gupnp_didl_lite_resource_get_height(r));
  }
  g_list_free_full(res, g_object_unref);
  if (!all) return;
  // The metadata: people with their roles, album, genre, track, art,
  // description and the object's flags.
  for (GList *(*people)(GUPnPDIDLLiteObject *) :
       {gupnp_didl_lite_object_get_artists, gupnp_didl_lite_object_get_creators, gupnp_didl_lite_object_get_authors}) {
    GList *list = people(obj);
    for (GList *l = list; l; l = l->next) {
      auto *c = GUPNP_DIDL_LITE_CONTRIBUTOR(l->data);
      t->sink += len_of(gupnp_didl_lite_contributor_get_name(c));
      t->sink += len_of(gupnp_didl_lite_contributor_get_role(c));
    }
    g_list_free_full(list, g_object_unref);
  }
  t->sink += len_of(gupnp_didl_lite_object_get_album(obj));
  t->sink += len_of(gupnp_didl_lite_object_get_genre(obj));
  t->sink += len_of(gupnp_didl_lite_object_get_album_art(obj));
  t->sink += len_of(gupnp_didl_lite_object_get_description(obj));
  t->sink += static_cast<size_t>(gupnp_didl_lite_object_get_track_number(obj));
  t->sink += static_cast<size_t>(gupnp_didl_lite_object_get_restricted(obj));
}

void gupnp_run(benchmark::State &state, gupnp_reads reads,
               const std::vector<std::string> &pages = didl_pages()) {
  const size_t bytes = total_bytes(pages);
  GUPnPDIDLLiteParser *parser = gupnp_didl_lite_parser_new();
  gupnp_tally t;
  t.reads = reads;
  g_signal_connect(parser, "object-available", G_CALLBACK(on_object), &t);
  long per_run = 0;
  for (auto _ : state) {
    long start = t.objects;
    for (const std::string &page : pages) {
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
void BM_GupnpAvParseObjects(benchmark::State &state) { gupnp_run(state, gupnp_reads::objects); }
BENCHMARK(BM_GupnpAvParseObjects);

// Objects with the fields the item record keeps read from each.
void BM_GupnpAvParseFields(benchmark::State &state) { gupnp_run(state, gupnp_reads::fields); }
BENCHMARK(BM_GupnpAvParseFields);

// Objects with every field the metadata JSON gives read from each: the
// generated pages, and each lab server's pages as BM_DidlParseFillLab
// reads them.
void BM_GupnpAvParseAllFields(benchmark::State &state) { gupnp_run(state, gupnp_reads::all); }
BENCHMARK(BM_GupnpAvParseAllFields);

void BM_GupnpAvParseAllFieldsLab(benchmark::State &state) {
  state.SetLabel(LAB_NAMES[state.range(0)]);
  gupnp_run(state, gupnp_reads::all, lab_pages(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_GupnpAvParseAllFieldsLab)->Arg(0)->Arg(1)->Arg(2);

#endif  // HAVE_GUPNP_AV

}  // namespace

BENCHMARK_MAIN();

// Browse speed: a 4,096-object folder listed with lqdmc_browse in 16 pages
// of 256 through an in-memory host transport serving prepared
// BrowseResponse bodies (the pages of didl_pages.h, Result escaped as
// servers send it), four exchanges per page, SOAP reading and item table
// included; beside it, in the same run, gupnp-av's DIDL-Lite parser merely
// parsing the same 16 DIDL-Lite pages.  Also a cache hit of a 256-object
// folder, a 10,000-object folder listed in three bounded calls, and the
// resident memory a browsed listing of 1, 256 and 4,096 objects costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "didl_pages.h"
#include "lqdmc.h"
#include "content/didl.h"
#include "frame/frame.h"
#include "velkor-io.h"

#ifdef HAVE_GUPNP_AV
#include <libgupnp-av/gupnp-av.h>
#endif

namespace {

using didl_bench::didl_pages;
using didl_bench::didl_soap_pages;
using didl_bench::OBJECTS_PER_PAGE;
using didl_bench::PAGES;

const char UDN[] = "uuid:be7c4000-0000-4000-8000-000000000001";
const char DESC_URL[] = "http://192.168.1.20:8200/rootDesc.xml";
const char CONTROL[] = "http://192.168.1.20:8200/ctl/ContentDir";
const char BIG_FOLDER[] = "64$2$1";
const char SMALL_FOLDER[] = "7$1";
constexpr int SMALL_OBJECTS = 256;

const std::string &description() {
  static const std::string d =
      std::string("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                  "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                  "<friendlyName>Bench</friendlyName><UDN>") +
      UDN +
      "</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
      "</serviceType><controlURL>/ctl/ContentDir</controlURL></service></serviceList></device></root>";
  return d;
}

// A folder of 256 artists: plain containers with short names, so that its
// compact text fits a cache entry.
const std::string &small_folder_body() {
  static const std::string b = [] {
    std::string d = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    for (int i = 0; i < SMALL_OBJECTS; i++)
      d += "<container id=\"7$1$" + std::to_string(i) + "\" parentID=\"7$1\" childCount=\"3\"><dc:title>Artist " +
           std::to_string(i) + "</dc:title><upnp:class>object.container</upnp:class></container>";
    d += "</DIDL-Lite>";
    std::string s = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                    "<s:Body><u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>";
    didl_bench::escape_into(s, d);
    s += "</Result><NumberReturned>256</NumberReturned><TotalMatches>256</TotalMatches><UpdateID>3</UpdateID>"
         "</u:BrowseResponse></s:Body></s:Envelope>";
    return s;
  }();
  return b;
}

// "All tracks": 10,000 objects in pages of 256, the generator's pages
// continued (the last holds 16), each wrapped as a BrowseResponse.
constexpr int ALL_OBJECTS = 10000;
const char ALL_FOLDER[] = "64$2$1$all";

const std::vector<std::string> &all_pages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> v;
    for (int p = 0; p * OBJECTS_PER_PAGE < ALL_OBJECTS; p++) {
      std::string d = didl_bench::didl_page(p);
      int n = std::min(OBJECTS_PER_PAGE, ALL_OBJECTS - p * OBJECTS_PER_PAGE);
      if (n < OBJECTS_PER_PAGE) {
        // One object per line after the two lines of the prolog.
        size_t at = 0;
        for (int line = 0; line < 2 + n; line++) at = d.find('\n', at) + 1;
        d = d.substr(0, at) + "</DIDL-Lite>";
      }
      std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                      "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>";
      didl_bench::escape_into(s, d);
      s += "</Result><NumberReturned>" + std::to_string(n) + "</NumberReturned><TotalMatches>" +
           std::to_string(ALL_OBJECTS) + "</TotalMatches><UpdateID>17</UpdateID></u:BrowseResponse></s:Body>"
           "</s:Envelope>\r\n";
      v.push_back(std::move(s));
    }
    return v;
  }();
  return pages;
}

// The in-memory transport hands out the prepared texts themselves (the
// library only reads a body and gives it back), so the figures are the
// library's own cost, not a copy the host would make.
int bench_get(void *, const char *url, char **out_body, long *code, char **) {
  if (std::strcmp(url, DESC_URL) != 0) return -1;
  *out_body = const_cast<char *>(description().c_str());
  *code = 200;
  return 0;
}

long arg_of(const char *body, const char *open) {
  const char *p = std::strstr(body, open);
  return p ? std::strtol(p + std::strlen(open), nullptr, 10) : -1;
}

int bench_post(void *, const char *, const char *body, const char *, char **out_body, long *code, char **) {
  if (std::strstr(body, "<ObjectID>7$1</ObjectID>")) {
    *out_body = const_cast<char *>(small_folder_body().c_str());
  } else if (std::strstr(body, "<ObjectID>64$2$1$all</ObjectID>")) {
    long page = arg_of(body, "<StartingIndex>") / OBJECTS_PER_PAGE;
    if (page < 0 || page >= static_cast<long>(all_pages().size())) return -1;
    *out_body = const_cast<char *>(all_pages()[static_cast<size_t>(page)].c_str());
  } else {
    long page = arg_of(body, "<StartingIndex>") / OBJECTS_PER_PAGE;
    if (page < 0 || page >= PAGES) return -1;
    *out_body = const_cast<char *>(didl_soap_pages()[static_cast<size_t>(page)].c_str());
  }
  *code = 200;
  return 0;
}

void bench_free(void *, void *) {}

const velkor_io IO = {nullptr, bench_get, bench_post, bench_free};

const char REPLY[] =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\n"
    "USN: uuid:be7c4000-0000-4000-8000-000000000001::upnp:rootdevice\r\n"
    "LOCATION: http://192.168.1.20:8200/rootDesc.xml\r\n\r\n";

bool setup(benchmark::State &state) {
  didl_soap_pages();
  small_folder_body();
  lqdmc_set_io(&IO);
  lqdmc_config("browse_page", "256");
  if (lqdmc_find_device(UDN) < 0 && lqdmc_fake_ssdp(REPLY, nullptr) != 0) {
    state.SkipWithError(lqdmc_last_error());
    return false;
  }
  return true;
}

size_t soap_bytes() {
  size_t n = 0;
  for (const std::string &p : didl_soap_pages()) n += p.size();
  return n;
}

long resident_pages() {
  long size = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident;
}

// Resident growth of the process while a listing of n objects of the big
// folder (count n, so 1, 1 and 16 pages) is browsed into the emptied item
// table, its storage given back first.  Runs before the other browses.
void BM_BrowseResidentGrowth(benchmark::State &state) {
  if (!setup(state)) return;
  const int want = static_cast<int>(state.range(0));
  {
    plat_guard g(&g_lock);
    release_items();
  }
  long before = resident_pages();
  int n = 0;
  for (auto _ : state) n = lqdmc_browse(UDN, BIG_FOLDER, 0, want, 0);
  long after = resident_pages();
  if (n != want) state.SkipWithError(lqdmc_last_error());
  state.counters["records"] = n;
  state.counters["rss_growth_KiB"] = static_cast<double>(after - before) * 4.0;
  plat_guard g(&g_lock);
  state.counters["storage_KiB"] = static_cast<double>(items_storage_bytes()) / 1024.0;
}
BENCHMARK(BM_BrowseResidentGrowth)->Arg(1)->Arg(256)->Arg(4096)->Iterations(1);

void BM_Browse4096Objects(benchmark::State &state) {
  if (!setup(state)) return;
  int n = 0;
  for (auto _ : state) {
    n = lqdmc_browse(UDN, BIG_FOLDER, 0, 0, 0);
    if (n != PAGES * OBJECTS_PER_PAGE) {
      state.SkipWithError(lqdmc_last_error());
      break;
    }
  }
  // Four exchanges read each page's whole body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(4 * soap_bytes()));
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Browse4096Objects)->Unit(benchmark::kMillisecond);

// The 10,000-object folder listed as a host pages through it: three calls
// bounded to 4,096 objects each.
void BM_Browse10000InThreeCalls(benchmark::State &state) {
  if (!setup(state)) return;
  all_pages();
  long got = 0;
  for (auto _ : state) {
    got = 0;
    for (int start = 0; start < ALL_OBJECTS; start += 4096) {
      int n = lqdmc_browse(UDN, ALL_FOLDER, start, 4096, 0);
      if (n < 0) {
        state.SkipWithError(lqdmc_last_error());
        return;
      }
      got += n;
    }
  }
  if (got != ALL_OBJECTS) state.SkipWithError("wrong object count");
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * ALL_OBJECTS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Browse10000InThreeCalls)->Unit(benchmark::kMillisecond);

void BM_BrowseCacheHit256(benchmark::State &state) {
  if (!setup(state)) return;
  lqdmc_config("browse_cache_ms", "3600000");
  lqdmc_cache_clear();
  if (lqdmc_browse(UDN, SMALL_FOLDER, 0, 0, 0) != SMALL_OBJECTS) {
    state.SkipWithError(lqdmc_last_error());
    return;
  }
  for (auto _ : state) {
    if (lqdmc_browse(UDN, SMALL_FOLDER, 0, 0, 0) != SMALL_OBJECTS) {
      state.SkipWithError("cache hit lost records");
      break;
    }
  }
  lqdmc_config("browse_cache_ms", "30000");
}
BENCHMARK(BM_BrowseCacheHit256)->Unit(benchmark::kMicrosecond);

// The same 256-object folder fetched: four exchanges and the cache store.
void BM_BrowseOnePage256(benchmark::State &state) {
  if (!setup(state)) return;
  for (auto _ : state) {
    lqdmc_cache_clear();
    if (lqdmc_browse(UDN, SMALL_FOLDER, 0, 0, 0) != SMALL_OBJECTS) {
      state.SkipWithError(lqdmc_last_error());
      break;
    }
  }
}
BENCHMARK(BM_BrowseOnePage256)->Unit(benchmark::kMicrosecond);

#ifdef HAVE_GUPNP_AV

void on_object(GUPnPDIDLLiteParser *, GUPnPDIDLLiteObject *, gpointer data) { ++*static_cast<long *>(data); }

// gupnp-av only parsing the 16 DIDL-Lite pages (no SOAP, no exchanges).
void BM_GupnpAvParse16Pages(benchmark::State &state) {
  GUPnPDIDLLiteParser *parser = gupnp_didl_lite_parser_new();
  long objects = 0;
  g_signal_connect(parser, "object-available", G_CALLBACK(on_object), &objects);
  for (auto _ : state) {
    for (const std::string &page : didl_pages()) {
      GError *err = nullptr;
      if (!gupnp_didl_lite_parser_parse_didl(parser, page.c_str(), &err)) {
        state.SkipWithError(err ? err->message : "gupnp-av parse failed");
        if (err) g_error_free(err);
        break;
      }
    }
  }
  g_object_unref(parser);
  if (state.iterations() && objects != static_cast<long>(state.iterations()) * PAGES * OBJECTS_PER_PAGE)
    state.SkipWithError("gupnp-av: wrong object count");
}
BENCHMARK(BM_GupnpAvParse16Pages)->Unit(benchmark::kMillisecond);

#endif  // HAVE_GUPNP_AV

}  // namespace

BENCHMARK_MAIN();

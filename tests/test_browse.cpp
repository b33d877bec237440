// Browse through the exports as a host drives it, over the counting host
// transport: paging, the cap, metadata, ContentDirectory errors, the page
// cache, failures at every exchange of a page, and the mends for pages too
// large to read, listings too long to cache and the item table's limit;
// and the reader a caller hands in, run on exactly the listings returned.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "content/browse.h"
#include "content/didl.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "host_transport.h"
#include "listing_fixture.h"
#include "lqdmc.h"
#include "markup/xml.h"

namespace {

const char UDN[] = "uuid:5e7ve700-0000-4000-8000-00000000b001";
const char LOCATION[] = "http://10.0.0.9:8200/rootDesc.xml";
const char CONTROL[] = "http://10.0.0.9:8200/ctl/ContentDir";

// A ContentDirectory with folders of generated children, answering Browse
// by ObjectID, StartingIndex and RequestedCount.
struct cd_server {
  struct folder {
    int size = 0;
    bool report_total = true;  // false: TotalMatches 0, as some servers send
    int rich = 0;              // extra resources of ~300 bytes per object
    int long_texts = 0;        // long titles and URLs
  };
  std::map<std::string, folder> folders;
  unsigned update_id = 42;
  // Answers (kept whole) for requests of a page index, or of the n-th request.
  std::map<int, host_answer> at_request;

  static std::string object(const std::string &fid, const folder &f, int k) {
    std::string id = fid + "/" + std::to_string(k);
    std::string title = "Track " + std::to_string(k);
    std::string url = "http://10.0.0.9:8200/MediaItems/" + id + ".mp3";
    if (f.long_texts) {
      title += " " + std::string(230, 't');
      url += "?" + std::string(900, 'u');
    }
    std::string s = "<item id=\"" + id + "\" parentID=\"" + fid +
                    "\" restricted=\"1\"><dc:title>" + title +
                    "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                    "<dc:date>2021-03-04</dc:date><res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" "
                    "size=\"" + std::to_string(1000 + k) + "\" duration=\"0:03:00.000\">" + url + "</res>";
    for (int r = 0; r < f.rich; r++)
      s += "<res protocolInfo=\"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM\" size=\"" +
           std::to_string(5000 + r) + "\">http://10.0.0.9:8200/MediaItems/" + id + "/transcode/" +
           std::string(200, 'x') + "/" + std::to_string(r) + ".wav</res>";
    return s + "</item>";
  }

  static std::string didl(const std::string &fid, const folder &f, int start, int count) {
    std::string s =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    for (int k = start; k < start + count && k < f.size; k++) s += object(fid, f, k);
    return s + "</DIDL-Lite>";
  }

  bool answer(const host_request &r, host_answer *a) {
    if (r.url != CONTROL || r.action != "Browse") return false;
    auto pre = at_request.find(r.n);
    if (pre != at_request.end()) {
      *a = pre->second;
      return true;
    }
    std::string oid = r.arg("ObjectID");
    auto it = folders.find(oid);
    if (it == folders.end()) {
      *a = host_answer::ok(host_upnp_fault(701, "No such object"));
      return true;
    }
    const folder &f = it->second;
    if (r.arg("BrowseFlag") == "BrowseMetadata") {
      std::string d = "<DIDL-Lite><container id=\"" + oid + "\" parentID=\"0\" childCount=\"" +
                      std::to_string(f.size) + "\"><dc:title>Folder</dc:title>"
                      "<upnp:class>object.container.storageFolder</upnp:class></container></DIDL-Lite>";
      *a = host_answer::ok(host_browse_response(d, 1, 1, update_id));
      return true;
    }
    int start = static_cast<int>(r.arg_long("StartingIndex"));
    int count = static_cast<int>(r.arg_long("RequestedCount"));
    int returned = start >= f.size ? 0 : std::min(count, f.size - start);
    *a = host_answer::ok(
        host_browse_response(didl(oid, f, start, returned), returned, f.report_total ? f.size : 0, update_id));
    return true;
  }
};

class Browse : public listing_fixture {
 protected:
  Browse() : listing_fixture(UDN, LOCATION, CONTROL) {}
  bool answer(const host_request &r, host_answer *a) override { return cd_.answer(r, a); }

  void folder(const std::string &id, int size) { cd_.folders[id].size = size; }

  // The StartingIndex and RequestedCount of every request since the last
  // forget_requests, one pair per request.
  std::vector<std::pair<long, long>> pages() const {
    std::vector<std::pair<long, long>> v;
    for (auto &r : h_.requests()) v.push_back({r.arg_long("StartingIndex"), r.arg_long("RequestedCount")});
    return v;
  }

  // Every record's id is fid/k for k = from, from+1, ... in order.
  void expect_records(const std::string &fid, int from, int n) {
    ASSERT_EQ(lqdmc_item_count(), n);
    plat_guard g(&g_lock);
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(item_record(i).id, fid + "/" + std::to_string(from + i)) << i;
      ASSERT_EQ(item_record(i).parent, fid);
    }
  }

  cd_server cd_;
};

TEST_F(Browse, OnePageFolderIsFourExchangesThenServedFromTheCache) {
  folder("64", 10);
  ASSERT_EQ(lqdmc_browse(UDN, "64", 0, 0, 0), 10) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_last_code(), 0);
  auto reqs = h_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (auto &r : reqs) {
    EXPECT_EQ(r.url, CONTROL);
    EXPECT_EQ(r.action, "Browse");
    EXPECT_EQ(r.body, reqs[0].body);
  }
  EXPECT_NE(reqs[0].body.find("<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                              "<ObjectID>64</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                              "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>256"
                              "</RequestedCount><SortCriteria></SortCriteria></u:Browse>"),
            std::string::npos)
      << reqs[0].body;
  expect_records("64", 0, 10);
  EXPECT_EQ(lqdmc_total_matches(), 10);
  EXPECT_EQ(lqdmc_update_id(), 42);
  std::string fresh = lqdmc_item_json(3);
  EXPECT_NE(fresh.find("\"date\":\"2021-03-04\""), std::string::npos) << fresh;
  std::string fresh_meta = lqdmc_item_meta_json(3);

  lqdmc_parse_didl("<DIDL-Lite/>");  // the hit must fill the table itself
  ASSERT_EQ(lqdmc_browse(UDN, "64", 0, 0, 0), 10);
  EXPECT_EQ(h_.request_count(), 4u);
  expect_records("64", 0, 10);
  EXPECT_EQ(lqdmc_total_matches(), 10);
  EXPECT_EQ(lqdmc_update_id(), 42);
  // The cached record is the record: date, duration and metadata included.
  std::string cached = lqdmc_item_json(3);
  EXPECT_EQ(cached, fresh);
  EXPECT_EQ(std::string(lqdmc_item_meta_json(3)), fresh_meta);
  EXPECT_NE(cached.find("\"url\":\"http://10.0.0.9:8200/MediaItems/64/3.mp3\""), std::string::npos) << cached;
}

TEST_F(Browse, PagingTotalsAndTheCap) {
  struct {
    const char *name;
    int size;
    bool report_total;
    const char *max_items;
    int result;
    int last_code;
    std::vector<std::pair<long, long>> pages;  // one entry per page (four requests each)
    bool cached;
  } cases[] = {
      {"300 children, two pages", 300, true, "100000", 300, 0, {{0, 256}, {256, 256}}, false},
      {"TotalMatches 0 read until an empty page", 10, false, "100000", 10, 0, {{0, 256}, {10, 256}}, true},
      {"empty folder", 0, true, "100000", 0, 0, {{0, 256}}, true},
      {"cap 300 of 1000", 1000, true, "300", 512, LQDMC_E_LIMIT, {{0, 256}, {256, 256}}, false},
      {"cap of one object", 1000, true, "1", 256, LQDMC_E_LIMIT, {{0, 256}}, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    lqdmc_cache_clear();
    cd_.folders.clear();
    cd_.folders["F"] = {c.size, c.report_total, 0, 0};
    lqdmc_config("browse_max_items", c.max_items);
    h_.forget_requests();
    std::string err_before = lqdmc_last_error();
    ASSERT_EQ(lqdmc_browse(UDN, "F", 0, 0, 0), c.result) << lqdmc_last_error();
    EXPECT_EQ(lqdmc_last_code(), c.last_code);
    EXPECT_EQ(std::string(lqdmc_last_error()), err_before);
    expect_records("F", 0, c.result);
    EXPECT_EQ(lqdmc_total_matches(), c.report_total ? c.size : 0);
    std::vector<std::pair<long, long>> want;
    for (auto &p : c.pages)
      for (int k = 0; k < 4; k++) want.push_back(p);
    EXPECT_EQ(pages(), want);
    h_.forget_requests();
    ASSERT_EQ(lqdmc_browse(UDN, "F", 0, 0, 0), c.result);
    EXPECT_EQ(h_.request_count(), c.cached ? 0u : want.size());
  }
}

TEST_F(Browse, MetadataIsOneExchangeAndNeverCached) {
  folder("64", 7);
  for (int round = 0; round < 2; round++) {
    h_.forget_requests();
    ASSERT_EQ(lqdmc_browse(UDN, "64", 9, 3, 1), 1) << lqdmc_last_error();
    auto reqs = h_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].body.find("<ObjectID>64</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"
                                "<StartingIndex>0</StartingIndex><RequestedCount>1</RequestedCount>"
                                "<SortCriteria></SortCriteria>"),
              std::string::npos);
    EXPECT_EQ(lqdmc_total_matches(), 1);
    EXPECT_NE(std::string(lqdmc_item_json(0)).find("\"childcount\":7"), std::string::npos);
  }
  // A metadata text too long for its buffer is refused, not read cut.
  cd_.at_request[h_.request_count()] =
      host_answer::ok(host_browse_response(std::string(BROWSE_META_CAP, 'm'), 1, 1));
  EXPECT_EQ(lqdmc_browse(UDN, "64", 0, 0, 1), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "SOAP Browse: Result over 16383 bytes");
}

TEST_F(Browse, ObjectIdIsEscapedAndCutForAListing) {
  folder("a&b<c>", 1);
  ASSERT_EQ(lqdmc_browse(UDN, "a&b<c>", 0, 0, 0), LQDMC_E_UPNP);  // the server sees the escaped id
  EXPECT_NE(h_.requests()[0].body.find("<ObjectID>a&amp;b&lt;c&gt;</ObjectID>"), std::string::npos);
  folder("a&amp;b&lt;c&gt;", 1);
  EXPECT_EQ(lqdmc_browse(UDN, "a&b<c>", 0, 0, 0), 1);

  h_.forget_requests();
  std::string id(100, 'i');
  lqdmc_browse(UDN, id.c_str(), 0, 0, 0);
  EXPECT_EQ(h_.requests()[0].arg("ObjectID"), id.substr(0, BROWSE_KEY_CAP - 1));
  h_.forget_requests();
  lqdmc_browse(UDN, id.c_str(), 0, 0, 1);
  EXPECT_EQ(h_.requests()[0].arg("ObjectID"), id);
}

TEST_F(Browse, ArgumentsAndDevice) {
  EXPECT_EQ(lqdmc_browse(nullptr, "0", 0, 0, 0), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "browse: null arg");
  EXPECT_EQ(lqdmc_browse(UDN, nullptr, 0, 0, 0), LQDMC_E_ARG);
  EXPECT_EQ(lqdmc_browse(UDN, "0", -1, 0, 0), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "browse: negative index");
  EXPECT_EQ(lqdmc_browse(UDN, "0", 0, -1, 0), LQDMC_E_ARG);
  EXPECT_EQ(lqdmc_browse("uuid:Not-There", "0", 0, 0, 0), LQDMC_E_UPNP);
  EXPECT_STREQ(lqdmc_last_error(), "unknown device uuid:Not-There");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
  EXPECT_EQ(h_.request_count(), 0u);
  // The key ignores "uuid:" and case.
  folder("0", 2);
  EXPECT_EQ(lqdmc_browse("5E7VE700-0000-4000-8000-00000000B001", "0", 0, 0, 0), 2);
}

// A server that lists only a later ContentDirectory (rygel lists version 3
// alone) is browsed through it; version 1 is used whenever it is listed.
TEST_F(Browse, LaterContentDirectoryVersionsAreBrowsed) {
  folder("F", 3);
  struct {
    std::vector<std::string> types;
    const char *sent;  // the fragment the Browse goes to; nullptr: refused
  } cases[] = {
      {{"ContentDirectory:3"}, "ContentDirectory:3"},
      {{"ContentDirectory:4"}, "ContentDirectory:4"},
      {{"ContentDirectory:2", "ContentDirectory:1"}, "ContentDirectory:1"},
      {{"ConnectionManager:1", "ContentDirectory:2"}, "ContentDirectory:2"},
      {{"ContentDirectory:10"}, nullptr},
      {{"AVTransport:1"}, nullptr},
  };
  int k = 0;
  for (auto &c : cases) {
    std::string trace;
    for (auto &t : c.types) trace += t + " ";
    SCOPED_TRACE(trace);
    std::string udn = "uuid:cd-version-" + std::to_string(k);
    std::string location = "http://10.0.0.9:8200/v" + std::to_string(k++) + ".xml";
    std::vector<host_service> svcs;
    for (auto &t : c.types) svcs.push_back({t, CONTROL});
    ASSERT_EQ(host_add_device(h_, udn, location, host_device_xml(udn, "MediaServer:1", svcs)), 0)
        << lqdmc_last_error();
    h_.forget_requests();
    int got = lqdmc_browse(udn.c_str(), "F", 0, 0, 0);
    if (!c.sent) {
      EXPECT_LT(got, 0);
      EXPECT_STREQ(lqdmc_last_error(), "device has no ContentDirectory:1 service");
      EXPECT_EQ(h_.request_count(), 0u);
      continue;
    }
    EXPECT_EQ(got, 3) << lqdmc_last_error();
    std::string svc = std::string("urn:schemas-upnp-org:service:") + c.sent;
    for (auto &r : h_.requests()) {
      EXPECT_NE(r.body.find("<u:Browse xmlns:u=\"" + svc + "\">"), std::string::npos) << r.body;
      EXPECT_NE(r.ct.find("SOAPACTION: \"" + svc + "#Browse\""), std::string::npos) << r.ct;
    }
    EXPECT_EQ(lqdmc_browse(udn.c_str(), "F", 0, 0, 1), 1) << lqdmc_last_error();
  }
}

TEST_F(Browse, ContentDirectoryErrorsAreUnknownObjects) {
  // Servers send their Faults with status 500; a 2xx Fault reads the same.
  struct {
    int upnp;
    int last;
    const char *msg;
  } cases[] = {
      {701, LQDMC_E_UNKNOWN, "UPnP error 701 No such object (\"Some error\")"},
      {710, LQDMC_E_UNKNOWN, "UPnP error 710 No such container (\"Some error\")"},
      {700, LQDMC_E_UPNP, "UPnP error 700 Some error"},
      {711, LQDMC_E_UPNP, "UPnP error 711 Restricted object (\"Some error\")"},
      {720, LQDMC_E_UPNP, "UPnP error 720 Cannot process the request (\"Some error\")"},
      {501, LQDMC_E_UPNP, "UPnP error 501 Action Failed (\"Some error\")"},
  };
  for (long status : {200L, 500L})
    for (auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.upnp) + " with HTTP " + std::to_string(status));
      h_.on_request([&](const host_request &, host_answer *a) {
        *a = host_answer::ok(host_upnp_fault(c.upnp, "Some error"), status);
        return true;
      });
      EXPECT_EQ(lqdmc_browse(UDN, "gone", 0, 0, 0), LQDMC_E_UPNP);
      EXPECT_EQ(lqdmc_last_code(), c.last);
      EXPECT_EQ(lqdmc_last_upnp_code(), c.upnp);
      EXPECT_EQ(std::string(lqdmc_last_error()), c.msg);
      EXPECT_EQ(lqdmc_browse("uuid:nobody", "0", 0, 0, 0), LQDMC_E_UPNP);
      EXPECT_EQ(lqdmc_last_upnp_code(), 0) << "cleared with the last code";
    }
}

TEST_F(Browse, CacheLifetimeDisplacementAndStartIndex) {
  for (int f = 0; f < 9; f++) folder("F" + std::to_string(f), 3);
  auto posts_for = [&](const std::string &id, int start = 0) {
    h_.forget_requests();
    EXPECT_GE(lqdmc_browse(UDN, id.c_str(), start, 0, 0), 0) << lqdmc_last_error();
    return h_.request_count();
  };
  // Eight folders, then a ninth: the first is gone, the other eight stay.
  for (int f = 0; f < 9; f++) EXPECT_EQ(posts_for("F" + std::to_string(f)), 4u);
  for (int f = 1; f < 9; f++) EXPECT_EQ(posts_for("F" + std::to_string(f)), 0u) << f;
  EXPECT_EQ(posts_for("F0"), 4u);

  // start 5 is never served from the cache and never stored.
  lqdmc_cache_clear();
  EXPECT_EQ(posts_for("F1", 5), 4u);
  EXPECT_EQ(posts_for("F1", 5), 4u);
  EXPECT_EQ(posts_for("F1"), 4u);
  EXPECT_EQ(posts_for("F1", 1), 4u);
  EXPECT_EQ(posts_for("F1"), 0u);

  // browse_cache_ms 0 turns lookups off.
  lqdmc_config("browse_cache_ms", "0");
  EXPECT_EQ(posts_for("F1"), 4u);
  EXPECT_EQ(posts_for("F1"), 4u);

  // An entry older than its lifetime is fetched again, and stored anew.
  lqdmc_config("browse_cache_ms", "30");
  lqdmc_cache_clear();
  EXPECT_EQ(posts_for("F2"), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(posts_for("F2"), 4u);
  lqdmc_config("browse_cache_ms", "30000");
  EXPECT_EQ(posts_for("F2"), 0u);
}

TEST_F(Browse, ListingTooLongForACacheEntryIsNotCached) {
  cd_.folders["L"] = {100, true, 0, 1};  // ~1.2 KB of compact text per object
  ASSERT_EQ(lqdmc_browse(UDN, "L", 0, 0, 0), 100);
  h_.forget_requests();
  ASSERT_EQ(lqdmc_browse(UDN, "L", 0, 0, 0), 100);
  EXPECT_EQ(h_.request_count(), 4u);
  expect_records("L", 0, 100);
  // Fewer such objects fit and are cached.
  cd_.folders["S"] = {20, true, 0, 1};
  ASSERT_EQ(lqdmc_browse(UDN, "S", 0, 0, 0), 20);
  h_.forget_requests();
  ASSERT_EQ(lqdmc_browse(UDN, "S", 0, 0, 0), 20);
  EXPECT_EQ(h_.request_count(), 0u);
}

// A transport or server failing at each of the eight exchanges of a
// two-page folder: the table keeps the previous listing when the first
// page fails and holds the first page when the second fails; every body
// and error text comes back once.
TEST_F(Browse, FailureAtEveryExchangeOfAPage) {
  folder("P", 300);
  const std::string cut = host_browse_response(cd_server::didl("P", cd_.folders["P"], 0, 5), 5, 300).substr(0, 400);
  struct {
    const char *name;
    host_answer a;
    int last;
    int upnp = 0;
  } kinds[] = {
      {"transport failure", host_answer::fail(std::string("timed out")), LQDMC_E_NET},
      {"transport failure without text", host_answer::fail(), LQDMC_E_NET},
      {"HTTP 500 without a Fault", host_answer::ok("", 500), LQDMC_E_NET},
      {"HTTP 500 Fault 701", host_answer::ok(host_upnp_fault(701, "x"), 500), LQDMC_E_UNKNOWN, 701},
      {"HTTP 500 Fault 720", host_answer::ok(host_upnp_fault(720, "x"), 500), LQDMC_E_UPNP, 720},
      {"HTTP 401", host_answer::ok("", 401), LQDMC_E_AUTH},
      {"truncated body", host_answer::ok(cut), LQDMC_E_DATA},
      {"no response element", host_answer::ok(host_soap_envelope("<u:Nope/>")), LQDMC_E_DATA},
      {"UPnP 720", host_answer::ok(host_upnp_fault(720, "Cannot process")), LQDMC_E_UPNP, 720},
      {"UPnP 701", host_answer::ok(host_upnp_fault(701, "No such object")), LQDMC_E_UNKNOWN, 701},
  };
  for (auto &k : kinds) {
    for (int step = 0; step < 8; step++) {
      SCOPED_TRACE(std::string(k.name) + " at exchange " + std::to_string(step));
      ASSERT_EQ(lqdmc_parse_didl("<DIDL-Lite><item id=\"before\"><dc:title>t</dc:title></item></DIDL-Lite>"), 0);
      h_.forget_requests();
      cd_.at_request = {{step, k.a}};
      EXPECT_EQ(lqdmc_browse(UDN, "P", 0, 0, 0), LQDMC_E_UPNP);
      EXPECT_EQ(lqdmc_last_code(), k.last) << lqdmc_last_error();
      EXPECT_EQ(lqdmc_last_upnp_code(), k.upnp);
      EXPECT_EQ(h_.request_count(), static_cast<size_t>(step + 1));
      if (step < 4) {
        ASSERT_EQ(lqdmc_item_count(), 1);
        EXPECT_NE(std::string(lqdmc_item_json(0)).find("\"id\":\"before\""), std::string::npos);
      } else {
        expect_records("P", 0, 256);
      }
      EXPECT_TRUE(h_.all_released_once()) << h_.account();
    }
  }
  EXPECT_GT(h_.handed_out(), 0u);
}

TEST_F(Browse, PagesTooLargeAreAskedForAgainWithHalfTheCount) {
  // Escaped, 256 of these objects make a body of about 400 KB, over what
  // the reader takes; 128 of them fit.
  cd_.folders["R"] = {600, true, 4, 0};
  {
    std::string body = host_browse_response(cd_server::didl("R", cd_.folders["R"], 0, 256), 256, 600);
    ASSERT_GT(body.size(), 380000u);
    ASSERT_LT(host_browse_response(cd_server::didl("R", cd_.folders["R"], 0, 128), 128, 600).size(), XML_MAX_INPUT);
  }
  ASSERT_EQ(lqdmc_browse(UDN, "R", 0, 0, 0), 600) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_last_code(), 0);
  expect_records("R", 0, 600);
  EXPECT_EQ(lqdmc_total_matches(), 600);
  // The refused page costs one exchange; the folder then comes in pages of
  // 128, four exchanges each.
  std::vector<std::pair<long, long>> want = {{0, 256}};
  for (long s = 0; s < 600; s += 128)
    for (int k = 0; k < 4; k++) want.push_back({s, 128});
  EXPECT_EQ(pages(), want);

  // The server's next listing starts at the count that was read whole; a
  // new browse_page, or a cleared cache, starts over.
  cd_.folders["S"] = {300, true, 4, 0};
  struct {
    const char *page;
    bool clear;
    std::vector<std::pair<long, long>> first_two;
  } next[] = {
      {"256", false, {{0, 128}, {0, 128}}},
      {"200", false, {{0, 200}, {0, 100}}},  // 200 objects are too large too
      {"200", false, {{0, 100}, {0, 100}}},
      {"200", true, {{0, 200}, {0, 100}}},
  };
  for (auto &c : next) {
    SCOPED_TRACE(std::string(c.page) + (c.clear ? " after lqdmc_cache_clear" : ""));
    lqdmc_config("browse_page", c.page);
    if (c.clear) lqdmc_cache_clear();
    h_.forget_requests();
    ASSERT_EQ(lqdmc_browse(UDN, "S", 0, 0, 0), 300) << lqdmc_last_error();
    auto got = pages();
    got.resize(2);
    EXPECT_EQ(got, c.first_two);
  }

  // One object too large for the limits fails the listing, clearly, and
  // teaches nothing.
  cd_.folders["H"] = {3, true, 1200, 0};
  EXPECT_EQ(lqdmc_browse(UDN, "H", 0, 0, 0), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_DATA);
  EXPECT_EQ(std::string(lqdmc_last_error()),
            "browse: object 0 of H too large to read: xml over " + std::to_string(XML_MAX_INPUT) + " bytes");
  folder("F", 3);
  h_.forget_requests();
  ASSERT_EQ(lqdmc_browse(UDN, "F", 0, 0, 0), 3) << lqdmc_last_error();
  EXPECT_EQ(pages().front(), (std::pair<long, long>{0, 100}));  // what S taught, not what H failed at
}

TEST_F(Browse, MoreThanTheItemTableFailsAtThePageThatCrosses) {
  folder("Big", 5000);
  EXPECT_EQ(lqdmc_browse(UDN, "Big", 0, 0, 0), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "DIDL over the item cap");
  EXPECT_EQ(lqdmc_item_count(), DIDL_MAX_ITEMS);
  EXPECT_EQ(h_.request_count(), 17u * 4u);  // pages at 0, 256, ... 4096
}

// What the reader of a listing saw: how often it ran, whether g_lock was
// held then, and the table it found.
struct reading {
  int runs = 0;
  bool locked = true;
  int records = -1;
  std::string first;
};

void read_listing(void *ctx) {
  reading *r = static_cast<reading *>(ctx);
  r->runs++;
  // The lock is recursive: only another thread sees whether it is held.
  std::thread([r] {
    if (pthread_mutex_trylock(&g_lock) == 0) {
      r->locked = false;
      pthread_mutex_unlock(&g_lock);
    }
  }).join();
  r->records = item_count();
  r->first = r->records > 0 ? std::string(item_record(0).id) : "";
}

TEST_F(Browse, ReaderSeesEveryListingReturnedAndNoFailure) {
  folder("F", 10);
  folder("Big", 1000);
  struct {
    const char *name;
    const char *udn;
    const char *oid;
    int flag;
    const char *max_items;
    std::map<int, host_answer> at_request;
    int result;
    int last_code;
    size_t requests;
    int runs;  // 1: the reader saw the listing returned
    std::string first;
  } cases[] = {
      {"whole folder", UDN, "F", 0, "100000", {}, 10, 0, 4, 1, "F/0"},
      {"cache hit", UDN, "F", 0, "100000", {}, 10, 0, 0, 1, "F/0"},
      {"metadata", UDN, "F", 1, "100000", {}, 1, 0, 1, 1, "F"},
      {"stopped by the cap", UDN, "Big", 0, "300", {}, 512, LQDMC_E_LIMIT, 8, 1, "Big/0"},
      {"unknown device", "uuid:Not-There", "F", 0, "100000", {}, -1, LQDMC_E_UNKNOWN, 0, 0, ""},
      {"unknown object", UDN, "Gone", 0, "100000", {}, -1, LQDMC_E_UNKNOWN, 1, 0, ""},
      {"failed metadata", UDN, "Gone", 1, "100000", {}, -1, LQDMC_E_UNKNOWN, 1, 0, ""},
      // The first page is written to the table, yet the listing failed.
      {"second page failed", UDN, "Big", 0, "100000", {{4, host_answer::fail()}}, -1, LQDMC_E_NET, 5, 0, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    lqdmc_config("browse_max_items", c.max_items);
    h_.forget_requests();
    cd_.at_request = c.at_request;
    reading r;
    char err[MSG_CAP] = "";
    EXPECT_EQ(browse_invoke_use(c.udn, c.oid, 0, 0, c.flag, read_listing, &r, err, sizeof err), c.result) << err;
    EXPECT_EQ(lqdmc_last_code(), c.last_code);
    EXPECT_EQ(h_.request_count(), c.requests);
    EXPECT_EQ(r.runs, c.runs);
    if (!c.runs) continue;
    EXPECT_TRUE(r.locked);
    EXPECT_EQ(r.records, c.result);
    EXPECT_EQ(r.first, c.first);
  }
}

}  // namespace

namespace {

// count > 0 bounds a listing, so a host pages through folders larger than
// the item table.
class BrowseCount : public Browse {};

TEST_F(BrowseCount, TenThousandObjectsInThreeBoundedCalls) {
  folder("All", 10000);
  struct {
    int start;
    int result;
    int pages;
  } calls[] = {{0, 4096, 16}, {4096, 4096, 16}, {8192, 1808, 8}};
  for (auto &c : calls) {
    SCOPED_TRACE(c.start);
    h_.forget_requests();
    ASSERT_EQ(lqdmc_browse(UDN, "All", c.start, 4096, 0), c.result) << lqdmc_last_error();
    EXPECT_EQ(lqdmc_last_code(), 0);
    expect_records("All", c.start, c.result);
    EXPECT_EQ(lqdmc_total_matches(), 10000);
    std::vector<std::pair<long, long>> want;
    for (int p = 0; p < c.pages; p++)
      for (int k = 0; k < 4; k++) want.push_back({c.start + 256L * p, 256});
    EXPECT_EQ(pages(), want);
  }
}

TEST_F(BrowseCount, EachPageAsksForWhatRemains) {
  folder("All", 10000);
  struct {
    const char *name;
    int start, count, result;
    std::vector<std::pair<long, long>> pages;
  } cases[] = {
      {"count 1 at the last object", 9999, 1, 1, {{9999, 1}}},
      {"start at the end", 10000, 4096, 0, {{10000, 256}}},
      {"start beyond the end", 12000, 5, 0, {{12000, 5}}},
      {"count 300 across two pages", 100, 300, 300, {{100, 256}, {356, 44}}},
      {"count beyond the end", 9900, 4096, 100, {{9900, 256}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    h_.forget_requests();
    ASSERT_EQ(lqdmc_browse(UDN, "All", c.start, c.count, 0), c.result) << lqdmc_last_error();
    EXPECT_EQ(lqdmc_last_code(), 0);
    expect_records("All", c.start, c.result);
    EXPECT_EQ(lqdmc_total_matches(), 10000);
    std::vector<std::pair<long, long>> want;
    for (auto &p : c.pages)
      for (int k = 0; k < 4; k++) want.push_back(p);
    EXPECT_EQ(pages(), want);
  }
}

TEST_F(BrowseCount, LimitsBelowCountArePartialListings) {
  folder("All", 10000);
  // More than the item table holds: 4096 records, reported as the cap is.
  ASSERT_EQ(lqdmc_browse(UDN, "All", 5, 5000, 0), DIDL_MAX_ITEMS);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_LIMIT);
  expect_records("All", 5, DIDL_MAX_ITEMS);
  // browse_max_items holds at the running index, so a host's bounded
  // calls, each from where the last ended, stop at it over the whole
  // folder: the call that reaches it ends with -8, and one from beyond it
  // makes no exchange.
  lqdmc_config("browse_max_items", "300");
  struct {
    int start, result;
    size_t requests;
  } capped[] = {{0, 300, 8}, {100, 200, 4}, {300, 0, 0}, {9000, 0, 0}};
  for (auto &c : capped) {
    SCOPED_TRACE(c.start);
    h_.forget_requests();
    ASSERT_EQ(lqdmc_browse(UDN, "All", c.start, 4096, 0), c.result);
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_LIMIT);
    expect_records("All", c.start, c.result);
    EXPECT_EQ(h_.request_count(), c.requests);
  }
  // A folder that ends first is whole, however large count is.
  folder("Small", 40);
  ASSERT_EQ(lqdmc_browse(UDN, "Small", 0, 5000, 0), 40);
  EXPECT_EQ(lqdmc_last_code(), 0);
}

TEST_F(BrowseCount, ServerWithoutTotalMatchesStopsAtCount) {
  cd_.folders["Z"] = {1000, false, 0, 0};
  ASSERT_EQ(lqdmc_browse(UDN, "Z", 0, 300, 0), 300);
  EXPECT_EQ(lqdmc_total_matches(), 0);
  std::vector<std::pair<long, long>> want;
  for (auto p : {std::pair<long, long>{0, 256}, {256, 44}})
    for (int k = 0; k < 4; k++) want.push_back(p);
  EXPECT_EQ(pages(), want);
  // Fewer objects than count: read until a page comes back empty.
  cd_.folders["Y"] = {10, false, 0, 0};
  h_.forget_requests();
  ASSERT_EQ(lqdmc_browse(UDN, "Y", 0, 300, 0), 10);
  EXPECT_EQ(h_.request_count(), 8u);
}

TEST_F(BrowseCount, BoundedListingIsNotCachedAsTheFolder) {
  folder("F", 50);
  ASSERT_EQ(lqdmc_browse(UDN, "F", 0, 10, 0), 10);
  h_.forget_requests();
  ASSERT_EQ(lqdmc_browse(UDN, "F", 0, 0, 0), 50);  // not served the ten
  EXPECT_EQ(h_.request_count(), 4u);
  expect_records("F", 0, 50);
  // The whole folder is cached; a bounded listing from 0 reads its start.
  h_.forget_requests();
  ASSERT_EQ(lqdmc_browse(UDN, "F", 0, 10, 0), 10);
  EXPECT_EQ(h_.request_count(), 0u);
  expect_records("F", 0, 10);
  EXPECT_EQ(lqdmc_total_matches(), 50);
  ASSERT_EQ(lqdmc_browse(UDN, "F", 0, 80, 0), 50);
  EXPECT_EQ(h_.request_count(), 0u);
  // count larger than a small folder still lists the whole folder, which
  // is then cached.
  folder("G", 12);
  ASSERT_EQ(lqdmc_browse(UDN, "G", 0, 100, 0), 12);
  h_.forget_requests();
  ASSERT_EQ(lqdmc_browse(UDN, "G", 0, 0, 0), 12);
  EXPECT_EQ(h_.request_count(), 0u);
}

}  // namespace

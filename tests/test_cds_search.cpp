// Search and sorted browsing through the exports, over the counting host
// transport: the request bodies (criteria and sort escaped once), one table
// of paging and bound cases run against Browse and Search alike (endless
// and oversized listings included), the servers' capabilities and the
// criteria written from them, sort keys held to the listed ones, the cache
// keyed on the sort, the faults about criteria and sort, and servers
// without Search.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "content/browse.h"
#include "content/didl.h"
#include "discovery/device.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "host_transport.h"
#include "listing_fixture.h"
#include "lqdmc.h"
#include "markup/xml.h"

namespace {

// The fixture registers one server under these three values. CONTROL does double duty:
// search_server::answer serves only requests whose URL equals it, so the two must stay the same
// text.
const char UDN[] = "uuid:5e7ve700-0000-4000-8000-00000000c001";
const char LOCATION[] = "http://10.0.0.9:8200/rootDesc.xml";
const char CONTROL[] = "http://10.0.0.9:8200/ctl/ContentDir";

// A listing response of either action.
std::string list_response(const std::string &action, const std::string &didl, int returned, int total) {
  // The last argument is the update id. RequestBodiesCarryCriteriaAndSortEscapedOnce expects the
  // same 42 back from lqdmc_update_id.
  std::string r = host_browse_response(didl, returned, total, 42);
  if (action == "Search") {
    // Both names are 14 characters long, so each replacement keeps the length, and the loop ends
    // because the new name does not contain the old one. The opening and the closing tag are both
    // renamed this way.
    for (size_t at; (at = r.find("BrowseResponse")) != std::string::npos;) r.replace(at, 14, "SearchResponse");
  }
  return r;
}

// A ContentDirectory answering Browse and Search alike from generated
// folders (a Search of container F finds F's children, whatever the
// criteria), and the two capabilities actions.
struct search_server {
  // plain and same_again take their object count from folder::size. The other two ignore size, so
  // a listing of them ends only when the library stops asking.
  enum shape { plain, same_again, endless_new, huge_pages };
  // The case tables fill this by position, as in {10, false, 0, S::same_again}, so the order of
  // the fields is part of how they are used. A new field belongs at the end, with a default.
  struct folder {
    int size = 0;
    // When false the answer carries TotalMatches 0, which leaves the library to find the end by
    // reading on. The two endless kinds set their own total and ignore this.
    bool report_total = true;
    int rich = 0;  // extra resources of ~300 bytes per object
    shape kind = plain;
  };
  // Keyed by container id. An id that is not here is answered with UPnP error 710.
  std::map<std::string, folder> folders;
  // Both capability lists are pasted into the response as they are, without escaping, so they must
  // not hold characters that XML reserves.
  std::string search_caps = "dc:title,upnp:artist,upnp:album,upnp:class";
  std::string sort_caps = "dc:title,upnp:originalTrackNumber";
  int search_caps_fault = 0;  // a UPnP error for GetSearchCapabilities
  int listing_fault = 0;      // a UPnP error for every Search and Browse
  int search_fault = 0;       // ... for every Search only

  // Object k of folder F has the id "F/k", which is what expect_records counts on. It is static so
  // that a test can also measure the text of one object without a request.
  static std::string object(const std::string &fid, const folder &f, int k) {
    std::string id = fid + "/" + std::to_string(k);
    std::string title = f.kind == huge_pages ? std::string(200000, 'a') : "Track " + std::to_string(k);
    std::string s = "<item id=\"" + id + "\" parentID=\"" + fid + "\"><dc:title>" + title +
                    "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                    "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://10.0.0.9:8200/m/" + id + ".mp3</res>";
    // One such resource is roughly 330 bytes, so rich = 4 adds about 1300 to an object: over 300
    // KB for a page of 256 objects, and about half that for 128.
    for (int r = 0; r < f.rich; r++)
      s += "<res protocolInfo=\"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM\" size=\"" +
           std::to_string(5000 + r) + "\">http://10.0.0.9:8200/m/" + id + "/t/" + std::string(200, 'x') + "/" +
           std::to_string(r) + ".wav</res>";
    return s + "</item>";
  }

  // Returns false and leaves *a alone for a URL or an action it does not serve. Faults are settled
  // before the folder is looked up, so a test can refuse a listing whether or not its folder
  // exists.
  bool answer(const host_request &r, host_answer *a) {
    if (r.url != CONTROL) return false;
    if (r.action == "GetSearchCapabilities" || r.action == "GetSortCapabilities") {
      bool search = r.action == "GetSearchCapabilities";
      // Only GetSearchCapabilities can be made to fail. GetSortCapabilities still answers, which
      // lets a test see that one list survives the loss of the other.
      if (search && search_caps_fault) {
        *a = host_answer::ok(host_upnp_fault(search_caps_fault, "Invalid Action"));
        return true;
      }
      std::string out = search ? "SearchCaps" : "SortCaps";
      *a = host_answer::ok(host_soap_envelope("<u:" + r.action + "Response xmlns:u=\"urn:schemas-upnp-org:service:"
                                              "ContentDirectory:1\"><" + out + ">" +
                                              (search ? search_caps : sort_caps) + "</" + out + "></u:" + r.action +
                                              "Response>"));
      return true;
    }
    if (r.action != "Browse" && r.action != "Search") return false;
    // For a Search a nonzero search_fault wins over listing_fault. With search_fault 0 both
    // actions share listing_fault, and a Browse never sees search_fault.
    int fault = r.action == "Search" && search_fault ? search_fault : listing_fault;
    if (fault) {
      *a = host_answer::ok(host_upnp_fault(fault, "Refused"), 500);
      return true;
    }
    // The two actions name their container differently, ContainerID for Search and ObjectID for
    // Browse. BrowseFlag is not looked at, so a metadata Browse is answered with the children too.
    std::string fid = r.action == "Search" ? r.arg("ContainerID") : r.arg("ObjectID");
    // Looked up with find, because operator[] would create an empty folder for an unknown id and
    // hide the 710 answer.
    auto it = folders.find(fid);
    if (it == folders.end()) {
      *a = host_answer::ok(host_upnp_fault(710, "No such container"));
      return true;
    }
    const folder &f = it->second;
    int start = static_cast<int>(r.arg_long("StartingIndex"));
    int count = static_cast<int>(r.arg_long("RequestedCount"));
    // from is the index of the first object written, n how many are written and reported as
    // returned, and total the reported TotalMatches. The switch changes only what differs from an
    // ordinary folder.
    int from = start, n = 0, total = f.report_total ? f.size : 0;
    switch (f.kind) {
      // A start at or past the end gives an empty page. With 300 objects, start 256 and count 256
      // give the last 44.
      case plain: n = start >= f.size ? 0 : std::min(count, f.size - start); break;
      case same_again: from = 0, n = f.size; break;           // the same objects, whatever is asked
      case endless_new: n = count, total = INT_MAX; break;    // a full page of new ones, for ever
      // from stays at the start asked for, so each page brings an id not seen before and a check
      // for repeated objects cannot end the listing.
      case huge_pages: n = 1, total = 0; break;               // one object of 200 KB a page, for ever
    }
    std::string didl = "<DIDL-Lite>";
    for (int k = from; k < from + n; k++) didl += object(fid, f, k);
    *a = host_answer::ok(list_response(r.action, didl + "</DIDL-Lite>", n, total));
    return true;
  }
};

// The fixture hands the requests it is given to srv_, so a test shapes the server by setting
// fields of srv_ and then judges the library by the requests recorded in h_.
class Search : public listing_fixture {
 protected:
  Search() : listing_fixture(UDN, LOCATION, CONTROL) {}
  bool answer(const host_request &r, host_answer *a) override { return srv_.answer(r, a); }

  // The listing requests since forget_requests, as (StartingIndex,
  // RequestedCount), one per page: a page is four requests with the same
  // body, a page refused for its size one.
  std::vector<std::pair<long, long>> pages(const char *action) const {
    std::vector<std::pair<long, long>> v;
    std::string last;
    int run = 0;
    for (auto &r : h_.requests()) {
      if (r.action != action) continue;
      // run is the place of a request among equal bodies in a row, so places 0, 4, 8 and so on
      // start a page. A page refused after one request is followed by a different body, which sets
      // run back to 0. Requests of other actions are skipped before this and do not break a run.
      run = r.body == last ? run + 1 : 0;
      last = r.body;
      if (run % 4 == 0) v.push_back({r.arg_long("StartingIndex"), r.arg_long("RequestedCount")});
    }
    return v;
  }
  size_t count_of(const char *action) const {
    size_t n = 0;
    for (auto &r : h_.requests()) n += r.action == action;
    return n;
  }
  // Checks that the table holds exactly n objects, numbered from "from" without a gap or a repeat.
  // An ASSERT that fails here leaves only this helper, and the calling test goes on.
  void expect_records(const std::string &fid, int from, int n) {
    ASSERT_EQ(lqdmc_item_count(), n);
    // item_record is read under g_lock, while the exported item count above is called before the
    // lock is taken.
    plat_guard g(&g_lock);
    for (int i = 0; i < n; i++) ASSERT_EQ(item_record(i).id, fid + "/" + std::to_string(from + i)) << i;
  }

  // The test framework builds a new fixture for each test, so faults and folders set by one test
  // do not reach the next.
  search_server srv_;
};

TEST_F(Search, RequestBodiesCarryCriteriaAndSortEscapedOnce) {
  srv_.folders["F"].size = 3;
  // Both sort keys used below must be listed, or the library would drop one before sending. The
  // default list has no upnp:artist.
  srv_.sort_caps = "dc:title,upnp:artist";
  // The criteria mix what can go wrong in escaping: an ampersand, angle brackets, quotes, a
  // backslash and a two-byte UTF-8 letter. Escaped once, & becomes &amp;, and the backslash and
  // the letter pass unchanged.
  const char *criteria = "upnp:artist = \"AC/DC & <Friends>\" and dc:title contains \"Caf\xc3\xa9 \\\"x\\\"\"";
  ASSERT_EQ(lqdmc_search(UDN, "F", criteria, "+upnp:artist,-dc:title", 0, 0), 3) << lqdmc_last_error();
  auto reqs = h_.requests();
  ASSERT_EQ(reqs.size(), 6u);  // the two capabilities, then one page
  EXPECT_EQ(reqs[0].action, "GetSearchCapabilities");
  EXPECT_EQ(reqs[1].action, "GetSortCapabilities");
  // The match covers the order of the arguments as well as their text. A count of 0 asks for
  // everything, and it goes out as pages of 256.
  EXPECT_NE(reqs[2].body.find("<u:Search xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                              "<ContainerID>F</ContainerID><SearchCriteria>upnp:artist = &quot;AC/DC &amp; "
                              "&lt;Friends&gt;&quot; and dc:title contains &quot;Caf\xc3\xa9 \\&quot;x\\&quot;"
                              "&quot;</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                              "<RequestedCount>256</RequestedCount><SortCriteria>+upnp:artist,-dc:title"
                              "</SortCriteria></u:Search>"),
            std::string::npos)
      << reqs[2].body;
  EXPECT_NE(reqs[2].ct.find("#Search\""), std::string::npos);
  expect_records("F", 0, 3);
  EXPECT_EQ(lqdmc_total_matches(), 3);
  EXPECT_EQ(lqdmc_update_id(), 42);

  // NULL and "" criteria are "*"; a NULL container is the root.  Search
  // results are never cached, and the capabilities are read once.
  srv_.folders["0"].size = 2;
  // The cast gives both list elements the type const char *, without which the type of the loop's
  // list could not be deduced.
  for (const char *c : {(const char *)nullptr, ""}) {
    h_.forget_requests();
    ASSERT_EQ(lqdmc_search(UDN, nullptr, c, nullptr, 0, 0), 2) << lqdmc_last_error();
    // Four requests are one Search page. Reading the capabilities again would make six, and a
    // cached listing would make none on the second round.
    ASSERT_EQ(h_.request_count(), 4u);
    EXPECT_EQ(h_.requests()[0].arg("SearchCriteria"), "*");
    EXPECT_EQ(h_.requests()[0].arg("ContainerID"), "0");
    EXPECT_EQ(h_.requests()[0].body.find("<SortCriteria></SortCriteria>") != std::string::npos, true);
  }
}

// Each case runs as a Browse and as a Search: the paging is one.
TEST_F(Search, PagingAndBoundsAreThoseOfBrowse) {
  using S = search_server;
  struct {
    const char *name;
    S::folder f;
    const char *max_items;
    // With count 0 whole pages are asked for and kept, so a cap of 300 ends at 512, after two
    // pages. With a count the last request is cut to the cap: start 100 under a cap of 300 asks
    // for 200.
    int start, count;
    // Reaching a cap is not a failed call: the result is still the number of objects read, and
    // only last_code tells that the listing was cut short.
    int result, last_code;
    // For the ten repeating objects the second entry is (10, 256): that page brings the same ten
    // ids again, nothing new, and the listing ends at 10.
    std::vector<std::pair<long, long>> pages;
    const char *error;  // a failure's message, else nullptr
  } cases[] = {
      {"300 objects, two pages", {300}, "100000", 0, 0, 300, 0, {{0, 256}, {256, 256}}, nullptr},
      {"TotalMatches 0 read until an empty page", {10, false}, "100000", 0, 0, 10, 0, {{0, 256}, {10, 256}}, nullptr},
      {"cap 300 of 1000", {1000}, "300", 0, 0, 512, LQDMC_E_LIMIT, {{0, 256}, {256, 256}}, nullptr},
      {"count 300 from 100", {1000}, "100000", 100, 300, 300, 0, {{100, 256}, {356, 44}}, nullptr},
      {"cap at the running index", {1000}, "300", 100, 4096, 200, LQDMC_E_LIMIT, {{100, 200}}, nullptr},
      {"start beyond the cap", {1000}, "300", 300, 4096, 0, LQDMC_E_LIMIT, {}, nullptr},
      {"more than the table", {5000}, "100000", 5, 5000, 4096, LQDMC_E_LIMIT, {}, nullptr},
      // Rich objects: 256 are too large to read, 128 fit.
      {"pages too large", {300, true, 4}, "100000", 0, 0, 300, 0, {{0, 256}, {0, 128}, {128, 128}, {256, 128}},
       nullptr},
      // Endless servers: the same ten objects whatever is asked, TotalMatches 0.
      {"the same objects again", {10, false, 0, S::same_again}, "100000", 0, 0, 10, 0, {{0, 256}, {10, 256}},
       nullptr},
      {"the same objects again, bounded", {10, false, 0, S::same_again}, "100000", 0, 4096, 10, 0,
       {{0, 256}, {10, 256}}, nullptr},
      // New objects for ever, TotalMatches 2^31-1: the cap ends it.
      {"new objects for ever", {0, true, 0, S::endless_new}, "1000", 0, 0, 1024, LQDMC_E_LIMIT,
       {{0, 256}, {256, 256}, {512, 256}, {768, 256}}, nullptr},
      {"new objects for ever, bounded", {0, true, 0, S::endless_new}, "1000", 768, 4096, 232, LQDMC_E_LIMIT,
       {{768, 232}}, nullptr},
  };
  for (const char *action : {"Browse", "Search"}) {
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(action) + ": " + c.name);
      // The cases reuse the folder id "F" with different contents, so a Browse listing left in the
      // cache would answer for the wrong case and send no requests.
      lqdmc_cache_clear();
      srv_.folders.clear();
      srv_.folders["F"] = c.f;
      lqdmc_config("browse_max_items", c.max_items);
      h_.forget_requests();
      int got = std::string(action) == "Browse" ? lqdmc_browse(UDN, "F", c.start, c.count, 0)
                                                : lqdmc_search(UDN, "F", "*", "", c.start, c.count);
      ASSERT_EQ(got, c.result) << lqdmc_last_error();
      EXPECT_EQ(lqdmc_last_code(), c.last_code);
      // With these two kinds the object at index i has the id "F/i", so the expected records
      // follow from start and result alone.
      if (c.f.kind == S::plain || c.f.kind == S::endless_new) expect_records("F", c.start, c.result);
      // An empty page list is compared only for the start beyond the cap, where sending no request
      // is the right outcome. The case with more objects than the table leaves its pages
      // unchecked.
      if (!c.pages.empty() || c.start >= 300) {
        // For the rich folder this shows that a refused page is asked again from the same index at
        // half the size, and that the smaller size is kept: (0,256), (0,128), (128,128),
        // (256,128).
        EXPECT_EQ(pages(action), c.pages);
      }
    }
  }
}

// Pages of 200 KB that each claim one new object: the listing's kept text
// is bounded, and the table holds what was read before the bound.
TEST_F(Search, ListingTextIsBounded) {
  srv_.folders["H"] = {0, false, 0, search_server::huge_pages};
  for (const char *action : {"Browse", "Search"}) {
    SCOPED_TRACE(action);
    h_.forget_requests();
    int got = std::string(action) == "Browse" ? lqdmc_browse(UDN, "H", 0, 0, 0) : lqdmc_search(UDN, "H", "*", "", 0, 0);
    // Unlike the cap on the number of objects, the bound on text makes the call itself fail,
    // although the objects read so far stay in the table.
    EXPECT_EQ(got, LQDMC_E_UPNP);
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_LIMIT);
    std::string err = lqdmc_last_error();
    // rfind with position 0 tests for a prefix, since the object index that follows is not fixed
    // here. The message starts with "browse:" for a Search as well.
    EXPECT_EQ(err.rfind("browse: listing over " + std::to_string(LISTING_TEXT_MAX) + " bytes at object ", 0), 0u)
        << err;
    // The 200,000-character title makes up nearly all of a page, so object 0 can stand for the
    // others, whose ids differ only by a few digits.
    size_t page_text = search_server::object("H", srv_.folders["H"], 0).size() + 22;
    int kept = lqdmc_item_count();
    // Integer division gives the number of whole pages that fit under the bound, and each page
    // holds one object.
    EXPECT_EQ(static_cast<size_t>(kept), LISTING_TEXT_MAX / page_text);
    // The page that went over the bound was fetched too, hence the one extra page of four
    // requests.
    EXPECT_EQ(count_of(action), 4u * (kept + 1));
  }
}

TEST_F(Search, CapabilitiesAsJson) {
  struct {
    const char *name;
    std::string search, sort;
    // Sent for GetSearchCapabilities only. The last case shows that the sort list is still
    // reported while search_supported turns false.
    int fault;
    const char *json;
  } cases[] = {
      {"lists with namespaces", "dc:title, upnp:artist,upnp:album,@id,res@size", "dc:title,upnp:originalTrackNumber",
       0,
       "{\"search\":[\"dc:title\",\"upnp:artist\",\"upnp:album\",\"@id\",\"res@size\"],"
       "\"sort\":[\"dc:title\",\"upnp:originalTrackNumber\"],\"search_supported\":true}"},
      {"everything", "*", "*", 0, "{\"search\":\"*\",\"sort\":\"*\",\"search_supported\":true}"},
      {"nothing", "", "", 0, "{\"search\":[],\"sort\":[],\"search_supported\":false}"},
      {"no GetSearchCapabilities", "dc:title", "dc:title", 401,
       "{\"search\":[],\"sort\":[\"dc:title\"],\"search_supported\":false}"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the cache also drops the capabilities, so each case reads the lists it has just
    // set.
    lqdmc_cache_clear();
    srv_.search_caps = c.search;
    srv_.sort_caps = c.sort;
    srv_.search_caps_fault = c.fault;
    h_.forget_requests();
    EXPECT_STREQ(lqdmc_server_caps(UDN), c.json) << lqdmc_last_error();
    EXPECT_STREQ(lqdmc_server_caps(UDN), c.json);
    // One request for each capabilities action, both from the first call. The second call must
    // give the same text without an exchange.
    EXPECT_EQ(h_.request_count(), 2u);  // read once
  }
  EXPECT_STREQ(lqdmc_server_caps("uuid:Not-There"), "");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
  // A description read again is a new server: its capabilities are read anew.
  lqdmc_cache_clear();
  // Reads the capabilities into the cache first. Without this the count at the end would be 1 even
  // if forgetting the server kept its old lists.
  lqdmc_server_caps(UDN);
  devices_clock_shift(5);
  ASSERT_EQ(lqdmc_forget(UDN), 0);
  ASSERT_EQ(host_add_server(h_, UDN, LOCATION, CONTROL), 0);
  h_.forget_requests();
  lqdmc_server_caps(UDN);
  EXPECT_EQ(count_of("GetSearchCapabilities"), 1u);
}

TEST_F(Search, CriteriaFromPlainWords) {
  struct {
    const char *caps;
    // 0 looks in title, artist and album together. The LQDMC_FIND_ flags can be combined, and more
    // than one condition is put in parentheses. Artist falls back to dc:creator when upnp:artist
    // is not listed, and album alone looks for album containers by title.
    int what;
    // Quotes and backslashes in the words get a backslash in the criteria, so a word cannot end
    // the quoted string early.
    const char *text;
    const char *criteria;  // "" when refused
    const char *error;
  } cases[] = {
      {"dc:title,upnp:artist,upnp:album,upnp:class", 0, "love",
       "upnp:class derivedfrom \"object.item\" and (dc:title contains \"love\" or upnp:artist contains \"love\" or "
       "upnp:album contains \"love\")",
       nullptr},
      {"*", LQDMC_FIND_TITLE, "say \"hi\" \\o/",
       "upnp:class derivedfrom \"object.item\" and dc:title contains \"say \\\"hi\\\" \\\\o/\"", nullptr},
      {"dc:title,dc:creator,upnp:class", LQDMC_FIND_ARTIST, "Bj\xc3\xb6rk",
       "upnp:class derivedfrom \"object.item\" and dc:creator contains \"Bj\xc3\xb6rk\"", nullptr},
      {"dc:title,upnp:class", LQDMC_FIND_ALBUM, "Blue",
       "upnp:class derivedfrom \"object.container.album\" and dc:title contains \"Blue\"", nullptr},
      // Without upnp:class the class condition is left out ...
      {"dc:title,upnp:artist", LQDMC_FIND_TITLE | LQDMC_FIND_ARTIST, "x",
       "(dc:title contains \"x\" or upnp:artist contains \"x\")", nullptr},
      // ... and albums cannot be told from other containers.
      {"dc:title", LQDMC_FIND_ALBUM, "x", "",
       "search_text: this server cannot search for albums (it lists no upnp:class or dc:title)"},
      {"dc:title,upnp:class", LQDMC_FIND_ARTIST, "x", "",
       "search_text: this server cannot search by artist (it searches on: dc:title,upnp:class)"},
      {"", 0, "x", "", "search_text: server does not support Search"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.caps) + " / " + std::to_string(c.what));
    lqdmc_cache_clear();
    srv_.search_caps = c.caps;
    EXPECT_STREQ(lqdmc_search_text(UDN, c.text, c.what), c.criteria);
    if (c.error) {
      EXPECT_STREQ(lqdmc_last_error(), c.error);
    }
  }
  EXPECT_STREQ(lqdmc_search_text(UDN, nullptr, 0), "");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_search_text(UDN, "x", 8), "");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_ARG);
  srv_.search_caps = "dc:title";
  lqdmc_cache_clear();
  // The 4100 letters are over the limit of 4096 even before the condition around them is added.
  EXPECT_STREQ(lqdmc_search_text(UDN, std::string(4100, 'a').c_str(), LQDMC_FIND_TITLE), "");
  EXPECT_STREQ(lqdmc_last_error(), "search_text: search criteria over 4096 bytes");
}

TEST_F(Search, SortKeysTheServerDoesNotListAreDropped) {
  srv_.folders["F"].size = 5;
  struct {
    const char *caps;
    const char *sort;
    // Dropping a key keeps the order and the sign of those that remain, and the space after a
    // comma goes too. When no key is left the argument is sent empty.
    const char *sent;
  } cases[] = {
      {"dc:title,upnp:originalTrackNumber", "+upnp:originalTrackNumber,+dc:title",
       "+upnp:originalTrackNumber,+dc:title"},
      {"dc:title", "+upnp:originalTrackNumber, -dc:title", "-dc:title"},
      {"*", "+upnp:genre", "+upnp:genre"},
      {"", "+dc:title", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.sort);
    lqdmc_cache_clear();
    srv_.sort_caps = c.caps;
    for (const char *action : {"Browse", "Search"}) {
      h_.forget_requests();
      int got = std::string(action) == "Browse" ? lqdmc_browse_sorted(UDN, "F", c.sort, 0, 0, 0)
                                                : lqdmc_search(UDN, "F", "*", c.sort, 0, 0);
      // An unlisted key is not an error: the listing succeeds, less sorted than was asked.
      ASSERT_EQ(got, 5) << lqdmc_last_error();
      for (auto &r : h_.requests())
        if (r.action == action) {
          EXPECT_EQ(r.arg("SortCriteria"), c.sent);
        }
    }
  }
}

TEST_F(Search, CacheKeysOnTheSort) {
  srv_.folders["F"].size = 5;
  // Returns how many Browse requests one listing cost: 4 when its single page was fetched, 0 when
  // it came from the cache. A null sort goes through the plain lqdmc_browse.
  auto listing_posts = [&](const char *sort) {
    h_.forget_requests();
    EXPECT_EQ(sort ? lqdmc_browse_sorted(UDN, "F", sort, 0, 0, 0) : lqdmc_browse(UDN, "F", 0, 0, 0), 5);
    return count_of("Browse");
  };
  EXPECT_EQ(listing_posts("+dc:title"), 4u);
  EXPECT_EQ(listing_posts(nullptr), 4u);  // not the sorted listing
  EXPECT_EQ(listing_posts("+dc:title"), 0u);
  EXPECT_EQ(listing_posts(nullptr), 0u);
  EXPECT_EQ(listing_posts("-dc:title"), 4u);
  EXPECT_EQ(listing_posts("+upnp:genre"), 0u);  // unlisted: the unsorted listing
  EXPECT_EQ(listing_posts(""), 0u);
  // A sort on the metadata form is not used and reads no capabilities.
  lqdmc_cache_clear();
  h_.forget_requests();
  // The last argument 1 asks for the object's metadata. It costs one request, where a page of
  // children costs four.
  lqdmc_browse_sorted(UDN, "F", "+dc:title", 0, 0, 1);
  EXPECT_EQ(count_of("Browse"), 1u);
  EXPECT_EQ(count_of("GetSortCapabilities"), 0u);
}

TEST_F(Search, FaultsAboutCriteriaAndSortAndServersWithoutSearch) {
  srv_.folders["F"].size = 5;
  // Servers send these as HTTP 500 Faults.
  struct {
    const char *name;
    int fault;
    bool search;
    // Usually the same as the returned LQDMC_E_UPNP, but 710 is recorded as LQDMC_E_UNKNOWN, so a
    // caller can tell a missing container from a refusal.
    int last_code;
    const char *error;
  } cases[] = {
      {"708 on Search", 708, true, LQDMC_E_UPNP,
       "UPnP error 708 Unsupported or invalid search criteria (\"Refused\")"},
      {"709 on Search", 709, true, LQDMC_E_UPNP, "UPnP error 709 Unsupported or invalid sort criteria (\"Refused\")"},
      {"709 on a sorted Browse", 709, false, LQDMC_E_UPNP,
       "UPnP error 709 Unsupported or invalid sort criteria (\"Refused\")"},
      {"720 on Search", 720, true, LQDMC_E_UPNP, "UPnP error 720 Cannot process the request (\"Refused\")"},
      {"710 on Search", 710, true, LQDMC_E_UNKNOWN, "UPnP error 710 No such container (\"Refused\")"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    lqdmc_cache_clear();
    // The fault covers listings only, so the capabilities are still read and the call gets as far
    // as the refused Search or Browse.
    srv_.listing_fault = c.fault;
    int got = c.search ? lqdmc_search(UDN, "F", "dc:title = \"x\"", "+dc:title", 0, 0)
                       : lqdmc_browse_sorted(UDN, "F", "+dc:title", 0, 0, 0);
    EXPECT_EQ(got, LQDMC_E_UPNP);
    EXPECT_EQ(lqdmc_last_code(), c.last_code);
    EXPECT_EQ(lqdmc_last_upnp_code(), c.fault);
    EXPECT_STREQ(lqdmc_last_error(), c.error);
  }
  srv_.listing_fault = 0;

  // Texts over 4 KB are refused before any exchange.
  std::string big(4097, 'x');
  lqdmc_cache_clear();
  h_.forget_requests();
  EXPECT_EQ(lqdmc_search(UDN, "F", big.c_str(), "", 0, 0), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "search criteria over 4096 bytes");
  EXPECT_EQ(lqdmc_search(UDN, "F", "*", big.c_str(), 0, 0), LQDMC_E_UPNP);
  EXPECT_STREQ(lqdmc_last_error(), "sort criteria over 4096 bytes");
  EXPECT_EQ(lqdmc_browse_sorted(UDN, "F", big.c_str(), 0, 0, 0), LQDMC_E_UPNP);
  EXPECT_EQ(h_.request_count(), 0u);

  // No search properties: refused from the capabilities, with no Search.
  srv_.search_caps = "";
  // No cache clear is needed here: the three refused calls above sent nothing, so the capabilities
  // are still unread and the empty list is what this call finds.
  EXPECT_EQ(lqdmc_search(UDN, "F", "*", "", 0, 0), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "server does not support Search");
  EXPECT_EQ(count_of("Search"), 0u);

  // Capabilities listed, but Search answered 401: said once, not asked again.
  lqdmc_cache_clear();
  srv_.search_caps = "dc:title";
  srv_.search_fault = 401;
  h_.forget_requests();
  EXPECT_EQ(lqdmc_search(UDN, "F", "*", "", 0, 0), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "server does not support Search (UPnP error 401 Invalid Action (\"Refused\"))");
  EXPECT_EQ(count_of("Search"), 1u);
  // The 401 is remembered, so this call fails without sending a Search and gives the short
  // message, with no UPnP error to quote.
  EXPECT_EQ(lqdmc_search(UDN, "F", "*", "", 0, 0), LQDMC_E_UPNP);
  EXPECT_STREQ(lqdmc_last_error(), "server does not support Search");
  EXPECT_EQ(count_of("Search"), 1u);
  // The listed properties are still reported as the server gave them; only search_supported takes
  // account of the refused Search.
  EXPECT_STREQ(lqdmc_server_caps(UDN), "{\"search\":[\"dc:title\"],\"sort\":[\"dc:title\",\"upnp:originalTrackNumber\"],"
                                       "\"search_supported\":false}");
}

// A server that lists only a later ContentDirectory is searched through it,
// its capabilities read there too.
TEST_F(Search, LaterContentDirectoryVersionIsSearched) {
  srv_.folders["F"].size = 2;
  const std::string udn = "uuid:cd3-only";
  ASSERT_EQ(host_add_device(h_, udn, "http://10.0.0.9:8200/v3.xml",
                            host_device_xml(udn, "MediaServer:1", {{"ContentDirectory:3", CONTROL}})),
            0);
  h_.forget_requests();
  ASSERT_EQ(lqdmc_search(udn.c_str(), "F", "*", "+dc:title", 0, 0), 2) << lqdmc_last_error();
  // srv_ answers by URL and action and does not look at the service version, so the header text is
  // what proves that version 3 was used, for the capabilities as well as the Search.
  for (auto &r : h_.requests())
    EXPECT_NE(r.ct.find("urn:schemas-upnp-org:service:ContentDirectory:3#"), std::string::npos) << r.ct;
}

}  // namespace

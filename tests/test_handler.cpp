// The content-source handler "DLNA": settings and entry inputs, output
// delivery at every buffer size, stream URLs from the item table, and
// listings over a counting host transport.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapters/handler.h"
#include "cds_server.h"
#include "frame/transport.h"
#include "host_transport.h"
#include "lqdmc.h"
#include "lqrch.h"

namespace {

const lqrch_handler *H() { return lqrch_get(); }

// A buffer that shows whether an operation wrote past what it was given.
struct outbuf {
  // Eight guard bytes of '#' follow the cap usable ones, so p() points at real memory even for cap
  // 0. An overrun shows if it lands within those eight bytes.
  std::vector<char> b;
  explicit outbuf(size_t cap) : b(cap + 8, '#') {}
  char *p() { return b.data(); }
  bool untouched_after(size_t cap) const {
    for (size_t i = cap; i < b.size(); i++)
      if (b[i] != '#') return false;
    return true;
  }
};

// The records serve lookups by id: c1 is a container without a URL, one item has a URL but an
// empty id, and two items share the id i2 with different URLs, so a test can tell which of them
// was taken.
const char LISTING[] =
    "<DIDL-Lite>"
    "<container id=\"c1\" parentID=\"0\"><dc:title>Music</dc:title></container>"
    "<item id=\"i1\" parentID=\"0\"><dc:title>Song</dc:title>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"42\">http://192.0.2.7/i1.mp3</res></item>"
    "<item id=\"\" parentID=\"0\"><dc:title>No id</dc:title>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://192.0.2.7/noid.mp3</res></item>"
    "<item id=\"i2\" parentID=\"0\"><dc:title>Twin</dc:title>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://192.0.2.7/i2a.mp3</res></item>"
    "<item id=\"i2\" parentID=\"0\"><dc:title>Twin</dc:title>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://192.0.2.7/i2b.mp3</res></item>"
    "</DIDL-Lite>";

TEST(Handler, Table) {
  const lqrch_handler *h = H();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h, lqdmc_lqrch());
  EXPECT_EQ(h, lqdmc_lqrch_handler());
  EXPECT_STREQ(h->runtime_type, "DLNA");
  EXPECT_EQ(h->caps, 0x23u);
  char out[16] = "x";
  EXPECT_EQ(h->download(nullptr, "{}", "{}", out, sizeof out), LQRCH_E_NOTSUPPORTED);
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(lqdmc_last_error(), "DLNA sources do not download");
  EXPECT_EQ(h->download(nullptr, nullptr, nullptr, nullptr, 0), LQRCH_E_NOTSUPPORTED);
}

TEST(Handler, ValidateSettings) {
  // The UDN is kept to 79 bytes, cut at a character boundary. 100 letters become 79; 78 letters
  // plus the two bytes C3 A9 make 80, and since byte 79 would be a lone C3, the result has 78.
  const std::string a79(79, 'a');
  // Both refusals return LQRCH_E_CONFIG, so only the message separates text that is not one
  // well-formed JSON object, bad encoding included, from an object whose first UDN is absent,
  // empty, not a string or holds U+0000.
  const char *need_udn = "DLNA settings need UDN";
  const char *not_object = "settings_json is not a JSON object";
  struct tc {
    const char *name;
    std::string settings;
    int rc;
    std::string out;  // for rc 0
    const char *msg;  // for rc != 0
  } cases[] = {
      {"short", "{\"UDN\":\"uuid:abc\"}", 0, "{\"RuntimeType\":\"DLNA\",\"UDN\":\"uuid:abc\"}", ""},
      {"other members ignored", "{\"x\":[1,{}],\"UDN\":\"u\",\"ObjectID\":\"5\"}", 0,
       "{\"RuntimeType\":\"DLNA\",\"UDN\":\"u\"}", ""},
      {"first of a name counts", "{\"UDN\":\"a\",\"UDN\":\"b\"}", 0,
       "{\"RuntimeType\":\"DLNA\",\"UDN\":\"a\"}", ""},
      {"control bytes escaped", "{\"UDN\":\"a\\u0001\\\"\\\\/\"}", 0,
       "{\"RuntimeType\":\"DLNA\",\"UDN\":\"a\\u0001\\\"\\\\/\"}", ""},
      {"cut to 79", "{\"UDN\":\"" + std::string(100, 'a') + "\"}", 0,
       "{\"RuntimeType\":\"DLNA\",\"UDN\":\"" + a79 + "\"}", ""},
      // A two-byte character over byte 79 is left out whole.
      {"cut before a split character", "{\"UDN\":\"" + std::string(78, 'a') + "\xC3\xA9\"}", 0,
       "{\"RuntimeType\":\"DLNA\",\"UDN\":\"" + std::string(78, 'a') + "\"}", ""},
      {"small letters", "{\"udn\":\"uuid:abc\"}", LQRCH_E_CONFIG, "", need_udn},
      {"empty", "{\"UDN\":\"\"}", LQRCH_E_CONFIG, "", need_udn},
      {"not a string", "{\"UDN\":5}", LQRCH_E_CONFIG, "", need_udn},
      {"first not a string", "{\"UDN\":5,\"UDN\":\"b\"}", LQRCH_E_CONFIG, "", need_udn},
      {"embedded U+0000", "{\"UDN\":\"a\\u0000b\"}", LQRCH_E_CONFIG, "", need_udn},
      {"array", "[1]", LQRCH_E_CONFIG, "", not_object},
      {"NULL", "", LQRCH_E_CONFIG, "", not_object},
      {"empty text", "", LQRCH_E_CONFIG, "", not_object},
      {"trailing comma", "{\"UDN\":\"a\",}", LQRCH_E_CONFIG, "", not_object},
      {"comment", "{\"UDN\":\"a\"} // c", LQRCH_E_CONFIG, "", not_object},
      {"two roots", "{\"UDN\":\"a\"}{}", LQRCH_E_CONFIG, "", not_object},
      {"invalid UTF-8", "{\"UDN\":\"\xFF\"}", LQRCH_E_CONFIG, "", not_object},
      {"cut sequence", "{\"UDN\":\"\xE2\x82", LQRCH_E_CONFIG, "", not_object},
      {"lone surrogate", "{\"UDN\":\"\\ud800\"}", LQRCH_E_CONFIG, "", not_object},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    // A std::string cannot hold a null pointer, so the case named NULL is the one that passes
    // nullptr; renaming it would make it a second empty-text case.
    const char *settings = std::string(c.name) == "NULL" ? nullptr : c.settings.c_str();
    char out[256];
    std::strcpy(out, "stale");
    EXPECT_EQ(H()->validate(nullptr, settings, out, sizeof out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out);
      // Validation alone: no buffer, same verdict.
      EXPECT_EQ(H()->validate(nullptr, settings, nullptr, 0), 0);
      // A negative size counts as no buffer even though the pointer is valid.
      EXPECT_EQ(H()->validate(nullptr, settings, out, -1), 0);
    } else {
      EXPECT_STREQ(lqdmc_last_error(), c.msg);
      EXPECT_STREQ(out, "");
    }
  }
}

// Every buffer size from none to past the exact fit: the text whole with its
// terminator, or "" and LQRCH_E_BUFFER, never a byte past cap.  With
// check_only, no buffer at all (cap 0) asks for the verdict alone.
template <typename Op>
void check_delivery(Op op, const std::string &want, const char *msg, bool check_only = false) {
  // The text needs want.size() + 1 bytes. For the 39 characters that validate returns, sizes 0 to
  // 41 are tried: 39 still fails because the terminator has no room, and 40 is the first that
  // fits.
  for (int cap = 0; cap <= static_cast<int>(want.size()) + 2; cap++) {
    SCOPED_TRACE(cap);
    outbuf o(static_cast<size_t>(cap));
    int rc = op(o.p(), cap);
    EXPECT_TRUE(o.untouched_after(static_cast<size_t>(cap)));
    // Tested ahead of the size comparison, because 0 is too small for any text and would otherwise
    // be expected to fail.
    if (cap == 0 && check_only) {
      EXPECT_EQ(rc, LQRCH_OK);
    } else if (cap >= static_cast<int>(want.size()) + 1) {
      EXPECT_EQ(rc, LQRCH_OK);
      EXPECT_EQ(std::string(o.p()), want);
    } else {
      EXPECT_EQ(rc, LQRCH_E_BUFFER);
      // With size 0 the first byte is already a guard byte and has to stay '#', so the empty
      // string is expected only from size 1 up.
      if (cap > 0) {
        EXPECT_EQ(o.b[0], 0);
      }
      EXPECT_EQ(std::string(lqdmc_last_error()), msg);
    }
  }
}

TEST(Handler, ValidateDeliversAtEveryBufferSize) {
  const char *s = "{\"UDN\":\"uuid:abc\"}";
  check_delivery([&](char *out, int cap) { return H()->validate(nullptr, s, out, cap); },
                 "{\"RuntimeType\":\"DLNA\",\"UDN\":\"uuid:abc\"}", "output buffer too small", true);
}

TEST(Handler, StreamUrlFromTheLastListing) {
  // The item table is library state that outlives a test, so parsing an empty listing first puts
  // it in a known state, in which even a well-formed entry finds nothing.
  ASSERT_EQ(lqdmc_parse_didl("<DIDL-Lite/>"), 0);
  char out[256];
  EXPECT_EQ(H()->stream_url(nullptr, nullptr, "{\"id\":\"i1\"}", out, sizeof out),
            LQRCH_E_NOTFOUND);
  EXPECT_STREQ(lqdmc_last_error(), "entry id not in the last listing (browse first)");

  ASSERT_EQ(lqdmc_parse_didl(LISTING), 0);
  const std::string i1 = "{\"url\":\"http://192.0.2.7/i1.mp3\"}";
  // A non-empty string in id decides, wherever it stands in the text; empty strings and other
  // types are passed over, so an id of 5 and a null backend_id lead on to path. Once an id is
  // chosen there is no second try: nope with path i1 is not found. Ids compare case-sensitively,
  // and of the two i2 records the first supplies the URL.
  struct tc {
    const char *entry;
    int rc;
    std::string out;
    const char *msg;
  } cases[] = {
      {"{\"id\":\"i1\"}", 0, i1, ""},
      {"{\"backend_id\":\"i1\"}", 0, i1, ""},
      {"{\"id\":\"\",\"path\":\"i1\"}", 0, i1, ""},
      {"{\"id\":5,\"backend_id\":null,\"path\":\"i1\"}", 0, i1, ""},
      {"{\"path\":\"zz\",\"backend_id\":\"x\",\"id\":\"i1\"}", 0, i1, ""},
      {"{\"id\":\"i2\"}", 0, "{\"url\":\"http://192.0.2.7/i2a.mp3\"}", ""},
      {"{\"id\":\"nope\",\"path\":\"i1\"}", LQRCH_E_NOTFOUND, "",
       "entry id not in the last listing (browse first)"},
      {"{\"id\":\"c1\"}", LQRCH_E_NOTFOUND, "", "entry id not in the last listing (browse first)"},
      {"{\"id\":\"I1\"}", LQRCH_E_NOTFOUND, "", "entry id not in the last listing (browse first)"},
      // No id names no object, not the record that lacks one.
      {"{\"id\":\"\"}", LQRCH_E_NOTFOUND, "", "entry id not in the last listing (browse first)"},
      {"{}", LQRCH_E_NOTFOUND, "", "entry id not in the last listing (browse first)"},
      {"[1]", LQRCH_E_CONFIG, "", "entry_json is not a JSON object"},
      {"", LQRCH_E_CONFIG, "", "entry_json is not a JSON object"},
      {"{\"id\":\"i1\"", LQRCH_E_CONFIG, "", "entry_json is not a JSON object"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.entry);
    std::strcpy(out, "stale");
    EXPECT_EQ(H()->stream_url(nullptr, "{}", c.entry, out, sizeof out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_STREQ(lqdmc_last_error(), c.msg);
      EXPECT_STREQ(out, "");
    }
  }
  EXPECT_EQ(H()->stream_url(nullptr, nullptr, nullptr, out, sizeof out), LQRCH_E_CONFIG);
  check_delivery(
      [&](char *o, int cap) { return H()->stream_url(nullptr, nullptr, "{\"id\":\"i1\"}", o, cap); },
      i1, "output buffer too small");
}

// Listings of a server in the registry, through a transport of the host's
// own that the handler installs for the call; the library's installed
// transport (which fetched the description) sees none of the browsing.
class HandlerList : public ::testing::Test {
 protected:
  // The library holds installed, while passed is handed to each list call; keeping them apart lets
  // request counts prove which one was used. Both precede srv, whose initializer takes passed,
  // because members are built in declaration order.
  host_transport installed, passed;
  cds_server srv{passed, "uuid:srv-1", "http://10.0.0.9"};
  velkor_io installed_io{}, passed_io{};

  void SetUp() override {
    lqdmc_devices_clear();
    // With a caching time of 0 each list call browses anew. The request checks and the scripted
    // failures depend on that, since a cached answer would hide both.
    lqdmc_config("browse_cache_ms", "0");
    lqdmc_config("browse_page", "256");
    installed_io = installed.io();
    passed_io = passed.io();
    ASSERT_EQ(lqdmc_set_io(&installed_io), 0);
    // The description comes through the installed transport.
    cds_server at_installed(installed, srv.udn(), "http://10.0.0.9");
    // This second server object has the UDN and address of srv but answers on installed. The
    // registry entry it creates is what later leads list to srv on passed.
    ASSERT_EQ(at_installed.add_to_registry(), 0) << lqdmc_last_error();
    // Drops the description fetch from the record; otherwise the count of 0 that list() demands
    // would fail from the first call.
    installed.forget_requests();
    // The root listing is expected in this order of creation: c1, i1, 64, 12. Folder 12 starts
    // empty, and 64a is given no size.
    srv.add_folder("c1", "0", "Music");
    srv.add_item("i1", "0", "Song", "http://10.0.0.9/m/i1.mp3", 42);
    srv.add_folder("64", "0", "Sixty-four");
    srv.add_item("64a", "64", "In 64", "http://10.0.0.9/m/64a.mp3");
    srv.add_folder("12", "0", "Twelve");
    // The server is handed over by pointer, and tests rely on this: items they add to srv
    // afterwards are served too.
    cds_server::serve(passed, {&srv});
  }
  void TearDown() override {
    // Each buffer the passed transport gave out must have come back exactly once, on failing paths
    // as well as successful ones.
    EXPECT_TRUE(passed.all_released_once()) << passed.account();
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
    lqdmc_config("browse_cache_ms", "30000");
  }
  // The fixture's tests list through this helper, so successes, short buffers and refused settings
  // alike undergo the two checks on the installed transport.
  int list(const char *settings, const char *folder, char *out, int cap) {
    int rc = H()->list(&passed_io, settings, folder, out, cap);
    // Whatever the outcome, the library's own transport is back in force.
    EXPECT_EQ(lqdmc_io_current()->ctx, &installed);
    EXPECT_EQ(installed.request_count(), 0u);
    return rc;
  }
  std::string list_ok(const char *settings, const char *folder) {
    // The vector starts zeroed, and EXPECT does not stop the function, so the conversion below
    // finds a terminator even if a failed call wrote nothing.
    std::vector<char> out(1 << 20);
    EXPECT_EQ(list(settings, folder, out.data(), static_cast<int>(out.size())), LQRCH_OK)
        << lqdmc_last_error();
    return out.data();
  }
  std::string last_object_id() {
    auto r = passed.requests();
    return r.empty() ? "" : r.back().arg("ObjectID");
  }
};

TEST_F(HandlerList, FolderChoice) {
  // ObjectID in the settings is cut to 79 bytes like the UDN. A folder exists under the cut id, so
  // the browse for it succeeds.
  const std::string long_oid(100, '7');
  srv.add_folder(long_oid.substr(0, 79), "0", "Sevens");
  // A non-empty folder argument comes first, then a non-empty string ObjectID from the settings,
  // then the root "0". The number 64 is passed over without an error, and the empty argument in
  // the second case counts as none.
  struct tc {
    const char *name;
    std::string settings;
    const char *folder;
    std::string sent;
  } cases[] = {
      {"root by default", "{\"UDN\":\"uuid:srv-1\"}", nullptr, "0"},
      {"settings' folder", "{\"UDN\":\"uuid:srv-1\",\"ObjectID\":\"64\"}", "", "64"},
      {"argument wins", "{\"UDN\":\"uuid:srv-1\",\"ObjectID\":\"64\"}", "12", "12"},
      {"empty ObjectID", "{\"UDN\":\"uuid:srv-1\",\"ObjectID\":\"\"}", nullptr, "0"},
      {"ObjectID not a string", "{\"UDN\":\"uuid:srv-1\",\"ObjectID\":64}", nullptr, "0"},
      {"ObjectID cut", "{\"UDN\":\"uuid:srv-1\",\"ObjectID\":\"" + long_oid + "\"}", nullptr,
       std::string(79, '7')},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    char out[4096];
    int rc = list(c.settings.c_str(), c.folder, out, sizeof out);
    EXPECT_EQ(last_object_id(), c.sent);
    EXPECT_EQ(rc, LQRCH_OK) << lqdmc_last_error();
  }
}

TEST_F(HandlerList, EntriesAndStreamUrls) {
  const char *settings = "{\"UDN\":\"uuid:srv-1\"}";
  // Folders carry size -1 and an empty locator, and path and backend_id both hold the object id.
  // The text is compared whole, so member order counts.
  const std::string want =
      "[{\"name\":\"Music\",\"path\":\"c1\",\"folder\":true,\"size\":-1,\"backend_id\":\"c1\","
      "\"locator\":\"\"},"
      "{\"name\":\"Song\",\"path\":\"i1\",\"folder\":false,\"size\":42,\"backend_id\":\"i1\","
      "\"locator\":\"http://10.0.0.9/m/i1.mp3\"},"
      "{\"name\":\"Sixty-four\",\"path\":\"64\",\"folder\":true,\"size\":-1,"
      "\"backend_id\":\"64\",\"locator\":\"\"},"
      "{\"name\":\"Twelve\",\"path\":\"12\",\"folder\":true,\"size\":-1,\"backend_id\":\"12\","
      "\"locator\":\"\"}]";
  EXPECT_EQ(list_ok(settings, "0"), want);
  EXPECT_EQ(passed.count_action("Browse"), 4u);
  EXPECT_EQ(list_ok(settings, "12"), "[]");

  // An item without a size attribute has size 0.
  EXPECT_EQ(list_ok(settings, "64"),
            "[{\"name\":\"In 64\",\"path\":\"64a\",\"folder\":false,\"size\":0,"
            "\"backend_id\":\"64a\",\"locator\":\"http://10.0.0.9/m/64a.mp3\"}]");
  char out[256];
  // The listing of folder 64 just above filled the item table, so 64a resolves here without a
  // browse; the lookup has to come before another listing replaces it.
  EXPECT_EQ(H()->stream_url(nullptr, nullptr, "{\"path\":\"64a\"}", out, sizeof out), LQRCH_OK);
  EXPECT_STREQ(out, "{\"url\":\"http://10.0.0.9/m/64a.mp3\"}");

  // Unlike validate and stream_url, list names the size needed, terminator included.
  const std::string need = "output buffer too small: need " + std::to_string(want.size() + 1) + " bytes";
  check_delivery([&](char *o, int cap) { return list(settings, "0", o, cap); }, want, need.c_str());
  // A null buffer counts as too small whatever size is claimed, and the message still gives the
  // true need.
  EXPECT_EQ(list(settings, "0", nullptr, 4096), LQRCH_E_BUFFER);
  EXPECT_EQ(lqdmc_last_error(), need);
}

TEST_F(HandlerList, BrowseFailuresMapToCodes) {
  const std::string ctl = srv.control();
  struct tc {
    // UPnP codes 701 and 710 map to NOTFOUND, HTTP 401 and 403 to AUTH, an unreadable listing to
    // PROTOCOL and the other browse failures here to NETWORK. A UPnP code inside a Fault outranks
    // the HTTP status it came with; a 500 Fault without one is reported as plain HTTP 500. An
    // empty description is filled in, as for 710, and for 720 the server's own words follow in
    // quotes.
    const char *name;
    const char *udn;
    std::optional<host_answer> answer;  // nullopt: the server as set up
    int rc;
    std::string msg;
    int upnp = 0;  // lqdmc_last_upnp_code after it
  } cases[] = {
      {"server not in the registry", "uuid:nobody", std::nullopt, LQRCH_E_NOTFOUND,
       "unknown device uuid:nobody"},
      {"object missing", "uuid:srv-1", host_answer::ok(host_upnp_fault(701, "No such object")),
       LQRCH_E_NOTFOUND, "UPnP error 701 No such object", 701},
      {"object missing, Fault sent with 500", "uuid:srv-1",
       host_answer::ok(host_upnp_fault(701, "No such object"), 500), LQRCH_E_NOTFOUND,
       "UPnP error 701 No such object", 701},
      {"container missing, Fault sent with 500", "uuid:srv-1", host_answer::ok(host_upnp_fault(710, ""), 500),
       LQRCH_E_NOTFOUND, "UPnP error 710 No such container", 710},
      {"401", "uuid:srv-1", host_answer::ok("", 401), LQRCH_E_AUTH, "HTTP 401 from " + ctl},
      {"403", "uuid:srv-1", host_answer::ok("", 403), LQRCH_E_AUTH, "HTTP 403 from " + ctl},
      {"500", "uuid:srv-1", host_answer::ok("", 500), LQRCH_E_NETWORK, "HTTP 500 from " + ctl},
      {"transport", "uuid:srv-1", host_answer::fail(std::string("refused")), LQRCH_E_NETWORK,
       "transport: refused"},
      {"other UPnP error", "uuid:srv-1", host_answer::ok(host_upnp_fault(720, "Cannot process")),
       LQRCH_E_NETWORK, "UPnP error 720 Cannot process the request (\"Cannot process\")", 720},
      {"other UPnP error sent with 500", "uuid:srv-1", host_answer::ok(host_upnp_fault(720, "Cannot process"), 500),
       LQRCH_E_NETWORK, "UPnP error 720 Cannot process the request (\"Cannot process\")", 720},
      {"500 Fault without UPnPError", "uuid:srv-1",
       host_answer::ok(host_soap_envelope("<s:Fault><faultcode>s:Server</faultcode></s:Fault>"), 500),
       LQRCH_E_NETWORK, "HTTP 500 from " + ctl},
      {"unreadable DIDL-Lite", "uuid:srv-1",
       host_answer::ok(host_browse_response("<DIDL-Lite><item id=\"1\"></DIDL", 1, 1)),
       LQRCH_E_PROTOCOL, ""},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      // The lambda keeps its own copy and gives the same answer to each request, however many the
      // listing makes.
      host_answer a = *c.answer;
      passed.on_request([a](const host_request &, host_answer *out) {
        *out = a;
        return true;
      });
    } else {
      cds_server::serve(passed, {&srv});
    }
    const std::string settings = std::string("{\"UDN\":\"") + c.udn + "\"}";
    char out[64];
    EXPECT_EQ(list(settings.c_str(), "0", out, sizeof out), c.rc);
    EXPECT_STREQ(out, "");
    // The cases run in order, so the 0 expected for 401 right after the 710 case also shows that
    // an earlier code does not linger.
    EXPECT_EQ(lqdmc_last_upnp_code(), c.upnp);
    if (!c.msg.empty()) {
      EXPECT_EQ(lqdmc_last_error(), c.msg);
    }
  }
  // Settings refused before any browse still remove the override.
  for (const char *s : {static_cast<const char *>(nullptr), "[1]", "{\"udn\":\"uuid:srv-1\"}"}) {
    char out[64];
    EXPECT_EQ(list(s, "0", out, sizeof out), LQRCH_E_CONFIG);
    // One message covers all three settings, where validate reports null and [1] as not a JSON
    // object.
    EXPECT_STREQ(lqdmc_last_error(), "DLNA settings need UDN");
  }
}

// A few hundred objects come in two browse pages and one JSON array, in
// server order.
TEST_F(HandlerList, LargeFolder) {
  // 300 items exceed the browse_page of 256 set in SetUp, so a single page cannot hold the folder.
  for (int i = 0; i < 300; i++)
    srv.add_item("big" + std::to_string(i), "12", "Track " + std::to_string(i),
                 "http://10.0.0.9/m/" + std::to_string(i) + ".mp3", i);
  std::string text = list_ok("{\"UDN\":\"uuid:srv-1\"}", "12");
  EXPECT_EQ(passed.count_action("Browse"), 8u);
  rapidjson::Document d;
  // RapidJSON checks the encoding of strings only with this flag; without it, bad UTF-8 in the
  // output would go unnoticed.
  d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
  ASSERT_FALSE(d.HasParseError());
  ASSERT_TRUE(d.IsArray());
  ASSERT_EQ(d.Size(), 300u);
  for (rapidjson::SizeType i = 0; i < d.Size(); i++) {
    EXPECT_EQ(std::string(d[i]["path"].GetString()), "big" + std::to_string(i));
    EXPECT_EQ(d[i]["size"].GetInt64(), static_cast<int64_t>(i));
  }
}

// Titles a server should not send: control characters are escaped, a long
// name arrives as a text no longer than the record's title, and a title
// that is not UTF-8 shows its bad bytes as U+FFFD while the rest of the
// folder is listed as it is.
TEST_F(HandlerList, HostileTitles) {
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one:
  // it would be read as part of the escape.
  srv.add_item("ctl", "12", "a\x01" "b\tc\x7f", "http://10.0.0.9/m/ctl.mp3", 1);
  srv.add_item("long", "12", std::string(10240, 'n'), "http://10.0.0.9/m/long.mp3", 2);
  std::string text = list_ok("{\"UDN\":\"uuid:srv-1\"}", "12");
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
  ASSERT_FALSE(d.HasParseError()) << text;
  ASSERT_EQ(d.Size(), 2u);
  // U+0001 and the tab are escaped, while 0x7F goes out as it is, since JSON does not require
  // escaping it.
  EXPECT_NE(text.find("\"a\\u0001b\\tc\x7f\""), std::string::npos) << text;
  const std::string name = d[1]["name"].GetString();
  EXPECT_TRUE(!name.empty() && name.size() <= 250 && name.find_first_not_of('n') == std::string::npos);

  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // 249 letters and one stray byte make 250, the longest title kept, so the bad byte falls on the
  // very last place.
  const std::string latin1_long = std::string(249, 'x') + "\xE9";
  // E6 9D, the start of a three-byte character, yields one U+FFFD for both bytes, while C0 and AF
  // yield one each. A replacement takes three bytes, so 250 bad bytes become 750: the limit of 250
  // applies to the title before replacement, not to the name shown.
  struct tc {
    const char *name;
    std::string title, shown;
  } cases[] = {
      {"Latin-1", "caf\xE9 cr\xE8me", "caf" + R + " cr" + R + "me"},
      {"cut short", "end \xE6\x9D", "end " + R},
      {"overlong", "\xC0\xAFslash", R + R + "slash"},
      {"every byte bad", std::string(250, '\xFF'), [&] {
         std::string s;
         for (int i = 0; i < 250; i++) s += R;
         return s;
       }()},
      {"bad last byte of the longest title", latin1_long, std::string(249, 'x') + R},
  };
  int k = 0;
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a parent id of its own, f0, f1 and so on, which keeps its listing at exactly
    // two items.
    const std::string folder = "f" + std::to_string(k++);
    srv.add_item(folder + "ok", folder, "Fine", "http://10.0.0.9/m/ok.mp3", 1);
    srv.add_item(folder + "bad", folder, c.title, "http://10.0.0.9/m/bad.mp3", 3);
    std::string listed = list_ok("{\"UDN\":\"uuid:srv-1\"}", folder.c_str());
    rapidjson::Document b;
    b.Parse<rapidjson::kParseValidateEncodingFlag>(listed.c_str());
    ASSERT_FALSE(b.HasParseError()) << listed;
    ASSERT_EQ(b.Size(), 2u);
    EXPECT_EQ(std::string(b[0]["name"].GetString()), "Fine");
    EXPECT_EQ(b[1]["name"].GetString(), c.shown);
    EXPECT_EQ(b[1]["path"].GetString(), folder + "bad");
    EXPECT_EQ(std::string(b[1]["locator"].GetString()), "http://10.0.0.9/m/bad.mp3");
  }
}

}  // namespace

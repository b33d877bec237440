// The content-source handler "DLNA": settings and entry inputs, output
// delivery at every buffer size, stream URLs from the item table, and
// listings over a counting host transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapters/handler.h"
#include "lqdmc.h"
#include "lqrch.h"

namespace {

const lqrch_handler *H() { return lqrch_get(); }

// A buffer that shows whether an operation wrote past what it was given.
struct outbuf {
  std::vector<char> b;
  explicit outbuf(size_t cap) : b(cap + 8, '#') {}
  char *p() { return b.data(); }
  bool untouched_after(size_t cap) const {
    for (size_t i = cap; i < b.size(); i++)
      if (b[i] != '#') return false;
    return true;
  }
};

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
  const std::string a79(79, 'a');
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
    const char *settings = std::string(c.name) == "NULL" ? nullptr : c.settings.c_str();
    char out[256];
    std::strcpy(out, "stale");
    EXPECT_EQ(H()->validate(nullptr, settings, out, sizeof out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out);
      // Validation alone: no buffer, same verdict.
      EXPECT_EQ(H()->validate(nullptr, settings, nullptr, 0), 0);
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
  for (int cap = 0; cap <= static_cast<int>(want.size()) + 2; cap++) {
    SCOPED_TRACE(cap);
    outbuf o(static_cast<size_t>(cap));
    int rc = op(o.p(), cap);
    EXPECT_TRUE(o.untouched_after(static_cast<size_t>(cap)));
    if (cap == 0 && check_only) {
      EXPECT_EQ(rc, LQRCH_OK);
    } else if (cap >= static_cast<int>(want.size()) + 1) {
      EXPECT_EQ(rc, LQRCH_OK);
      EXPECT_EQ(std::string(o.p()), want);
    } else {
      EXPECT_EQ(rc, LQRCH_E_BUFFER);
      if (cap > 0) EXPECT_EQ(o.b[0], 0);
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
  ASSERT_EQ(lqdmc_parse_didl("<DIDL-Lite/>"), 0);
  char out[256];
  EXPECT_EQ(H()->stream_url(nullptr, nullptr, "{\"id\":\"i1\"}", out, sizeof out),
            LQRCH_E_NOTFOUND);
  EXPECT_STREQ(lqdmc_last_error(), "entry id not in the last listing (browse first)");

  ASSERT_EQ(lqdmc_parse_didl(LISTING), 0);
  const std::string i1 = "{\"url\":\"http://192.0.2.7/i1.mp3\"}";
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
    if (c.rc == 0)
      EXPECT_EQ(out, c.out);
    else
      EXPECT_STREQ(lqdmc_last_error(), c.msg);
    if (c.rc != 0) EXPECT_STREQ(out, "");
  }
  EXPECT_EQ(H()->stream_url(nullptr, nullptr, nullptr, out, sizeof out), LQRCH_E_CONFIG);
  check_delivery(
      [&](char *o, int cap) { return H()->stream_url(nullptr, nullptr, "{\"id\":\"i1\"}", o, cap); },
      i1, "output buffer too small");
}

}  // namespace

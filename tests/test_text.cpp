// String builder, its escaping writers, the text utilities and the
// allocation failure switch.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <climits>
#include <cwchar>
#include <functional>
#include <string>

#include "base/text.h"

namespace {

// Owns an sbuf for the length of a test.
struct sb_owner {
  sbuf b;
  sb_owner() { sb_init(&b); }
  ~sb_owner() { sb_free(&b); }
  // Built from the stored length, so zero bytes inside the text are kept; a buffer without a block
  // gives an empty string.
  std::string text() const { return std::string(sb_str(&b), b.n); }
};

// Turns the allocation failure switch off again however a test ends.
struct alloc_fail_scope {
  // skip allocations succeed, the next count of them fail, and -1 means no limit. The destructor
  // also runs when an ASSERT leaves the test early, so the switch does not stay on for later
  // tests.
  alloc_fail_scope(long skip, long count) { lq_alloc_fail(skip, count); }
  ~alloc_fail_scope() { lq_alloc_fail(0, 0); }
};

}  // namespace

// ---- allocation switch ----------------------------------------------------------

TEST(Alloc, FailSwitchSkipsThenFails) {
  {
    // One allocation is let through and one fails: a succeeds, b fails, c succeeds again.
    alloc_fail_scope f(1, 1);
    void *a = lq_malloc(8);
    void *b = lq_malloc(8);
    void *c = lq_malloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(lq_alloc_failed(), 1);
    std::free(a);
    std::free(c);
  }
  {
    alloc_fail_scope f(0, -1);
    EXPECT_EQ(lq_calloc(1, 1), nullptr);
    EXPECT_EQ(lq_realloc(nullptr, 1), nullptr);
    EXPECT_EQ(lq_strndup("abc", 3), nullptr);
    // One failure for each of the three functions; the one from the block above is not counted, so
    // setting the switch starts the count anew.
    EXPECT_EQ(lq_alloc_failed(), 3);
  }
  char *s = lq_strndup("abcdef", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  std::free(s);
}

// ---- string builder ---------------------------------------------------------------

TEST(Sbuf, FreshBufferIsEmptyAndUnallocated) {
  sbuf b;
  sb_init(&b);
  EXPECT_STREQ(sb_str(&b), "");
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(b.n, 0u);
  EXPECT_EQ(b.cap, 0u);
  EXPECT_EQ(b.oom, 0);
  // A null text appends nothing and does not even allocate, which the null p below shows.
  sb_puts(&b, nullptr);
  sb_xml(&b, nullptr);
  EXPECT_EQ(b.p, nullptr);
  sb_free(&b);
}

TEST(Sbuf, GrowthStartsAtFirstCapAndDoubles) {
  // The capacity starts at 256 and doubles until text and terminator fit. For 10 then 5000 bytes
  // that is 5010 + 1, and 256 grows over 512, 1024, 2048 and 4096 to 8192.
  struct {
    size_t first, second;  // two appends, by length
    size_t want_cap;
  } cases[] = {
      {1, 0, SB_FIRST_CAP},
      {SB_FIRST_CAP - 1, 0, SB_FIRST_CAP},      // 255 + terminator fits
      {SB_FIRST_CAP - 2, 1, SB_FIRST_CAP},
      {SB_FIRST_CAP, 0, 2 * SB_FIRST_CAP},      // 256 needs 257
      {SB_FIRST_CAP - 1, 1, 2 * SB_FIRST_CAP},
      {1000, 0, 1024},
      {2 * SB_FIRST_CAP - 1, 1, 4 * SB_FIRST_CAP},
      {10, 5000, 8192},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    sb_owner o;
    std::string a(c.first, 'a'), b(c.second, 'b');
    sb_putn(&o.b, a.data(), a.size());
    if (c.second) sb_putn(&o.b, b.data(), b.size());
    EXPECT_EQ(o.b.cap, c.want_cap);
    EXPECT_EQ(o.text(), a + b);
    EXPECT_EQ(o.b.p[o.b.n], 0);
  }
}

TEST(Sbuf, PutnCopiesAnyByteButZeroEndsNothing) {
  sb_owner o;
  sb_putn(&o.b, "a\0b", 3);
  sb_putc(&o.b, '\xff');
  sb_puts(&o.b, "cd");
  sb_putn(&o.b, nullptr, 0);
  // The literal is split because \xffcd would be read as one hex escape. The length 6 keeps the
  // zero byte.
  EXPECT_EQ(o.text(), std::string("a\0b\xff" "cd", 6));
  EXPECT_EQ(o.b.p[6], 0);
}

TEST(Sbuf, AppendsItsOwnTextAcrossGrowth) {
  sb_owner o;
  std::string part(SB_FIRST_CAP - 1, 'a');
  part[0] = '^';
  sb_putn(&o.b, part.data(), part.size());
  ASSERT_EQ(o.b.cap, SB_FIRST_CAP);
  sb_putn(&o.b, o.b.p, o.b.n);  // the block moves while being copied from
  EXPECT_EQ(o.text(), part + part);
  // The source starts inside the buffer and runs to its terminator, 509 bytes: with the 510
  // already there a second growth, from 512 to 1024, is needed.
  sb_puts(&o.b, o.b.p + 1);
  EXPECT_EQ(o.text(), part + part + (part + part).substr(1));
}

TEST(Sbuf, PrintfShortAndLongTexts) {
  // Lengths on both sides of SB_PRINTF_SCRATCH: with the terminator, the first takes exactly that
  // many bytes and the second one more.
  for (size_t len : {SB_PRINTF_SCRATCH - 1, SB_PRINTF_SCRATCH, 3 * SB_PRINTF_SCRATCH}) {
    SCOPED_TRACE(len);
    sb_owner o;
    sb_puts(&o.b, "<");
    std::string body(len, 'x');
    body[len - 1] = 'y';
    sb_printf(&o.b, "%s", body.c_str());
    sb_printf(&o.b, ">%d", 42);
    EXPECT_EQ(o.text(), "<" + body + ">42");
    EXPECT_EQ(o.b.p[o.b.n], 0);
  }
}

TEST(Sbuf, PrintfFormattingErrorAppendsNothing) {
  sb_owner o;
  sb_puts(&o.b, "keep");
  // A wide character the C locale cannot encode makes formatting fail.
  const wchar_t bad[] = {static_cast<wchar_t>(0x80000), 0};
  sb_printf(&o.b, "%ls", bad);
  EXPECT_EQ(o.text(), "keep");
  EXPECT_EQ(o.b.oom, 0);
}

TEST(Sbuf, FailedGrowthIsStickyUntilReset) {
  sb_owner o;
  sb_puts(&o.b, "hello");
  char *block = o.b.p;
  {
    // The scope ends before the checks, so what is skipped further down is skipped because of the
    // oom flag, not for lack of memory.
    alloc_fail_scope f(0, 1);
    std::string big(SB_FIRST_CAP, 'z');
    sb_puts(&o.b, big.c_str());
  }
  EXPECT_EQ(o.b.oom, 1);
  EXPECT_STREQ(sb_str(&o.b), "hello");
  EXPECT_EQ(o.b.n, 5u);
  EXPECT_EQ(o.b.cap, SB_FIRST_CAP);

  // Later appends are skipped even when they would fit.
  sb_putc(&o.b, '!');
  sb_printf(&o.b, "%d", 7);
  sb_printf(&o.b, "%s", std::string(SB_PRINTF_SCRATCH, 'p').c_str());
  sb_xml(&o.b, "&");
  sb_json_str(&o.b, "q");
  EXPECT_STREQ(sb_str(&o.b), "hello");

  // Reset clears the flag and the text but keeps the block, so the same pointer and capacity are
  // found again.
  sb_reset(&o.b);
  EXPECT_EQ(o.b.oom, 0);
  EXPECT_EQ(o.b.n, 0u);
  EXPECT_EQ(o.b.cap, SB_FIRST_CAP);
  EXPECT_EQ(o.b.p, block);
  EXPECT_STREQ(sb_str(&o.b), "");
  sb_puts(&o.b, "again");
  EXPECT_EQ(o.text(), "again");
}

TEST(Sbuf, FailedFirstGrowthLeavesNoBlock) {
  sb_owner o;
  {
    alloc_fail_scope f(0, 1);
    sb_putc(&o.b, 'a');
  }
  EXPECT_EQ(o.b.oom, 1);
  EXPECT_EQ(o.b.p, nullptr);
  EXPECT_STREQ(sb_str(&o.b), "");
  // Freeing a buffer without a block is allowed and clears the flag, so the buffer can be used
  // again without sb_init.
  sb_free(&o.b);
  EXPECT_EQ(o.b.oom, 0);
  sb_putc(&o.b, 'a');
  EXPECT_EQ(o.text(), "a");
}

TEST(Sbuf, LongPrintfGrowthFailureAppendsNothing) {
  sb_owner o;
  sb_puts(&o.b, "start");
  {
    alloc_fail_scope f(0, 1);
    sb_printf(&o.b, "%s", std::string(SB_PRINTF_SCRATCH, 'p').c_str());
  }
  // The long text is appended whole or not at all: none of the p characters may follow start.
  EXPECT_EQ(o.b.oom, 1);
  EXPECT_STREQ(sb_str(&o.b), "start");
}

TEST(Sbuf, ResetWithoutBlock) {
  sb_owner o;
  // There is no block to write a terminator into, so reset must leave p null.
  sb_reset(&o.b);
  EXPECT_EQ(o.b.p, nullptr);
  EXPECT_STREQ(sb_str(&o.b), "");
}

// ---- escaping ---------------------------------------------------------------------

TEST(Sbuf, XmlEscapeTable) {
  // Escaping does not look for entities already present, so an ampersand that starts one is
  // escaped again. Bytes from 0x7F up pass unchanged without a UTF-8 check, unlike in sb_json_str.
  struct {
    const char *in, *want;
  } cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"x\x01y\x1fz\x02\x1b", "xyz"},
      {"\t\n\r", "\t\n\r"},
      {"\x7f\x80\xff \xc3\xa9", "\x7f\x80\xff \xc3\xa9"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    sb_owner o;
    sb_xml(&o.b, c.in);
    EXPECT_EQ(o.text(), c.want);
  }
  // Every control byte other than tab, line feed and carriage return goes.
  for (int ch = 1; ch < 0x20; ch++) {
    SCOPED_TRACE(ch);
    sb_owner o;
    char in[2] = {static_cast<char>(ch), 0};
    sb_xml(&o.b, in);
    bool kept = ch == 0x09 || ch == 0x0A || ch == 0x0D;
    EXPECT_EQ(o.text(), kept ? std::string(in) : std::string());
  }
}

TEST(Sbuf, JsonStringEscapeTable) {
  // The writer adds the quotes itself, and a null text gives the same as an empty one. ED A0 is no
  // valid start, so the three bytes of a surrogate give three U+FFFD; E4 B8 is the start of a
  // valid character, so it gives one, and the quote after it is still escaped.
  struct {
    const char *in, *want;
  } cases[] = {
      {"\"\\\t\x01", "\"\\\"\\\\\\t\\u0001\""},
      {nullptr, "\"\""},
      {"", "\"\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"\x1b\x1f\x0b", "\"\\u001b\\u001f\\u000b\""},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      // A sequence that is not UTF-8 becomes U+FFFD, one for each longest
      // start of a valid sequence or stray byte.
      {"\xff\xfe\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"a\xc0\xaf", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80z", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xe4\xb8\"", "\"\xef\xbf\xbd\\\"\""},
      {"\xf0\x9f\x98\x80\xf4\x90\x80\x80", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"a'b<&>", "\"a'b<&>\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    sb_owner o;
    sb_json_str(&o.b, c.in);
    EXPECT_EQ(o.text(), c.want);
  }
}

// ---- UTF-8 ---------------------------------------------------------------------

// Cuts at every position in and around a three-byte and a four-byte
// character fall before the character, and texts joined from pieces cut
// anywhere are the whole text cut the same way.
TEST(Utf8, CutsFallBetweenCharacters) {
  for (const std::string ch : {"\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    const std::string text = "ab" + ch + "c";
    for (size_t max = 0; max <= text.size(); max++) {
      SCOPED_TRACE(std::to_string(ch.size()) + "-byte character, cut at " + std::to_string(max));
      // The character spans bytes 2 to 2 + size: a cut inside it keeps "ab".
      size_t want = max > 2 && max < 2 + ch.size() ? 2 : max;
      // For the three-byte character the bytes are 2 to 4: cuts at 3 and 4 fall back to 2, a cut
      // at 5 keeps all of it.
      EXPECT_EQ(utf8_keep(text.data(), text.size(), max), want);
      // Longest text: 2 + 4 + 1 bytes and the terminator, exactly 8.
      char field[8];
      ASSERT_LE(max + 1, sizeof field);
      EXPECT_EQ(copy_field(field, max + 1, text), want);
      EXPECT_EQ(std::string(field), text.substr(0, want));
      for (size_t split = 0; split <= text.size(); split++) {
        bool cut = false;
        // The split may fall inside the character. Split at 3 and cut at 4, the first piece leaves
        // one byte of it in field, and the join has to take that byte away again to give ab.
        size_t n = append_field(field, max + 1, copy_field(field, max + 1, text.substr(0, split)),
                                text.substr(split), &cut);
        // A first piece that was cut already is not joined to.
        if (split > max) continue;
        EXPECT_EQ(std::string(field, n), text.substr(0, want)) << "split at " << split;
        EXPECT_EQ(cut, max < text.size());
      }
    }
  }
}

namespace {

// The JSON-writing exports of the shared object, as a host loads them.  It
// stays loaded, as in a host: its result texts live until the process ends.
struct so_api {
  // RTLD_NOW makes a symbol that cannot be resolved fail here and not at the first call;
  // RTLD_LOCAL leaves the library's names to be looked up through the handle.
  void *h = dlopen(LQDMC_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  // F is the plain function type, such as int(const char *), and the result a pointer to it. It is
  // nullptr if the library did not load or has no such name.
  template <class F>
  F *fn(const char *name) {
    return h ? reinterpret_cast<F *>(dlsym(h, name)) : nullptr;
  }
};

}  // namespace

// Bytes that are not UTF-8, in a text of each hand-written JSON writer:
// the text parses under a strict parser, with U+FFFD in their place.
TEST(Utf8, EveryJsonWriterWritesValidUtf8) {
  so_api so;
  ASSERT_NE(so.h, nullptr) << dlerror();
  auto parse_ssdp = so.fn<int(const char *)>("lqdmc_parse_ssdp");
  auto parse_desc = so.fn<int(const char *, const char *)>("lqdmc_parse_description");
  auto parse_didl = so.fn<int(const char *)>("lqdmc_parse_didl");
  auto item_json = so.fn<const char *(int)>("lqdmc_item_json");
  auto last_json = so.fn<const char *()>("lqdmc_last_json");
  ASSERT_TRUE(parse_ssdp && parse_desc && parse_didl && item_json && last_json);
  const char REPL[] = "\xef\xbf\xbd";
  struct {
    const char *bytes;
    int replacements;
  } seqs[] = {{"\xff", 1}, {"\xc0\xaf", 2}, {"\xed\xa0\x80", 3}, {"\xc3", 1}, {"\xe4\xb8", 1}};
  for (const auto &q : seqs) {
    // The letters on both sides show that a bad sequence swallows neither neighbour: E4 B8 expects
    // a, one U+FFFD, z.
    const std::string bad = std::string("a") + q.bytes + "z";
    std::string want = "a";
    for (int k = 0; k < q.replacements; k++) want += REPL;
    want += "z";
    const std::string ssdp = "HTTP/1.1 200 OK\r\nST: " + bad + "\r\nUSN: uuid:x\r\nLOCATION: http://h/\r\n\r\n";
    const std::string desc = "<root><device><deviceType>t</deviceType><friendlyName>" + bad +
                             "</friendlyName><UDN>uuid:x</UDN></device></root>";
    const std::string didl = "<DIDL-Lite><item id=\"i\"><dc:title>" + bad + "</dc:title></item></DIDL-Lite>";
    // Each writer's text, read right after the call that wrote it, and
    // where the bad bytes went.
    struct {
      const char *writer;
      // An empty text stands for a refused input. It is itself a parse error for RapidJSON, so the
      // check below fails and no old text is mistaken for the result.
      std::function<std::string()> text;
      const char *key;
    } writers[] = {
        {"ssdp", [&] { return parse_ssdp(ssdp.c_str()) == 0 ? last_json() : ""; }, "st"},
        {"device", [&] { return parse_desc(desc.c_str(), "http://h/") == 0 ? last_json() : ""; }, "name"},
        {"item list", [&] { return parse_didl(didl.c_str()) == 0 ? last_json() : ""; }, nullptr},
        {"item", [&] { return parse_didl(didl.c_str()) == 0 ? item_json(0) : ""; }, "title"},
    };
    for (const auto &w : writers) {
      SCOPED_TRACE(std::string(w.writer) + " with " + std::to_string(std::strlen(q.bytes)) + " bad bytes");
      const std::string text = w.text();
      rapidjson::Document d;
      // By default RapidJSON does not check the encoding of strings; with this flag a byte left
      // unreplaced is a parse error.
      d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
      ASSERT_FALSE(d.HasParseError()) << text;
      const rapidjson::Value &o = w.key ? d : d["items"][0];
      EXPECT_EQ(o[w.key ? w.key : "title"].GetString(), want);
    }
  }
}

// ---- text utilities ---------------------------------------------------------------

TEST(Text, StrIeq) {
  struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"CACHE-CONTROL", "cache-control", 1},
      {"Location", "location", 1},
      {"host", "hostname", 0},
      {"hostname", "host", 0},
      {"", "", 1},
      {"", "a", 0},
      {"\xc9", "\xe9", 0},  // differ by 0x20 above 0x7F: not folded
      {"@[`{", "@[`{", 1},
      {"[", "{", 0},  // 0x5B and 0x7B are not letters
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(str_ieq(c.a, c.b), c.want);
  }
}

TEST(Text, StrNieq) {
  // ssdp:byebye has 11 characters, so 12 takes in the terminator and compares the whole text; the
  // X in the third case is found there. With 7 for HTTP/1. the terminator is left out and the
  // version may go on.
  struct {
    const char *a, *b;
    size_t n;
    int want;
  } cases[] = {
      {"ssdp:byebye", "SSDP:BYEBYE", 12, 1},
      {"ssdp:byebye", "ssdp:ByeBye", 12, 1},
      {"ssdp:byebye", "ssdp:byebyeX", 12, 0},
      {"ssdp:byebye", "ssdp:byeby", 12, 0},
      {"HTTP/1.", "http/1.1 200 OK", 7, 1},
      {"HTTP/1.", "HTTP/1.0 200 OK", 7, 1},
      {"HTTP/1.", "HTTP/2 200", 7, 0},
      {"abc", "xyz", 0, 1},
      {"ab", "AB", 100, 1},  // terminators meet early
      {"\xc9", "\xe9", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b << " / " << c.n);
    EXPECT_EQ(str_nieq(c.a, c.b, c.n), c.want);
  }
}

TEST(Text, StrIprefix) {
  const char *v = "BYTES=0-99";
  // These compare addresses: the result points into the text itself, just past the six characters
  // of the prefix.
  EXPECT_EQ(str_iprefix(v, "bytes="), v + 6);
  const char *w = "bytes=100-";
  EXPECT_EQ(str_iprefix(w, "bytes="), w + 6);
  EXPECT_EQ(str_iprefix("byte", "bytes="), nullptr);
  EXPECT_EQ(str_iprefix("bits=1-2", "bytes="), nullptr);
  EXPECT_EQ(str_iprefix(nullptr, "bytes="), nullptr);
  EXPECT_EQ(str_iprefix(v, ""), v);
  const char *empty = "";
  EXPECT_EQ(str_iprefix(empty, ""), empty);
  EXPECT_EQ(str_iprefix(empty, "b"), nullptr);
}

TEST(Text, ParseIpv4AcceptsStrictDottedQuads) {
  // Up to three digits are read for each number, in decimal even with leading zeros: 010 is 10,
  // not octal 8.
  struct {
    const char *in;
    unsigned char a, b, c, d;
  } good[] = {
      {"192.168.1.10", 192, 168, 1, 10}, {"0.0.0.0", 0, 0, 0, 0},
      {"255.255.255.255", 255, 255, 255, 255}, {"010.001.000.009", 10, 1, 0, 9},
      {"239.255.255.250", 239, 255, 255, 250}, {"1.2.3.4", 1, 2, 3, 4},
  };
  for (const auto &c : good) {
    SCOPED_TRACE(c.in);
    uint32_t v = 0xDEADBEEF;
    ASSERT_EQ(parse_ipv4(c.in, &v), 0);
    unsigned char bytes[4];
    std::memcpy(bytes, &v, 4);  // network order: first number first in memory
    EXPECT_EQ(bytes[0], c.a);
    EXPECT_EQ(bytes[1], c.b);
    EXPECT_EQ(bytes[2], c.c);
    EXPECT_EQ(bytes[3], c.d);
    // The output may be null when the caller only wants to know whether the text is an address.
    EXPECT_EQ(parse_ipv4(c.in, nullptr), 0);
  }
}

TEST(Text, ParseIpv4RejectsEverythingElse) {
  // 0004 has a fourth digit and is refused although its value is in range; nothing may come before
  // or after the four numbers, not even a line feed.
  const char *bad[] = {
      "256.1.1.1", "1.1.1.256", "1.2.3",     "1.2.3.4.",  "1.2.3.4 ",   " 1.2.3.4",
      "1.2.3.4x",  "1..2.3",    "1.2.3.0004", "0004.1.1.1", "a.b.c.d", "",
      ".1.2.3",    "1.2.3.",    "1.2.3.4.5", "-1.2.3.4",  "1.2.3.+4",   "999.0.0.0",
      "1,2,3,4",   "1.2.3.4\n",
  };
  for (const char *s : bad) {
    SCOPED_TRACE(s);
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(parse_ipv4(s, &v), -1);
    EXPECT_EQ(v, 0xDEADBEEFu);
  }
  EXPECT_EQ(parse_ipv4(nullptr, nullptr), -1);
}

TEST(Text, ParseLl) {
  // Reading stops at the first character that is not a digit, and used is how far the pointer
  // moved: 3 for 007a. Signs and leading spaces are refused. One above LLONG_MAX and the 20-digit
  // number both overflow and fail.
  struct {
    const char *in;
    int rc;
    long long value;
    size_t used;
  } cases[] = {
      {"9223372036854775807-", 0, LLONG_MAX, 19},
      {"9223372036854775808", -1, 0, 0},
      {"92233720368547758070", -1, 0, 0},
      {"007a", 0, 7, 3},
      {"0", 0, 0, 1},
      {"123", 0, 123, 3},
      {"-5", -1, 0, 0},
      {"+5", -1, 0, 0},
      {" 5", -1, 0, 0},
      {"", -1, 0, 0},
      {"x1", -1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const char *p = c.in;
    // A negative marker that no accepted text can give, since a sign is refused; it must still be
    // there after a failure, and the pointer must not have moved.
    long long v = -42;
    EXPECT_EQ(parse_ll(&p, &v), c.rc);
    EXPECT_EQ(p, c.in + c.used);
    EXPECT_EQ(v, c.rc == 0 ? c.value : -42);
  }
}

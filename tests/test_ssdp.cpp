// SSDP message parsing: classification, header lookup, field limits,
// lifetimes, and the lqdmc_parse_ssdp export with its JSON text.
#include <gtest/gtest.h>
#include <rapidjson/reader.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "discovery/ssdp.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

// Joins header lines with CRLF and ends the message with an empty line, as
// peers send it.
std::string pkt(const std::vector<std::string> &lines) {
  // With the lines A and B the result is A, CRLF, B, CRLF, CRLF: the last line's own CRLF and the
  // one added on return together form the empty line.
  std::string s;
  for (const std::string &l : lines) s += l + "\r\n";
  return s + "\r\n";
}

// Fixture packets are stored with plain line feeds; SSDP wants CRLF.
std::string fixture(const char *name) {
  std::ifstream f(std::string(LQDMC_FIXTURES) + "/ssdp/" + name, std::ios::binary);
  // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
  // value. A file that does not open gives an empty packet.
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string out;
  for (char c : ss.str()) {
    // Each line feed gets a carriage return in front of it whatever comes before, so a fixture
    // must not hold CRLF already: it would turn into CR CR LF.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One flat JSON object read with RapidJSON's SAX reader in place: members
// in document order, numbers kept as their text.  The in-place reader never
// pushes onto its stack, which matters under UBSan: RapidJSON 1.1 offsets a
// null pointer on a stack's first push, as its Document does on every parse.
struct flat_object : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, flat_object> {
  struct member {
    std::string key, value;
    bool is_string;
  };
  std::vector<member> members;
  int depth = 0;

  // BaseReaderHandler sends the events that have no override here to Default. A false return makes
  // the reader stop with an error, which read_flat reports as a failed read.
  bool Default() { return false; }  // arrays, booleans and null do not belong here
  // The outer object raises depth to 1 and passes; an object inside it raises depth to 2 and ends
  // the parse.
  bool StartObject() { return ++depth == 1; }
  bool EndObject(rapidjson::SizeType) { return depth-- == 1; }
  bool Key(const char *s, rapidjson::SizeType n, bool) {
    members.push_back({std::string(s, n), "", false});
    return true;
  }
  bool String(const char *s, rapidjson::SizeType n, bool) { return put(s, n, true); }
  // Called because read_flat parses with kParseNumbersAsStringsFlag; the digits arrive as written,
  // so 1810 is compared as text without any conversion.
  bool RawNumber(const char *s, rapidjson::SizeType n, bool) { return put(s, n, false); }
  // Refuses a value that has no key, such as a bare string as the whole text, and a second value
  // for a member already filled. An empty string leaves value as Key() made it, and is_string then
  // shows that it arrived.
  bool put(const char *s, rapidjson::SizeType n, bool str) {
    if (members.empty() || !members.back().value.empty()) return false;
    members.back().value.assign(s, n);
    members.back().is_string = str;
    return true;
  }
  const member *find(const char *key) const {
    for (const member &m : members)
      if (m.key == key) return &m;
    return nullptr;
  }
};

// The text is taken by value because in-place parsing decodes strings inside the buffer and
// overwrites it. The handler copies keys and values into its own strings, so nothing in h points
// to the buffer after return.
bool read_flat(std::string json, flat_object *h) {
  rapidjson::InsituStringStream in(json.data());
  rapidjson::Reader rd;
  // An error is also what a handler's false return turns into, and so is anything but white space
  // after the closing brace. True therefore means one flat object and no more.
  return !rd.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(in, *h)
              .IsError();
}

int parse(const std::string &s, ssdp_reply *r) { return ssdp_parse_packet(s.data(), s.size(), r); }

const std::string ST = "ST: urn:schemas-upnp-org:device:MediaServer:1";
const std::string USN = "USN: uuid:1234::urn:schemas-upnp-org:device:MediaServer:1";
const std::string LOC = "LOCATION: http://10.0.0.5:8200/rootDesc.xml";

// One packet and what the parser should make of it. The packet is owned, but the expected texts
// are borrowed: those taken with c_str() from a test's local strings need these to outlive the
// table.
struct parse_case {
  const char *name;
  std::string packet;
  int kind;
  const char *st;  // nullptr: not checked
  // An empty string is a check of its own: the field must come back empty.
  const char *usn;
  const char *location;
  int max_age;  // -1: not checked
};

void expect_case(const parse_case &c) {
  SCOPED_TRACE(c.name);
  ssdp_reply r;
  EXPECT_EQ(parse(c.packet, &r), c.kind);
  if (c.st) {
    EXPECT_STREQ(r.st, c.st);
  }
  if (c.usn) {
    EXPECT_STREQ(r.usn, c.usn);
  }
  if (c.location) {
    EXPECT_STREQ(r.location, c.location);
  }
  if (c.max_age >= 0) {
    EXPECT_EQ(r.max_age_s, c.max_age);
  }
}

}  // namespace

TEST(Ssdp, FixturePackets) {
  // The st field carries NT for a NOTIFY and ST for a reply, so all kinds share one column. Update
  // keeps its LOCATION but has lifetime 0, while byebye has neither.
  const parse_case cases[] = {
      {"reply_minidlna.txt", fixture("reply_minidlna.txt"), SSDP_REPLY,
       "urn:schemas-upnp-org:device:MediaServer:1",
       "uuid:4d696e69-444c-164e-9d41-b827eb1e2f3a::urn:schemas-upnp-org:device:MediaServer:1",
       "http://192.168.1.20:8200/rootDesc.xml", 1810},
      {"reply_renderer_lowercase.txt", fixture("reply_renderer_lowercase.txt"), SSDP_REPLY,
       "urn:schemas-upnp-org:device:MediaRenderer:1",
       "uuid:5f9ec1b3-ed59-1900-4530-00a0dea3c102::urn:schemas-upnp-org:device:MediaRenderer:1",
       "http://192.168.1.42:49152/description.xml", 300},
      {"notify_alive.txt", fixture("notify_alive.txt"), SSDP_ALIVE,
       "urn:schemas-upnp-org:device:ZonePlayer:1",
       "uuid:RINCON_48A6B8E0A1B201400::urn:schemas-upnp-org:device:ZonePlayer:1",
       "http://192.168.1.33:1400/xml/device_description.xml", 120},
      {"notify_byebye.txt", fixture("notify_byebye.txt"), SSDP_BYEBYE, "upnp:rootdevice",
       "uuid:4d696e69-444c-164e-9d41-b827eb1e2f3a::upnp:rootdevice", "", 0},
      {"notify_update.txt", fixture("notify_update.txt"), SSDP_UPDATE, "upnp:rootdevice",
       "uuid:4d696e69-444c-164e-9d41-b827eb1e2f3a::upnp:rootdevice", "http://192.168.1.20:8200/rootDesc.xml", 0},
      {"msearch.txt", fixture("msearch.txt"), SSDP_NONE, "", "", "", 0},
      // No " 200 " anywhere: a refusal, not a reply.
      {"reply_not_found.txt", fixture("reply_not_found.txt"), SSDP_NONE, "", "", "", 0},
  };
  for (const parse_case &c : cases) expect_case(c);
}

// The counters a device bumps when it reboots or changes its description:
// read as plain decimal numbers, anything else is as good as absent.
TEST(Ssdp, BootAndConfigCounters) {
  // A counter sent as 0 is read as 0, while one left out gives SSDP_NO_ID. The whole value has to
  // be digits: 7x is not read as 7, and the eleven digits of 12345678901 are too many.
  struct counter_case {
    const char *name;
    std::vector<std::string> lines;
    long long boot, config;
  } cases[] = {
      {"both", {"HTTP/1.1 200 OK", ST, USN, LOC, "BOOTID.UPNP.ORG: 7", "CONFIGID.UPNP.ORG: 1234"}, 7, 1234},
      {"letter case", {"HTTP/1.1 200 OK", ST, USN, LOC, "bootid.upnp.org:0"}, 0, SSDP_NO_ID},
      {"none", {"HTTP/1.1 200 OK", ST, USN, LOC}, SSDP_NO_ID, SSDP_NO_ID},
      {"not a number", {"HTTP/1.1 200 OK", ST, USN, LOC, "BOOTID.UPNP.ORG: 7x", "CONFIGID.UPNP.ORG: -1"},
       SSDP_NO_ID, SSDP_NO_ID},
      {"too long", {"HTTP/1.1 200 OK", ST, USN, LOC, "BOOTID.UPNP.ORG: 12345678901"}, SSDP_NO_ID, SSDP_NO_ID},
      {"byebye", {"NOTIFY * HTTP/1.1", "NT: upnp:rootdevice", "NTS: ssdp:byebye", USN, "BOOTID.UPNP.ORG: 3"},
       3, SSDP_NO_ID},
  };
  for (const counter_case &c : cases) {
    SCOPED_TRACE(c.name);
    ssdp_reply r;
    // Refusals are 0 or -1, so a result above zero means that a bad counter did not cost the
    // packet.
    EXPECT_GT(parse(pkt(c.lines), &r), 0);
    EXPECT_EQ(r.boot_id, c.boot);
    EXPECT_EQ(r.config_id, c.config);
  }
}

TEST(Ssdp, SearchReplyRules) {
  // The prefix has 9 characters, so the text is SSDP_LOCATION_CAP - 1 long: the most that leaves
  // room for the terminating zero. One more character has to be refused, not cut.
  const std::string loc511 = "http://h/" + std::string(SSDP_LOCATION_CAP - 1 - 9, 'a');
  const std::string loc512 = loc511 + "a";
  const std::string st159(SSDP_ST_CAP - 1, 's');
  const std::string usn239(SSDP_USN_CAP - 1, 'u');
  // The search for 200 with a space on each side covers the whole packet, so a 500 reply passes on
  // the strength of its X-Note line, while 200OK has no space after the number and fails. After
  // that all three headers must be present and fit; LOCATION must also hold something, ST and USN
  // may be empty. Trimming takes spaces and tabs off the front but spaces alone off the end, hence
  // the tab kept in USN.
  const parse_case cases[] = {
      {"status line in lower case", pkt({"http/1.1 200 ok", ST, USN, LOC}), SSDP_REPLY,
       "urn:schemas-upnp-org:device:MediaServer:1", nullptr, "http://10.0.0.5:8200/rootDesc.xml",
       SSDP_DEFAULT_MAX_AGE},
      {"200 only in a header", pkt({"HTTP/1.1 500 Oops", "X-Note: was 200 once", ST, USN, LOC}),
       SSDP_REPLY, nullptr, nullptr, nullptr, -1},
      {"no 200 anywhere", pkt({"HTTP/1.1 200OK", ST, USN, LOC}), SSDP_NONE, "", "", "", 0},
      {"missing ST", pkt({"HTTP/1.1 200 OK", USN, LOC}), SSDP_BAD_REPLY, nullptr, nullptr,
       nullptr, -1},
      {"missing USN", pkt({"HTTP/1.1 200 OK", ST, LOC}), SSDP_BAD_REPLY, nullptr, nullptr,
       nullptr, -1},
      {"missing LOCATION", pkt({"HTTP/1.1 200 OK", ST, USN}), SSDP_BAD_REPLY, nullptr, nullptr,
       nullptr, -1},
      {"empty LOCATION", pkt({"HTTP/1.1 200 OK", ST, USN, "LOCATION:   "}), SSDP_BAD_REPLY,
       nullptr, nullptr, nullptr, -1},
      {"empty ST and USN are allowed", pkt({"HTTP/1.1 200 OK", "ST:", "USN: ", LOC}), SSDP_REPLY,
       "", "", nullptr, -1},
      {"LOCATION at capacity", pkt({"HTTP/1.1 200 OK", ST, USN, "LOCATION: " + loc511}),
       SSDP_REPLY, nullptr, nullptr, loc511.c_str(), -1},
      {"LOCATION over capacity", pkt({"HTTP/1.1 200 OK", ST, USN, "LOCATION: " + loc512}),
       SSDP_BAD_REPLY, nullptr, nullptr, nullptr, -1},
      {"ST at capacity", pkt({"HTTP/1.1 200 OK", "ST: " + st159, USN, LOC}), SSDP_REPLY,
       st159.c_str(), nullptr, nullptr, -1},
      {"ST over capacity", pkt({"HTTP/1.1 200 OK", "ST: " + st159 + "s", USN, LOC}),
       SSDP_BAD_REPLY, nullptr, nullptr, nullptr, -1},
      {"USN at capacity", pkt({"HTTP/1.1 200 OK", ST, "USN: " + usn239, LOC}), SSDP_REPLY,
       nullptr, usn239.c_str(), nullptr, -1},
      {"USN over capacity", pkt({"HTTP/1.1 200 OK", ST, "USN: " + usn239 + "u", LOC}),
       SSDP_BAD_REPLY, nullptr, nullptr, nullptr, -1},
      {"names in any case", pkt({"HTTP/1.1 200 OK", "sT: a", "uSn: b", "LoCaTiOn: c"}), SSDP_REPLY,
       "a", "b", "c", -1},
      {"space before the colon", pkt({"HTTP/1.1 200 OK", "ST : a", USN, LOC}), SSDP_BAD_REPLY,
       nullptr, nullptr, nullptr, -1},
      {"space before the name", pkt({"HTTP/1.1 200 OK", " ST: a", USN, LOC}), SSDP_BAD_REPLY,
       nullptr, nullptr, nullptr, -1},
      {"value trimming", pkt({"HTTP/1.1 200 OK", "ST: \t a b  ", "USN:u\t", LOC}), SSDP_REPLY,
       "a b", "u\t", nullptr, -1},
      {"first line wins", pkt({"HTTP/1.1 200 OK", "ST: first", USN, "st: second", LOC}),
       SSDP_REPLY, "first", nullptr, nullptr, -1},
      {"first line wins for every header",
       pkt({"HTTP/1.1 200 OK", "ST: a", "st: A", "USN: b", "usn: B", "LOCATION: c",
            "location: C", "CACHE-CONTROL: max-age=100", "cache-control: max-age=200"}),
       SSDP_REPLY, "a", "b", "c", 100},
      {"NOTIFY headers in a reply are ignored",
       pkt({"HTTP/1.1 200 OK", "NT: x", "NTS: ssdp:alive", ST, "NT: y", USN, "NTS: z", LOC}),
       SSDP_REPLY, nullptr, nullptr, "http://10.0.0.5:8200/rootDesc.xml", -1},
      {"empty first line still wins", pkt({"HTTP/1.1 200 OK", "ST:", "ST: second", USN, LOC}),
       SSDP_REPLY, "", nullptr, nullptr, -1},
      {"folded line not joined", pkt({"HTTP/1.1 200 OK", "ST: a", " b", USN, LOC}), SSDP_REPLY,
       "a", nullptr, nullptr, -1},
      {"bare line feeds", "HTTP/1.1 200 OK\nST: a\nUSN: b\nLOCATION: c\n", SSDP_REPLY, "a", "b",
       "c", -1},
      {"no line end at all", "HTTP/1.1 200 OK\r\nUSN: b\r\nLOCATION: c\r\nST: a", SSDP_REPLY, "a",
       "b", "c", -1},
  };
  // The last two packets show that a line ends at a line feed with or without a carriage return,
  // or at the end of the packet.
  for (const parse_case &c : cases) expect_case(c);
}

TEST(Ssdp, NotifyRules) {
  const std::string nt159(SSDP_ST_CAP - 1, 'n');
  const std::string usn240(SSDP_USN_CAP, 'u');
  const std::string loc512(SSDP_LOCATION_CAP, 'l');
  const std::string head = "NOTIFY * HTTP/1.1";
  const std::string NT = "NT: upnp:rootdevice";
  // A NOTIFY needs NT and a known NTS; USN and LOCATION are optional, so an oversized one is
  // emptied and the packet kept, where a search reply would be refused. An oversized NT does
  // refuse it. The NTS value is compared to its end, or ssdp:alive2 would pass for alive.
  const parse_case cases[] = {
      {"alive", pkt({head, NT, "NTS: ssdp:alive", "USN: uuid:x", "LOCATION: http://h/d.xml"}),
       SSDP_ALIVE, "upnp:rootdevice", "uuid:x", "http://h/d.xml", SSDP_DEFAULT_MAX_AGE},
      {"alive in upper case", pkt({"notify * HTTP/1.1", NT, "NTS: SSDP:ALIVE"}), SSDP_ALIVE,
       "upnp:rootdevice", "", "", SSDP_DEFAULT_MAX_AGE},
      {"alive with a character added", pkt({head, NT, "NTS: ssdp:alive2"}), SSDP_NONE, "", "",
       "", 0},
      {"update", pkt({head, NT, "NTS: ssdp:update"}), SSDP_UPDATE, nullptr, "", "", 0},
      {"no NTS", pkt({head, NT, "USN: uuid:x"}), SSDP_NONE, "", "", "", 0},
      {"no NT", pkt({head, "NTS: ssdp:alive", "USN: uuid:x"}), SSDP_NONE, "", "", "", 0},
      {"NT at capacity", pkt({head, "NT: " + nt159, "NTS: ssdp:alive"}), SSDP_ALIVE,
       nt159.c_str(), nullptr, nullptr, -1},
      {"NT over capacity", pkt({head, "NT: " + nt159 + "n", "NTS: ssdp:alive"}), SSDP_NONE, "",
       nullptr, nullptr, -1},
      {"USN and LOCATION over capacity are dropped",
       pkt({head, NT, "NTS: ssdp:alive", "USN: " + usn240, "LOCATION: " + loc512}), SSDP_ALIVE,
       "upnp:rootdevice", "", "", -1},
      {"first line wins for every header",
       pkt({head, "NT: a", "NT: A", "NTS: ssdp:alive", "NTS: ssdp:byebye", "USN: b", "USN: B",
            "LOCATION: c", "LOCATION: C", "CACHE-CONTROL: max-age=100",
            "CACHE-CONTROL: max-age=200"}),
       SSDP_ALIVE, "a", "b", "c", 100},
      {"ST in a NOTIFY is ignored", pkt({head, "ST: s", "NTS: ssdp:alive", "ST: t", NT}),
       SSDP_ALIVE, "upnp:rootdevice", "", "", -1},
      {"NTS before NT", pkt({head, "NTS: ssdp:byebye", "NT: a"}), SSDP_BYEBYE, "a", "", "", 0},
      {"byebye ignores lifetime and location",
       pkt({head, NT, "NTS: ssdp:byebye", "CACHE-CONTROL: max-age=300", "LOCATION: x"}),
       SSDP_BYEBYE, "upnp:rootdevice", "", "", 0},
      {"NOTIFY without its space", pkt({"NOTIFY* HTTP/1.1", NT, "NTS: ssdp:alive"}), SSDP_NONE, "",
       "", "", 0},
      {"not a request we read", pkt({"M-SEARCH * HTTP/1.1", NT, "NTS: ssdp:alive"}), SSDP_NONE,
       "", "", "", 0},
  };
  for (const parse_case &c : cases) expect_case(c);
}

TEST(Ssdp, Lifetime) {
  // The number after the first equals sign counts, whatever the directive is called: whatever=300
  // gives 300, and the 5 of no-store is not reached. A value outside 60 to 86400 falls back to the
  // default and is not moved to the nearest limit, so 59 does not become 60.
  struct {
    const char *cache_control;
    int max_age;
  } cases[] = {
      {"max-age=59", SSDP_DEFAULT_MAX_AGE},
      {"max-age=60", SSDP_MIN_MAX_AGE},
      {"max-age=86400", SSDP_MAX_MAX_AGE},
      {"max-age=86401", SSDP_DEFAULT_MAX_AGE},
      {"no-cache", SSDP_DEFAULT_MAX_AGE},
      {"max-age=", SSDP_DEFAULT_MAX_AGE},
      {"max-age= \t 120", 120},
      {"max-age=+90", 90},
      {"max-age=-90", SSDP_DEFAULT_MAX_AGE},
      {"max-age=120, no-store=5", 120},
      {"whatever=300", 300},
      {"max-age=99999999999999999999999", SSDP_DEFAULT_MAX_AGE},
      {"max-age=0000000000000000000000100", 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cache_control);
    ssdp_reply r;
    std::string p =
        pkt({"HTTP/1.1 200 OK", ST, USN, LOC, std::string("CACHE-CONTROL: ") + c.cache_control});
    ASSERT_EQ(parse(p, &r), SSDP_REPLY);
    EXPECT_EQ(r.max_age_s, c.max_age);
  }
  // The number is read within the header's own line.
  ssdp_reply r;
  // Skipping white space past the line end would pick up the 300 of the next line, which is within
  // the limits and so would show.
  ASSERT_EQ(parse(pkt({"HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=", "300", ST, USN, LOC}), &r),
            SSDP_REPLY);
  EXPECT_EQ(r.max_age_s, SSDP_DEFAULT_MAX_AGE);
}

TEST(Ssdp, PacketSizeLimits) {
  const std::string base = pkt({"HTTP/1.1 200 OK", ST, USN, LOC});
  ssdp_reply r;
  EXPECT_EQ(ssdp_parse_packet(base.data(), SSDP_MIN_PACKET - 1, &r), SSDP_NONE);
  // Padding after the headers brings the packet to an exact size.
  auto padded = [&](size_t size) {
    std::string p = "HTTP/1.1 200 OK\r\n" + ST + "\r\n" + USN + "\r\n" + LOC + "\r\nX-Pad: ";
    // The X-Pad line ends with the packet. size must be at least the length of the headers in p,
    // or the unsigned subtraction wraps around.
    p += std::string(size - p.size(), 'x');
    return p;
  };
  std::string max = padded(SSDP_MAX_PACKET);
  EXPECT_EQ(parse(max, &r), SSDP_REPLY);
  std::string over = padded(SSDP_MAX_PACKET + 1);
  EXPECT_EQ(parse(over, &r), SSDP_NONE);
  // r still held the ST of the packet before, so this shows that a refusal clears the record.
  EXPECT_STREQ(r.st, "");
  EXPECT_EQ(ssdp_parse_packet(nullptr, 100, &r), SSDP_NONE);
}

TEST(Ssdp, ReadsOnlyTheGivenBytes) {
  // Everything after n is invisible, " 200 " included.
  const std::string p = pkt({"HTTP/1.1 200 OK", ST, USN, LOC});
  ssdp_reply r;
  // Up to here ST and USN are complete and LOCATION has not begun, so the reply is recognised but
  // lacks a header.
  size_t cut = p.find("LOCATION");
  EXPECT_EQ(ssdp_parse_packet(p.data(), cut, &r), SSDP_BAD_REPLY);
  // The first 12 bytes end right after 200, without the space that the search needs.
  EXPECT_EQ(ssdp_parse_packet(p.data(), 12, &r), SSDP_NONE);
  // A LOCATION value cut at n ends there.
  EXPECT_EQ(ssdp_parse_packet(p.data(), cut + 14, &r), SSDP_REPLY);
  // The name, colon and space take 10 of the 14 bytes, which leaves 4 for the value.
  EXPECT_STREQ(r.location, "http");
}

TEST(Ssdp, ParseZeroesTheRecord) {
  ssdp_reply r;
  // With no zero byte left in the record, a field the parser skipped could not pass for empty.
  std::memset(&r, 'x', sizeof r);
  EXPECT_EQ(ssdp_parse_packet("short", 5, &r), SSDP_NONE);
  EXPECT_STREQ(r.st, "");
  EXPECT_STREQ(r.usn, "");
  EXPECT_STREQ(r.location, "");
  EXPECT_EQ(r.max_age_s, 0);
}

TEST(Ssdp, HeaderLookup) {
  const std::string p = "HTTP/1.1 200 OK\r\nExt:\r\nHost: a\r\nhost: b\r\nLong-Name:  v \r\nX:";
  // A marker value: a miss must leave the length alone.
  size_t len = 99;
  EXPECT_EQ(hdr(p.data(), p.size(), "missing", &len), nullptr);
  EXPECT_EQ(len, 99u);
  const char *v = hdr(p.data(), p.size(), "HOST", &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, len), "a");
  // The result points into the packet and is not zero-terminated, which is why the checks build
  // strings from pointer and length.
  EXPECT_EQ(v, p.data() + p.find("a\r\nhost"));
  v = hdr(p.data(), p.size(), "ext", &len);
  ASSERT_NE(v, nullptr);
  // A header with an empty value gives a pointer and length 0, which callers can tell from the
  // nullptr of a missing one.
  EXPECT_EQ(len, 0u);
  v = hdr(p.data(), p.size(), "long-name", &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, len), "v");
  // A line under three bytes never matches; its carriage return counts.
  EXPECT_EQ(hdr(p.data(), p.size(), "X", &len), nullptr);
  const std::string crlf = p + "\r\n";
  // Now the last line is X, colon and carriage return, three bytes, so it matches; the carriage
  // return is not part of the value.
  ASSERT_NE(hdr(crlf.data(), crlf.size(), "X", &len), nullptr);
  EXPECT_EQ(len, 0u);
  // The status line is scanned like any other line and never matches.
  EXPECT_EQ(hdr(p.data(), p.size(), "HTTP/1.1 200 OK", &len), nullptr);
  EXPECT_EQ(hdr(p.data(), p.find("Host"), "host", &len), nullptr);
}

// ---- export -----------------------------------------------------------------

TEST(SsdpExport, ReplyJson) {
  std::string p = fixture("reply_minidlna.txt");
  ASSERT_EQ(lqdmc_parse_ssdp(p.c_str()), 0);
  EXPECT_EQ(lqdmc_last_code(), 0);
  EXPECT_STREQ(lqdmc_last_json(),
               "{\"packet_kind\":1,\"st\":\"urn:schemas-upnp-org:device:MediaServer:1\","
               "\"usn\":\"uuid:4d696e69-444c-164e-9d41-b827eb1e2f3a::urn:schemas-upnp-org:device:"
               "MediaServer:1\",\"location\":\"http://192.168.1.20:8200/rootDesc.xml\","
               "\"max_age\":1810}");
}

// Although the refusal message speaks of a reply or an alive NOTIFY, a byebye also returns 0 and
// writes the same five members.
TEST(SsdpExport, ByebyeIsASuccess) {
  std::string p = fixture("notify_byebye.txt");
  ASSERT_EQ(lqdmc_parse_ssdp(p.c_str()), 0);
  flat_object o;
  ASSERT_TRUE(read_flat(lqdmc_last_json(), &o)) << lqdmc_last_json();
  ASSERT_EQ(o.members.size(), 5u);
  EXPECT_EQ(o.find("packet_kind")->value, std::to_string(SSDP_BYEBYE));
  EXPECT_EQ(o.find("max_age")->value, "0");
  EXPECT_EQ(o.find("location")->value, "");
  // The empty value alone would not prove that a string was read, since Key() leaves the same.
  EXPECT_TRUE(o.find("location")->is_string);
}

TEST(SsdpExport, Refusals) {
  // The number in the message is the parser's result: 0 for a packet that is not one of the known
  // kinds, -1 for a search reply that lacks a header.
  struct {
    const char *name;
    std::string packet;
    const char *message;
  } cases[] = {
      {"M-SEARCH", fixture("msearch.txt"),
       "parse_ssdp: not an SSDP reply or alive NOTIFY (kind 0)"},
      {"reply without ST", pkt({"HTTP/1.1 200 OK", USN, LOC}),
       "parse_ssdp: not an SSDP reply or alive NOTIFY (kind -1)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_code(0);
    EXPECT_EQ(lqdmc_parse_ssdp(c.packet.c_str()), LQDMC_E_ARG);
    EXPECT_STREQ(lqdmc_last_error(), c.message);
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_ARG);
  }
  // A null packet sets the message and the return value but leaves the last code as it was, hence
  // the 7.
  set_code(7);
  EXPECT_EQ(lqdmc_parse_ssdp(nullptr), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "parse_ssdp: null packet");
  EXPECT_EQ(lqdmc_last_code(), 7);
  // A text longer than any datagram is refused, whatever it holds.
  std::string big = fixture("reply_minidlna.txt") + std::string(SSDP_MAX_PACKET, ' ');
  EXPECT_EQ(lqdmc_parse_ssdp(big.c_str()), LQDMC_E_ARG);
}

TEST(SsdpExport, EscapedBytesAndLongText) {
  // Control bytes are written as \u00XX, six bytes each, so full fields
  // make a text far longer than the small result text: it is handed over
  // whole, not cut into invalid JSON.
  std::string st(SSDP_ST_CAP - 1, '\x01');
  // The quoted part has 11 characters, so the total is SSDP_USN_CAP - 1. Likewise loc starts with
  // 12 bytes and is filled to SSDP_LOCATION_CAP - 1.
  std::string usn = "\"quoted\" \\ " + std::string(SSDP_USN_CAP - 12, '\x1f');
  std::string loc = "http://h/\xc3\xa9\xff" + std::string(SSDP_LOCATION_CAP - 13, '\x02');
  std::string p = pkt({"HTTP/1.1 200 OK", "ST: " + st, "USN: " + usn, "LOCATION: " + loc});
  ASSERT_EQ(lqdmc_parse_ssdp(p.c_str()), 0);
  std::string json = lqdmc_last_json();
  EXPECT_GT(json.size(), SMALL_CAP - 1);
  flat_object o;
  ASSERT_TRUE(read_flat(json, &o)) << json.substr(0, 200);
  // Keys in their fixed order, numbers as numbers.
  const char *keys[] = {"packet_kind", "st", "usn", "location", "max_age"};
  ASSERT_EQ(o.members.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(o.members[i].key, keys[i]);
    EXPECT_EQ(o.members[i].is_string, i >= 1 && i <= 3) << keys[i];
  }
  EXPECT_EQ(o.find("st")->value, st);
  EXPECT_EQ(o.find("usn")->value, usn);
  // The byte that is not UTF-8 comes out as U+FFFD.
  EXPECT_EQ(o.find("location")->value, "http://h/\xc3\xa9\xef\xbf\xbd" + loc.substr(12));

  // The next short text replaces the long one.
  std::string short_pkt = fixture("notify_alive.txt");
  ASSERT_EQ(lqdmc_parse_ssdp(short_pkt.c_str()), 0);
  EXPECT_NE(std::strstr(lqdmc_last_json(), "\"packet_kind\":2"), nullptr);
  EXPECT_EQ(g_result, nullptr);
}

TEST(SsdpExport, OutOfMemoryKeepsThePreviousText) {
  std::string alive = fixture("notify_alive.txt");
  ASSERT_EQ(lqdmc_parse_ssdp(alive.c_str()), 0);
  std::string before = lqdmc_last_json();
  std::string reply = fixture("reply_minidlna.txt");
  // A count of -1 sets no limit: allocations fail until the switch is set again.
  lq_alloc_fail(0, -1);
  int rc = lqdmc_parse_ssdp(reply.c_str());
  lq_alloc_fail(0, 0);
  EXPECT_EQ(rc, LQDMC_E_NOMEM);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NOMEM);
  EXPECT_STREQ(lqdmc_last_error(), "parse_ssdp: out of memory");
  EXPECT_EQ(lqdmc_last_json(), before);

  // The same holds for a long text whose heap copy is refused: the text it
  // would replace, long or short, is what the host still reads.
  std::string long_reply = pkt({"HTTP/1.1 200 OK", "ST: " + std::string(SSDP_ST_CAP - 1, '\x01'),
                                "USN: " + std::string(SSDP_USN_CAP - 1, '\x01'), LOC});
  for (const std::string &prev : {alive, long_reply}) {
    // Fails the first allocation of the call, then the second, and so on. The loop ends at the
    // first skip that no allocation reaches, which is a run without failure and must succeed.
    for (long skip = 0;; skip++) {
      SCOPED_TRACE(skip);
      ASSERT_EQ(lqdmc_parse_ssdp(prev.c_str()), 0);
      before = lqdmc_last_json();
      lq_alloc_fail(skip, 1);
      rc = lqdmc_parse_ssdp(long_reply.c_str());
      // Read before the switch is set again, which can start the count over.
      long failed = lq_alloc_failed();
      lq_alloc_fail(0, 0);
      if (!failed) {
        EXPECT_EQ(rc, 0);
        EXPECT_GT(std::strlen(lqdmc_last_json()), SMALL_CAP - 1);
        break;
      }
      EXPECT_EQ(rc, LQDMC_E_NOMEM);
      EXPECT_EQ(lqdmc_last_json(), before);
    }
  }
}

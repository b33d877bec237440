// DIDL-Lite parsing into the item table, the item JSON and the item exports,
// driven mostly through the exported functions as a host calls them.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../bench/didl_pages.h"
#include "didl_reference.h"
#include "lqdmc.h"
#include "base/text.h"
#include "content/didl.h"
#include "frame/frame.h"
#include "markup/xml.h"

namespace {

std::string fixture(const std::string &name) {
  std::ifstream f(std::string(LQDMC_FIXTURES) + "/didl/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// Strict parse, UTF-8 validated: what a host's JSON reader would accept.
bool parse_json(const std::string &text, rapidjson::Document &d) {
  d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  return !d.HasParseError();
}

std::string objects(int n, const char *one) {
  std::string s = "<DIDL-Lite>";
  for (int i = 0; i < n; i++) s += one;
  return s + "</DIDL-Lite>";
}

// Each fixture page beside the item objects it must yield, one per line.
TEST(Didl, FixturePagesGiveTheirRecords) {
  for (const char *name : {"resources", "subtitles", "containers", "entities"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> want = lines_of(fixture(std::string(name) + ".jsonl"));
    ASSERT_EQ(lqdmc_parse_didl(fixture(std::string(name) + ".xml").c_str()), 0)
        << lqdmc_last_error();
    EXPECT_EQ(lqdmc_last_code(), 0);
    ASSERT_EQ(lqdmc_item_count(), static_cast<int>(want.size()));

    std::string list = "{\"count\":" + std::to_string(want.size()) + ",\"items\":[";
    for (size_t i = 0; i < want.size(); i++) list += (i ? "," : "") + want[i];
    list += "]}";
    EXPECT_EQ(lqdmc_last_json(), list);
    rapidjson::Document d;
    EXPECT_TRUE(parse_json(lqdmc_last_json(), d));

    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lqdmc_item_json(static_cast<int>(i)), want[i]);
    }
  }
}

// didl_parse beside the plain reader of didl_reference.h, on a table that
// holds `start` records: the same result, message, cap flag and records.
void expect_as_reference(const std::string &doc, int start) {
  plat_guard g(&g_lock);
  char err[MSG_CAP] = "";
  reset_items();
  if (start) {
    ASSERT_EQ(didl_parse(objects(start, "<item/>").c_str(), err, sizeof err), start);
  }
  didl_ref::outcome want = didl_ref::parse(doc.c_str(), start);
  int rc = didl_parse(doc.c_str(), err, sizeof err);
  ASSERT_EQ(rc, want.rc);
  if (rc < 0) {
    EXPECT_EQ(err, want.err);
  }
  EXPECT_EQ(g_partial != 0, want.partial);
  ASSERT_EQ(g_nitem - start, static_cast<int>(want.items.size()));
  for (size_t i = 0; i < want.items.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(didl_ref::diff(start + static_cast<int>(i), want.items[i]), "");
  }
}

// The parser's shortcuts change nothing: every fixture, the quirks page
// (resources left pending across objects, nested modes, odd sizes and
// protocolInfo texts) and the generated browse pages, on an empty table
// and on one that fills up on the way.
TEST(Didl, ShortcutsMatchThePlainReader) {
  std::vector<std::string> docs;
  for (const char *name : {"resources", "subtitles", "containers", "entities", "long_record", "quirks"})
    docs.push_back(fixture(std::string(name) + ".xml"));
  for (const std::string &page : didl_bench::didl_pages()) docs.push_back(page);
  docs.push_back(objects(3, "<item id=\"a\"><res protocolInfo=\"http-get:*:v/m:*\">u</res></item>"));
  for (size_t d = 0; d < docs.size(); d++) {
    for (int start : {0, DIDL_MAX_ITEMS - 2}) {
      SCOPED_TRACE("document " + std::to_string(d) + ", start " + std::to_string(start));
      expect_as_reference(docs[d], start);
    }
  }
}

TEST(Didl, BestResUrlIsTheChosenResource) {
  ASSERT_EQ(lqdmc_parse_didl(fixture("resources.xml").c_str()), 0);
  EXPECT_STREQ(lqdmc_best_res_url(0), "http://10.0.0.2:8200/MediaItems/1b.mp4");
  EXPECT_STREQ(lqdmc_best_res_url(1), "http://10.0.0.2:8200/MediaItems/2a.mp3");
  EXPECT_STREQ(lqdmc_best_res_url(4), "");  // RTSP only

  // Out of range: the empty text, and the error text stays as it was.
  EXPECT_STREQ(lqdmc_item_json(-1), "");
  EXPECT_STREQ(lqdmc_last_error(), "item_json: index out of range");
  EXPECT_STREQ(lqdmc_item_json(lqdmc_item_count()), "");
  set_err("earlier failure");
  EXPECT_STREQ(lqdmc_best_res_url(-1), "");
  EXPECT_STREQ(lqdmc_best_res_url(lqdmc_item_count()), "");
  EXPECT_STREQ(lqdmc_last_error(), "earlier failure");
}

TEST(Didl, LongRecordIsHandedOverWhole) {
  ASSERT_EQ(lqdmc_parse_didl(fixture("long_record.xml").c_str()), 0);
  rapidjson::Document list;
  ASSERT_TRUE(parse_json(lqdmc_last_json(), list));
  ASSERT_EQ(list["count"].GetInt(), 2);

  std::string one = lqdmc_item_json(0);
  ASSERT_GE(one.size(), SMALL_CAP);
  EXPECT_EQ(one, lqdmc_last_json());
  rapidjson::Document d;
  ASSERT_TRUE(parse_json(one, d));
  EXPECT_EQ(d["subs"].Size(), static_cast<unsigned>(DIDL_MAX_SUBS));
  EXPECT_EQ(std::string(d["res"]["url"].GetString()), lqdmc_best_res_url(0));
  EXPECT_EQ(std::string(d["subs"][7]["url"].GetString()),
            std::string(list["items"][0]["subs"][7]["url"].GetString()));

  // A short record still comes back in the small text.
  std::string two = lqdmc_item_json(1);
  EXPECT_LT(two.size(), SMALL_CAP);
  EXPECT_TRUE(parse_json(two, d));
}

TEST(Didl, EmptyTextGivesEmptyList) {
  ASSERT_EQ(lqdmc_parse_didl(""), 0);
  EXPECT_STREQ(lqdmc_last_json(), "{\"count\":0,\"items\":[]}");
  EXPECT_EQ(lqdmc_item_count(), 0);
  EXPECT_EQ(lqdmc_total_matches(), -1);
  EXPECT_EQ(lqdmc_update_id(), 0);
  EXPECT_STREQ(lqdmc_item_json(0), "");
}

// add_item fills every field of a slot that may hold an older record, and
// decides the folder flag from the class text alone.
TEST(Didl, AddItemSetsEveryField) {
  ASSERT_EQ(lqdmc_parse_didl(fixture("subtitles.xml").c_str()), 0);
  lqdmc_init();
  plat_guard g(&g_lock);
  reset_items();
  struct {
    const char *cls;
    int childcount;
    int folder;
    int kept_count;
  } cases[] = {
      {"object.container.album.musicAlbum", 3, 1, 3},
      {"object.item.videoItem", -3, 0, 0},
      {"x.object.container", 0, 1, 0},
      {"object.Container", 5, 0, 5},
      {nullptr, 1, 0, 1},
  };
  for (int k = 0; k < static_cast<int>(sizeof cases / sizeof cases[0]); k++) {
    SCOPED_TRACE(k);
    ASSERT_EQ(add_item(k ? "id" : nullptr, "p", "t", cases[k].cls, nullptr, cases[k].childcount), k);
    const didl_record it = item_record(k);
    EXPECT_EQ(class_kind(cases[k].cls), cases[k].folder);
    EXPECT_EQ(it.is_folder, cases[k].folder);
    EXPECT_EQ(it.childcount, cases[k].kept_count);
    EXPECT_EQ(it.id, k ? "id" : "");
    EXPECT_EQ(it.klass, cases[k].cls ? cases[k].cls : "");
    EXPECT_EQ(it.date, "");
    EXPECT_EQ(it.res_url, "");
    EXPECT_EQ(it.res_size, -1);
    EXPECT_EQ(it.nsub, 0);
  }
  g_nitem = DIDL_MAX_ITEMS;
  EXPECT_EQ(add_item("a", "b", "c", "d", "e", 1), -1);
  EXPECT_EQ(g_partial, 1);
  reset_items();
}

// Filling the table forgets what the last browse reported.
TEST(Didl, ParseForgetsTheBrowseCounters) {
  {
    lqdmc_init();
    plat_guard g(&g_lock);
    g_total_matches = 7;
    g_update_id = 3;
    g_partial = 1;
  }
  ASSERT_EQ(lqdmc_parse_didl("<item/>"), 0);
  EXPECT_EQ(lqdmc_total_matches(), -1);
  EXPECT_EQ(lqdmc_update_id(), 0);
  plat_guard g(&g_lock);
  EXPECT_EQ(g_partial, 0);
}

TEST(Didl, ParseEmptiesTheTableFirst) {
  ASSERT_EQ(lqdmc_parse_didl(fixture("resources.xml").c_str()), 0);
  ASSERT_EQ(lqdmc_parse_didl(fixture("entities.xml").c_str()), 0);
  EXPECT_EQ(lqdmc_item_count(), 4);
  rapidjson::Document d;
  ASSERT_TRUE(parse_json(lqdmc_item_json(0), d));
  EXPECT_STREQ(d["id"].GetString(), "e&1");
}

TEST(Didl, BadTextsAreRefused) {
  const std::string doctype = "<?xml version=\"1.0\"?><!DOCTYPE x []><DIDL-Lite/>";
  const std::string broken = "<DIDL-Lite><item id=\"a\"/><item id=\"b\"></item><item id=\"c\" <";
  const std::string cut = "<DIDL-Lite><item id=\"a\"/><item id=\"b\">";
  const std::string huge = "<DIDL-Lite>" + std::string(XML_MAX_INPUT, ' ') + "</DIDL-Lite>";
  // A bad reference is placed where it stands, whether the text around it
  // is skipped (outside objects) or read in several events (a title).
  const std::string skipped = "<DIDL-Lite>" + std::string(3000, 'a') + "&x;</DIDL-Lite>";
  const std::string read = "<DIDL-Lite><item><dc:title>" + std::string(3000, 'a') + "&x;</dc:title></item></DIDL-Lite>";
  struct {
    const std::string &text;
    const char *msg;
    int records;
  } cases[] = {
      {doctype, "parse_didl: DOCTYPE not allowed", 0},
      {broken, "parse_didl: didl: xml error near offset 45: malformed attribute", 2},
      {cut, "parse_didl: didl: truncated document at offset 38 (2 elements open)", 2},
      {huge, "parse_didl: xml over 262144 bytes", 0},
      {skipped, "parse_didl: didl: xml error near offset 3011: bad entity", 0},
      {read, "parse_didl: didl: xml error near offset 3027: bad entity", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    ASSERT_EQ(lqdmc_parse_didl(fixture("containers.xml").c_str()), 0);
    EXPECT_EQ(lqdmc_parse_didl(c.text.c_str()), LQDMC_E_DATA);
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_DATA);
    EXPECT_STREQ(lqdmc_last_error(), c.msg);
    EXPECT_EQ(lqdmc_item_count(), c.records);
    EXPECT_EQ("parse_didl: " + didl_ref::parse(c.text.c_str()).err, c.msg);
  }

  // NULL is an argument error and leaves the last code alone.
  EXPECT_EQ(lqdmc_parse_didl(nullptr), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "parse_didl: null didl");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_DATA);

  // The next success records 0.
  ASSERT_EQ(lqdmc_parse_didl("<DIDL-Lite/>"), 0);
  EXPECT_EQ(lqdmc_last_code(), 0);
}

TEST(Didl, TableHoldsAtMostItsCapacity) {
  ASSERT_EQ(lqdmc_parse_didl(objects(DIDL_MAX_ITEMS, "<item/>").c_str()), 0);
  EXPECT_EQ(lqdmc_item_count(), DIDL_MAX_ITEMS);

  EXPECT_EQ(lqdmc_parse_didl(objects(DIDL_MAX_ITEMS + 1, "<container/>").c_str()), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "parse_didl: DIDL over the item cap");
  EXPECT_EQ(lqdmc_item_count(), DIDL_MAX_ITEMS);
  rapidjson::Document d;
  ASSERT_TRUE(parse_json(lqdmc_item_json(DIDL_MAX_ITEMS - 1), d));
  EXPECT_TRUE(d["folder"].GetBool());
}

// Browsing appends page after page without emptying the table between them.
TEST(Didl, PagesAppendUpToTheCap) {
  lqdmc_init();
  plat_guard g(&g_lock);
  char err[MSG_CAP];
  const std::string half = objects(DIDL_MAX_ITEMS / 2, "<item id=\"x\"/>");
  reset_items();
  EXPECT_EQ(didl_parse(half.c_str(), err, sizeof err), DIDL_MAX_ITEMS / 2);
  EXPECT_EQ(didl_parse(half.c_str(), err, sizeof err), DIDL_MAX_ITEMS);
  EXPECT_EQ(g_partial, 0);
  EXPECT_EQ(didl_parse("<item id=\"y\"/>", err, sizeof err), -1);
  EXPECT_STREQ(err, "DIDL over the item cap");
  EXPECT_EQ(g_partial, 1);
  EXPECT_EQ(g_nitem, DIDL_MAX_ITEMS);
  reset_items();
  EXPECT_EQ(g_nitem, 0);
  EXPECT_EQ(g_partial, 0);
}

// A URL-like text of exactly n bytes, with a three-byte and a four-byte
// character every few bytes, so that cuts land inside characters.
std::string long_text(size_t n) {
  std::string s = "http://h/";
  const std::string chunk = "ab\xe2\x82\xac" "cd\xf0\x9f\x98\x80";
  while (s.size() + chunk.size() <= n) s += chunk;
  s.append(n - s.size(), 'z');
  return s;
}

// The longest start of a valid text that keeps at most max bytes: the cut
// moves back over continuation bytes.
std::string first_chars(const std::string &s, size_t max) {
  if (s.size() <= max) return s;
  size_t k = max;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
  return s.substr(0, k);
}

// Texts around the reader's 2,047-byte event and the fields' capacities,
// in each stored element: a title is its text cut between characters (not
// its last piece); a resource or subtitle URL that does not fit is no URL,
// so the other resource is chosen and the subtitle dropped.
TEST(Didl, LongTextsAreJoinedThenCutOrRefused) {
  const std::string other = "http://h/other.mp4";
  for (size_t len : {DIDL_URL_MAX, DIDL_URL_MAX + 1, XML_TEXT_CAP - 2, XML_TEXT_CAP - 1, XML_TEXT_CAP,
                     2 * XML_TEXT_CAP - 1, size_t{6000}}) {
    const std::string t = long_text(len);
    for (const char *where : {"url", "title", "caption"}) {
      SCOPED_TRACE(std::string(where) + " of " + std::to_string(len) + " bytes");
      std::string w = where;
      std::string doc = "<DIDL-Lite><item id=\"i\"><dc:title>" + (w == "title" ? t : "T") +
                        "</dc:title><res protocolInfo=\"http-get:*:video/mp4:*\" size=\"9\">" +
                        (w == "url" ? t : "http://h/v.mp4") +
                        "</res><res protocolInfo=\"http-get:*:video/mp4:*\" size=\"1\">" + other +
                        "</res><sec:CaptionInfo>" + (w == "caption" ? t : "http://h/c.srt") +
                        "</sec:CaptionInfo></item></DIDL-Lite>";
      ASSERT_EQ(lqdmc_parse_didl(doc.c_str()), 0) << lqdmc_last_error();
      rapidjson::Document d;
      ASSERT_TRUE(parse_json(lqdmc_last_json(), d));
      ASSERT_TRUE(parse_json(lqdmc_item_json(0), d));
      bool fits = len <= DIDL_URL_MAX;
      EXPECT_EQ(d["title"].GetString(), w == "title" ? first_chars(t, DIDL_TITLE_MAX) : "T");
      EXPECT_EQ(d["res"]["url"].GetString(), w != "url" ? "http://h/v.mp4" : fits ? t : other);
      if (w == "caption" && !fits) {
        EXPECT_FALSE(d.HasMember("subs"));
      } else {
        ASSERT_TRUE(d.HasMember("subs"));
        EXPECT_EQ(d["subs"][0]["url"].GetString(), w == "caption" ? t : "http://h/c.srt");
      }
    }
  }
  // Text broken by a comment or a CDATA section is one text too.
  ASSERT_EQ(lqdmc_parse_didl("<item><dc:title>a<!-- c -->b<![CDATA[<c>]]>d</dc:title></item>"), 0);
  plat_guard g(&g_lock);
  EXPECT_EQ(item_record(0).title, "ab<c>d");
}

// Other fields and attribute values are cut to their fields, between
// characters.
TEST(Didl, LongValuesAreCutToTheirFields) {
  auto x = [](size_t n) { return long_text(n).substr(9); };
  std::string doc = "<DIDL-Lite><item id=\"" + x(100) + "\" parentID=\"" + x(100) +
                    "\"><upnp:class>" + x(100) + "</upnp:class><dc:date>" + x(40) + "</dc:date>" +
                    "<res protocolInfo=\"http-get:n:" + x(200) + ":" + x(40) + "\" duration=\"" + x(40) +
                    "\" resolution=\"" + x(40) + "\">http://h/v</res></item></DIDL-Lite>";
  ASSERT_EQ(lqdmc_parse_didl(doc.c_str()), 0) << lqdmc_last_error();
  rapidjson::Document d;
  ASSERT_TRUE(parse_json(lqdmc_item_json(0), d));
  struct {
    const rapidjson::Value &v;
    std::string want;
  } fields[] = {
      {d["id"], first_chars(x(100), DIDL_ID_MAX)},
      {d["parent"], first_chars(x(100), DIDL_ID_MAX)},
      {d["class"], first_chars(x(100), DIDL_CLASS_MAX)},
      {d["date"], first_chars(x(40), DIDL_DATE_MAX)},
      {d["res"]["mime"], first_chars("n:" + x(200), DIDL_MIME_MAX)},
      {d["res"]["duration"], first_chars(x(40), DIDL_ATTR_MAX)},
      {d["res"]["resolution"], first_chars(x(40), DIDL_ATTR_MAX)},
  };
  for (size_t k = 0; k < sizeof fields / sizeof fields[0]; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(fields[k].v.GetString(), fields[k].want);
  }
  plat_guard g(&g_lock);
  EXPECT_EQ(item_record(0).res_protocol_info,
            first_chars(first_chars("http-get:n:" + x(200) + ":" + x(40), 255), DIDL_PINFO_MAX));
}

// A page cut anywhere is refused, with where it ended; the records read
// before the cut stay.
TEST(Didl, TruncatedPagesAreRefused) {
  for (const std::string &page : {fixture("resources.xml"), didl_bench::didl_pages()[0]}) {
    ASSERT_EQ(lqdmc_parse_didl(page.c_str()), 0);
    int whole = lqdmc_item_count();
    for (size_t k = 1; k < 16; k++) {
      std::string cut = page.substr(0, page.size() * k / 16);
      SCOPED_TRACE(cut.size());
      EXPECT_EQ(lqdmc_parse_didl(cut.c_str()), LQDMC_E_DATA);
      std::string msg = lqdmc_last_error();
      EXPECT_EQ(msg.find("parse_didl: didl: "), 0u) << msg;
      // Cut between tags, it ends inside the root; cut inside markup, that
      // markup is unfinished.
      size_t at = msg.find("offset ");
      ASSERT_NE(at, std::string::npos) << msg;
      EXPECT_LE(std::stoul(msg.substr(at + 7)), cut.size()) << msg;
      EXPECT_TRUE(msg.find("truncated document at offset " + std::to_string(cut.size())) != std::string::npos ||
                  msg.find("xml error near offset") != std::string::npos)
          << msg;
      EXPECT_LE(lqdmc_item_count(), whole);
    }
  }
}

TEST(Didl, JsonEscapesEveryControlByte) {
  // The reader hands raw control bytes through; the item writer escapes
  // them, backspace and form feed included, and leaves the slash and DEL.
  ASSERT_EQ(lqdmc_parse_didl("<item><dc:title>a\x0c" "b\x01\x08/\x7f\x1f</dc:title></item>"), 0);
  rapidjson::Document d;
  std::string j = lqdmc_item_json(0);
  EXPECT_NE(j.find("\"title\":\"a\\u000cb\\u0001\\u0008/\x7f\\u001f\""), std::string::npos) << j;
  EXPECT_TRUE(parse_json(j, d));
}

// Out of memory anywhere: a failed reader is a failed parse; a list that
// cannot be built or stored still leaves the records, and never an older
// text in its place.
TEST(Didl, ListSurvivesAllocationFailure) {
  const std::string page = fixture("subtitles.xml");
  ASSERT_EQ(lqdmc_parse_didl(page.c_str()), 0);
  const std::string full = lqdmc_last_json();
  bool reached_success = false;
  for (long skip = 0; skip < 64 && !reached_success; skip++) {
    SCOPED_TRACE(skip);
    ASSERT_EQ(lqdmc_parse_didl("<DIDL-Lite/>"), 0);
    lqdmc_item_json(-1);
    lq_alloc_fail(skip, -1);
    int rc = lqdmc_parse_didl(page.c_str());
    bool failed = lq_alloc_failed() > 0;
    lq_alloc_fail(0, 0);
    if (rc != 0) {
      EXPECT_EQ(rc, LQDMC_E_DATA);
      EXPECT_STREQ(lqdmc_last_error(), "parse_didl: out of memory");
      continue;
    }
    EXPECT_EQ(lqdmc_item_count(), 3);
    if (failed) {
      EXPECT_STREQ(lqdmc_last_json(), "");
      EXPECT_STREQ(lqdmc_last_error(), "parse_didl: out of memory");
    } else {
      EXPECT_EQ(lqdmc_last_json(), full);
      reached_success = true;
    }
  }
  EXPECT_TRUE(reached_success);

  // A long record that cannot be stored gives the empty text and a message.
  ASSERT_EQ(lqdmc_parse_didl(fixture("long_record.xml").c_str()), 0);
  lq_alloc_fail(0, -1);
  const char *j = lqdmc_item_json(0);
  lq_alloc_fail(0, 0);
  EXPECT_STREQ(j, "");
  EXPECT_STREQ(lqdmc_last_error(), "item_json: out of memory");
}

}  // namespace

namespace {

// n objects, each with a title, a resource and a subtitle, numbered from
// `from`: enough of them grow every store of the table past its first
// block.
std::string numbered_objects(int n, int from = 0) {
  std::string s = "<DIDL-Lite>";
  for (int k = from; k < from + n; k++) {
    std::string i = std::to_string(k);
    s += "<item id=\"i" + i + "\" parentID=\"p\"><dc:title>Title " + i + " \xc3\xa9t\xc3\xa9</dc:title>" +
         "<res protocolInfo=\"http-get:*:video/mp4:*\" size=\"" + i + "\">http://h/" + i + ".mp4</res>" +
         "<sec:CaptionInfo>http://h/" + i + ".srt</sec:CaptionInfo></item>";
  }
  return s + "</DIDL-Lite>";
}

// The first n records of the table as the reference reader has them.
void expect_prefix(const didl_ref::outcome &want, int n) {
  ASSERT_LE(n, static_cast<int>(want.items.size()));
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(didl_ref::diff(i, want.items[static_cast<size_t>(i)]), "");
  }
}

}  // namespace

// Each allocation of a fill made to fail in turn: the parse fails with
// "out of memory" and the records stored before are whole and in order;
// the table works again afterwards.
TEST(Didl, FailedAllocationKeepsWholeRecords) {
  const int n = 1000;
  const std::string doc = numbered_objects(n);
  const didl_ref::outcome want = didl_ref::parse(doc.c_str());
  ASSERT_EQ(want.rc, n);
  lqdmc_init();
  plat_guard g(&g_lock);
  char err[MSG_CAP];
  std::vector<int> kept;
  bool whole = false;
  for (long skip = 0; skip < 100 && !whole; skip++) {
    SCOPED_TRACE(skip);
    release_items();
    lq_alloc_fail(skip, 1);
    int rc = didl_parse(doc.c_str(), err, sizeof err);
    bool failed = lq_alloc_failed() > 0;
    lq_alloc_fail(0, 0);
    if (!failed) {
      EXPECT_EQ(rc, n);
      whole = true;
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err, "out of memory");
      EXPECT_LT(g_nitem, n);
      kept.push_back(g_nitem);
    }
    expect_prefix(want, g_nitem);
    // Whatever failed, the next listing is stored whole.
    reset_items();
    ASSERT_EQ(didl_parse(doc.c_str(), err, sizeof err), n);
    expect_prefix(want, n);
  }
  EXPECT_TRUE(whole);
  // The reader, then each store's first block and each of its growths.
  ASSERT_GE(kept.size(), 8u);
  EXPECT_EQ(kept[0], 0);
  EXPECT_GT(kept.back(), 256);
  release_items();
}

// A listing as large as the last one needs no allocation for its records;
// a much smaller one gives most of the storage back.
TEST(Didl, StorageIsReusedAndGivenBack) {
  // Two pages of a 2,000-object folder, as a browse appends them.
  const std::string pages[] = {numbered_objects(1000), numbered_objects(1000, 1000)};
  lqdmc_init();
  plat_guard g(&g_lock);
  char err[MSG_CAP];
  auto fill = [&] {
    reset_items();
    int rc = 0;
    for (const std::string &p : pages)
      if (rc >= 0) rc = didl_parse(p.c_str(), err, sizeof err);
    items_filled();
    return rc;
  };
  release_items();
  ASSERT_EQ(fill(), 2000);
  const size_t held = items_storage_bytes();
  EXPECT_GT(held, 4 * 64 * 1024u);

  // Each page's reader allocates once; the table nothing.
  reset_items();
  int rc = 0;
  for (const std::string &p : pages) {
    lq_alloc_fail(1, -1);
    rc = didl_parse(p.c_str(), err, sizeof err);
    lq_alloc_fail(0, 0);
    ASSERT_GT(rc, 0) << err;
  }
  EXPECT_EQ(rc, 2000);
  items_filled();
  EXPECT_EQ(items_storage_bytes(), held);

  reset_items();
  ASSERT_EQ(didl_parse(numbered_objects(1, 7).c_str(), err, sizeof err), 1);
  items_filled();
  EXPECT_LT(items_storage_bytes(), held / 4);
  EXPECT_EQ(item_record(0).id, "i7");
  EXPECT_EQ(item_sub(0, 0).url, "http://h/7.srt");

  ASSERT_EQ(fill(), 2000);
  didl_ref::outcome want = didl_ref::parse(pages[0].c_str());
  didl_ref::outcome more = didl_ref::parse(pages[1].c_str(), 1000);
  want.items.insert(want.items.end(), more.items.begin(), more.items.end());
  expect_prefix(want, 2000);
  release_items();
}

// Keeping the first records drops the others whole: what is appended next
// follows the kept ones.
TEST(Didl, KeptRecordsAreFollowedByTheNextPage) {
  lqdmc_init();
  plat_guard g(&g_lock);
  char err[MSG_CAP];
  for (int keep : {0, 1, 3, 5}) {
    SCOPED_TRACE(keep);
    reset_items();
    ASSERT_EQ(didl_parse(numbered_objects(5).c_str(), err, sizeof err), 5);
    keep_items(keep);
    EXPECT_EQ(item_count(), keep);
    ASSERT_EQ(didl_parse(numbered_objects(4, 10).c_str(), err, sizeof err), keep + 4);
    didl_ref::outcome want = didl_ref::parse(numbered_objects(keep).c_str());
    didl_ref::outcome more = didl_ref::parse(numbered_objects(4, 10).c_str());
    want.items.insert(want.items.end(), more.items.begin(), more.items.end());
    expect_prefix(want, keep + 4);
  }
  reset_items();
}

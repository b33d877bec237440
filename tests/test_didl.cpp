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
  for (const char *name : {"resources", "subtitles", "containers", "entities", "long_record", "quirks", "lab_minidlna",
                           "lab_gerbera", "lab_rygel"})
    docs.push_back(fixture(std::string(name) + ".xml"));
  // Cut inside the third object: the records before it keep their choice.
  docs.push_back(fixture("lab_rygel.xml").substr(0, 7000));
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

// ---- Metadata and the choice of the playable resource ----------------------

namespace {

// Record i's metadata JSON, parsed strictly (UTF-8 validated).
rapidjson::Document meta_of(int i) {
  rapidjson::Document d;
  std::string text = lqdmc_item_meta_json(i);
  EXPECT_TRUE(parse_json(text, d)) << text;
  if (!d.IsObject()) d.SetObject();
  return d;
}

std::string str_at(const rapidjson::Value &v, const char *key) {
  return v.IsObject() && v.HasMember(key) && v[key].IsString() ? v[key].GetString() : "<absent>";
}

// Index of the resource marked best, -1 when none is; fails when more
// than one is.
int best_of(const rapidjson::Document &d) {
  if (!d.HasMember("res")) return -1;
  int best = -1, marked = 0;
  for (rapidjson::SizeType k = 0; k < d["res"].Size(); k++)
    if (d["res"][k]["best"].GetBool()) best = static_cast<int>(k), marked++;
  EXPECT_LE(marked, 1);
  return best;
}

std::string item_doc(const std::string &cls, const std::string &inner) {
  return "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"1\" parentID=\"0\">"
         "<dc:title>T</dc:title><upnp:class>" + cls + "</upnp:class>" + inner + "</item></DIDL-Lite>";
}

std::string res(const std::string &pi, const std::string &url, long long size = -1) {
  return "<res protocolInfo=\"" + pi + "\"" + (size >= 0 ? " size=\"" + std::to_string(size) + "\"" : "") + ">" +
         url + "</res>";
}

}  // namespace

// What each lab server sends for a music track with art, a video with
// subtitles, a picture with thumbnails and rygel's transcodes.
TEST(DidlMeta, LabFixturesGiveEveryField) {
  struct want_t {
    const char *file;
    int i;
    const char *key, *value;  // a top-level text, or "best" for the best URL
  } cases[] = {
      {"lab_minidlna.xml", 0, "album", "Caf\xc3\xa9 Cr\xc3\xa8me & <Co>"},
      {"lab_minidlna.xml", 0, "best", "http://10.151.23.21:8200/MediaItems/337.mp3"},
      {"lab_minidlna.xml", 2, "best", "http://10.151.23.21:8200/MediaItems/357.mp4"},
      {"lab_minidlna.xml", 3, "best", "http://10.151.23.21:8200/MediaItems/352.jpg"},
      {"lab_gerbera.xml", 0, "album", "Caf\xc3\xa9 Cr\xc3\xa8me & <Co>"},
      {"lab_gerbera.xml", 0, "description",
       "Zo\xc3\xab & the <Tags>, Caf\xc3\xa9 Cr\xc3\xa8me & <Co>, Rock & Roll <Live>, Rock"},
      {"lab_gerbera.xml", 0, "best", "http://10.151.23.22:49152/content/media/object_id/40/res_id/0/ext/file.mp3"},
      {"lab_rygel.xml", 0, "album", "Caf\xc3\xa9 Cr\xc3\xa8me & <Co>"},
      {"lab_rygel.xml", 0, "date", "2024-01-01T00:00:00Z"},
      {"lab_rygel.xml", 2, "class", "object.item.videoItem"},
      {"lab_rygel.xml", 3, "class", "object.item.imageItem.photo"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.i) + " " + c.key);
    ASSERT_EQ(lqdmc_parse_didl(fixture(c.file).c_str()), 0) << lqdmc_last_error();
    rapidjson::Document d = meta_of(c.i);
    if (std::string(c.key) == "best") {
      int b = best_of(d);
      ASSERT_GE(b, 0);
      EXPECT_EQ(str_at(d["res"][b], "url"), c.value);
      EXPECT_EQ(lqdmc_best_res_url(c.i), std::string(c.value));
    } else {
      EXPECT_EQ(str_at(d, c.key), c.value);
    }
  }

  // The tracks: artist, album art with its profile (gerbera gives none),
  // genre, track number; no audio item's best resource is an image.
  for (const char *file : {"lab_minidlna.xml", "lab_gerbera.xml", "lab_rygel.xml"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(lqdmc_parse_didl(fixture(file).c_str()), 0);
    rapidjson::Document d = meta_of(0);
    ASSERT_TRUE(d.HasMember("artists") && d["artists"].Size() == 1);
    EXPECT_EQ(str_at(d["artists"][0], "name"), "Zo\xc3\xab & the <Tags>");
    ASSERT_TRUE(d.HasMember("album_art") && d["album_art"].Size() == 1);
    EXPECT_NE(str_at(d["album_art"][0], "url"), "<absent>");
    EXPECT_EQ(str_at(d["album_art"][0], "profile"), std::string(file) == "lab_gerbera.xml" ? "<absent>" : "JPEG_TN");
    EXPECT_EQ(d["genres"][0].GetString(), std::string("Rock"));
    if (std::string(file) != "lab_gerbera.xml") {
      EXPECT_EQ(d["track"].GetInt(), 1);
    }
    for (int i = 0; i < lqdmc_item_count(); i++) {
      rapidjson::Document m = meta_of(i);
      int b = best_of(m);
      if (str_at(m, "class").find("audioItem") != std::string::npos || str_at(m, "class") == "object.item") {
        EXPECT_EQ(str_at(m["res"][b], "mime").rfind("image/", 0), std::string::npos) << i;
      }
    }
  }

  // Rygel's transcodes: four resources, the original best, the others
  // marked converted, every URL whole though stored sharing its head.
  ASSERT_EQ(lqdmc_parse_didl(fixture("lab_rygel.xml").c_str()), 0);
  rapidjson::Document d = meta_of(0);
  ASSERT_EQ(d["res"].Size(), 4u);
  EXPECT_EQ(best_of(d), 0);
  EXPECT_FALSE(d["res"][0].HasMember("converted"));
  for (int k = 1; k < 4; k++) {
    EXPECT_TRUE(d["res"][k]["converted"].GetBool());
    EXPECT_EQ(str_at(d["res"][k], "flags"), "01700000000000000000000000000000");
    EXPECT_TRUE(d["res"][k]["op_time"].GetBool());
  }
  EXPECT_EQ(str_at(d["res"][3], "url").substr(0, 40), str_at(d["res"][0], "url").substr(0, 40));
  EXPECT_EQ(str_at(d["res"][3], "pn"), "LPCM");
  EXPECT_EQ(d["res"][3]["bits"].GetInt(), 16);
  EXPECT_EQ(d["res"][3]["channels"].GetInt(), 2);
  EXPECT_EQ(d["res"][3]["sample_rate"].GetInt(), 44100);
  EXPECT_EQ(d["res"][0]["duration_s"].GetDouble(), 6.0);
  // The video's subtitle reference and its transcodes; the picture's one
  // resource.
  rapidjson::Document v = meta_of(2);
  EXPECT_EQ(best_of(v), 0);
  EXPECT_GT(v["res"].Size(), 2u);
  rapidjson::Document p = meta_of(3);
  EXPECT_EQ(str_at(p["res"][best_of(p)], "resolution"), "320x240");
  // minidlna: the video's SubRip resource is a subtitle and a resource; the
  // picture's thumbnail is a transcode.
  ASSERT_EQ(lqdmc_parse_didl(fixture("lab_minidlna.xml").c_str()), 0);
  rapidjson::Document mv = meta_of(2);
  ASSERT_EQ(mv["subs"].Size(), 1u);
  EXPECT_EQ(mv["res"].Size(), 2u);
  rapidjson::Document mp = meta_of(3);
  EXPECT_EQ(str_at(mp["res"][1], "pn"), "JPEG_TN");
  EXPECT_TRUE(mp["res"][1]["converted"].GetBool());
  EXPECT_TRUE(meta_of(0)["restricted"].GetBool());
}

// The playable resource: within the item's class, never the cover art of a
// song, an original before a transcode, then the larger.
TEST(DidlMeta, BestResourceIsOfTheItemsClass) {
  const std::string audio = "object.item.audioItem.musicTrack", video = "object.item.videoItem",
                    image = "object.item.imageItem.photo";
  struct {
    const char *what;
    std::string doc;
    const char *best;  // "" when no resource is playable
  } cases[] = {
      {"a thumbnail beside an unsized song",
       item_doc(audio, res("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "http://h/song.mp3") +
                           res("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", "http://h/thumb.jpg", 5000)),
       "http://h/song.mp3"},
      {"the only sized resource is an image",
       item_doc(audio, res("http-get:*:audio/mpeg:*", "http://h/a.mp3") +
                           res("http-get:*:image/png:*", "http://h/cover.png", 90000)),
       "http://h/a.mp3"},
      {"a larger transcode beside the original",
       item_doc(audio, res("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=1", "http://h/t.mp3", 900000) +
                           res("http-get:*:audio/flac:DLNA.ORG_CI=0", "http://h/o.flac", 500)),
       "http://h/o.flac"},
      {"of two originals the larger", item_doc(audio, res("http-get:*:audio/flac:*", "http://h/1.flac", 5) +
                                                          res("http-get:*:audio/flac:*", "http://h/2.flac", 6)),
       "http://h/2.flac"},
      {"a type of no class counts as the item's",
       item_doc(audio, res("http-get:*:video/mp4:*", "http://h/v.mp4", 100) +
                           res("http-get:*:application/ogg:*", "http://h/a.ogg", 50)),
       "http://h/a.ogg"},
      {"a video keeps its video over a larger audio track",
       item_doc(video, res("http-get:*:video/mp4:*", "http://h/v.mp4", 10) +
                           res("http-get:*:audio/mpeg:*", "http://h/a.mp3", 100)),
       "http://h/v.mp4"},
      {"nothing of the class: the larger of the rest",
       item_doc(audio, res("http-get:*:video/mp4:*", "http://h/v1.mp4", 10) +
                           res("http-get:*:video/mp4:*", "http://h/v2.mp4", 20)),
       "http://h/v2.mp4"},
      {"only cover art: nothing to play",
       item_doc(audio, res("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", "http://h/t.jpg", 5)), ""},
      {"a picture's full size before its thumbnail",
       item_doc(image, res("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", "http://h/tn.jpg", 5000) +
                           res("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", "http://h/full.jpg")),
       "http://h/full.jpg"},
      {"a picture with only a thumbnail shows it",
       item_doc(image, res("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", "http://h/tn.jpg")), "http://h/tn.jpg"},
      {"no media class: the first unless later is larger, thumbnails aside",
       item_doc("object.item", res("http-get:*:audio/mpeg:*", "http://h/a.mp3") +
                                   res("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM", "http://h/sm.jpg", 9) +
                                   res("http-get:*:video/mp4:*", "http://h/b.mp4")),
       "http://h/a.mp3"},
      {"the class may follow the resources",
       "<DIDL-Lite><item id=\"1\">" + res("http-get:*:image/jpeg:*", "http://h/c.jpg", 9) +
           res("http-get:*:audio/mpeg:*", "http://h/a.mp3") +
           "<upnp:class>object.item.audioItem</upnp:class></item></DIDL-Lite>",
       "http://h/a.mp3"},
      {"a SubRip file beside transcodes is no original to play",
       item_doc(video, res("http-get:*:video/mp4:DLNA.ORG_CI=1", "http://h/t.mp4") +
                           res("http-get:*:application/x-subrip:*", "http://h/v.srt", 900)),
       "http://h/t.mp4"},
      {"other protocols and subtitles are never played",
       item_doc(video, res("rtsp-rtp-udp:*:video/mp4:*", "rtsp://h/v", 99) +
                           res("http-get:*:text/srt:*", "http://h/v.srt", 98) + res("http-get:*:video/mp4:*", "http://h/v.mp4")),
       "http://h/v.mp4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(lqdmc_parse_didl(c.doc.c_str()), 0) << lqdmc_last_error();
    EXPECT_EQ(lqdmc_best_res_url(0), std::string(c.best));
    rapidjson::Document item;
    ASSERT_TRUE(parse_json(lqdmc_item_json(0), item));
    if (*c.best) {
      EXPECT_EQ(str_at(item["res"], "url"), c.best);
      rapidjson::Document d = meta_of(0);
      EXPECT_EQ(str_at(d["res"][best_of(d)], "url"), c.best);
    } else {
      EXPECT_TRUE(item["res"].IsNull());
      EXPECT_EQ(best_of(meta_of(0)), -1);
    }
  }
  // The case through the item JSON, whose shape is unchanged.
  ASSERT_EQ(lqdmc_parse_didl(cases[0].doc.c_str()), 0);
  EXPECT_STREQ(lqdmc_item_json(0),
               "{\"i\":0,\"id\":\"1\",\"parent\":\"0\",\"title\":\"T\",\"class\":\"object.item.audioItem.musicTrack\","
               "\"folder\":false,\"childcount\":0,\"date\":\"\",\"res\":{\"url\":\"http://h/song.mp3\","
               "\"mime\":\"audio/mpeg\",\"size\":0}}");
}

// Every field as servers write it, with other prefixes bound to the same
// namespaces, texts joined across events, numbers and their absence.
TEST(DidlMeta, EveryFieldWithAnyPrefix) {
  const std::string doc =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:d=\"http://purl.org/dc/elements/1.1/\""
      " xmlns:u=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:x=\"urn:schemas-dlna-org:metadata-1-0/\">"
      "<container id=\"c\" parentID=\"0\" restricted=\"true\" searchable=\"1\" childCount=\"0\">"
      "<d:title>Box</d:title></container>"
      "<item id=\"e\" parentID=\"c\" restricted=\"0\"><d:title>Episode</d:title>"
      "<u:class>object.item.videoItem.videoBroadcast</u:class>"
      "<u:artist role=\"Composer\">Sig<!-- split -->ur <![CDATA[R\xc3\xb3s]]></u:artist><u:artist>Bj\xc3\xb6rk</u:artist>"
      "<d:creator>Maker</d:creator><u:author role=\"Lyricist\">Poet</u:author><u:actor role=\"Lead\">Star</u:actor>"
      "<u:actor>Extra</u:actor><u:director>Boss</u:director><d:publisher>House</d:publisher>"
      "<u:album>Album</u:album><u:album>Second album</u:album><u:genre>Drama</u:genre><u:genre>Crime</u:genre>"
      "<u:originalTrackNumber>A1</u:originalTrackNumber><u:originalDiscNumber>2</u:originalDiscNumber>"
      "<d:description>Short</d:description><u:longDescription>Long</u:longDescription><u:rating>PG</u:rating>"
      "<d:language>en</d:language><u:albumArtURI x:profileID=\"PNG_TN\">http://h/a.png</u:albumArtURI>"
      "<u:albumArtURI>http://h/b.jpg</u:albumArtURI><u:icon>http://h/i.png</u:icon>"
      "<u:seriesTitle>Series</u:seriesTitle><u:episodeSeason>3</u:episodeSeason><u:episodeNumber>7</u:episodeNumber>"
      "<u:programTitle>Program</u:programTitle><u:channelName>One</u:channelName><u:channelNr>101</u:channelNr>"
      "<u:artist></u:artist>"
      "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=8D100000000000000000000000000000\""
      " size=\"100\" duration=\"1:02:03.5\" bitrate=\"1000\" resolution=\"720x576\" colorDepth=\"24\">http://h/e.ts</res>"
      "</item></DIDL-Lite>";
  ASSERT_EQ(lqdmc_parse_didl(doc.c_str()), 0) << lqdmc_last_error();
  EXPECT_STREQ(lqdmc_item_meta_json(0),
               "{\"id\":\"c\",\"parent\":\"0\",\"title\":\"Box\",\"class\":\"object.container.storageFolder\","
               "\"restricted\":true,\"childcount\":0,\"searchable\":true}");
  EXPECT_STREQ(
      lqdmc_item_meta_json(1),
      "{\"id\":\"e\",\"parent\":\"c\",\"title\":\"Episode\",\"class\":\"object.item.videoItem.videoBroadcast\","
      "\"restricted\":false,\"artists\":[{\"name\":\"Sigur R\xc3\xb3s\",\"role\":\"Composer\"},{\"name\":\"Bj\xc3\xb6rk\"}],"
      "\"creator\":[\"Maker\"],\"authors\":[{\"name\":\"Poet\",\"role\":\"Lyricist\"}],"
      "\"actors\":[{\"name\":\"Star\",\"role\":\"Lead\"},{\"name\":\"Extra\"}],\"directors\":[\"Boss\"],"
      "\"publisher\":[\"House\"],\"album\":\"Album\",\"genres\":[\"Drama\",\"Crime\"],\"track\":\"A1\",\"disc\":2,"
      "\"description\":\"Short\",\"long_description\":\"Long\",\"rating\":\"PG\",\"language\":\"en\","
      "\"album_art\":[{\"url\":\"http://h/a.png\",\"profile\":\"PNG_TN\"},{\"url\":\"http://h/b.jpg\"}],"
      "\"icon\":\"http://h/i.png\",\"series\":\"Series\",\"season\":3,\"episode\":7,\"program\":\"Program\","
      "\"channel_name\":\"One\",\"channel_nr\":101,"
      "\"res\":[{\"url\":\"http://h/e.ts\",\"protocol\":\"http-get\",\"network\":\"*\",\"mime\":\"video/mpeg\","
      "\"info\":\"DLNA.ORG_PN=MPEG_TS_SD_EU_ISO;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=8D100000000000000000000000000000\","
      "\"pn\":\"MPEG_TS_SD_EU_ISO\",\"op_time\":true,\"op_range\":true,\"flags\":\"8D100000000000000000000000000000\","
      "\"size\":100,\"duration\":\"1:02:03.5\",\"duration_s\":3723.5,\"bitrate\":1000,\"resolution\":\"720x576\","
      "\"color_depth\":24,\"best\":true}]}");
  EXPECT_STREQ(lqdmc_item_meta_json(2), "");
  EXPECT_STREQ(lqdmc_last_error(), "item_meta_json: index out of range");
  EXPECT_STREQ(lqdmc_item_meta_json(-1), "");

  // The same values through the accessor other components read.
  plat_guard g(&g_lock);
  didl_extra x = item_extra(1);
  EXPECT_EQ(x.nmeta, 26);  // the second album and the empty artist are not kept
  EXPECT_EQ(x.best, 0);
  didl_meta m = item_meta(1, 0);
  EXPECT_EQ(m.field, didl_field::artist);
  EXPECT_EQ(m.text, "Sigur R\xc3\xb3s");
  EXPECT_EQ(m.aux, "Composer");
  char url[DIDL_URL_MAX + 1];
  EXPECT_EQ(didl_res_url(item_res(1, 0), url), "http://h/e.ts");
  EXPECT_EQ(rank_res(item_record(1).klass, item_res(1, 0)), res_rank::candidate);
}

// Capacities: 16 resources and a count of the rest, 32 values, texts cut
// between characters, bytes that are not UTF-8 written as U+FFFD.
TEST(DidlMeta, CapacitiesAndBadBytes) {
  std::string many;
  for (int k = 0; k < DIDL_MAX_RES + 1; k++)
    many += res("http-get:*:audio/mpeg:*", "http://h/long/shared/head/" + std::to_string(k) + ".mp3", k == 16 ? 99 : k);
  ASSERT_EQ(lqdmc_parse_didl(item_doc("object.item.audioItem", many).c_str()), 0);
  rapidjson::Document d = meta_of(0);
  ASSERT_EQ(d["res"].Size(), static_cast<unsigned>(DIDL_MAX_RES));
  EXPECT_EQ(d["res_dropped"].GetInt(), 1);
  EXPECT_EQ(str_at(d["res"][15], "url"), "http://h/long/shared/head/15.mp3");
  EXPECT_EQ(lqdmc_best_res_url(0), std::string("http://h/long/shared/head/15.mp3"));

  // "é" straddles each cut: the text keeps only whole characters.
  std::string name = std::string(DIDL_META_MAX - 1, 'n') + "\xc3\xa9" + "tail";
  std::string role = std::string(DIDL_META_AUX_MAX - 1, 'r') + "\xc3\xa9";
  std::string longd = std::string(DIDL_META_LONG_MAX + 100, 'l');
  std::string meta = "<upnp:artist role=\"" + role + "\">" + name + "</upnp:artist>" +
                     "<upnp:longDescription>" + longd + "</upnp:longDescription>" +
                     "<upnp:album>Bad \xff\xfe bytes \xc3</upnp:album>";
  for (int k = 0; k < DIDL_MAX_META; k++) meta += "<upnp:genre>g" + std::to_string(k) + "</upnp:genre>";
  ASSERT_EQ(lqdmc_parse_didl(item_doc("object.item.audioItem", meta).c_str()), 0);
  d = meta_of(0);
  EXPECT_EQ(str_at(d["artists"][0], "name"), std::string(DIDL_META_MAX - 1, 'n'));
  EXPECT_EQ(str_at(d["artists"][0], "role"), std::string(DIDL_META_AUX_MAX - 1, 'r'));
  EXPECT_EQ(str_at(d, "long_description"), std::string(DIDL_META_LONG_MAX, 'l'));
  EXPECT_EQ(str_at(d, "album"), "Bad \xef\xbf\xbd\xef\xbf\xbd bytes \xef\xbf\xbd");
  EXPECT_EQ(d["genres"].Size(), static_cast<unsigned>(DIDL_MAX_META - 3));
}

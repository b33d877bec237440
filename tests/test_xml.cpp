// The XML pull reader: events and depths of whole documents (golden event
// lists under fixtures/xml), every refusal and failure, the limits, and the
// places where a text run is split between events.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "markup/xml.h"
#include "markup/xml_chars.h"
#include "xml_reference.h"

namespace {

// Checks the pull reader by turning what it reports into text and comparing that with golden
// files, inline tables or the trace of a simpler reference reader. The helper events drives a
// document from open to its end or failure, and quoted escapes its text so that each event stays
// on one line. Tests that need single steps use the reader struct, which owns both the document
// and the open handle. Inputs at a limit are mostly built from the XML_ constants, so they move
// with the limits. The last group replays fixtures, boundary cases and generated documents against
// the reference.
std::string quoted(const char *s, size_t n) {
  std::string out = "\"";
  for (size_t i = 0; i < n; i++) {
    // Without the cast, a UTF-8 byte would be negative where char is signed and would fall into
    // the control character branch below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20) {
      // The longest output is four characters, such as \x1f, plus the terminator.
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The whole event list of a document, one line per event: "start D name"
// with one "  @name=value" line per stored attribute, "end D name",
// "text D \"...\"", then "eof", "fail message" or "open-fail message".
// D is the depth reported after the event.
std::string events(const std::string &doc) {
  char err[256] = "";
  xmlrd *x = xml_open(doc.data(), doc.size(), err, sizeof err);
  // A refusal at open gives no reader, so there is nothing to close, and the message comes from
  // the caller's buffer instead of x->err.
  if (!x) return std::string("open-fail ") + err + "\n";
  std::string out;
  for (;;) {
    const char *name = nullptr;
    size_t n = 0;
    int ev = xml_next(x, &name, &n);
    if (ev == XML_EV_EOF) {
      out += "eof\n";
      break;
    }
    // The message lives in the reader, so it is copied before xml_close below.
    if (ev == XML_EV_FAIL) {
      out += std::string("fail ") + x->err + "\n";
      break;
    }
    // Holds for all three kinds of event: the reported length matches the terminated string, which
    // therefore has no NUL inside it.
    EXPECT_EQ(n, std::strlen(name));
    // A self-closing tag gives a single start event and leaves the depth as it was: "<a/>" reads
    // "start 0 a", while "<a>" reads "start 1 a".
    std::string d = std::to_string(xml_depth(x));
    if (ev == XML_EV_START) {
      out += "start " + d + " " + name + "\n";
      for (int i = 0; i < x->nattr; i++)
        out += std::string("  @") + x->attr[i].name + "=" + x->attr[i].val + "\n";
    } else if (ev == XML_EV_END) {
      out += "end " + d + " " + name + "\n";
    } else {
      EXPECT_EQ(ev, XML_EV_TEXT);
      out += "text " + d + " " + quoted(name, n) + "\n";
    }
  }
  xml_close(x);
  return out;
}

// Binary mode keeps carriage returns as they are in the fixture. A file that cannot be opened
// yields an empty string.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Opens doc, which must be accepted, and returns the reader.
xmlrd *open_ok(const std::string &doc) {
  // The check is not fatal, so a refused document comes back as null. Callers that touch the
  // reader's fields have to check for that first; xml_next and xml_close accept null.
  char err[128] = "";
  xmlrd *x = xml_open(doc.data(), doc.size(), err, sizeof err);
  EXPECT_NE(x, nullptr) << err;
  return x;
}

// A reader over its own copy of the document, closed at the end of scope.
struct reader {
  // The order of the two members matters: members are initialised as declared, and x is opened
  // over the storage of doc. A copied reader would close the same handle twice.
  std::string doc;
  xmlrd *x;
  explicit reader(std::string d) : doc(std::move(d)), x(open_ok(doc)) {}
  ~reader() { xml_close(x); }
  // Drops the name and length; use xml_text, xml_attr or xml_next itself where they matter.
  int next() {
    const char *n;
    size_t len;
    return xml_next(x, &n, &len);
  }
};

}  // namespace

TEST(Xml, GoldenDocuments) {
  const char *names[] = {"y_prefixed",           "y_didl",           "y_soap",
                         "n_doctype_after_comment", "n_entity_in_prolog", "y_decl_comment_only",
                         "n_bad_entity_late"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string base = std::string(LQDMC_FIXTURES) + "/xml/" + name;
    std::string doc = slurp(base + ".xml");
    // Catches a missing fixture here, where an empty document would otherwise only show up as a
    // puzzling mismatch of events.
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(events(doc), slurp(base + ".events"));
  }
}

// The rows also show what the reader leaves unchecked: end tags are not matched with start tags,
// so the depth can go below zero, names may begin with a digit, and a repeated attribute is stored
// twice. An empty CDATA section still gives a text event, but an empty text run gives none.
TEST(Xml, InlineDocuments) {
  struct {
    const char *doc;
    // A failure row lists the events delivered before the bad construct and then the message,
    // because the reader works forward and reports an error only on reaching it.
    const char *want;
  } cases[] = {
      {"", "eof\n"},
      {"<a/>", "start 0 a\neof\n"},
      {"<a><b/></a>", "start 1 a\nstart 1 b\nend 0 a\neof\n"},
      {"<a>", "start 1 a\neof\n"},  // open elements at the end are fine
      {"</a></b>", "end -1 a\nend -2 b\neof\n"},
      {"<a></ >", "start 1 a\nend 0 \neof\n"},
      {"<a></a \n\t>", "start 1 a\nend 0 a\neof\n"},
      {"<1.-x/>", "start 0 1.-x\neof\n"},
      {"<a b='1'c=\"2\"/>", "start 0 a\n  @b=1\n  @c=2\neof\n"},
      {"<a b = \"x>y'z\"/>", "start 0 a\n  @b=x>y'z\neof\n"},
      {"<a b=\"1\" b=\"2\"/>", "start 0 a\n  @b=1\n  @b=2\neof\n"},
      {"<a>x<!---->y</a>", "start 1 a\ntext 1 \"x\"\ntext 1 \"y\"\nend 0 a\neof\n"},
      {"<a><![CDATA[]]></a>", "start 1 a\ntext 1 \"\"\nend 0 a\neof\n"},
      {"<a><![CDATA[&amp;]]]></a>", "start 1 a\ntext 1 \"&amp;]\"\nend 0 a\neof\n"},
      {"<a><?x?>&#9;&#xA;&#13;&#X20;&#x10FFFF;</a>",
       "start 1 a\ntext 1 \"\\t\\n\\r \xf4\x8f\xbf\xbf\"\nend 0 a\neof\n"},
      {"<a>&lt;&gt;&amp;&quot;&apos;</a>", "start 1 a\ntext 1 \"<>&\\\"'\"\nend 0 a\neof\n"},
      {"<a>&#000000065;</a>", "start 1 a\ntext 1 \"A\"\nend 0 a\neof\n"},
      {"<a>x", "start 1 a\ntext 1 \"x\"\neof\n"},
      // Failures, each with its message.
      {"<", "fail truncated tag\n"},
      {"<a", "fail truncated tag\n"},
      {"<a ", "fail truncated tag\n"},
      {"<a b='1'", "fail truncated tag\n"},
      {"<a /", "fail truncated tag\n"},
      {"<>", "fail malformed tag\n"},
      {"< a>", "fail malformed tag\n"},
      {"<=a>", "fail malformed tag\n"},
      {"<a / >", "fail malformed self-close\n"},
      {"<a \"b\"=1>", "fail malformed attribute\n"},
      {"<a =\"1\">", "fail malformed attribute\n"},
      {"<a b>", "fail attribute without value\n"},
      {"<a b", "fail attribute without value\n"},
      {"<a b c=\"1\">", "fail attribute without value\n"},
      {"<a b=1>", "fail attribute without quote\n"},
      {"<a b=", "fail attribute without quote\n"},
      {"<a b=\"1>", "fail unterminated attribute\n"},
      {"<a b=\"<\">", "fail '<' in attribute\n"},
      {"<a b=\"1<", "fail '<' in attribute\n"},
      {"<a b=\"&bogus;\">", "fail bad entity in attribute\n"},
      {"<a b=\"&amp\">", "fail bad entity in attribute\n"},
      {"</a", "fail malformed end tag\n"},
      {"</a b>", "fail malformed end tag\n"},
      {"</a/>", "fail malformed end tag\n"},
      {"</", "fail malformed end tag\n"},
      {"<!-- x --", "fail unterminated comment\n"},
      {"<!---->", "eof\n"},
      {"<!--->", "fail unterminated comment\n"},
      {"<!--", "fail unterminated comment\n"},
      {"<? x ?", "fail unterminated processing instruction\n"},
      {"<?>", "fail unterminated processing instruction\n"},
      {"<a><![CDATA[x]]</a>", "start 1 a\nfail unterminated CDATA\n"},
      {"<![CDATA[", "fail unterminated CDATA\n"},
      {"<!", "fail DOCTYPE/declaration not allowed\n"},
      {"<!-", "fail DOCTYPE/declaration not allowed\n"},
      {"<![CDATA", "fail DOCTYPE/declaration not allowed\n"},
      {"<a/><!ELEMENT a ANY>", "start 0 a\nfail DOCTYPE/declaration not allowed\n"},
      {"<a>&a &amp; b</a>", "start 1 a\nfail bad entity\n"},
      {"<a>&amp <b>;</b></a>", "start 1 a\nfail bad entity\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(events(c.doc), c.want);
  }
}

// Covers unknown and miscased names, empty or malformed numbers, surrogates, code points above
// 0x10FFFF and control characters that XML does not allow.
TEST(Xml, BadReferencesInText) {
  const char *refs[] = {"&nbsp;",  "&#0;",   "&#xD800;", "&#xDFFF;", "&#x110000;", "&#1;",
                        "&#x1F;",  "&;",     "&#;",      "&#x;",     "&#12a;",     "&#xG;", "&#9999999;",
                        "&AMP;",   "&#-1;",  "&# 65;",   "&#99999999999;", "&amp_no_semicolon_here"};
  for (const char *r : refs) {
    SCOPED_TRACE(r);
    // The "x" before the reference is missing from the expected events: a run with a bad reference
    // fails as a whole, and its good beginning is not delivered.
    EXPECT_EQ(events(std::string("<a>x") + r + "</a>"), "start 1 a\nfail bad entity\n");
    EXPECT_EQ(events(std::string("<a b='") + r + "'/>"), "fail bad entity in attribute\n");
  }
}

TEST(Xml, ReferenceWindow) {
  // The ';' may lie at most XML_REF_WINDOW bytes after the '&'.
  std::string fits = "&#" + std::string(XML_REF_WINDOW - 4, '0') + "65;";
  std::string too_far = "&#" + std::string(XML_REF_WINDOW - 3, '0') + "65;";
  EXPECT_EQ(events("<a>" + fits + "</a>"), "start 1 a\ntext 1 \"A\"\nend 0 a\neof\n");
  EXPECT_EQ(events("<a>" + too_far + "</a>"), "start 1 a\nfail bad entity\n");
}

TEST(Xml, OpenRefusals) {
  struct {
    // A std::string and not a char pointer, because two rows hold a NUL byte: one appended at the
    // end, the other first, with its length of 5 given explicitly.
    std::string doc;
    const char *msg;
  } cases[] = {
      {std::string("<a>x</a>") + '\0', "NUL byte in xml"},
      {std::string("\0<a/>", 5), "NUL byte in xml"},
      {"<!DOCTYPE a>", "DOCTYPE not allowed"},
      {"<!ENTITY a 'b'>", "ENTITY not allowed"},
      {"<?xml version='1.0'?><?pi?><!-- <x> --><!DOCTYPE a>", "DOCTYPE not allowed"},
      {"<?>    <!DOCTYPE a>", "DOCTYPE not allowed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc);
    // The buffer starts with other text, so a refusal that wrote no message would be noticed.
    char err[128] = "x";
    EXPECT_EQ(xml_open(c.doc.data(), c.doc.size(), err, sizeof err), nullptr);
    EXPECT_STREQ(err, c.msg);
  }
  char err[128] = "";
  // A null pointer is refused whatever the length says. An empty document with a valid pointer is
  // accepted and ends at once, as in InlineDocuments.
  EXPECT_EQ(xml_open(nullptr, 3, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "empty xml");
  // The message is cut to the caller's buffer, and a missing buffer is fine.
  char small[4];
  // Four bytes hold three characters and the terminator, hence "emp" from "empty xml".
  EXPECT_EQ(xml_open(nullptr, 0, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "emp");
  EXPECT_EQ(xml_open(nullptr, 0, nullptr, 0), nullptr);
}

TEST(Xml, PrologPassesWhatItCannotSee) {
  // Each of these passes the quick check; the reader refuses the declaration
  // when it reaches it.
  std::string lowercase = "<!doctype a>";
  std::string short_doc = "<!DOCTYP>";
  std::string after_root = "<a/><!DOCTYPE a>";
  std::string open_comment = "<!-- <!DOCTYPE a>";
  // The 21 bytes of the XML declaration and a full window of spaces put the DOCTYPE wholly beyond
  // the window.
  std::string late = "<?xml version='1.0'?>" + std::string(XML_PROLOG_WINDOW, ' ') + "<!DOCTYPE a><a/>";
  // "<!DOCTYPE" is nine bytes long, so after XML_PROLOG_WINDOW - 8 spaces its last letter falls
  // one byte past the window. The string named inside below has one space fewer, and the word just
  // fits.
  std::string cut = std::string(XML_PROLOG_WINDOW - 8, ' ') + "<!DOCTYPE a><a/>";
  // The open comment is left out of this loop because it swallows the declaration and fails with a
  // message of its own.
  for (const std::string *d : {&lowercase, &short_doc, &after_root, &late, &cut}) {
    SCOPED_TRACE(*d);
    std::string ev = events(*d);
    // A search and not an exact match, since some of these documents give events before they reach
    // the declaration.
    EXPECT_NE(ev.find("fail DOCTYPE/declaration not allowed"), std::string::npos) << ev;
  }
  EXPECT_EQ(events(open_comment), "fail unterminated comment\n");
  // Just inside the window the same declaration is refused at once.
  std::string inside = std::string(XML_PROLOG_WINDOW - 9, ' ') + "<!DOCTYPE a><a/>";
  EXPECT_EQ(events(inside), "open-fail DOCTYPE not allowed\n");
}

TEST(Xml, InputSizeLimit) {
  // The 7 is the length of "<a>" and "</a>" together, which makes the document exactly as long as
  // the limit.
  std::string doc = "<a>" + std::string(XML_MAX_INPUT - 7, 'x') + "</a>";
  ASSERT_EQ(doc.size(), XML_MAX_INPUT);
  reader r(doc);
  ASSERT_NE(r.x, nullptr);
  EXPECT_EQ(r.next(), XML_EV_START);
  // The reader holds its own copy, so doc can grow here. The added space would be harmless
  // content; only the size is wrong.
  doc += ' ';
  char err[128];
  EXPECT_EQ(xml_open(doc.data(), doc.size(), err, sizeof err), nullptr);
  // The number is written out, so a change of XML_MAX_INPUT needs a change here too.
  EXPECT_STREQ(err, "xml over 262144 bytes");
}

TEST(Xml, OutOfMemory) {
  char err[128] = "";
  lq_alloc_fail(0, 1);
  EXPECT_EQ(xml_open("<a/>", 4, err, sizeof err), nullptr);
  // Allocation has to work again before the reader below is opened.
  lq_alloc_fail(0, 0);
  EXPECT_STREQ(err, "out of memory");
  reader r("<a/>");
  // A reader marked this way ends with EOF, not with a failure, even though its start tag was
  // still unread. The event alone does not tell this from a normal end of the document.
  xml_mark_oom(r.x);
  EXPECT_EQ(r.next(), XML_EV_EOF);
  xml_mark_oom(nullptr);
}

TEST(Xml, NullReaderAndOutParameters) {
  // Marker values; they are set again before the failing call below to show that a failure writes
  // neither of them.
  const char *name = "untouched";
  size_t n = 99;
  EXPECT_EQ(xml_next(nullptr, &name, &n), XML_EV_EOF);
  EXPECT_EQ(xml_event(nullptr), 0);
  EXPECT_EQ(xml_depth(nullptr), 0);
  EXPECT_STREQ(xml_text(nullptr), "");
  EXPECT_EQ(xml_attr(nullptr, "a"), nullptr);
  xml_close(nullptr);

  // The bad reference stands after the root element, so three good events come first and the last
  // recorded one is the end tag.
  reader r("<a>x</a>&bad;");
  ASSERT_NE(r.x, nullptr);
  EXPECT_EQ(xml_attr(r.x, nullptr), nullptr);
  EXPECT_EQ(xml_event(r.x), 0);
  EXPECT_EQ(xml_next(r.x, &name, &n), XML_EV_START);
  // At a start event the text is empty; the name is delivered through the out parameter.
  EXPECT_STREQ(xml_text(r.x), "");
  EXPECT_EQ(xml_next(r.x, &name, &n), XML_EV_TEXT);
  EXPECT_STREQ(xml_text(r.x), "x");
  EXPECT_EQ(xml_next(r.x, &name, &n), XML_EV_END);
  name = "untouched";
  n = 99;
  EXPECT_EQ(xml_next(r.x, &name, &n), XML_EV_FAIL);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(xml_event(r.x), XML_EV_END);  // failures leave the last event
  // An empty input ends at once, and keeps ending.
  reader e("");
  EXPECT_EQ(xml_next(e.x, &name, &n), XML_EV_EOF);
  EXPECT_EQ(xml_next(e.x, &name, &n), XML_EV_EOF);
  // EOF is not recorded as an event, so a reader that delivered nothing still reports 0.
  EXPECT_EQ(xml_event(e.x), 0);
}

TEST(Xml, AttributeLookup) {
  // Lookup compares the whole stored name, prefix included, and is case-sensitive: x, dc:x and X
  // are three separate attributes.
  reader r("<a x='1' dc:x='2' X='3'><b/></a>");
  ASSERT_EQ(r.next(), XML_EV_START);
  EXPECT_STREQ(xml_attr(r.x, "x"), "1");
  EXPECT_STREQ(xml_attr(r.x, "dc:x"), "2");
  EXPECT_STREQ(xml_attr(r.x, "X"), "3");
  EXPECT_EQ(xml_attr(r.x, "y"), nullptr);
  ASSERT_EQ(r.next(), XML_EV_START);  // self-closing: attributes of its own
  EXPECT_EQ(xml_attr(r.x, "x"), nullptr);
  ASSERT_EQ(r.next(), XML_EV_END);
  // An end event has no attributes either, so values needed later must be copied while their start
  // event is current.
  EXPECT_EQ(xml_attr(r.x, "x"), nullptr);
}

TEST(Xml, AttributeLimits) {
  std::string many = "<a";
  // The first XML_MAX_ATTR values are good, and the four after them hold a bad reference that
  // would fail the tag if it were decoded.
  for (int i = 0; i < XML_MAX_ATTR + 4; i++)
    many += " k" + std::to_string(i) + "='v" + std::to_string(i) + (i >= XML_MAX_ATTR ? "&bad;" : "") + "'";
  many += "/>";
  {
    reader r(many);
    ASSERT_EQ(r.next(), XML_EV_START);  // the skipped values are not decoded
    EXPECT_EQ(r.x->nattr, XML_MAX_ATTR);
    EXPECT_STREQ(xml_attr(r.x, ("k" + std::to_string(XML_MAX_ATTR - 1)).c_str()),
                 ("v" + std::to_string(XML_MAX_ATTR - 1)).c_str());
    // The first attribute past the limit is dropped without an error, so to a caller it looks like
    // one that was absent.
    EXPECT_EQ(xml_attr(r.x, ("k" + std::to_string(XML_MAX_ATTR)).c_str()), nullptr);
  }
  // ...but they must still be well formed.
  EXPECT_EQ(events(many.substr(0, many.size() - 2) + " z/>"), "fail attribute without value\n");

  std::string long_name(100, 'n');
  {
    reader r("<a " + long_name + "='v'/>");
    ASSERT_EQ(r.next(), XML_EV_START);
    // The stored name is cut to XML_ATTR_NAME_CAP - 1 characters while the name looked up is not,
    // so the full name misses and only the cut form matches.
    EXPECT_EQ(xml_attr(r.x, long_name.c_str()), nullptr);
    EXPECT_STREQ(xml_attr(r.x, long_name.substr(0, XML_ATTR_NAME_CAP - 1).c_str()), "v");
  }
  const size_t vmax = XML_ATTR_VAL_CAP - 1;
  // With vmax - 4 bytes used, four are free and "&amp;" goes in although it needs one. With vmax -
  // 3 used, only three are free and the value ends there; the rest is not decoded, which is why
  // "&bogus;" at that place is no error. The last row fills the field exactly with a four-byte
  // character and loses the "x".
  struct {
    std::string val;
    std::string want;
  } vals[] = {
      {std::string(600, 'v'), std::string(vmax, 'v')},
      {std::string(vmax, 'v'), std::string(vmax, 'v')},
      // A reference goes in only while four bytes are free, whatever it
      // decodes to; a cut value ends at the last piece that fitted.
      {std::string(vmax - 4, 'v') + "&amp;", std::string(vmax - 4, 'v') + "&"},
      {std::string(vmax - 3, 'v') + "&amp;", std::string(vmax - 3, 'v')},
      {std::string(vmax - 3, 'v') + "&bogus;", std::string(vmax - 3, 'v')},
      {std::string(vmax - 4, 'v') + "&#x1F600;x", std::string(vmax - 4, 'v') + "\xf0\x9f\x98\x80"},
  };
  for (const auto &v : vals) {
    SCOPED_TRACE(v.val.size());
    reader r("<a k=\"" + v.val + "\"/>");
    ASSERT_EQ(r.next(), XML_EV_START);
    EXPECT_EQ(std::string(xml_attr(r.x, "k")), v.want);
  }
}

TEST(Xml, AttributeDecoding) {
  // 233 becomes the two bytes c3 a9 and 0x1F600 the four bytes f0 9f 98 80, while UTF-8 already in
  // the value passes through unchanged.
  reader r("<a v='x&amp;y&#233;' w=\"&#x1F600;\" u=\"caf\xc3\xa9\" />");
  ASSERT_EQ(r.next(), XML_EV_START);
  EXPECT_STREQ(xml_attr(r.x, "v"), "x&y\xc3\xa9");
  EXPECT_STREQ(xml_attr(r.x, "w"), "\xf0\x9f\x98\x80");
  EXPECT_STREQ(xml_attr(r.x, "u"), "caf\xc3\xa9");
}

TEST(Xml, NamesAreCut) {
  std::string name(300, 'n');
  reader r("<" + name + ">x</" + name + " >");
  const char *got;
  size_t n;
  ASSERT_EQ(xml_next(r.x, &got, &n), XML_EV_START);
  // The length reported is that of the cut name. Start and end tags are cut at the same place, so
  // a caller that compares the two still finds them equal.
  EXPECT_EQ(n, XML_NAME_CAP - 1);
  EXPECT_EQ(std::string(got), name.substr(0, XML_NAME_CAP - 1));
  ASSERT_EQ(xml_next(r.x, &got, &n), XML_EV_TEXT);
  ASSERT_EQ(xml_next(r.x, &got, &n), XML_EV_END);
  EXPECT_EQ(n, XML_NAME_CAP - 1);
}

TEST(Xml, Nesting) {
  std::string open;
  for (int i = 0; i < XML_MAX_DEPTH; i++) open += "<e>";
  // The extra element is self-closing. It would not raise the reported depth, yet it is refused
  // once XML_MAX_DEPTH elements are open.
  reader r(open + "<e/>");
  for (int i = 1; i <= XML_MAX_DEPTH; i++) {
    ASSERT_EQ(r.next(), XML_EV_START);
    EXPECT_EQ(xml_depth(r.x), i);
  }
  EXPECT_EQ(r.next(), XML_EV_FAIL);
  // The message spells the limit out, so it has to follow XML_MAX_DEPTH.
  EXPECT_STREQ(r.x->err, "nesting deeper than 32");
  // Closing and opening again keeps within the limit.
  EXPECT_EQ(events(open + "</e><e/>").find("fail"), std::string::npos);
}

TEST(Xml, LongRunsSplit) {
  // One byte of the text field is taken by the terminator, so this is the longest piece a single
  // event can carry.
  const size_t tmax = XML_TEXT_CAP - 1;
  struct {
    std::string body;
    // Plain text and CDATA differ here. A run of 5000 characters arrives whole in three pieces,
    // but 3000 characters of CDATA give one event of tmax and the rest is dropped; text after the
    // section then comes as an event of its own.
    std::vector<size_t> sizes;  // of the text events before </a>
  } cases[] = {
      {std::string(5000, 'x'), {tmax, tmax, 5000 - 2 * tmax}},
      {std::string(tmax, 'x'), {tmax}},
      {std::string(tmax + 1, 'x'), {tmax, 1}},
      {"<![CDATA[" + std::string(3000, 'c') + "]]>", {tmax}},
      {"<![CDATA[" + std::string(3000, 'c') + "]]>tail", {tmax, 4}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.size());
    reader r("<a>" + c.body + "</a>");
    ASSERT_EQ(r.next(), XML_EV_START);
    for (size_t want : c.sizes) {
      const char *t;
      size_t n;
      ASSERT_EQ(xml_next(r.x, &t, &n), XML_EV_TEXT);
      EXPECT_EQ(n, want);
      EXPECT_EQ(std::strlen(t), n);
    }
    EXPECT_EQ(r.next(), XML_EV_END);
  }
}

// A reference or a UTF-8 sequence placed at every offset around the end of
// the text field: the pieces always join up to the decoded run, no piece
// exceeds the field, and a reference is never split.
TEST(Xml, SplitReplay) {
  const size_t tmax = XML_TEXT_CAP - 1;
  struct {
    const char *raw;
    const char *decoded;
  } pieces[] = {{"&amp;", "&"}, {"&#x1F600;", "\xf0\x9f\x98\x80"}, {"\xc3\xa9", "\xc3\xa9"}, {"&lt;&gt;", "<>"}};
  for (const auto &pc : pieces) {
    // Eight offsets, from a piece that starts six bytes before the end of the field to one that
    // starts just past it.
    for (size_t at = tmax - 6; at <= tmax + 1; at++) {
      SCOPED_TRACE(std::string(pc.decoded) + " at " + std::to_string(at));
      // The 3000 characters that follow keep the run going, so the piece under test is not the
      // last thing in it.
      std::string raw = std::string(at, 'x') + pc.raw + std::string(3000, 'y');
      std::string want = std::string(at, 'x') + pc.decoded + std::string(3000, 'y');
      reader r("<a>" + raw + "</a>");
      ASSERT_EQ(r.next(), XML_EV_START);
      std::string got;
      int ev;
      const char *t;
      size_t n;
      while ((ev = xml_next(r.x, &t, &n)) == XML_EV_TEXT) {
        EXPECT_LE(n, tmax);
        // An empty event in the middle of a run would add nothing to the joined text and go
        // unnoticed, so it is ruled out here.
        EXPECT_GT(n, 0u);
        // A piece that stopped before a reference left fewer than four bytes free.
        if (n < tmax && got.size() + n < want.size()) {
          // Checks that the reader does not stop early: a short piece that is not the last must
          // leave too little room for the longest decoded reference.
          EXPECT_GT(n + XML_REF_MAX_OUT, tmax);
        }
        got.append(t, n);
      }
      EXPECT_EQ(ev, XML_EV_END);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Xml, SharedDecoderForms) {
  char out[8];
  size_t n = 0;
  const std::string s = "a&amp;b";
  EXPECT_EQ(xml_decode_exact(s.data(), s.data() + s.size(), out, sizeof out, &n), 0);
  EXPECT_STREQ(out, "a&b");
  // The count leaves out the terminator, but the capacity has to include it.
  EXPECT_EQ(n, 3u);
  // Exact decoding never cuts: four bytes need a capacity of five.
  const std::string four = "&#x1F600;";
  EXPECT_EQ(xml_decode_exact(four.data(), four.data() + four.size(), out, 5, &n), 0);
  EXPECT_EQ(xml_decode_exact(four.data(), four.data() + four.size(), out, 4, &n), -1);
  const std::string plain = "abcdefgh";
  // Eight characters and a terminator need nine bytes, so a buffer of eight is refused, where the
  // attribute decoder would have cut the value.
  EXPECT_EQ(xml_decode_exact(plain.data(), plain.data() + plain.size(), out, sizeof out, &n), -1);
  EXPECT_TRUE(xml_refs_valid(s.data(), s.data() + s.size()));
  const std::string bad = "x &nbsp; y";
  EXPECT_FALSE(xml_refs_valid(bad.data(), bad.data() + bad.size()));
  const std::string cut = "x &amp";
  // A reference still open at the end of the range is invalid too.
  EXPECT_FALSE(xml_refs_valid(cut.data(), cut.data() + cut.size()));
}

// The wide scanners classify every byte value at every position of runs of
// several lengths exactly as the table does.
TEST(Xml, NameScanAgreesWithTable) {
  // The lengths lie on, just below and just above multiples of 8 and 16, so both full blocks and
  // leftover bytes are scanned.
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 31, 40}) {
    for (int c = 0; c < 256; c++) {
      for (size_t pos = 0; pos < len; pos++) {
        std::string run(len, 'a');
        run[pos] = static_cast<char>(c);
        const char *end = xml_name_end(run.data(), run.data() + len);
        // All other bytes are "a", so the scan can stop only at the byte under test: at pos if it
        // is not a name byte, otherwise at the end of the run.
        size_t want = is_name(static_cast<unsigned char>(c)) ? len : pos;
        ASSERT_EQ(static_cast<size_t>(end - run.data()), want) << "byte " << c << " at " << pos;
      }
    }
  }
}

// Values and texts of every short length, with a reference or a delimiter
// at each place, decode the same whichever scanning loop meets them.
TEST(Xml, RunsOfEveryLength) {
  // The range starts at 0, where the value is the reference alone, and goes far enough for short
  // tails and long stretches to be met.
  for (size_t len = 0; len <= 40; len++) {
    SCOPED_TRACE(len);
    std::string plain(len, 'v');
    for (size_t at = 0; at <= len; at++) {
      std::string raw = plain.substr(0, at) + "&amp;" + plain.substr(at);
      std::string want = plain.substr(0, at) + "&" + plain.substr(at);
      EXPECT_EQ(events("<a k='" + raw + "'/>"), "start 0 a\n  @k=" + want + "\neof\n");
      // A double quote inside a single-quoted value is plain content, so the scan may stop only at
      // the kind of quote that opened the value.
      EXPECT_EQ(events("<a k='" + raw + "\"'/>"), "start 0 a\n  @k=" + want + "\"\neof\n");
      EXPECT_EQ(events("<a>" + raw + "</a>"), "start 1 a\ntext 1 \"" + want + "\"\nend 0 a\neof\n");
      // The failure replaces the whole start event: a tag is checked to its end before anything
      // about it is delivered.
      EXPECT_EQ(events("<a k='" + raw + "<'/>"), "fail '<' in attribute\n");
    }
  }
}

// xml_open_str reads a terminated text exactly as xml_open reads it with
// its strlen: the same refusals and the same events.  attr_len holds the
// length of every stored value, cut or decoded, in either quote.
TEST(Xml, TerminatedTextAndValueLengths) {
  // The rows cover a cut value, a refusal at open, a document over the size limit, a failure
  // inside a tag and an empty text, so both entry points meet every kind of outcome.
  std::vector<std::string> docs = {
      "<a x='1' y=\"&lt;&#233;\" z = '' w='" + std::string(600, 'v') + "'>t</a>",
      "<!DOCTYPE a><a/>",
      "<a>" + std::string(XML_MAX_INPUT, ' ') + "</a>",
      "<a k='v' k='&bad;'/>",
      "",
  };
  for (const char *name : {"y_prefixed", "y_didl", "y_soap", "n_bad_entity_late"})
    docs.push_back(slurp(std::string(LQDMC_FIXTURES) + "/xml/" + name + ".xml"));
  for (const std::string &doc : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    char err_n[128] = "", err_s[128] = "";
    xmlrd *a = xml_open(doc.data(), doc.size(), err_n, sizeof err_n);
    xmlrd *b = xml_open_str(doc.c_str(), err_s, sizeof err_s);
    EXPECT_STREQ(err_s, err_n);
    // Both must accept or both refuse. After this a null a also means a null b, and the loop is
    // skipped.
    ASSERT_EQ(a == nullptr, b == nullptr);
    for (int ev = 1; a && ev > 0;) {
      const char *na, *nb;
      size_t la = 0, lb = 0;
      ev = xml_next(a, &na, &la);
      ASSERT_EQ(xml_next(b, &nb, &lb), ev);
      if (ev < 0) {
        EXPECT_STREQ(b->err, a->err);
      }
      // Leaves before the names are read, because an end or a failure does not set them.
      if (ev <= 0) break;
      EXPECT_EQ(std::string(nb, lb), std::string(na, la));
      EXPECT_EQ(xml_depth(b), xml_depth(a));
      ASSERT_EQ(b->nattr, a->nattr);
      for (int i = 0; ev == XML_EV_START && i < a->nattr; i++) {
        EXPECT_STREQ(b->attr[i].val, a->attr[i].val);
        // The stored length must describe the value after decoding and cutting, not the raw text
        // between the quotes.
        EXPECT_EQ(a->attr_len[i], std::strlen(a->attr[i].val));
      }
    }
    xml_close(a);
    xml_close(b);
  }
  char err[128] = "";
  EXPECT_EQ(xml_open_str(nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "empty xml");
}

// With skip_text set, text runs are checked but neither decoded nor
// delivered: the other events and the outcome (end, or the same failure)
// are those of a plain read, and only CDATA sections still arrive as text.
TEST(Xml, SkippedTextIsCheckedNotDelivered) {
  auto read = [](const std::string &doc, bool skip, std::string *texts) {
    char err[128] = "";
    xmlrd *x = xml_open(doc.data(), doc.size(), err, sizeof err);
    if (!x) return std::string("open-fail ") + err;
    // Set straight on the reader before the first xml_next, so it governs the whole document.
    x->skip_text = skip;
    std::string out;
    for (;;) {
      const char *name;
      size_t n;
      int ev = xml_next(x, &name, &n);
      if (ev == XML_EV_TEXT) {
        *texts += std::string(name, n) + "|";
        // Text is kept out of the returned trace, so a plain and a skipping read can be compared
        // although the first has more events.
        continue;
      }
      out += std::to_string(ev) + " " + std::to_string(xml_depth(x)) + " " +
             (ev < 0 ? x->err : ev > 0 ? name : "") + "\n";
      if (ev <= 0) break;
    }
    xml_close(x);
    return out;
  };
  // Several rows put a bad reference in the text; the one with 5000 and 3000 characters has it far
  // behind several pieces, so a skipping read must still check the run to its end.
  std::vector<std::string> docs = {
      "<a>x &amp; y<b/> &#233;</a>\n",
      "<a>x &bad; y</a>",
      "<a>&#0;</a>",
      "<a>&lt</a>",
      "<a>" + std::string(5000, 't') + "&amp;" + std::string(3000, 'u') + "&#xD800;</a>",
      "<a>x<!-- c -->y<?p?>z</a>trailing",
      "<a><![CDATA[kept]]>dropped</a>",
  };
  for (const char *name : {"y_prefixed", "y_didl", "y_soap", "n_bad_entity_late"})
    docs.push_back(slurp(std::string(LQDMC_FIXTURES) + "/xml/" + name + ".xml"));
  for (const std::string &doc : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    std::string plain_texts, skipped_texts;
    EXPECT_EQ(read(doc, true, &skipped_texts), read(doc, false, &plain_texts));
    // Documents with CDATA are left out of this check, because their sections arrive as text even
    // when skipping.
    bool has_cdata = doc.find("<![CDATA[") != std::string::npos;
    if (!has_cdata) {
      EXPECT_EQ(skipped_texts, "");
    }
  }
  std::string texts;
  read("<a><![CDATA[kept]]>dropped</a>", true, &texts);
  EXPECT_EQ(texts, "kept|");
}

// ---- agreement with the plain reference reader (tests/xml_reference.h) ----

namespace {

void expect_agrees(const std::string &doc) {
  // Both readers run over the same bytes. On a mismatch the message shows the document escaped and
  // cut to 300 bytes, enough to rebuild most cases by hand.
  EXPECT_EQ(xml_ref::trace(doc.data(), doc.size()), xml_ref::trace_real(doc.data(), doc.size()))
      << "document: " << quoted(doc.data(), doc.size() < 300 ? doc.size() : 300);
}

// Pieces that end a run or a value in every way the rules know of.
const char *const TAILS[] = {"",        "&amp;",  "&lt;",     "&#233;", "&#x1F600;", "&#x10FFFF;",
                             "&#00000065;", "&#000000065;", "&bad;", "&",  "&amp",  "&#;",
                             "&#x;",   "&#0;",   "&#1;",     "&#xD800;", "&#1114112;", "\xC3\xA9",
                             "&a<b;",  "&#1\";", "&#1';",    "x"};

}  // namespace

TEST(Xml, AgreesWithReferenceOnFixtures) {
  for (const char *name : {"y_prefixed", "y_didl", "y_soap", "n_doctype_after_comment", "n_entity_in_prolog",
                           "y_decl_comment_only", "n_bad_entity_late"}) {
    SCOPED_TRACE(name);
    std::string doc = slurp(std::string(LQDMC_FIXTURES) + "/xml/" + name + ".xml");
    expect_agrees(doc);
    // Every prefix too: the input may end anywhere.
    for (size_t n = 0; n < doc.size(); n++) expect_agrees(doc.substr(0, n));
  }
}

// Runs, values and names that end right at, before and after each cut, with
// every kind of reference or tail straddling it.
TEST(Xml, AgreesWithReferenceAtLimits) {
  const size_t text = XML_TEXT_CAP - 1, val = XML_ATTR_VAL_CAP - 1;
  // Moves the tail from right at the cut to 14 bytes before it, so the longer references straddle
  // the limit at each of their bytes.
  for (size_t d = 0; d <= 14; d++) {
    for (const char *tail : TAILS) {
      SCOPED_TRACE(std::to_string(d) + " " + tail);
      // Adds none, one or two characters after the tail, so it is tried both as the end of the run
      // and with more to follow.
      std::string t = std::string(text - d, 't') + tail + std::string(d % 3, 'u');
      expect_agrees("<a>" + t + "</a>");
      // Two runs back to back pass the limit more than once, and the element is left open so that
      // the input ends inside text.
      expect_agrees("<a>" + t + t + "<b/>" + t);
      expect_agrees("<a>" + t);
      expect_agrees("<a><![CDATA[" + t + "]]>x</a>");
      std::string v = std::string(val - d, 'v') + tail + std::string(d % 3, 'w');
      // The same value in both kinds of quote: some tails contain a quote, which closes one of the
      // two early and is content in the other.
      expect_agrees("<a k=\"" + v + "\" j='" + v + "'/>");
      expect_agrees("<a k=\"" + v);
      expect_agrees("<a k='" + v + "' l='1'>");
      for (size_t cap : {XML_NAME_CAP, XML_ATTR_NAME_CAP}) {
        // For d from 0 to 6 the name is d characters under the longest that fits; from 7 on it is
        // d - 7 over it. So d = 6 gives cap - 7 and d = 14 gives cap + 6.
        std::string n(cap - 1 - (d < 7 ? d : 0) + (d >= 7 ? d - 7 : 0), 'n');
        expect_agrees("<" + n + " " + n + "='" + tail + "'></" + n + " >");
      }
    }
  }
  // The reference window: ';' at 11, 12 and 13 bytes after the '&'.
  for (const char *body : {"#0000000065", "#00000000065", "#000000000065", "#x00000041", "#x000000041",
                           "#x0000000041"}) {
    expect_agrees(std::string("<a k='&") + body + ";'>&" + body + ";</a>");
    expect_agrees(std::string("<a>&") + body + "</a>;");
  }
  std::string deep;
  // Two tags more than the limit allows, so the failure falls inside the text and prefixes on both
  // sides of it are read.
  for (int i = 0; i <= XML_MAX_DEPTH + 1; i++) deep += "<e" + std::to_string(i) + " a='1'>";
  for (size_t n = 0; n <= deep.size(); n++) expect_agrees(deep.substr(0, n));
  std::string many = "<a";
  // The names repeat every five attributes, and the values start at &#60;, a "<" that is allowed
  // because it is written as a reference.
  for (int i = 0; i < XML_MAX_ATTR + 3; i++) many += " a" + std::to_string(i % 5) + "='&#" + std::to_string(i + 60) + ";'";
  expect_agrees(many + "/>");
  // The storage is already full when this last attribute comes, so its bad reference must be
  // passed over by both readers alike.
  expect_agrees(many + " b='&bad;'/>");
}

// Documents drawn from the pieces of every construct, well and badly formed,
// with the prolog check in play at the start and across its window.
TEST(Xml, AgreesWithReferenceOnGeneratedDocuments) {
  const char *const pieces[] = {
      "<a>",        "</a>",    "<b:c x='1'>", "</b:c >",   "<d/>",      "<e k=\"v\" k='w'/>", "text",
      " \t\r\n",   "&amp;",   "&quot;",      "&#x41;",    "&#10;",     "&nbsp;",             "&",
      ";",         "<",       ">",           "/",         "=",         "'",                  "\"",
      "<!-- c -->", "<!--",    "-->",         "<?pi x?>",  "<?",        "?>",                 "<![CDATA[",
      "]]>",       "<!DOCTYPE a>", "<!ENTITY e 'x'>", "<!", "<!-",  "<a/ >",     "<a x>",              "<a x=>",
      "<a x='<'>", "</",      "<f g = 'h'/>", "\xC3\xA9", "<?xml version=\"1.0\"?>", "x='y'", "\x01"};
  const size_t np = sizeof pieces / sizeof pieces[0];
  // A fixed start makes every run of one build draw the same documents, so a mismatch can be
  // repeated. It must not be zero: the shifts and xors below would then give zero for ever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto rnd = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 20000; round++) {
    std::string doc;
    // Between 0 and 23 pieces, so empty documents occur as well.
    int count = static_cast<int>(rnd() % 24);
    for (int i = 0; i < count; i++) {
      doc += pieces[rnd() % np];
      // About one piece in sixteen is followed by up to 2099 copies of one character, long enough
      // to reach the text and value limits. The character is "x" more than half the time; the
      // other four include "&" and "<".
      if (rnd() % 16 == 0) doc += std::string(rnd() % 2100, "xy &<"[rnd() % 2 ? 0 : rnd() % 5]);
    }
    // Every fiftieth document gets between XML_PROLOG_WINDOW - 9 and XML_PROLOG_WINDOW + 2 spaces
    // in front, so a DOCTYPE that comes first ends just inside the prolog window or beyond it.
    if (round % 50 == 0) doc = std::string(XML_PROLOG_WINDOW - 9 + rnd() % 12, ' ') + doc;
    expect_agrees(doc);
    // The comparison is not fatal, so the loop stops itself at the first mismatch instead of
    // reporting thousands.
    if (HasFailure()) break;
  }
}

/*
 * Parses a JSON text into a rapidjson document with bounded nesting. The document takes its
 * content from a generator, which runs an iterative reader over the text. The reader's events pass
 * through a depth-counting filter onto the document's own stack, and the root value is set only
 * when the whole parse succeeds.
 */
#include "json_read.h"

#include "rapidjson/encodedstream.h"
#include "rapidjson/error/en.h"
#include "rapidjson/memorystream.h"
#include "rapidjson/reader.h"

namespace {

using rapidjson::SizeType;

// Passes the reader's events on to the document, refusing a level past
// the limit.  The iterative reader keeps its own state on the heap.
struct DepthLimited {
  typedef char Ch;
  rapidjson::Document &d;
  int depth = 0;
  bool too_deep = false;

  bool enter() {
    // The level is counted before it is tested, so level 64 passes and the bracket that opens
    // level 65 is refused; returning false makes the reader stop.
    if (++depth <= JSON_MAX_DEPTH) return true;
    too_deep = true;
    return false;
  }
  bool Null() { return d.Null(); }
  bool Bool(bool b) { return d.Bool(b); }
  bool Int(int i) { return d.Int(i); }
  bool Uint(unsigned u) { return d.Uint(u); }
  bool Int64(int64_t i) { return d.Int64(i); }
  bool Uint64(uint64_t u) { return d.Uint64(u); }
  bool Double(double x) { return d.Double(x); }
  bool RawNumber(const Ch *s, SizeType n, bool copy) { return d.RawNumber(s, n, copy); }
  bool String(const Ch *s, SizeType n, bool copy) { return d.String(s, n, copy); }
  bool Key(const Ch *s, SizeType n, bool copy) { return d.Key(s, n, copy); }
  bool StartObject() { return enter() && d.StartObject(); }
  bool EndObject(SizeType n) { return depth--, d.EndObject(n); }
  bool StartArray() { return enter() && d.StartArray(); }
  bool EndArray(SizeType n) { return depth--, d.EndArray(n); }
};

// The document's generator: one parse of the whole text.
struct Generator {
  const std::string &text;
  bool validate;
  std::string *err;
  bool ok = false;

  template <unsigned flags>
  bool run(rapidjson::Document &d) {
    rapidjson::MemoryStream ms(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
    rapidjson::Reader reader;
    DepthLimited h{d};
    rapidjson::ParseResult r = reader.Parse<flags | rapidjson::kParseIterativeFlag>(is, h);
    if (r) return true;
    if (err) {
      // The reader reports a refusal by the filter only as a generic termination, so too_deep
      // supplies the real reason.
      std::string why = h.too_deep ? "nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels"
                                   : rapidjson::GetParseError_En(r.Code());
      *err = why + " at offset " + std::to_string(r.Offset());
    }
    return false;
  }
  bool operator()(rapidjson::Document &d) {
    ok = validate ? run<rapidjson::kParseValidateEncodingFlag>(d) : run<rapidjson::kParseDefaultFlags>(d);
    return ok;
  }
};

}  // namespace

bool json_parse(rapidjson::Document &d, const std::string &text, std::string *err, bool validate_utf8) {
  // Populate leaves the document's value alone on failure, so a reused d would otherwise still
  // hold its former content.
  d.SetNull();
  Generator g{text, validate_utf8, err};
  d.Populate(g);  // keeps the document null when the generator fails
  return g.ok;
}

// A deliberately plain XML pull reader, written byte by byte and as
// literally as the reader's rules can be written, with std::string fields
// cut to the same capacities.  It is slow and obviously right; tests and the
// fuzz target compare the real reader's whole event trace against it.
//
// It follows the real reader's choices where the rules leave room: the end
// of the input inside an attribute gives the attribute's own messages, and
// the prolog check looks for the "?>" of an instruction from the byte right
// after its '<'.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "markup/xml.h"

namespace xml_ref {

// A stored attribute: the name is cut to its capacity and the value has its references decoded.
struct attr {
  std::string name, val;
};

// Holds a borrowed view of the input, so the bytes must outlive the reader. On failure pos stays
// at the construct that failed, while depth may already have moved.
struct reader {
  std::string_view in;
  size_t pos = 0;
  int depth = 0;
  // Last event delivered: 1 start tag, 2 end tag, 3 text. End of input and failure do not change
  // it, so the trace's last line still shows the event before.
  int ev = 0;
  std::string err, name, text;
  std::vector<attr> attrs;

  static bool name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_' || c >= 0x80;
  }
  static bool ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  // Keeps cap - 1 bytes, as a C buffer needs one for its terminator. It counts bytes, so a
  // multi-byte character can be split here.
  static std::string cut(std::string_view s, size_t cap) { return std::string(s.substr(0, cap - 1)); }

  bool at_end(size_t i) const { return i >= in.size(); }
  unsigned char at(size_t i) const { return static_cast<unsigned char>(in[i]); }
  // The start is clamped because substr throws when it lies beyond the end.
  bool has(size_t i, std::string_view lit) const { return in.substr(i < in.size() ? i : in.size()).starts_with(lit); }
  int fail(const char *m) {
    err = m;
    return -1;
  }

  // For example 0xE9 takes the second branch and gives 0xC3 0xA9.
  static void utf8(unsigned long cp, std::string &out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The body between '&' and ';' decoded into out; false when bad.
  static bool reference(std::string_view body, std::string &out) {
    if (body == "lt") return out += '<', true;
    if (body == "gt") return out += '>', true;
    if (body == "amp") return out += '&', true;
    if (body == "quot") return out += '"', true;
    if (body == "apos") return out += '\'', true;
    if (body.empty() || body[0] != '#') return false;
    size_t i = 1;
    int base = 10;
    if (i < body.size() && (body[i] == 'x' || body[i] == 'X')) base = 16, i++;
    // Refuses "#" and "#x", which have no digits and would otherwise end as code point 0.
    if (i == body.size()) return false;
    unsigned long cp = 0;
    for (; i < body.size(); i++) {
      char c = body[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      cp = cp * base + d;
      // Checked after every digit, so the next multiplication starts from at most 0x10FFFF and
      // cannot overflow, however many digits follow.
      if (cp > 0x10FFFF) return false;
    }
    // Zero and the surrogate range are not characters; below 0x20 only tab, line feed and carriage
    // return pass.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) return false;
    utf8(cp, out);
    return true;
  }

  // The decoding rule over the run [s, e) into a field of capacity cap.
  int decode(size_t s, size_t e, size_t cap, std::string &out, size_t *used) const {
    // Returns 0 when the whole run is decoded, 1 when the field is full and -1 on a bad reference;
    // out keeps what was decoded before the stop.
    out.clear();
    size_t p = s;
    int rc = 0;
    while (p < e) {
      if (in[p] != '&') {
        // One for this byte and one for the terminator: a capacity of 8 holds 7 plain bytes.
        if (out.size() + 1 + 1 > cap) {
          rc = 1;
          break;
        }
        out += in[p++];
        continue;
      }
      // The ';' must come within 12 bytes of the '&' and inside the run, so a reference body has
      // at most 11 bytes.
      size_t semi = std::string_view::npos;
      for (size_t k = 1; k <= 12 && p + k < e; k++)
        if (in[p + k] == ';') {
          semi = p + k;
          break;
        }
      if (semi == std::string_view::npos) {
        rc = -1;
        break;
      }
      // Room for the longest UTF-8 form is demanded whatever the reference decodes to: with
      // capacity 8, "&lt;" fits after 3 bytes but not after 4. The test precedes the decoding, so
      // a full field wins over a bad body.
      if (out.size() + 4 + 1 > cap) {
        rc = 1;
        break;
      }
      if (!reference(in.substr(p + 1, semi - p - 1), out)) {
        rc = -1;
        break;
      }
      p = semi + 1;
    }
    // The count stops before the first byte or '&' not taken, never inside a reference, so
    // decoding can resume there.
    if (used) *used = p - s;
    return rc;
  }

  // Comments and processing instructions produce no event: the loop steps over them until it
  // reaches an event, the end or an error.
  int comment_etc_or_event() {
    for (;;) {
      if (at_end(pos)) return 0;
      if (in[pos] != '<') {
        size_t e = pos;
        while (e < in.size() && in[e] != '<') e++;
        std::string t;
        size_t used = 0;
        // A full field is no error here. Only the used bytes are consumed, so a long run arrives
        // as several text events, the next call going on where this one stopped. A bad reference
        // ahead of that point drops the whole piece.
        if (decode(pos, e, XML_TEXT_CAP, t, &used) < 0) return fail("bad entity");
        pos += used;
        text = t;
        ev = 3;
        return 3;
      }
      if (pos + 1 == in.size()) return fail("truncated tag");
      char c = in[pos + 1];
      if (c == '!') {
        if (has(pos + 2, "--")) {
          // The search starts after the opening "<!--", so its own dashes cannot serve as the end,
          // as in "<!-->".
          size_t open = pos + 4, m = std::string_view::npos;
          for (size_t i = open; i + 3 <= in.size(); i++)
            if (in.substr(i, 3) == "-->") {
              m = i;
              break;
            }
          if (m == std::string_view::npos) return fail("unterminated comment");
          pos = m + 3;
          continue;
        }
        if (has(pos + 2, "[CDATA[")) {
          size_t open = pos + 9, m = std::string_view::npos;
          for (size_t i = open; i + 3 <= in.size(); i++)
            if (in.substr(i, 3) == "]]>") {
              m = i;
              break;
            }
          if (m == std::string_view::npos) return fail("unterminated CDATA");
          // A section too long for the field is cut between characters.
          std::string_view body = in.substr(open, m - open);
          // Unlike plain text, the part that does not fit is dropped, since pos moves past the
          // whole section. References stay undecoded, and an empty section still gives a text
          // event.
          text = std::string(body.substr(0, utf8_keep(body.data(), body.size(), XML_TEXT_CAP - 1)));
          pos = m + 3;
          ev = 3;
          return 3;
        }
        return fail("DOCTYPE/declaration not allowed");
      }
      if (c == '?') {
        size_t m = std::string_view::npos;
        // Starting two bytes in means that "<?>" does not close itself.
        for (size_t i = pos + 2; i + 2 <= in.size(); i++)
          if (in.substr(i, 2) == "?>") {
            m = i;
            break;
          }
        if (m == std::string_view::npos) return fail("unterminated processing instruction");
        pos = m + 2;
        continue;
      }
      if (c == '/') return end_tag();
      return start_tag();
    }
  }

  // The depth reported is the one after closing: "<a></a>" gives 1, then 0. The name is not
  // compared with that of the start tag.
  int end_tag() {
    size_t i = pos + 2, s = i;
    while (!at_end(i) && name_byte(at(i))) i++;
    size_t ne = i;
    while (!at_end(i) && ws(at(i))) i++;
    if (at_end(i) || in[i] != '>') return fail("malformed end tag");
    name = cut(in.substr(s, ne - s), XML_NAME_CAP);
    depth--;
    pos = i + 1;
    ev = 2;
    return 2;
  }

  // On success i is left just past the closing quote, ready for the next attribute or the end of
  // the tag.
  int attribute(size_t &i) {
    size_t s = i;
    while (!at_end(i) && name_byte(at(i))) i++;
    if (i == s) return fail("malformed attribute");
    size_t ne = i;
    while (!at_end(i) && ws(at(i))) i++;
    if (at_end(i) || in[i] != '=') return fail("attribute without value");
    i++;
    while (!at_end(i) && ws(at(i))) i++;
    if (at_end(i) || (in[i] != '"' && in[i] != '\'')) return fail("attribute without quote");
    char q = in[i++];
    size_t vs = i;
    for (;; i++) {
      if (at_end(i)) return fail("unterminated attribute");
      if (in[i] == q) break;
      if (in[i] == '<') return fail("'<' in attribute");
    }
    // Attributes beyond the limit are still checked for syntax but not stored, and their
    // references are not decoded.
    if (attrs.size() < static_cast<size_t>(XML_MAX_ATTR)) {
      attr a;
      a.name = cut(in.substr(s, ne - s), XML_ATTR_NAME_CAP);
      // Only -1 fails; a value too long for the field is kept cut, and a bad reference after the
      // cut goes unnoticed.
      if (decode(vs, i, XML_ATTR_VAL_CAP, a.val, nullptr) < 0) return fail("bad entity in attribute");
      attrs.push_back(a);
    }
    i++;
    return 0;
  }

  int start_tag() {
    size_t s = pos + 1, i = s;
    while (!at_end(i) && name_byte(at(i))) i++;
    if (i == s) return fail("malformed tag");
    if (at_end(i)) return fail("truncated tag");
    size_t ne = i;
    // The old depth is tested, but the increment happens even on refusal, so the failing trace
    // line shows one more than the limit.
    if (depth++ >= XML_MAX_DEPTH) return fail("nesting deeper than 32");
    // Cleared only here, so the attributes outlast later text and end events until the next start
    // tag.
    attrs.clear();
    bool self_close = false;
    for (;;) {
      while (!at_end(i) && ws(at(i))) i++;
      if (at_end(i)) return fail("truncated tag");
      if (in[i] == '/') {
        if (at_end(i + 1)) return fail("truncated tag");
        if (in[i + 1] != '>') return fail("malformed self-close");
        self_close = true;
        i += 2;
        break;
      }
      if (in[i] == '>') {
        i++;
        break;
      }
      if (attribute(i) < 0) return -1;
    }
    // Name and pos are set only once the whole tag has parsed.
    name = cut(in.substr(s, ne - s), XML_NAME_CAP);
    pos = i;
    // A self-closed element gives no end event, so its start event already shows the depth outside
    // it.
    if (self_close) depth--;
    ev = 1;
    return 1;
  }

  // Returns 1, 2 or 3 for an event, 0 at the end of input and -1 on failure with the message in
  // err.
  int next() { return comment_etc_or_event(); }
};

// The open checks, in order; "" when the text is accepted.
inline std::string open_check(const char *s, size_t n) {
  // Only a null pointer counts as empty; zero bytes at a valid pointer are accepted.
  if (!s) return "empty xml";
  if (n > XML_MAX_INPUT) {
    char b[64];
    std::snprintf(b, sizeof b, "xml over %u bytes", 262144u);
    return b;
  }
  for (size_t i = 0; i < n; i++)
    if (s[i] == 0) return "NUL byte in xml";
  // Nothing this short can hold "<!DOCTYPE", but the NUL check above has already covered it.
  if (n < 9) return "";
  // Only the window is searched, so a prolog that runs past it is accepted here; the reader itself
  // still refuses such declarations when it meets them.
  std::string_view w(s, n < XML_PROLOG_WINDOW ? n : XML_PROLOG_WINDOW);
  size_t q = 0;
  for (;;) {
    size_t lt = w.find('<', q);
    if (lt == std::string_view::npos) return "";
    if (w.substr(lt).starts_with("<?")) {
      // Searching from lt + 1 lets "<?>" count as complete, which the reader's own search does
      // not.
      size_t m = w.find("?>", lt + 1);
      if (m == std::string_view::npos) return "";
      q = m + 2;
      continue;
    }
    if (w.substr(lt).starts_with("<!--")) {
      size_t m = w.find("-->", lt + 4);
      if (m == std::string_view::npos) return "";
      q = m + 3;
      continue;
    }
    if (w.substr(lt).starts_with("<!")) {
      // Both keywords are tested only with nine bytes left in the window, although "<!ENTITY" has
      // eight.
      if (w.size() - lt < 9) return "";
      if (w.substr(lt, 9) == "<!DOCTYPE") return "DOCTYPE not allowed";
      if (w.substr(lt, 8) == "<!ENTITY") return "ENTITY not allowed";
    }
    return "";
  }
}

// The length prefix keeps field borders clear whatever the bytes are: "a b" becomes "3:a b " and
// an empty field "0: ".
inline void put(std::string &out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
  out += ' ';
}

// The whole trace of the reference over [s, s + n): every event with its
// depth, name or text and stored attributes, then the outcome.
inline std::string trace(const char *s, size_t n) {
  std::string m = open_check(s, n);
  if (!m.empty()) return "open-fail " + m + "\n";
  reader r;
  r.in = std::string_view(s ? s : "", n);
  std::string out;
  for (;;) {
    int ev = r.next();
    // Depth and last event are written for the end and for failures too, so leftover state is
    // compared as well.
    out += std::to_string(ev) + " " + std::to_string(r.depth) + " " + std::to_string(r.ev) + " ";
    if (ev == -1) out += r.err;
    if (ev == 1 || ev == 2) put(out, r.name);
    if (ev == 3) put(out, r.text);
    if (ev == 1)
      for (const attr &a : r.attrs) put(out, a.name), put(out, a.val);
    out += "\n";
    if (ev <= 0) break;
  }
  return out;
}

// The same trace from the real reader.
inline std::string trace_real(const char *s, size_t n) {
  // The layout must match trace() byte for byte, as the two strings are compared whole.
  char err[XML_ERR_CAP] = "";
  xmlrd *x = xml_open(s, n, err, sizeof err);
  if (!x) return std::string("open-fail ") + err + "\n";
  std::string out;
  for (;;) {
    const char *name = nullptr;
    size_t len = 0;
    int ev = xml_next(x, &name, &len);
    out += std::to_string(ev) + " " + std::to_string(xml_depth(x)) + " " + std::to_string(xml_event(x)) + " ";
    if (ev == -1) out += x->err;
    // One call covers both cases of the reference, since xml_next hands back the name or the text
    // through the same pair.
    if (ev > 0) put(out, std::string_view(name, len));
    if (ev == 1) {
      for (int i = 0; i < x->nattr; i++) put(out, x->attr[i].name), put(out, x->attr[i].val);
    }
    out += "\n";
    if (ev <= 0) break;
  }
  // Closed only after the last read of the error and attributes, which live in the reader.
  xml_close(x);
  return out;
}

}  // namespace xml_ref

// SOAP action request parser: one pass over the request text that finds the
// Body, its action element (name and namespace URI) and the action's
// argument elements with their decoded values.  It shares the character
// classes and the reference rules of the XML reader but keeps its own
// scanner, because it must track namespace scope and element structure,
// which the reader deliberately ignores.
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "markup/soap_request.h"
#include "markup/xml_chars.h"

namespace {

// Namespace declarations in scope at once; further ones are ignored, which
// at worst leaves the action's namespace empty.
constexpr int SOAP_MAX_NSDECL = 64;
constexpr size_t SOAP_PREFIX_CAP = 32;  // prefix bytes kept, terminator included
// Ordinary attribute values up to this length have their references
// checked; longer ones are skipped unread, as nothing uses them.
constexpr size_t SOAP_ATTR_CHECK_MAX = 255;

struct nsdecl {
  char prefix[SOAP_PREFIX_CAP];  // "" for a default declaration
  char uri[SOAP_NS_CAP];
  int depth;  // depth of the declaring element; it leaves scope with it
};

// The part of a qualified name after its first colon.
std::string_view local_of(std::string_view q) {
  size_t c = q.find(':');
  return c == std::string_view::npos ? q : q.substr(c + 1);
}

// Frees the scratch text however the parse ends.
struct scratch_guard {
  char *p;
  ~scratch_guard() { std::free(p); }
};

class soap_parser {
 public:
  soap_parser(const char *s, size_t n, soap_req *r, char *text) : p_(s), e_(s + n), r_(r), text_(text) {}

  // nullptr on success, else the failure message.
  const char *run();

 private:
  const char *text_run(const char *s, const char *e);
  const char *append_raw(const char *s, size_t n);
  const char *start_tag();
  const char *end_tag();
  const char *attribute(const char *&q);
  void leave_scope(int d);

  const char *p_;  // next byte to read
  const char *e_;  // one past the last byte
  soap_req *r_;

  int depth_ = 0;          // open elements
  int body_depth_ = -1;    // depth of Body's children; -1 until Body is found
  int action_depth_ = -1;  // depth of the action's children; -1 until found
  // Body and action are only recognised while their parent is still open,
  // so elements after them (a trailing header, a second Body child) are
  // never taken for the action or its arguments.
  bool body_open_ = false;
  bool action_open_ = false;
  int arg_open_ = -1;  // depth inside the argument being read, -1 if none

  nsdecl ns_[SOAP_MAX_NSDECL];
  int nns_ = 0;

  char *text_;       // the open argument's value so far (SOAP_MAX_VAL + 1 bytes)
  size_t textn_ = 0;
};

const char *soap_parser::append_raw(const char *s, size_t n) {
  if (n > SOAP_MAX_VAL - textn_) return "argument over 8 KiB";
  std::memcpy(text_ + textn_, s, n);
  textn_ += n;
  return nullptr;
}

const char *soap_parser::text_run(const char *s, const char *e) {
  size_t raw = static_cast<size_t>(e - s);
  if (arg_open_ < 0)
    return xml_refs_valid(s, e) ? nullptr : "bad entity or character reference";
  if (raw > SOAP_MAX_VAL - textn_) return "argument over 8 KiB";
  // Decoding never lengthens a run, so the room checked above suffices.
  size_t outn = 0;
  if (xml_decode_exact(s, e, text_ + textn_, SOAP_MAX_VAL + 1 - textn_, &outn) != 0)
    return "bad entity or character reference";
  textn_ += outn;
  return nullptr;
}

void soap_parser::leave_scope(int d) {
  while (nns_ > 0 && ns_[nns_ - 1].depth == d) nns_--;
}

// One attribute at q (a name byte); q ends after its closing quote.
const char *soap_parser::attribute(const char *&q) {
  const char *ns = q;
  q = xml_name_end(q, e_);
  std::string_view name(ns, static_cast<size_t>(q - ns));
  q = xml_skip_ws(q, e_);
  if (q == e_ || *q != '=') return "truncated or malformed XML";
  q = xml_skip_ws(q + 1, e_);
  if (q == e_ || (*q != '"' && *q != '\'')) return "truncated or malformed XML";
  const char *vs = q + 1;
  const char *ve = static_cast<const char *>(std::memchr(vs, *q, static_cast<size_t>(e_ - vs)));
  const char *scan_end = ve ? ve : e_;
  if (std::memchr(vs, '<', static_cast<size_t>(scan_end - vs))) return "'<' in attribute";
  if (!ve) return "truncated or malformed XML";
  q = ve + 1;

  bool is_decl = name == "xmlns" || name.starts_with("xmlns:");
  if (is_decl && nns_ < SOAP_MAX_NSDECL) {
    nsdecl &d = ns_[nns_];
    copy_field(d.prefix, name.size() > 5 ? name.substr(6) : std::string_view());
    if (xml_decode_exact(vs, ve, d.uri, sizeof d.uri) != 0) return "bad namespace URI";
    d.depth = depth_ + 1;
    nns_++;
    return nullptr;
  }
  if (static_cast<size_t>(ve - vs) <= SOAP_ATTR_CHECK_MAX && !xml_refs_valid(vs, ve))
    return "bad entity in attribute";
  return nullptr;
}

const char *soap_parser::start_tag() {
  const char *ns = p_ + 1;
  const char *q = xml_name_end(ns, e_);
  if (q == ns) return "malformed tag";
  if (depth_ >= SOAP_MAX_DEPTH) return "nesting deeper than 32";
  std::string_view qname(ns, static_cast<size_t>(q - ns));

  bool self_close = false;
  for (;;) {
    q = xml_skip_ws(q, e_);
    if (q == e_) return "truncated or malformed XML";
    if (*q == '>') break;
    if (*q == '/') {
      if (q + 1 == e_ || q[1] != '>') return "truncated or malformed XML";
      self_close = true;
      q++;
      break;
    }
    if (!is_name(static_cast<unsigned char>(*q))) return "malformed attribute";
    if (const char *m = attribute(q)) return m;
  }
  p_ = q + 1;

  std::string_view local = local_of(qname);
  bool is_arg = false;
  if (arg_open_ >= 0) {
    return "element inside an argument";
  } else if (body_depth_ < 0) {
    if (local == "Body") {
      body_depth_ = depth_ + 1;
      body_open_ = !self_close;
    }
  } else if (action_depth_ < 0 && body_open_ && depth_ == body_depth_) {
    if (local.size() >= SOAP_NAME_CAP) return "action name too long";
    copy_field(r_->action, local);
    size_t c = qname.find(':');
    std::string_view prefix = c == std::string_view::npos ? std::string_view() : qname.substr(0, c);
    for (int i = nns_ - 1; i >= 0; i--) {
      if (prefix == ns_[i].prefix) {
        copy_field(r_->ns, ns_[i].uri);
        break;
      }
    }
    action_depth_ = depth_ + 1;
    action_open_ = !self_close;
  } else if (action_open_ && depth_ == action_depth_) {
    if (r_->nargs >= SOAP_MAX_ARGS) return "more than 32 arguments";
    if (local.size() >= SOAP_NAME_CAP) return "argument name too long";
    copy_field(r_->args[r_->nargs].name, local);
    textn_ = 0;
    arg_open_ = depth_ + 1;
    is_arg = true;
  }

  if (!self_close) {
    depth_++;
    return nullptr;
  }
  if (is_arg) {
    char *v = lq_strndup("", 0);
    if (!v) return "out of memory";
    r_->args[r_->nargs++].val = v;
    arg_open_ = -1;
  }
  leave_scope(depth_ + 1);
  return nullptr;
}

const char *soap_parser::end_tag() {
  const char *q = xml_skip_ws(xml_name_end(p_ + 2, e_), e_);
  if (q == e_ || *q != '>') return "truncated or malformed XML";
  p_ = q + 1;

  if (arg_open_ >= 0 && depth_ == arg_open_) {
    char *v = lq_strndup(text_, textn_);
    if (!v) return "out of memory";
    r_->args[r_->nargs++].val = v;
    arg_open_ = -1;
  }
  if (action_open_ && depth_ == action_depth_) action_open_ = false;
  if (body_open_ && depth_ == body_depth_) body_open_ = false;
  leave_scope(depth_);
  if (depth_ == 0) return "unbalanced end tag";
  depth_--;
  return nullptr;
}

const char *soap_parser::run() {
  for (;;) {
    const char *lt = static_cast<const char *>(std::memchr(p_, '<', static_cast<size_t>(e_ - p_)));
    if (!lt) lt = e_;
    if (lt > p_) {
      if (const char *m = text_run(p_, lt)) return m;
      p_ = lt;
    }
    if (p_ == e_) break;
    if (p_ + 1 == e_) return "truncated or malformed XML";

    std::string_view rest(p_, static_cast<size_t>(e_ - p_));
    const char *m = nullptr;
    if (p_[1] == '!') {
      if (rest.size() < 5) return "DTD / declaration not allowed";
      if (rest.starts_with("<!--")) {
        size_t close = rest.find("-->", 4);
        if (close == std::string_view::npos) return "truncated or malformed XML";
        p_ += close + 3;
      } else if (rest.starts_with("<![CDATA[")) {
        size_t close = rest.find("]]>", 9);
        if (close == std::string_view::npos) return "truncated or malformed XML";
        if (arg_open_ >= 0) m = append_raw(p_ + 9, close - 9);
        p_ += close + 3;
      } else {
        return "DTD / declaration not allowed";
      }
    } else if (p_[1] == '?') {
      size_t close = rest.find("?>", 2);
      if (close == std::string_view::npos) return "truncated or malformed XML";
      p_ += close + 2;
    } else if (p_[1] == '/') {
      m = end_tag();
    } else {
      m = start_tag();
    }
    if (m) return m;
  }
  if (depth_ > 0) return "unclosed element";
  if (body_depth_ < 0) return "no s:Body";
  if (action_depth_ < 0) return "no action element";
  return nullptr;
}

}  // namespace

int soap_parse(const char *body, size_t n, soap_req *r) {
  if (!r) return -1;
  std::memset(r, 0, sizeof *r);
  const char *msg = nullptr;
  if (!body)
    msg = "empty body";
  else if (n > SOAP_MAX_BODY)
    msg = "body over 64 KiB";
  else if (std::memchr(body, 0, n))
    msg = "NUL byte in body";
  if (msg) {
    copy_field(r->err, msg);
    return -1;
  }
  scratch_guard text{static_cast<char *>(lq_malloc(SOAP_MAX_VAL + 1))};
  if (!text.p)
    msg = "out of memory";
  else if (n == 0)
    msg = "no s:Body";
  else
    msg = soap_parser(body, n, r, text.p).run();
  if (!msg) return 0;
  soap_free(r);
  copy_field(r->err, msg);
  return -1;
}

void soap_free(soap_req *r) {
  if (!r) return;
  for (soap_arg &a : r->args) {
    std::free(a.val);
    a.val = nullptr;
  }
  r->nargs = 0;
}

const char *soap_arg_get(const soap_req *r, const char *name) {
  if (!r || !name) return nullptr;
  for (int i = 0; i < r->nargs && i < SOAP_MAX_ARGS; i++)
    if (r->args[i].val && std::strcmp(r->args[i].name, name) == 0) return r->args[i].val;
  return nullptr;
}

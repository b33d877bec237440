// The XML pull reader for everything that arrives from the network (device
// descriptions, SOAP responses, DIDL-Lite).  The input is scanned in place
// with byte searches and decoded straight into the reader's fixed fields, so
// a document costs one allocation and an event costs none.  Declarations are
// refused outright: without them no entity can expand beyond the five
// predefined ones, which is what makes the fixed fields safe.
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "markup/xml.h"
#include "markup/xml_chars.h"

namespace {

int fail(xmlrd *x, const char *msg) {
  copy_field(x->err, msg);
  return XML_EV_FAIL;
}

// First occurrence of the two-byte or three-byte marker m at or after p
// and wholly before e; NULL when there is none.
const char *find_marker(const char *p, const char *e, const char *m, size_t mn) {
  if (p >= e || static_cast<size_t>(e - p) < mn) return nullptr;
  return static_cast<const char *>(memmem(p, static_cast<size_t>(e - p), m, mn));
}

bool starts(const char *p, const char *e, const char *lit, size_t n) {
  return static_cast<size_t>(e - p) >= n && std::memcmp(p, lit, n) == 0;
}

// Refuses a document type or entity declaration among the first
// XML_PROLOG_WINDOW bytes, skipping the XML declaration, processing
// instructions and comments before it.  Returns the message or NULL.
const char *prolog_check(const char *s, size_t n) {
  const char *e = s + (n < XML_PROLOG_WINDOW ? n : XML_PROLOG_WINDOW);
  const char *q = s;
  for (;;) {
    const char *lt = static_cast<const char *>(std::memchr(q, '<', static_cast<size_t>(e - q)));
    if (!lt) return nullptr;
    if (starts(lt, e, "<?", 2)) {
      const char *m = find_marker(lt + 1, e, "?>", 2);
      if (!m) return nullptr;
      q = m + 2;
      continue;
    }
    if (starts(lt, e, "<!--", 4)) {
      const char *m = find_marker(lt + 4, e, "-->", 3);
      if (!m) return nullptr;
      q = m + 3;
      continue;
    }
    if (starts(lt, e, "<!", 2)) {
      if (e - lt < 9) return nullptr;
      if (std::memcmp(lt, "<!DOCTYPE", 9) == 0) return "DOCTYPE not allowed";
      if (std::memcmp(lt, "<!ENTITY", 8) == 0) return "ENTITY not allowed";
    }
    return nullptr;
  }
}

// ---- word-at-a-time scanning ---------------------------------------------
// Delimiters are found eight bytes at a time, copying as the scan goes, so
// that the short runs of a typical document (names, values, titles, URLs)
// cost neither a library call nor a second pass.  Loads never go past the
// run given, so the input needs no sentinel.

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;

// The high bit of each byte of w that equals c.  Bits above a true match may
// be set spuriously, but the lowest one set is always a true match.
inline uint64_t bytes_eq(uint64_t w, unsigned char c) {
  uint64_t v = w ^ (ONES * c);
  return (v - ONES) & ~v & HIGHS;
}

// Eight input bytes as a word whose lowest byte is the first one.
inline uint64_t load8(const char *p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

inline void store8(char *o, uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  std::memcpy(o, &w, 8);
}

inline size_t first_match(uint64_t m) { return static_cast<size_t>(__builtin_ctzll(m)) >> 3; }

// Copies bytes from p into out until the first a, b or c among the first n,
// and returns its offset (n when there is none).  in_avail >= n bytes may be
// read at p and out_avail >= n bytes written at out: the wide loop may load
// and store past n, never past those.
inline size_t copy_until(const char *p, size_t n, size_t in_avail, char *out, size_t out_avail, char a,
                         char b, char c) {
  size_t k = 0;
#if XML_SIMD_SSE2
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  while (k < n && k + 16 <= in_avail && k + 16 <= out_avail) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), w);
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb)), _mm_cmpeq_epi8(w, vc));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (n - k < 16) bits &= (1u << (n - k)) - 1;
    if (bits) return k + static_cast<size_t>(__builtin_ctz(bits));
    if (n - k <= 16) return n;
    k += 16;
  }
#else
  (void)in_avail;
  (void)out_avail;
#endif
  while (k + 8 <= n) {
    uint64_t w = load8(p + k);
    store8(out + k, w);
    uint64_t m = bytes_eq(w, static_cast<unsigned char>(a)) | bytes_eq(w, static_cast<unsigned char>(b)) |
                 bytes_eq(w, static_cast<unsigned char>(c));
    if (m) return k + first_match(m);
    k += 8;
  }
  for (; k < n; k++) {
    char ch = p[k];
    if (ch == a || ch == b || ch == c) break;
    out[k] = ch;
  }
  return k;
}

// Offset of the first a or b among the n bytes at p, or n.
inline size_t scan_until(const char *p, size_t n, char a, char b) {
  size_t k = 0;
#if XML_SIMD_SSE2
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  while (k + 16 <= n) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, va), _mm_cmpeq_epi8(w, vb))));
    if (bits) return k + static_cast<size_t>(__builtin_ctz(bits));
    k += 16;
  }
#endif
  while (k + 8 <= n) {
    uint64_t w = load8(p + k);
    uint64_t m = bytes_eq(w, static_cast<unsigned char>(a)) | bytes_eq(w, static_cast<unsigned char>(b));
    if (m) return k + first_match(m);
    k += 8;
  }
  while (k < n && p[k] != a && p[k] != b) k++;
  return k;
}

// Copies the n-byte name at s into a field of capacity cap, cut to cap - 1
// bytes and terminated.  Names are short, so whole words are moved when both
// the input (up to e) and the field have room for them.
inline size_t copy_name(char *dst, size_t cap, const char *s, size_t n, const char *e) {
  size_t m = n < cap - 1 ? n : cap - 1;
  size_t words = (m + 7) & ~static_cast<size_t>(7);
  if (words <= cap && words <= static_cast<size_t>(e - s)) {
    for (size_t k = 0; k < words; k += 8) std::memcpy(dst + k, s + k, 8);
  } else {
    std::memcpy(dst, s, m);
  }
  dst[m] = 0;
  return m;
}

// ---- references -------------------------------------------------------------

// Decodes the reference at amp, in a run that ends at the first `stop` byte
// (the '<' after text, the closing quote of a value) or at e, into out with
// `room` bytes free.  Returns the bytes written (with *raw the input
// consumed), 0 when fewer than XML_REF_MAX_OUT bytes are free, or -1 for a
// bad reference.  A missing ';' is bad whatever the room.
inline int ref_at(const char *amp, const char *e, char stop, char *out, size_t room, size_t *raw) {
  // The five predefined names are recognised in place: their ';' is the
  // first one after the '&' and lies well inside the window.
  size_t len = 0;
  if (char c = xml_predefined_at(amp, e, &len)) {
    if (room < XML_REF_MAX_OUT) return 0;
    out[0] = c;
    *raw = len;
    return 1;
  }
  const char *semi = xml_ref_semi(amp, e);
  if (semi && std::memchr(amp + 1, stop, static_cast<size_t>(semi - amp - 1))) semi = nullptr;
  if (!semi) return -1;
  if (room < XML_REF_MAX_OUT) return 0;
  int k = xml_ref_body(amp + 1, semi, out);
  if (k > 0) *raw = static_cast<size_t>(semi + 1 - amp);
  return k;
}

// The text rule's decoding over the run that starts at p0 and
// ends at the next '<' (or e), finding that end on the way.
int decode_text(const char *p0, const char *e, char *out, size_t cap, size_t *used, size_t *outn) {
  const char *p = p0;
  size_t o = 0;
  int rc = XML_DECODE_DONE;
  for (;;) {
    size_t room = cap - 1 - o;
    size_t left = static_cast<size_t>(e - p);
    size_t k = copy_until(p, left < room ? left : room, left, out + o, cap - o, '<', '&', '<');
    o += k;
    p += k;
    if (p == e || *p == '<') break;
    if (*p != '&') {
      rc = XML_DECODE_PARTIAL;
      break;
    }
    size_t raw = 0;
    int w = ref_at(p, e, '<', out + o, cap - 1 - o, &raw);
    if (w <= 0) {
      rc = w < 0 ? XML_DECODE_BAD : XML_DECODE_PARTIAL;
      break;
    }
    o += static_cast<size_t>(w);
    p += raw;
  }
  out[o] = 0;
  *used = static_cast<size_t>(p - p0);
  *outn = o;
  return rc;
}

int deliver(xmlrd *x, int ev, const char *field, size_t n, const char **name, size_t *namelen) {
  x->ev = ev;
  *name = field;
  *namelen = n;
  return ev;
}

int read_text(xmlrd *x, const char **name, size_t *namelen) {
  size_t used = 0, n = 0;
  int rc = decode_text(x->p, x->end, x->text, XML_TEXT_CAP, &used, &n);
  // A bad reference is reported where it stands (decoding stopped at its
  // '&'), whichever text event, or the check of skipped text, meets it.
  x->p += used;
  if (rc == XML_DECODE_BAD) return fail(x, "bad entity");
  return deliver(x, XML_EV_TEXT, x->text, n, name, namelen);
}

// The text rule for an owner that set skip_text: the run up to the next
// '<' is checked exactly as decoding would check it (every reference must
// be good), then passed over without being decoded or delivered.
int pass_text(xmlrd *x) {
  const char *p = x->p;
  const char *e = x->end;
  for (;;) {
    p += scan_until(p, static_cast<size_t>(e - p), '<', '&');
    if (p == e || *p == '<') break;
    char ref[XML_REF_MAX_OUT];
    size_t raw = 0;
    if (ref_at(p, e, '<', ref, sizeof ref, &raw) <= 0) {
      x->p = p;
      return fail(x, "bad entity");
    }
    p += raw;
  }
  x->p = p;
  return 0;
}

int read_cdata(xmlrd *x, const char **name, size_t *namelen) {
  const char *c = x->p + 9;
  const char *m = find_marker(c, x->end, "]]>", 3);
  if (!m) return fail(x, "unterminated CDATA");
  size_t n = copy_field(x->text, std::string_view(c, static_cast<size_t>(m - c)));
  x->p = m + 3;
  return deliver(x, XML_EV_TEXT, x->text, n, name, namelen);
}

// Decodes the value that starts at p, after its opening quote Q, into
// out (XML_ATTR_VAL_CAP bytes, terminated), stopping at the closing quote,
// a '<', a bad reference (*bad set) or when the field is full.  Returns
// the position reached and sets *outn to the bytes written.  The quote is
// a template parameter so that the scan's comparison vectors are constants:
// built from a variable, the compiler spilled the quote byte and reloaded it
// as a wider word, and that failed store-to-load forwarding cost more than
// the rest of a short value.
template <char Q>
const char *decode_value(const char *p, const char *e, char *out, size_t *outn, bool *bad) {
  size_t o = 0;
  for (;;) {
    size_t room = XML_ATTR_VAL_CAP - 1 - o;
    size_t left = static_cast<size_t>(e - p);
    size_t k = copy_until(p, left < room ? left : room, left, out + o, XML_ATTR_VAL_CAP - o, Q, '<', '&');
    o += k;
    p += k;
    if (p == e || *p != '&') break;
    size_t raw = 0;
    int w = ref_at(p, e, Q, out + o, XML_ATTR_VAL_CAP - 1 - o, &raw);
    if (w <= 0) {
      *bad = w < 0;
      break;
    }
    o += static_cast<size_t>(w);
    p += raw;
  }
  out[o] = 0;
  *outn = o;
  return p;
}

// One attribute at r (a name byte or not); on success *next is the byte
// after its closing quote.  The value is decoded while its end is searched;
// a '<' or a missing closing quote still outranks a bad reference found
// earlier in it, as if the whole value had been checked first.
int read_attr(xmlrd *x, const char *r, const char **next) {
  const char *e = x->end;
  const char *ne = xml_name_end(r, e);
  if (ne == r) return fail(x, "malformed attribute");
  // Writers rarely put white space around the '=': look for it only when
  // the byte at hand is not the one expected, which keeps a loop whose trip
  // count varies (and mispredicts) off the common path.
  const char *v = ne < e && *ne == '=' ? ne : xml_skip_ws(ne, e);
  if (v == e || *v != '=') return fail(x, "attribute without value");
  v++;
  if (v < e && *v != '"' && *v != '\'') v = xml_skip_ws(v, e);
  if (v == e || (*v != '"' && *v != '\'')) return fail(x, "attribute without quote");
  const char q = *v;
  const char *p = v + 1;
  bool bad = false;
  if (x->nattr < XML_MAX_ATTR) {
    xml_attr_slot *a = &x->attr[x->nattr];
    copy_name(a->name, XML_ATTR_NAME_CAP, r, static_cast<size_t>(ne - r), e);
    size_t n = 0;
    p = q == '"' ? decode_value<'"'>(p, e, a->val, &n, &bad) : decode_value<'\''>(p, e, a->val, &n, &bad);
    x->attr_len[x->nattr] = static_cast<unsigned short>(n);
  }
  if (p < e && *p != q && *p != '<') p += scan_until(p, static_cast<size_t>(e - p), q, '<');
  if (p == e) return fail(x, "unterminated attribute");
  if (*p == '<') return fail(x, "'<' in attribute");
  if (bad) return fail(x, "bad entity in attribute");
  if (x->nattr < XML_MAX_ATTR) x->nattr++;
  *next = p + 1;
  return 0;
}

int read_start(xmlrd *x, const char **name, size_t *namelen) {
  const char *e = x->end;
  const char *q = x->p + 1;
  const char *ne = xml_name_end(q, e);
  if (ne == q) return fail(x, "malformed tag");
  if (ne == e) return fail(x, "truncated tag");
  if (x->depth++ >= XML_MAX_DEPTH) return fail(x, "nesting deeper than 32");
  x->nattr = 0;
  const char *r = ne;
  bool self_close = false;
  for (;;) {
    r = xml_skip_ws(r, e);
    if (r == e) return fail(x, "truncated tag");
    if (*r == '>') {
      r++;
      break;
    }
    if (*r == '/') {
      if (r + 1 == e) return fail(x, "truncated tag");
      if (r[1] != '>') return fail(x, "malformed self-close");
      r += 2;
      self_close = true;
      break;
    }
    if (read_attr(x, r, &r) < 0) return XML_EV_FAIL;
  }
  size_t n = copy_name(x->name, XML_NAME_CAP, q, static_cast<size_t>(ne - q), e);
  x->p = r;
  if (self_close) x->depth--;
  return deliver(x, XML_EV_START, x->name, n, name, namelen);
}

int read_end(xmlrd *x, const char **name, size_t *namelen) {
  const char *e = x->end;
  const char *q = x->p + 2;
  const char *ne = xml_name_end(q, e);
  const char *r = xml_skip_ws(ne, e);
  if (r == e || *r != '>') return fail(x, "malformed end tag");
  size_t n = copy_name(x->name, XML_NAME_CAP, q, static_cast<size_t>(ne - q), e);
  x->depth--;
  x->p = r + 1;
  return deliver(x, XML_EV_END, x->name, n, name, namelen);
}

}  // namespace

namespace {

// xml_open, with the search for a 0 byte left out when the caller already
// knows there is none.
xmlrd *open_reader(const char *s, size_t n, bool may_hold_nul, char *err, size_t errn) {
  const char *msg = nullptr;
  char big[64];
  if (!s) {
    msg = "empty xml";
  } else if (n > XML_MAX_INPUT) {
    std::snprintf(big, sizeof big, "xml over %u bytes", static_cast<unsigned>(XML_MAX_INPUT));
    msg = big;
  } else if (may_hold_nul && n && std::memchr(s, 0, n)) {
    msg = "NUL byte in xml";
  } else if (n >= 9) {
    msg = prolog_check(s, n);
  }
  xmlrd *x = nullptr;
  if (!msg) {
    x = static_cast<xmlrd *>(lq_calloc(1, sizeof(xmlrd)));
    if (!x) msg = "out of memory";
  }
  if (msg) {
    if (err && errn) copy_field(err, errn, msg);
    return nullptr;
  }
  x->p = s;
  x->end = s + n;
  x->start = s;
  return x;
}

}  // namespace

xmlrd *xml_open(const char *s, size_t n, char *err, size_t errn) { return open_reader(s, n, true, err, errn); }

xmlrd *xml_open_str(const char *s, char *err, size_t errn) {
  // strlen stops at the first 0 byte, so the text it measures holds none.
  return open_reader(s, s ? std::strlen(s) : 0, false, err, errn);
}

int xml_next(xmlrd *x, const char **name, size_t *namelen) {
  if (!x || x->oom) return XML_EV_EOF;
  for (;;) {
    const char *p = x->p;
    const char *e = x->end;
    if (p >= e) return XML_EV_EOF;
    if (*p != '<') {
      if (x->skip_text == XML_TEXT_DELIVER) return read_text(x, name, namelen);
      if (x->skip_text == XML_TEXT_PASS) {
        const void *lt = std::memchr(p, '<', static_cast<size_t>(e - p));
        x->p = lt ? static_cast<const char *>(lt) : e;
      } else if (pass_text(x) < 0) {
        return XML_EV_FAIL;
      }
      continue;
    }
    if (p + 1 == e) return fail(x, "truncated tag");
    switch (p[1]) {
      case '!':
        if (starts(p + 2, e, "--", 2)) {
          const char *m = find_marker(p + 4, e, "-->", 3);
          if (!m) return fail(x, "unterminated comment");
          x->p = m + 3;
          continue;
        }
        if (starts(p + 2, e, "[CDATA[", 7)) return read_cdata(x, name, namelen);
        return fail(x, "DOCTYPE/declaration not allowed");
      case '?': {
        const char *m = find_marker(p + 2, e, "?>", 2);
        if (!m) return fail(x, "unterminated processing instruction");
        x->p = m + 2;
        continue;
      }
      case '/':
        return read_end(x, name, namelen);
      default:
        return read_start(x, name, namelen);
    }
  }
}

int xml_event(xmlrd *x) { return x ? x->ev : 0; }

int xml_depth(xmlrd *x) { return x ? x->depth : 0; }

const char *xml_text(xmlrd *x) { return x && x->ev == XML_EV_TEXT ? x->text : ""; }

const char *xml_attr(xmlrd *x, const char *name) {
  if (!x || !name || x->ev != XML_EV_START) return nullptr;
  for (int i = 0; i < x->nattr; i++)
    if (std::strcmp(x->attr[i].name, name) == 0) return x->attr[i].val;
  return nullptr;
}

void xml_mark_oom(xmlrd *x) {
  if (x) x->oom = 1;
}

void xml_close(xmlrd *x) { std::free(x); }

size_t xml_offset(const xmlrd *x) { return x ? static_cast<size_t>(x->p - x->start) : 0; }

int xml_finish(const xmlrd *x, int ev, const char *prefix, char *err, size_t errn) {
  if (ev != XML_EV_FAIL && (!x || x->oom || x->depth <= 0)) return 0;
  if (!err || !errn) return -1;
  if (!prefix) prefix = "";
  if (ev == XML_EV_FAIL)
    std::snprintf(err, errn, "%sxml error near offset %zu: %s", prefix, xml_offset(x), x->err);
  else
    std::snprintf(err, errn, "%struncated document at offset %zu (%d elements open)", prefix, xml_offset(x),
                  x->depth);
  return -1;
}

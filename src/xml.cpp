// The XML pull reader for everything that arrives from the network (device
// descriptions, SOAP responses, DIDL-Lite).  The input is scanned in place
// with byte searches and decoded straight into the reader's fixed fields, so
// a document costs one allocation and an event costs none.  Declarations are
// refused outright: without them no entity can expand beyond the five
// predefined ones, which is what makes the fixed fields safe.
#include <cstdio>
#include <cstdlib>

#include "lqdmc_internal.h"
#include "xml_chars.h"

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

// Where a text run may stop: the next '<' of the input, found lazily so that
// a long run (an escaped DIDL-Lite page inside a SOAP response) is searched
// only as far as the current event reaches, not to its end on every event.
struct lt_finder {
  const char *scanned;  // no '<' in [run start, scanned)
  const char *lt;       // the '<' once found, else NULL

  // The '<' if it lies before upto, else NULL.
  const char *before(const char *upto) {
    if (!lt && scanned < upto) {
      lt = static_cast<const char *>(std::memchr(scanned, '<', static_cast<size_t>(upto - scanned)));
      if (!lt) scanned = upto;
    }
    return lt && lt < upto ? lt : nullptr;
  }
};

// The text rule's decoding: like xml_decode over the run that starts at p0
// and ends at the next '<' (or e), without first searching for that end.
int decode_text(const char *p0, const char *e, char *out, size_t cap, size_t *used, size_t *outn) {
  lt_finder f{p0, nullptr};
  const char *p = p0;
  size_t o = 0;
  int rc = XML_DECODE_DONE;
  for (;;) {
    size_t room = cap - 1 - o;
    size_t left = static_cast<size_t>(e - p);
    const char *lim = p + (left < room ? left : room);
    const char *lt = f.before(lim);
    if (lt) lim = lt;
    const char *amp = static_cast<const char *>(std::memchr(p, '&', static_cast<size_t>(lim - p)));
    const char *stop = amp ? amp : lim;
    std::memcpy(out + o, p, static_cast<size_t>(stop - p));
    o += static_cast<size_t>(stop - p);
    p = stop;
    if (p == e || *p == '<') break;
    if (*p != '&') {
      rc = XML_DECODE_PARTIAL;
      break;
    }
    const char *semi = xml_ref_semi(p, e);
    if (semi && std::memchr(p + 1, '<', static_cast<size_t>(semi - p - 1))) semi = nullptr;
    if (!semi) {
      rc = XML_DECODE_BAD;
      break;
    }
    if (cap - 1 - o < XML_REF_MAX_OUT) {
      rc = XML_DECODE_PARTIAL;
      break;
    }
    int k = xml_ref_body(p + 1, semi, out + o);
    if (k < 0) {
      rc = XML_DECODE_BAD;
      break;
    }
    o += static_cast<size_t>(k);
    p = semi + 1;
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
  if (decode_text(x->p, x->end, x->text, XML_TEXT_CAP, &used, &n) == XML_DECODE_BAD)
    return fail(x, "bad entity");
  x->p += used;
  return deliver(x, XML_EV_TEXT, x->text, n, name, namelen);
}

int read_cdata(xmlrd *x, const char **name, size_t *namelen) {
  const char *c = x->p + 9;
  const char *m = find_marker(c, x->end, "]]>", 3);
  if (!m) return fail(x, "unterminated CDATA");
  size_t n = copy_field(x->text, std::string_view(c, static_cast<size_t>(m - c)));
  x->p = m + 3;
  return deliver(x, XML_EV_TEXT, x->text, n, name, namelen);
}

// One attribute at r (a name byte or not); on success *next is the byte
// after its closing quote.
int read_attr(xmlrd *x, const char *r, const char **next) {
  const char *e = x->end;
  const char *ne = xml_name_end(r, e);
  if (ne == r) return fail(x, "malformed attribute");
  const char *v = xml_skip_ws(ne, e);
  if (v == e || *v != '=') return fail(x, "attribute without value");
  v = xml_skip_ws(v + 1, e);
  if (v == e || (*v != '"' && *v != '\'')) return fail(x, "attribute without quote");
  const char *vs = v + 1;
  const char *ve = static_cast<const char *>(std::memchr(vs, *v, static_cast<size_t>(e - vs)));
  const char *scan_end = ve ? ve : e;
  if (std::memchr(vs, '<', static_cast<size_t>(scan_end - vs))) return fail(x, "'<' in attribute");
  if (!ve) return fail(x, "unterminated attribute");
  if (x->nattr < XML_MAX_ATTR) {
    xml_attr_slot *a = &x->attr[x->nattr];
    copy_field(a->name, std::string_view(r, static_cast<size_t>(ne - r)));
    size_t used = 0;
    if (xml_decode(vs, ve, a->val, XML_ATTR_VAL_CAP, &used) == XML_DECODE_BAD)
      return fail(x, "bad entity in attribute");
    x->nattr++;
  }
  *next = ve + 1;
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
  size_t n = copy_field(x->name, std::string_view(q, static_cast<size_t>(ne - q)));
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
  size_t n = copy_field(x->name, std::string_view(q, static_cast<size_t>(ne - q)));
  x->depth--;
  x->p = r + 1;
  return deliver(x, XML_EV_END, x->name, n, name, namelen);
}

}  // namespace

xmlrd *xml_open(const char *s, size_t n, char *err, size_t errn) {
  const char *msg = nullptr;
  char big[64];
  if (!s) {
    msg = "empty xml";
  } else if (n > XML_MAX_INPUT) {
    std::snprintf(big, sizeof big, "xml over %u bytes", static_cast<unsigned>(XML_MAX_INPUT));
    msg = big;
  } else if (n && std::memchr(s, 0, n)) {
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
  return x;
}

int xml_next(xmlrd *x, const char **name, size_t *namelen) {
  if (!x || x->oom) return XML_EV_EOF;
  for (;;) {
    const char *p = x->p;
    const char *e = x->end;
    if (p >= e) return XML_EV_EOF;
    if (*p != '<') return read_text(x, name, namelen);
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

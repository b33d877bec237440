// Reads any input with the XML reader and checks what every event promises:
// terminated texts within their fields, lengths that match, the depth limit,
// forward progress, and (with the input copied into a buffer of exactly its
// size) no read past the end, which AddressSanitizer would report.  A
// terminated copy must open under xml_open_str exactly when it opens under
// xml_open, and a second read with skip_text set must give the same events
// apart from text and the same outcome.  Every input's whole trace must
// also equal the one of the plain reference reader in tests/xml_reference.h.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "markup/xml.h"
#include "markup/xml_chars.h"
#include "../tests/xml_reference.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Terminated within its field, of length below the field's capacity.
size_t field_len(const char *f, size_t cap) {
  const void *z = std::memchr(f, 0, cap);
  check(z != nullptr);
  return static_cast<size_t>(static_cast<const char *>(z) - f);
}

bool all_name_bytes(const char *s) {
  for (; *s; s++)
    if (!is_name(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *buf = static_cast<char *>(std::malloc(size ? size : 1));
  if (!buf) return 0;
  if (size) std::memcpy(buf, data, size);
  check(xml_ref::trace(buf, size) == xml_ref::trace_real(buf, size));
  char err[XML_ERR_CAP];
  if (!std::memchr(data, 0, size)) {
    char *z = static_cast<char *>(std::malloc(size + 1));
    if (!z) {
      std::free(buf);
      return 0;
    }
    if (size) std::memcpy(z, data, size);
    z[size] = 0;
    char err_z[XML_ERR_CAP] = "";
    xmlrd *a = xml_open(z, size, err, sizeof err);
    xmlrd *b = xml_open_str(z, err_z, sizeof err_z);
    check((a == nullptr) == (b == nullptr));
    if (!a) check(std::strcmp(err, err_z) == 0);
    xml_close(a);
    xml_close(b);
    std::free(z);
  }
  xmlrd *x = xml_open(buf, size, err, sizeof err);
  if (!x) {
    field_len(err, sizeof err);
    std::free(buf);
    return 0;
  }
  std::string plain;  // the non-text events and the outcome
  const char *last = x->p;
  for (;;) {
    const char *name = nullptr;
    size_t n = 0;
    int ev = xml_next(x, &name, &n);
    check(ev >= XML_EV_FAIL && ev <= XML_EV_TEXT);
    if (ev != XML_EV_TEXT) plain += std::to_string(ev) + (ev == XML_EV_FAIL ? x->err : ev ? name : "") + "\n";
    check(x->p >= buf && x->p <= buf + size);
    if (ev == XML_EV_FAIL) {
      check(field_len(x->err, XML_ERR_CAP) > 0);
      break;
    }
    if (ev == XML_EV_EOF) {
      check(xml_next(x, &name, &n) == XML_EV_EOF);
      break;
    }
    check(x->p > last);  // every event consumes input
    last = x->p;
    check(xml_event(x) == ev);
    if (ev == XML_EV_TEXT) {
      check(name == x->text && n == field_len(x->text, XML_TEXT_CAP));
      check(xml_text(x) == x->text);
      continue;
    }
    check(name == x->name && n == field_len(x->name, XML_NAME_CAP));
    check(all_name_bytes(name));
    check(*xml_text(x) == 0);
    if (ev == XML_EV_START) {
      check(n > 0);
      check(xml_depth(x) <= XML_MAX_DEPTH);
      check(x->nattr >= 0 && x->nattr <= XML_MAX_ATTR);
      for (int i = 0; i < x->nattr; i++) {
        check(field_len(x->attr[i].name, XML_ATTR_NAME_CAP) > 0);
        check(all_name_bytes(x->attr[i].name));
        check(x->attr_len[i] == field_len(x->attr[i].val, XML_ATTR_VAL_CAP));
        int first = 0;  // xml_attr finds the first slot of a repeated name
        while (std::strcmp(x->attr[first].name, x->attr[i].name) != 0) first++;
        check(xml_attr(x, x->attr[i].name) == x->attr[first].val);
      }
    } else {
      check(xml_attr(x, "a") == nullptr);
    }
  }
  xml_close(x);

  x = xml_open(buf, size, err, sizeof err);
  check(x != nullptr);
  x->skip_text = 1;
  std::string skipped;
  for (;;) {
    const char *name = nullptr;
    size_t n = 0;
    int ev = xml_next(x, &name, &n);
    if (ev != XML_EV_TEXT) skipped += std::to_string(ev) + (ev == XML_EV_FAIL ? x->err : ev ? name : "") + "\n";
    if (ev <= 0) break;
  }
  check(skipped == plain);
  xml_close(x);
  std::free(buf);
  return 0;
}

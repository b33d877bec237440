// Fuzz target: DIDL-Lite text into the item table, then every record as
// JSON.  Checks, through the table's accessors, that every text stays
// terminated within its kept length, that counts stay within their tables,
// that every JSON text the library writes parses as strict JSON in valid
// UTF-8, and that the records equal those of the plain reference reader (tests/didl_reference.h),
// which joins each element's whole text: a stored URL is never a piece or a
// suffix of its element's text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "../tests/didl_reference.h"
#include "lqdmc.h"
#include "base/text.h"
#include "content/didl.h"
#include "frame/frame.h"

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A text holds at most max bytes, none of them 0, and is terminated.
void field_ok(std::string_view f, size_t max, const char *what) {
  require(f.size() <= max && std::memchr(f.data(), 0, f.size()) == nullptr && f.data()[f.size()] == 0, what);
}

void json_ok(const char *text, size_t n, const char *what) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(text, n);
  require(!d.HasParseError() && d.IsObject(), what);
}

void record_ok(int i) {
  const didl_record it = item_record(i);
  field_ok(it.id, DIDL_ID_MAX, "id");
  field_ok(it.parent, DIDL_ID_MAX, "parent");
  field_ok(it.title, DIDL_TITLE_MAX, "title");
  field_ok(it.klass, DIDL_CLASS_MAX, "klass");
  field_ok(it.date, DIDL_DATE_MAX, "date");
  field_ok(it.res_url, DIDL_URL_MAX, "res_url");
  field_ok(it.res_mime, DIDL_MIME_MAX, "res_mime");
  field_ok(it.res_protocol, DIDL_PROTO_MAX, "res_protocol");
  field_ok(it.res_duration, DIDL_ATTR_MAX, "res_duration");
  field_ok(it.res_resolution, DIDL_ATTR_MAX, "res_resolution");
  field_ok(it.res_protocol_info, DIDL_PINFO_MAX, "res_protocol_info");
  require(it.is_folder == 0 || it.is_folder == 1, "is_folder");
  require(it.childcount >= 0, "childcount");
  require(!it.res_url.empty() ? it.res_size >= 0 : it.res_size == -1, "res_size");
  require(it.nsub >= 0 && it.nsub <= DIDL_MAX_SUBS, "nsub");
  for (int k = 0; k < it.nsub; k++) {
    didl_sub s = item_sub(i, k);
    field_ok(s.url, DIDL_URL_MAX, "sub url");
    field_ok(s.mime, DIDL_MIME_MAX, "sub mime");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int rc = lqdmc_parse_didl(text.c_str());
  require(rc == 0 || rc == LQDMC_E_DATA, "parse result");
  require(strnlen(lqdmc_last_error(), ERR_CAP) < ERR_CAP, "error text");

  plat_guard g(&g_lock);
  require(g_nitem >= 0 && g_nitem <= DIDL_MAX_ITEMS, "g_nitem");
  // The parser's shortcuts must not change a record, a count or a message.
  didl_ref::outcome want = didl_ref::parse(text.c_str());
  require((rc == 0) == (want.rc >= 0), "result as the reference reader's");
  if (rc != 0) require(std::string(lqdmc_last_error()) == "parse_didl: " + want.err, "message as the reference's");
  require(g_nitem == static_cast<int>(want.items.size()), "record count as the reference's");
  for (int i = 0; i < g_nitem; i++)
    require(didl_ref::diff(i, want.items[static_cast<size_t>(i)]).empty(), "record as the reference's");
  if (rc == 0) {
    const char *list = lqdmc_last_json();
    json_ok(list, std::strlen(list), "list json");
  }
  sbuf b;
  sb_init(&b);
  for (int i = 0; i < g_nitem; i++) {
    record_ok(i);
    sb_reset(&b);
    item_json(&b, i);
    require(!b.oom, "item json out of memory");
    json_ok(b.p, b.n, "item json");
    // The metadata of every record: valid JSON and UTF-8, its resources
    // within their capacity, at most one best and that one the record's.
    sb_reset(&b);
    item_meta_json(&b, i);
    require(!b.oom, "item meta json out of memory");
    json_ok(b.p, b.n, "item meta json");
    didl_extra x = item_extra(i);
    require(x.nres >= 0 && x.nres <= DIDL_MAX_RES && x.nmeta >= 0 && x.nmeta <= DIDL_MAX_META, "meta counts");
    require(x.best < x.nres && (x.best >= 0) == !item_record(i).res_url.empty(), "best resource");
    char url[DIDL_URL_MAX + 1];
    if (x.best >= 0) require(didl_res_url(item_res(i, x.best), url) == item_record(i).res_url, "best url");
    for (int k = 0; k < x.nmeta; k++) {
      didl_meta m = item_meta(i, k);
      require(m.field < didl_field::count && !m.text.empty() && m.text.size() <= DIDL_META_LONG_MAX &&
                  m.aux.size() <= DIDL_META_AUX_MAX,
              "meta value");
    }
  }
  sb_free(&b);
  return 0;
}

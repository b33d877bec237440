// The exported C interface of content: DIDL-Lite listings and the item
// table.  Like every export, these let no exception out.
#include <cstdlib>

#include "base/plat.h"
#include "base/text.h"
#include "content/browse.h"
#include "content/cds_search.h"
#include "content/didl.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

// Record i's JSON as `write` gives it, in the result slot; "" with a
// message naming `who` when i is out of range or the text cannot be stored.
const char *record_text(const char *who, int i, void (*write)(sbuf *, int)) {
  lqdmc_init();
  plat_guard g(&g_lock);
  if (i < 0 || i >= g_nitem) {
    set_err("%s: index out of range", who);
    return "";
  }
  sbuf b;
  sb_init(&b);
  write(&b, i);
  const char *out = result_put(who, &b, false);
  sb_free(&b);
  return out ? out : "";
}

}  // namespace

extern "C" {

// ---- DIDL-Lite and item records -------------------------------------------------------
LQDMC_API int lqdmc_parse_didl(const char *didl) {
  lqdmc_init();
  if (!didl) {
    set_err("parse_didl: null didl");
    return LQDMC_E_ARG;
  }
  plat_guard g(&g_lock);
  reset_items();
  char msg[MSG_CAP];
  int rc = didl_parse(didl, msg, sizeof msg);
  items_filled();
  if (rc < 0) {
    set_err("parse_didl: %s", msg);
    set_code(LQDMC_E_DATA);
    return LQDMC_E_DATA;
  }
  sbuf b;
  sb_init(&b);
  sb_printf(&b, "{\"count\":%d,\"items\":[", g_nitem);
  for (int i = 0; i < g_nitem && !b.oom; i++) {
    if (i) sb_putc(&b, ',');
    item_json(&b, i);
  }
  sb_puts(&b, "]}");
  // The records are in the table whatever happens to the list text, so the
  // parse still succeeds; but a list that could not be stored must not leave
  // an older text for the host to read in its place.
  if (b.oom || !result_heap_set(b.p, b.n)) {
    std::free(g_result);
    g_result = nullptr;
    g_small[0] = 0;
    set_err("parse_didl: out of memory");
  }
  sb_free(&b);
  set_code(LQDMC_OK);
  return LQDMC_OK;
}

LQDMC_API int lqdmc_item_count(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  return g_nitem;
}

LQDMC_API const char *lqdmc_item_json(int i) { return record_text("item_json", i, item_json); }

LQDMC_API const char *lqdmc_item_meta_json(int i) { return record_text("item_meta_json", i, item_meta_json); }

LQDMC_API int lqdmc_total_matches(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  return g_total_matches;
}

LQDMC_API int lqdmc_update_id(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  return g_update_id;
}

LQDMC_API const char *lqdmc_best_res_url(int i) {
  lqdmc_init();
  plat_guard g(&g_lock);
  if (i < 0 || i >= g_nitem) return "";
  copy_field(g_small2, item_record(i).res_url);
  return g_small2;
}

// ---- Browsing ------------------------------------------------------------------------
namespace {

// The arguments every listing export checks: NULL texts where one is
// needed, negative indices.  false after setting the message.
bool listing_args(const char *who, bool null_text, int start, int count) {
  if (null_text) {
    set_err("%s: null arg", who);
    return false;
  }
  if (start < 0 || count < 0) {
    set_err("%s: negative index", who);
    return false;
  }
  return true;
}

// A listing's outcome as lqdmc_browse reports it.
int listing_result(int n, const char *msg) {
  if (n >= 0) return n;
  set_err("%s", msg);
  return LQDMC_E_UPNP;
}

}  // namespace

LQDMC_API int lqdmc_browse(const char *udn, const char *object_id, int start, int count, int flag) {
  lqdmc_init();
  if (!listing_args("browse", !udn || !object_id, start, count)) return LQDMC_E_ARG;
  char msg[MSG_CAP];
  msg[0] = 0;
  return listing_result(browse_invoke(udn, object_id, start, count, flag, msg, sizeof msg), msg);
}

LQDMC_API void lqdmc_cache_clear(void) {
  browse_cache_clear();
  caps_clear();
}

// ---- Searching and sorting -------------------------------------------------------------
namespace {

// A JSON text for the host, or "" with the message and code of a failure.
const char *text_result(const char *who, int rc, sbuf *b, const char *msg) {
  if (rc != 0) {
    set_err("%s: %s", who, msg);
    return "";
  }
  plat_guard g(&g_lock);
  const char *out = b->oom ? nullptr : result_put(who, b, false);
  if (!out) {
    set_err("%s: out of memory", who);
    set_code(LQDMC_E_NOMEM);
    return "";
  }
  return out;
}

}  // namespace

LQDMC_API int lqdmc_search(const char *udn, const char *container_id, const char *criteria, const char *sort,
                           int start, int count) {
  lqdmc_init();
  if (!listing_args("search", !udn, start, count)) return LQDMC_E_ARG;
  char msg[MSG_CAP];
  msg[0] = 0;
  return listing_result(cds_search(udn, container_id, criteria, sort, start, count, msg, sizeof msg), msg);
}

LQDMC_API int lqdmc_browse_sorted(const char *udn, const char *object_id, const char *sort, int start, int count,
                                  int flag) {
  lqdmc_init();
  if (!listing_args("browse", !udn || !object_id, start, count)) return LQDMC_E_ARG;
  char msg[MSG_CAP];
  msg[0] = 0;
  return listing_result(cds_browse_sorted(udn, object_id, sort, start, count, flag, msg, sizeof msg), msg);
}

LQDMC_API const char *lqdmc_server_caps(const char *udn) {
  lqdmc_init();
  if (!udn) {
    set_err("server_caps: null udn");
    set_code(LQDMC_E_ARG);
    return "";
  }
  char msg[MSG_CAP] = "";
  sbuf b;
  sb_init(&b);
  const char *out = text_result("server_caps", cds_caps_json(udn, &b, msg, sizeof msg), &b, msg);
  sb_free(&b);
  return out;
}

LQDMC_API const char *lqdmc_search_text(const char *udn, const char *text, int what) {
  lqdmc_init();
  if (!udn || !text || what < 0 || what > (LQDMC_FIND_TITLE | LQDMC_FIND_ARTIST | LQDMC_FIND_ALBUM)) {
    set_err(!udn || !text ? "search_text: null arg" : "search_text: what must be 0..7");
    set_code(LQDMC_E_ARG);
    return "";
  }
  char msg[MSG_CAP] = "";
  sbuf b;
  sb_init(&b);
  const char *out =
      text_result("search_text", cds_search_text(udn, text, what, &b, msg, sizeof msg), &b, msg);
  sb_free(&b);
  return out;
}

}  // extern "C"

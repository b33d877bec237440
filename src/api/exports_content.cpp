// The exported C interface of content: DIDL-Lite listings and the item
// table.  Like every export, these let no exception out.
#include <cstdlib>

#include "base/plat.h"
#include "base/text.h"
#include "content/browse.h"
#include "content/didl.h"
#include "frame/frame.h"
#include "lqdmc.h"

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

LQDMC_API const char *lqdmc_item_json(int i) {
  lqdmc_init();
  plat_guard g(&g_lock);
  if (i < 0 || i >= g_nitem) {
    set_err("item_json: index out of range");
    return "";
  }
  sbuf b;
  sb_init(&b);
  item_json(&b, i);
  const char *out = result_put("item_json", &b, false);
  sb_free(&b);
  return out ? out : "";
}

LQDMC_API const char *lqdmc_item_meta_json(int i) {
  lqdmc_init();
  plat_guard g(&g_lock);
  if (i < 0 || i >= g_nitem) {
    set_err("item_meta_json: index out of range");
    return "";
  }
  sbuf b;
  sb_init(&b);
  item_meta_json(&b, i);
  const char *out = result_put("item_meta_json", &b, false);
  sb_free(&b);
  return out ? out : "";
}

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
LQDMC_API int lqdmc_browse(const char *udn, const char *object_id, int start, int count, int flag) {
  lqdmc_init();
  if (!udn || !object_id) {
    set_err("browse: null arg");
    return LQDMC_E_ARG;
  }
  if (start < 0 || count < 0) {
    set_err("browse: negative index");
    return LQDMC_E_ARG;
  }
  char msg[MSG_CAP];
  msg[0] = 0;
  int n = browse_invoke(udn, object_id, start, count, flag, msg, sizeof msg);
  if (n >= 0) return n;
  set_err("%s", msg);
  return LQDMC_E_UPNP;
}

LQDMC_API void lqdmc_cache_clear(void) { browse_cache_clear(); }

}  // extern "C"

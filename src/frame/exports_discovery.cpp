// The exported C interface: thin functions that check their arguments, run
// the one-time initialisation, call the internal operation and map its
// outcome onto codes, the error text and the result slot.  Nothing here may
// let an exception out.
#include <cstdlib>

#include "lqdmc_internal.h"

extern "C" {

// ---- frame ---------------------------------------------------------------------

LQDMC_API const char *lqdmc_version(void) { return "1.0.0"; }

LQDMC_API const char *lqdmc_last_error(void) { return g_err; }

LQDMC_API int lqdmc_last_code(void) { return get_code(); }

LQDMC_API const char *lqdmc_last_json(void) { return g_result ? g_result : g_small; }

// ---- configuration ---------------------------------------------------------------

LQDMC_API int lqdmc_config(const char *key, const char *value) {
  lqdmc_init();
  int rc;
  {
    plat_guard g(&g_lock);
    rc = cfg_set(key, value);
  }
  if (rc != 0) set_code(LQDMC_E_CONFIG);
  return rc;
}

// ---- transport selection -----------------------------------------------------------
// All three are guarded by g_io_lock, which is held only around reads and
// writes of them, never around a callback.  It may be taken while g_lock is
// held; g_lock is never taken while it is held.
static const velkor_io *g_io;
static velkor_io g_io_copy;
static const velkor_io *g_io_ovr;

LQDMC_API int lqdmc_set_io(const velkor_io *io) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  if (io) {
    g_io_copy = *io;
    g_io = &g_io_copy;
  } else {
    g_io = nullptr;
  }
  return 0;
}

LQDMC_API int lqdmc_use_curl(void) {
  const velkor_io *builtin = lqdmc_io_curl();
  if (!builtin) return LQDMC_E_NO_BUILTIN;
  lqdmc_init();
  plat_guard g(&g_io_lock);
  g_io = builtin;
  return 0;
}

LQDMC_API int lqdmc_use_fake(void) {
  lqdmc_init();
  {
    plat_guard g(&g_io_lock);
    g_io = lqdmc_io_fake();
  }
  plat_guard g(&g_lock);
  g_cfg.ssdp_disable = 1;
  return 0;
}

}  // extern "C"

// Internal: the selection as the library's own HTTP exchanges see it.

const velkor_io *lqdmc_io_current(void) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  if (g_io_ovr) return g_io_ovr;
  if (g_io) return g_io;
  return lqdmc_io_curl();
}

void lqdmc_io_override(const velkor_io *io) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  g_io_ovr = io;
}

void lqdmc_io_override_clear(void) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  g_io_ovr = nullptr;
}

extern "C" {

// ---- SSDP messages and URL resolution -----------------------------------------------
LQDMC_API int lqdmc_parse_ssdp(const char *packet) {
  lqdmc_init();
  if (!packet) {
    set_err("parse_ssdp: null packet");
    return LQDMC_E_ARG;
  }
  // A text longer than any datagram we read is refused by its length, so
  // there is no need to measure all of it.
  size_t n = strnlen(packet, SSDP_MAX_PACKET + 1);
  ssdp_reply r;
  int kind = ssdp_parse_packet(packet, n, &r);
  if (kind != SSDP_REPLY && kind != SSDP_ALIVE && kind != SSDP_BYEBYE) {
    set_err("parse_ssdp: not an SSDP reply or alive NOTIFY (kind %d)", kind);
    set_code(LQDMC_E_ARG);
    return LQDMC_E_ARG;
  }
  sbuf b;
  sb_init(&b);
  const char *out;
  {
    plat_guard g(&g_lock);
    ssdp_reply_json(&b, kind, &r);
    out = result_put("parse_ssdp", &b, true);
  }
  sb_free(&b);
  if (!out) {
    set_code(LQDMC_E_NOMEM);
    return LQDMC_E_NOMEM;
  }
  set_code(LQDMC_OK);
  return LQDMC_OK;
}

LQDMC_API const char *lqdmc_resolve_url(const char *base, const char *ref) {
  // The host's buffer; the library's own resolutions use buffers of their
  // own, so this text changes only when the host calls again.
  static char g_resolved[URL_OUT_CAP];
  return url_resolve_into(base, ref, g_resolved, sizeof g_resolved);
}

// ---- device descriptions and registry -----------------------------------------------
LQDMC_API int lqdmc_parse_description(const char *xml, const char *location) {
  lqdmc_init();
  if (!xml || !location) {
    set_err("parse_description: null arg");
    return LQDMC_E_ARG;
  }
  // A private record, not the registry: nothing classifies or times it.
  device_t d{};
  char msg[MSG_CAP];
  if (desc_parse(xml, location, &d, msg, sizeof msg) != 0) {
    set_err("parse_description: %s", msg);
    set_code(LQDMC_E_DATA);
    return LQDMC_E_DATA;
  }
  plat_guard g(&g_lock);
  sbuf b;
  sb_init(&b);
  device_json_from(&b, &d);
  const char *t = result_put("parse_description", &b, true);
  sb_free(&b);
  if (!t) {
    set_code(LQDMC_E_NOMEM);
    return LQDMC_E_NOMEM;
  }
  set_code(0);
  return 0;
}

LQDMC_API int lqdmc_device_count(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  devices_purge();
  return g_ndev;
}

LQDMC_API int lqdmc_find_device(const char *udn) {
  if (!udn) {
    set_err("find_device: null udn");
    return LQDMC_E_ARG;
  }
  char key[DEV_UDN_CAP];
  udn_key_of(udn, key);
  lqdmc_init();
  plat_guard g(&g_lock);
  const device_t *d = device_find(key);
  return d ? static_cast<int>(d - g_dev) : -1;
}

LQDMC_API int lqdmc_forget(const char *udn) {
  if (!udn) {
    set_err("forget: null udn");
    return LQDMC_E_ARG;
  }
  char key[DEV_UDN_CAP];
  udn_key_of(udn, key);
  lqdmc_init();
  plat_guard g(&g_lock);
  const device_t *d = device_find(key);
  if (!d) {
    set_err("forget: unknown udn");
    return LQDMC_E_UNKNOWN;
  }
  devices_remove_at(static_cast<int>(d - g_dev));
  return 0;
}

LQDMC_API void lqdmc_devices_clear(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  g_ndev = 0;
}

LQDMC_API const char *lqdmc_device_json(int i) {
  lqdmc_init();
  plat_guard g(&g_lock);
  if (i < 0 || i >= g_ndev) {
    set_err("device_json: index out of range");
    set_code(LQDMC_E_ARG);
    return "";
  }
  sbuf b;
  sb_init(&b);
  device_json(&b, i);
  const char *t = result_put("device_json", &b, false);
  sb_free(&b);
  return t ? t : "";
}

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
  if (didl_parse(didl, msg, sizeof msg) < 0) {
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
  copy_field(g_small2, g_item[i].res_url);
  return g_small2;
}

// ---- scripted transport ------------------------------------------------------------------
// The route-table exports live beside their tables in src/io_fake.cpp.

LQDMC_API int lqdmc_fake_ssdp(const char *packet, const char *from_ip) {
  (void)from_ip;  // names the sender for the caller's records only
  lqdmc_init();
  if (!packet) {
    set_err("fake_ssdp: null packet");
    return LQDMC_E_ARG;
  }
  // Longer than any datagram: refused by its length, not measured whole.
  ssdp_reply r;
  int kind = ssdp_parse_packet(packet, strnlen(packet, SSDP_MAX_PACKET + 1), &r);
  if (kind <= 0) {
    set_err("fake_ssdp: not a reply or alive NOTIFY (%d)", kind);
    return LQDMC_E_ARG;
  }
  if (kind == SSDP_BYEBYE) {
    char key[DEV_UDN_CAP];
    udn_key_of(r.usn[0] ? r.usn : r.st, key);
    plat_guard g(&g_lock);
    if (const device_t *d = device_find(key)) devices_remove_at(static_cast<int>(d - g_dev));
    return 0;
  }
  char msg[MSG_CAP];
  if (devices_add_from_reply(&r, msg, sizeof msg) != 0) {
    set_err("%s", msg);
    return LQDMC_E_DATA;
  }
  return 0;
}

}  // extern "C"

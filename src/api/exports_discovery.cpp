// The exported C interface of discovery: SSDP messages, URL resolution,
// descriptions, the registry, and announcements injected in scripted mode.
// Thin functions that check their arguments, run the one-time
// initialisation, call the internal operation and map its outcome onto
// codes, the error text and the result slot; none lets an exception out.
#include <cstring>

#include "base/plat.h"
#include "base/text.h"
#include "discovery/device.h"
#include "discovery/listen.h"
#include "discovery/registry.h"
#include "discovery/search.h"
#include "discovery/ssdp.h"
#include "discovery/url.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "lqdmc.h"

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
    // An update is for listeners; to a reader of one packet it is a NOTIFY
    // of no interest, as ever.
    if (kind == SSDP_UPDATE) kind = SSDP_NONE;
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
  // An expired device is not found: it is gone, whatever called last.
  devices_purge();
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
  devices_remove_all();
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

// ---- SSDP search -----------------------------------------------------------------------
LQDMC_API int lqdmc_discover(int kind, int timeout_ms) {
  lqdmc_init();
  if (kind < SEARCH_SERVERS || kind > SEARCH_BOTH) {
    set_err("discover: kind must be 1, 2 or 3");
    return LQDMC_E_ARG;
  }
  if (timeout_ms < SEARCH_MIN_MS || timeout_ms > SEARCH_MAX_MS) {
    set_err("discover: timeout_ms must be 100..30000");
    return LQDMC_E_ARG;
  }
  int disabled;
  {
    plat_guard g(&g_lock);
    devices_purge();
    disabled = g_cfg.ssdp_disable;
  }
  if (disabled) {
    set_err("ssdp disabled (fake mode): inject packets with lqdmc_fake_ssdp");
    return LQDMC_E_SSDP_OFF;
  }
  char msg[MSG_CAP];
  int rc = ssdp_discover_live(kind, timeout_ms, msg, sizeof msg);
  if (rc != 0) {
    set_err("%s", msg);
    return rc;
  }
  plat_guard g(&g_lock);
  return g_ndev;
}

// ---- SSDP listening ---------------------------------------------------------------------
LQDMC_API int lqdmc_listen(int timeout_ms) {
  lqdmc_init();
  if (timeout_ms < LISTEN_MIN_MS || timeout_ms > LISTEN_MAX_MS) {
    set_err("listen: timeout_ms must be 0..3600000");
    return LQDMC_E_ARG;
  }
  {
    plat_guard g(&g_lock);
    if (g_cfg.ssdp_disable) {
      set_err("ssdp disabled (fake mode): inject packets with lqdmc_fake_ssdp");
      return LQDMC_E_SSDP_OFF;
    }
  }
  char msg[MSG_CAP];
  int rc = ssdp_listen_live(timeout_ms, msg, sizeof msg);
  if (rc < 0) set_err("%s", msg);
  return rc;
}

LQDMC_API void lqdmc_listen_stop(void) { ssdp_listen_stop(); }

LQDMC_API const char *lqdmc_changes_json(void) {
  lqdmc_init();
  sbuf b;
  sb_init(&b);
  const char *t;
  {
    plat_guard g(&g_lock);
    devices_purge();
    devices_changes_json(&b);
    t = result_put("changes_json", &b, true);
  }
  sb_free(&b);
  return t ? t : "";
}

// ---- scripted transport ------------------------------------------------------------------
// The route-table exports live beside their tables in io/io_fake.cpp.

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
  char msg[MSG_CAP];
  if (devices_take(kind, &r, msg, sizeof msg) < 0) {
    set_err("%s", msg);
    return LQDMC_E_DATA;
  }
  return 0;
}

}  // extern "C"

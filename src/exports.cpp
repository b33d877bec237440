// The exported C interface: thin functions that check their arguments, run
// the one-time initialisation, call the internal operation and map its
// outcome onto codes, the error text and the result slot.  Nothing here may
// let an exception out.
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
// (transport selection: exports go here)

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
// (devices: exports go here)

// ---- DIDL-Lite and item records -------------------------------------------------------
// (didl: exports go here)

// ---- scripted transport ------------------------------------------------------------------
// (scripted transport: exports go here)

}  // extern "C"

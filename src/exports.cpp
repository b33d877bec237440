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
// (ssdp messages and url resolution: exports go here)

// ---- device descriptions and registry -----------------------------------------------
// (devices: exports go here)

// ---- DIDL-Lite and item records -------------------------------------------------------
// (didl: exports go here)

// ---- scripted transport ------------------------------------------------------------------
// (scripted transport: exports go here)

}  // extern "C"

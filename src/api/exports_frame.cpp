// The exported C interface of the frame: the version, the error text and
// code, the result text, and the configuration.  Like every export, these
// let no exception out.
#include "base/plat.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "lqdmc.h"

extern "C" {

// ---- frame ---------------------------------------------------------------------

LQDMC_API const char *lqdmc_version(void) { return "1.0.0"; }

LQDMC_API const char *lqdmc_last_error(void) { return g_err; }

LQDMC_API int lqdmc_last_code(void) { return get_code(); }

LQDMC_API int lqdmc_last_upnp_code(void) { return get_upnp_code(); }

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

}  // extern "C"

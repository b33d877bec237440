// The renderer allow-list and the casting guard.
#include <cstdio>
#include <cstring>

#include "base/plat.h"
#include "base/text.h"
#include "cast/allow.h"
#include "discovery/device.h"
#include "discovery/registry.h"
#include "frame/frame.h"
#include "lqdmc.h"

char g_allow[ALLOW_CAP][DEV_UDN_CAP];
int g_nallow;

int cast_allow(const char *udn) {
  if (!udn) {
    set_err("cast_allow: null udn");
    return LQDMC_E_ARG;
  }
  char key[DEV_UDN_CAP];
  udn_key_of(udn, key);
  if (!key[0]) {
    set_err("cast_allow: empty udn");
    return LQDMC_E_ARG;
  }
  plat_guard g(&g_lock);
  if (cast_allowed_locked(key)) return 0;
  if (g_nallow >= ALLOW_CAP) {
    set_err("allow-list full");
    return LQDMC_E_LIMIT;
  }
  copy_field(g_allow[g_nallow++], key);
  // A renderer the user approved is never given up to make room in the
  // registry.
  g_dev_pinned = cast_allowed_locked;
  return 0;
}

void cast_clear(void) {
  plat_guard g(&g_lock);
  g_nallow = 0;
}

int cast_allowed_locked(const char *udn_key) {
  for (int i = 0; i < g_nallow; i++)
    if (std::strcmp(g_allow[i], udn_key) == 0) return 1;
  return 0;
}

int cast_allowed(const char *udn) {
  if (!udn) return 0;
  char key[DEV_UDN_CAP];
  udn_key_of(udn, key);
  plat_guard g(&g_lock);
  return cast_allowed_locked(key);
}

int guarded(const char *udn, device_t *out_d, char *err, size_t errn) {
  if (!udn) {
    std::snprintf(err, errn, "null udn");
    set_code(LQDMC_E_ARG);
    return LQDMC_E_ARG;
  }
  char key[DEV_UDN_CAP];
  udn_key_of(udn, key);
  int allowed;
  {
    plat_guard g(&g_lock);
    // An empty key is never on the list: cast_allow refuses to add one.
    allowed = cast_allowed_locked(key);
  }
  if (!allowed) {
    std::snprintf(err, errn, "cast refused: %s is not on the allow-list (D13)", udn);
    set_code(LQDMC_E_NOT_ALLOWED);
    return LQDMC_E_NOT_ALLOWED;
  }
  // The lock is taken again for the lookup: a clear in between does not
  // undo the allow test already passed, and the record is copied because a
  // purge or removal may move it once the lock is released.
  bool found = false;
  {
    plat_guard g(&g_lock);
    const device_t *d = device_find(key);
    if (d) {
      *out_d = *d;
      found = true;
    }
  }
  if (!found) {
    std::snprintf(err, errn, "unknown device %s", udn);
    set_code(LQDMC_E_UNKNOWN);
    return LQDMC_E_UNKNOWN;
  }
  return 0;
}

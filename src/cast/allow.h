// The renderer allow-list and the guard every changing casting operation
// passes first: a renderer the user has not approved is never sent a
// command that changes its state.
#pragma once

#include <cstddef>

#include "discovery/device.h"

// Renderers the list can hold.  A household approves a handful; the cap
// keeps the list a fixed table that a linear scan covers at once.
constexpr int ALLOW_CAP = 32;

// The allowed renderers as registry keys, in the order they were added,
// each present at most once; guarded by g_lock.  Entries 0 .. g_nallow-1
// are in use.
extern char g_allow[ALLOW_CAP][DEV_UDN_CAP];
extern int g_nallow;

// Adds a renderer (any form udn_key_of accepts).  0 when added or already
// present; -1 for NULL ("cast_allow: null udn") or an empty key
// ("cast_allow: empty udn"); -8 when 32 other entries fill the list
// ("allow-list full").  Writes the error text, never the last code.
int cast_allow(const char *udn);
// Empties the list.
void cast_clear(void);
// 1 when the renderer's key is on the list, else 0 (also for NULL).
int cast_allowed(const char *udn);
// The same test on a key already made; the caller holds g_lock.
int cast_allowed_locked(const char *udn_key);

// The casting guard.  0 with a copy of the renderer's registry record in
// *out_d; or a negative code, also recorded as the last code, with the
// message in err (MSG_CAP bytes): -1 for a NULL udn, -7 when the renderer
// is not on the list (checked first, so a renderer is refused even when the
// registry has no record of it), -4 when the registry does not know it.
// The code is returned rather than read back from the last code, which
// another thread may have written meanwhile.  Takes g_lock twice, briefly.
int guarded(const char *udn, device_t *out_d, char *err, size_t errn);

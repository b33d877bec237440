// The registry of known media devices, filled from search replies and
// announcements.
#pragma once

#include "base/text.h"
#include "discovery/device.h"
#include "discovery/ssdp.h"

// Devices the registry can hold.
constexpr int DEV_TABLE_CAP = 64;

// The registry, guarded by g_lock.  Entries 0 .. g_ndev-1 are valid, in no
// particular order; a removal moves the last entry into the freed slot.
extern device_t g_dev[DEV_TABLE_CAP];
extern int g_ndev;

// The first entry with exactly this udn_key, or NULL.  Caller holds g_lock.
device_t *device_find(const char *udn_key);
// Removes entry i (the last entry moves into its slot).  Caller holds g_lock.
void devices_remove_at(int i);
// Removes every expired entry.  Caller holds g_lock.
void devices_purge(void);
// Offers one search reply or alive notification to the registry: refreshes
// a known device, or fetches, reads and stores a new media device.  Returns
// 0, or -1 with the message in err.  Called without g_lock; never holds it
// across the fetch.
int devices_add_from_reply(const ssdp_reply *r, char *err, size_t errn);

// Appends the JSON text of registry entry i.  The caller holds g_lock and
// has checked i.
void device_json(sbuf *b, int i);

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
// What happened to a device, as the change log reports it.
constexpr int DEV_ADDED = 1;
constexpr int DEV_REMOVED = 2;
constexpr int DEV_UPDATED = 3;   // its description was read again and replaced
constexpr int DEV_EXPIRED = 4;
// Changes kept until the host reads them; past that the oldest go.
constexpr int DEV_CHANGE_CAP = 256;
// How long past its announced lifetime an entry stays: a tenth of the
// lifetime, at least this, so one lost announcement does not drop it.
constexpr int DEV_GRACE_MIN_MS = 30000;

// Removes entry i (the last entry moves into its slot) and logs the change
// (DEV_REMOVED or DEV_EXPIRED).  Caller holds g_lock.
void devices_remove_at(int i, int change = DEV_REMOVED);
// Removes every entry (each logged as removed).  Caller holds g_lock.
void devices_remove_all(void);
// Removes every expired entry: one whose last announcement is older than
// its lifetime plus the grace.  Caller holds g_lock.
void devices_purge(void);
// Offers one search reply or alive notification to the registry: refreshes
// a known device, or fetches, reads and stores a new media device.  Returns
// 0, or -1 with the message in err.  Called without g_lock; never holds it
// across the fetch.
int devices_add_from_reply(const ssdp_reply *r, char *err, size_t errn);
// Takes one message of the given kind (SSDP_REPLY, SSDP_ALIVE, SSDP_UPDATE
// or SSDP_BYEBYE) into the registry.  A reply or alive of a known device
// refreshes it, unless its LOCATION, BOOTID or CONFIGID differs from the
// stored one: then, as for an update, the description is read again and the
// record replaced (an update of an unknown device adds it).  A byebye
// removes the device.  Returns the number of changes made (0 or 1), or -1
// with the message in err.  Called without g_lock.
int devices_take(int kind, const ssdp_reply *r, char *err, size_t errn);
// Appends the change log as a JSON array and empties it.  Caller holds
// g_lock.
void devices_changes_json(sbuf *b);
// How many changes have been logged since the process started, so a caller
// can count its own.  Caller holds g_lock.
uint64_t devices_change_seq(void);

// Appends the JSON text of registry entry i.  The caller holds g_lock and
// has checked i.
void device_json(sbuf *b, int i);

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
// Whether an entry must never be given up to make room (a renderer a cast
// is allowed to), by its key; NULL: none is.  Set by the allow-list, called
// with g_lock held.
extern int (*g_dev_pinned)(const char *udn_key);

// Keeps the entry of a device (any form udn_key_of takes) from being given
// up to make room while a call uses it; nothing when it is not known.
// Takes g_lock briefly in both the constructor and the destructor.
class device_hold {
 public:
  explicit device_hold(const char *udn);
  ~device_hold();
  device_hold(const device_hold &) = delete;
  device_hold &operator=(const device_hold &) = delete;

 private:
  char key_[DEV_UDN_CAP];
  bool held_ = false;
};

// Offers one search reply or alive notification to the registry and waits
// for the outcome: refreshes a known device, or checks the LOCATION against
// the URL policy, fetches, reads, checks and stores a new media device
// (making room as a full table does: the entry seen least recently goes,
// or the sender's own once it has PER_SENDER_CAP).  sender is the address
// the reply came from (NULL or "": the LOCATION's host).  Returns 0, or -1
// with the message in err.  Called without g_lock; never holds it across
// the fetch.
int devices_add_from_reply(const ssdp_reply *r, const char *sender, char *err, size_t errn);
// Takes one message of the given kind (SSDP_REPLY, SSDP_ALIVE, SSDP_UPDATE
// or SSDP_BYEBYE) into the registry and waits for the outcome.  A reply or
// alive of a known device refreshes it, unless its LOCATION (on the same
// interface), BOOTID or CONFIGID differs from the stored one: then, as for
// an update, the description is read again and the record replaced (an
// update of an unknown device adds it).  A byebye removes the device.
// Returns the number of changes made (0 or 1), or -1 with the message in
// err.  Called without g_lock.
int devices_take(int kind, const ssdp_reply *r, const char *sender, char *err, size_t errn);
// The search's and the listener's form of devices_take: a byebye removes,
// a known device is refreshed, and a description to read (a new device's,
// or a known one's that changed) is queued unless the URL policy refuses
// its LOCATION or its host is backed off.  Never fetches.  Returns 0, or -1
// when nothing was done.
int devices_offer(int kind, const ssdp_reply *r, const char *sender);
// Takes one queued fetch whose host is free and runs it to the end (fetch,
// read, check, store); host threads may run it at once.  Returns 1 when one
// was run (whatever its outcome), 2 when fetches wait for hosts that are
// being fetched, 0 when nothing is queued.
int devices_fetch_pending(void);
// Appends the change log as a JSON array and empties it.  Caller holds
// g_lock.
void devices_changes_json(sbuf *b);
// How many changes have been logged since the process started, so a caller
// can count its own.  Caller holds g_lock.
uint64_t devices_change_seq(void);

// Appends the JSON text of registry entry i.  The caller holds g_lock and
// has checked i.
void device_json(sbuf *b, int i);

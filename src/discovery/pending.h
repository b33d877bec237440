// Descriptions waiting to be fetched, and the hosts whose fetches failed.
//
// A search only gathers replies; each reply for an unknown device becomes a
// pending fetch here, taken by lqdmc_fetch_pending on whatever threads the
// host lends (or by lqdmc_discover itself).  One host's fetches run one at a
// time and never hold up another host's.  A host whose fetch failed is not
// fetched again until its back-off has passed.  Everything here is guarded
// by g_lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "discovery/device.h"
#include "discovery/ssdp.h"

// Pending fetches kept at once.  A search of a household network sees a
// few dozen devices; a flood beyond this is cut at the door, and no sender
// holds more than PENDING_PER_SENDER of them.
constexpr int PENDING_CAP = 64;
// Devices one sender address may have in the registry or waiting: a NAS
// with several servers and a renderer fits; a flood from one address does
// not crowd out the rest.
constexpr int PER_SENDER_CAP = 8;
// A pending fetch not taken this long after its reply is dropped: the next
// search asks again.
constexpr uint64_t PENDING_TTL_MS = 30000;
// Hosts remembered as failed: as many as the pending table holds.
constexpr int BACKOFF_CAP = 64;
// Back-off after a failed fetch: 30 s, doubling with each further failure,
// at most 10 min; a success forgets the host.
constexpr uint64_t BACKOFF_FIRST_MS = 30000;
constexpr uint64_t BACKOFF_MAX_MS = 600000;
// A URL's "host:port" and its terminator.
constexpr size_t AUTHORITY_CAP = 272;

// What a reply says beyond where to fetch: the device's counters, the
// interface it came on, and whether it is a known device's description to
// read again (it changed) rather than a new one.
struct pending_extra {
  long long boot_id = SSDP_NO_ID;
  long long config_id = SSDP_NO_ID;
  char iface[sizeof(ssdp_reply{}.iface)] = "";
  bool reread = false;
};

struct pending_fetch {
  char key[DEV_UDN_CAP];                // the reply's UDN key
  bool by_uuid;                         // the key came from a uuid: in the reply
  char location[SSDP_LOCATION_CAP];
  char sender[DEV_ADDR_CAP];                // address the reply came from
  char authority[AUTHORITY_CAP];        // "host:port" of location, lower case
  int max_age_s;
  uint64_t seen_ms;                     // last reply for it
  int replies;                          // replies for it so far
  bool busy;                            // being fetched
  pending_extra extra;                  // of the latest reply
};

extern pending_fetch g_pending[PENDING_CAP];
extern int g_npending;

// Whether PER_SENDER_CAP holds for a sender address: not for a device the
// host named itself (""), nor for this machine's own (a loopback or
// unspecified source, which only local programs can send from; in a test
// namespace every device is one of those).
bool sender_capped(const char *sender);
// "host:port" of a URL in lower case into out (AUTHORITY_CAP bytes); "" when
// the URL does not parse.
void authority_of(const char *url, char *out);
// Queues a fetch, or refreshes the one queued for the same key or location.
// A sender with PER_SENDER_CAP fetches waiting gives up one of its own; a
// full table gives up the fetch with fewest replies (then the oldest).  Returns 0, or -1 when every fetch that
// could make room is busy.
int pending_put(const char *key, bool by_uuid, const char *location, const char *sender, int max_age_s,
                uint64_t now, const pending_extra &extra = pending_extra{});
// Marks the fetch with most replies (then the oldest) whose host is neither
// being fetched nor backed off as busy and copies it into *out.  Drops stale and backed-off fetches on
// the way.  Returns 1 when one was taken, 2 when fetches wait but their
// hosts are busy, 0 when nothing is pending.
int pending_take(pending_fetch *out, uint64_t now);
// Removes the busy fetch for this location.
void pending_done(const char *location);
// Number of pending fetches (busy ones included).
int pending_count(void);
void pending_clear(void);

// Whether the host ("host:port") is backed off now.
bool backoff_active(const char *authority, uint64_t now);
// Notes a failure (the back-off starts or doubles) or a success (forgotten).
void backoff_fail(const char *authority, uint64_t now);
void backoff_ok(const char *authority);
// Hosts backed off now.
int backoff_count(uint64_t now);
void backoff_clear(void);

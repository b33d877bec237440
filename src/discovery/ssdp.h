// SSDP messages: search replies and NOTIFY announcements read into records.
#pragma once

#include <cstddef>

#include "base/text.h"

// SSDP datagrams outside these sizes are not messages we read: anything
// shorter cannot hold a status line, and UDP payloads of SSDP peers stay
// well inside one 4 KiB buffer.
constexpr size_t SSDP_MIN_PACKET = 8;
constexpr size_t SSDP_MAX_PACKET = 4096;
// Field capacities of ssdp_reply, terminator included.  A search target or
// USN is a short URN; 512 bytes hold any description URL seen in practice.
constexpr size_t SSDP_ST_CAP = 160;
constexpr size_t SSDP_USN_CAP = 240;
constexpr size_t SSDP_LOCATION_CAP = 512;
// Lifetime used when CACHE-CONTROL is absent or its max-age is outside the
// accepted range, which keeps a confused device from pinning or flushing
// the registry.
constexpr int SSDP_DEFAULT_MAX_AGE = 1800;
constexpr int SSDP_MIN_MAX_AGE = 60;
constexpr int SSDP_MAX_MAX_AGE = 86400;

// Kinds returned by ssdp_parse_packet.
constexpr int SSDP_BAD_REPLY = -1;  // search reply missing a header, or one too long
constexpr int SSDP_NONE = 0;        // not a message of interest
constexpr int SSDP_REPLY = 1;       // HTTP 200 answer to an M-SEARCH
constexpr int SSDP_ALIVE = 2;       // NOTIFY ssdp:alive
constexpr int SSDP_BYEBYE = 3;      // NOTIFY ssdp:byebye
// NOTIFY ssdp:update: a device says its description or its addresses
// changed.  Only listeners act on it; the parse export reports it as a
// message not of interest.
constexpr int SSDP_UPDATE = 4;
// BOOTID.UPNP.ORG / CONFIGID.UPNP.ORG absent or unreadable.
constexpr long long SSDP_NO_ID = -1;

// One parsed search reply or NOTIFY.  Every text is terminated and empty
// when absent.
struct ssdp_reply {
  char st[SSDP_ST_CAP];              // ST of a reply, NT of a NOTIFY
  char usn[SSDP_USN_CAP];            // "uuid:..." usually followed by "::" and a type
  char location[SSDP_LOCATION_CAP];  // URL of the device description
  int max_age_s;                     // lifetime in seconds; 0 for a byebye
  // The device's boot and configuration counters (UPnP 1.1), SSDP_NO_ID
  // when it sends none: a change means it rebooted or was reconfigured.
  long long boot_id;
  long long config_id;
  // Set by the receiver, not the parser: the interface the datagram came
  // in on, "" when not known.
  char iface[16];
};

// Finds header `name` (ASCII case-insensitive, ":" right after the name)
// in the first n bytes of pkt; the first matching line wins.  Returns the
// value inside the packet (not terminated, leading spaces and tabs and
// trailing spaces and CRs removed) with its length in *vlen, or NULL when
// absent (*vlen untouched).
const char *hdr(const char *pkt, size_t n, const char *name, size_t *vlen);
// Reads the first n bytes of pkt into *r (zeroed first) and returns its
// kind (SSDP_*).  Reads nothing past pkt + n.
int ssdp_parse_packet(const char *pkt, size_t n, ssdp_reply *r);
// Appends the JSON text of a parsed message of the given kind to b.
void ssdp_reply_json(sbuf *b, int kind, const ssdp_reply *r);

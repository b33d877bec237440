// The live SSDP search: M-SEARCH requests multicast to the group, and the
// replies and announcements that come back offered to the registry.
#pragma once

#include <cstddef>

#include "base/plat.h"

// Discovery kinds: which device types the requests ask for.
constexpr int SEARCH_SERVERS = 1;
constexpr int SEARCH_RENDERERS = 2;
constexpr int SEARCH_BOTH = 3;
// Accepted listening times of one search, in milliseconds.
constexpr int SEARCH_MIN_MS = 100;
constexpr int SEARCH_MAX_MS = 30000;

// Formats the M-SEARCH request for search target st, addressed to the
// group text and port, and sends it from socket s to group:port (an IPv4
// address in network order).  Returns what sendto returned, or -1 when the
// request did not fit its buffer.
int send_msearch(sock_t s, const char *group, unsigned group_addr, int port, const char *st);

// One search: opens the sockets, sends the requests for the kind twice,
// listens for timeout_ms and offers every search reply and alive
// announcement to the registry, which queues the descriptions to fetch.
// With fetch the search fetches them itself between datagrams and, after
// the listening time, starts the ones left for up to 3 s more; without,
// the host's threads do (devices_fetch_pending).  Returns 0, -1 (bad
// interface address) or -3 (network failure) with the message in err.
// Takes g_lock only for its own short steps; the caller holds no lock.
int ssdp_discover_live(int kind, int timeout_ms, bool fetch, char *err, size_t errn);

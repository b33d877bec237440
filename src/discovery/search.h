// The live SSDP search: M-SEARCH requests multicast to the group, and the
// replies and announcements that come back offered to the registry.
#pragma once

#include <cstddef>

#include <cstdint>

#include "base/plat.h"
#include "discovery/netif.h"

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

// The interfaces ssdp_if names (at least one; NETIF_CAP room in ifs), or -1
// with "bad ssdp_if" in err.  Takes g_lock to read the setting.
int ssdp_interfaces(netif *ifs, char *err, size_t errn);
// The socket announcements arrive on: bound to the group port with address
// (and port) reuse, joined to the group (network order) on each interface,
// else on the loopback.  Returns it, or -1 with "socket: %d", "bind %d: %d"
// or "join: %d" in err.
sock_t ssdp_group_socket(uint32_t group, int port, const netif *ifs, int nifs, char *err, size_t errn);
// Reads one datagram from s and hands every reply and announcement to the
// registry (devices_take).  iface names the interface s receives on; NULL
// takes it from the packet's information (the group socket).
void ssdp_take_datagram(sock_t s, const char *iface);

// One search: opens the sockets, sends the requests for the kind twice,
// listens for timeout_ms and offers every search reply and alive
// announcement to the registry.  Returns 0, -1 (bad interface address) or
// -3 (network failure) with the message in err.  Takes g_lock only for its
// own short steps; the caller holds no lock.
int ssdp_discover_live(int kind, int timeout_ms, char *err, size_t errn);

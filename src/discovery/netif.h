// The IPv4 interfaces SSDP sends on and listens on, chosen by ssdp_if.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/plat.h"

// Interfaces one search or listener uses at most: more than any host has
// networks it can reach; each costs one socket.
constexpr int NETIF_CAP = 16;

struct netif {
  uint32_t addr;  // network byte order; 0: the system's own choice
  unsigned index;
  char name[PLAT_IFNAME_CAP];
};

// The interfaces "all" means among the listed ones: every up,
// multicast-capable, non-loopback one, or the loopback ones when nothing
// else qualifies (as in a namespace holding only lo).  An address listed
// twice is used once.  Returns how many were written (at most cap).
int netif_pick(const plat_iface *in, int n, netif *out, int cap);
// The interfaces for an ssdp_if value: "all" as netif_pick says, from the
// system's list; an address, that address alone; "" or "0.0.0.0", one entry
// with address 0.  Returns their number (0: none usable), or -1 with "bad
// ssdp_if" in err for a value that is neither.
int netif_for(const char *ssdp_if, netif *out, int cap, char *err, size_t errn);

// Choosing the interfaces SSDP runs on.
#include "discovery/netif.h"

#include <cstdio>
#include <cstring>

#include "base/plat.h"
#include "base/text.h"

namespace {

// More addresses than interfaces: an interface may carry several.
constexpr int IFADDR_LIST_CAP = 64;

// Scans only the entries already kept, so the first interface listed with an address supplies its
// index and name.
bool listed(const netif *out, int n, uint32_t addr) {
  for (int i = 0; i < n; i++)
    if (out[i].addr == addr) return true;
  return false;
}

// One call takes loopback or non-loopback interfaces, never both, and stops at cap, keeping the
// earliest listed.
int pick(const plat_iface *in, int n, netif *out, int cap, bool loopback) {
  int k = 0;
  for (int i = 0; i < n && k < cap; i++) {
    const plat_iface &f = in[i];
    // The loopback carries multicast whether or not it says so.
    if (!f.up || (!f.multicast && !loopback) || f.loopback != loopback || f.addr == 0 || listed(out, k, f.addr))
      continue;
    out[k].addr = f.addr;
    out[k].index = f.index;
    copy_field(out[k].name, f.name);
    k++;
  }
  return k;
}

}  // namespace

int netif_pick(const plat_iface *in, int n, netif *out, int cap) {
  int k = pick(in, n, out, cap, false);
  // The second pass can refill out from the start because the first wrote nothing.
  return k > 0 ? k : pick(in, n, out, cap, true);
}

int netif_for(const char *ssdp_if, netif *out, int cap, char *err, size_t errn) {
  // Protects the write to out[0] below; ssdp_if is not checked in this case.
  if (cap <= 0) return 0;
  if (ssdp_if && std::strcmp(ssdp_if, "all") == 0) {
    plat_iface list[IFADDR_LIST_CAP];
    int n = plat_ipv4_ifaces(list, IFADDR_LIST_CAP);
    // An empty or failed listing gives 0 and leaves err untouched.
    return n > 0 ? netif_pick(list, n, out, cap) : 0;
  }
  uint32_t addr = 0;
  if (ssdp_if && ssdp_if[0] && parse_ipv4(ssdp_if, &addr) != 0) {
    std::snprintf(err, errn, "bad ssdp_if");
    return -1;
  }
  // Index stays 0 and name empty: only the address is known here.
  out[0] = netif{};
  out[0].addr = addr;
  return 1;
}

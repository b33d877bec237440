// The SSDP listener.  It owns one socket, bound to the group port with
// address and port reuse (so other SSDP stacks on the machine keep working)
// and joined to the group on every interface; the registry does the rest.
#include "discovery/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/plat.h"
#include "discovery/netif.h"
#include "discovery/registry.h"
#include "discovery/search.h"
#include "frame/config.h"
#include "frame/frame.h"

namespace {

// How long one wait lasts: the longest a stop request or the deadline
// waits to be noticed.
constexpr int LISTEN_SLICE_MS = 20;
// Expired devices are looked for this often while listening.
constexpr uint64_t PURGE_EVERY_MS = 1000;

// Bumped by every stop request; a listener returns when it changes.
std::atomic<unsigned> g_stop_gen{0};

uint64_t changes_now() {
  plat_guard g(&g_lock);
  return devices_change_seq();
}

void purge() {
  plat_guard g(&g_lock);
  devices_purge();
}

}  // namespace

void ssdp_listen_stop(void) { g_stop_gen.fetch_add(1, std::memory_order_relaxed); }

int ssdp_listen_live(int timeout_ms, char *err, size_t errn) {
  unsigned gen = g_stop_gen.load(std::memory_order_relaxed);
  if (plat_net_init() != 0) {
    std::snprintf(err, errn, "net init failed");
    return -3;
  }
  char group_text[sizeof(cfg_t{}.ssdp_group)];
  int port;
  {
    plat_guard g(&g_lock);
    std::memcpy(group_text, g_cfg.ssdp_group, sizeof group_text);
    port = g_cfg.ssdp_port;
  }
  netif ifs[NETIF_CAP];
  int nifs = ssdp_interfaces(ifs, err, errn);
  if (nifs < 0) return -1;
  in_addr group{};
  (void)inet_pton(AF_INET, group_text, &group);
  sock_t rx = ssdp_group_socket(group.s_addr, port, ifs, nifs, err, errn);
  if (rx < 0) return -3;

  uint64_t first = changes_now();
  purge();
  uint64_t now = plat_now_ms();
  uint64_t deadline = now + static_cast<uint64_t>(timeout_ms);
  uint64_t next_purge = now + PURGE_EVERY_MS;
  while (g_stop_gen.load(std::memory_order_relaxed) == gen) {
    now = plat_now_ms();
    if (now >= deadline) break;
    uint64_t left = deadline - now;
    int wait = left < LISTEN_SLICE_MS ? static_cast<int>(left) : LISTEN_SLICE_MS;
    int r = plat_poll1(rx, 1, wait);
    if (r > 0 && (r & 1)) ssdp_take_datagram(rx, nullptr);
    if (plat_now_ms() >= next_purge) {
      purge();
      next_purge = plat_now_ms() + PURGE_EVERY_MS;
    }
  }
  plat_sock_close(rx);
  purge();
  uint64_t last = changes_now();
  return static_cast<int>(last - first);
}

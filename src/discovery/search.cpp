// The live SSDP search.  This is the one place where the library opens
// sockets itself: one to send the M-SEARCH requests (the unicast replies
// come back to its port) and one bound to the group port for the multicast
// announcements.  Everything else goes through the platform layer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/plat.h"
#include "base/text.h"
#include "discovery/registry.h"
#include "discovery/search.h"
#include "discovery/ssdp.h"
#include "frame/config.h"
#include "frame/frame.h"

namespace {

constexpr const char *ST_SERVER = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char *ST_RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr const char *ST_ALL = "ssdp:all";

// Every request is sent twice, this far apart, since a datagram can be
// lost and devices answer each request they see.
constexpr int RESEND_PAUSE_MS = 100;
// After the listening time, lqdmc_discover goes on starting the fetches
// its replies queued for this long: a host that never answers costs its
// own time-out once (then backs off), and the call still ends.
constexpr int FETCH_GRACE_MS = 3000;
// Readiness waits: short, so the deadline is overrun by at most one wait.
constexpr int WAIT_SEND_MS = 10;
constexpr int WAIT_LISTEN_MS = 15;
constexpr size_t REQUEST_CAP = 512;
// Receive buffer asked for on both sockets: a few thousand answers, so a
// flood that arrives faster than it is read loses less of what real
// devices say.
constexpr int RECEIVE_BUFFER = 1 << 20;
// Datagrams read at once when the window closes; a socket's receive
// buffer holds a few hundred.
constexpr int DRAIN_MAX = 4096;
constexpr size_t DATAGRAM_CAP = 4096;

// What one search needs from the configuration, copied under g_lock so the
// search itself holds no lock.
struct search_cfg {
  char group[sizeof(cfg_t{}.ssdp_group)];
  char iface[sizeof(cfg_t{}.ssdp_if)];
  int port;
  int ttl;
};

// The search targets of a kind, in the order they are sent.  Returns their
// number (the caller has checked the kind).
int targets_of(int kind, const char *out[3]) {
  int n = 0;
  if (kind == SEARCH_SERVERS || kind == SEARCH_BOTH) out[n++] = ST_SERVER;
  if (kind == SEARCH_RENDERERS || kind == SEARCH_BOTH) out[n++] = ST_RENDERER;
  out[n++] = ST_ALL;
  return n;
}

// Reads one datagram from s and offers it to the registry when it is a
// search reply or an alive announcement; the registry queues the fetch of
// a new device's description, so reading goes on whatever a device does.
// A byebye is not acted on: the device stays until its announced lifetime
// runs out.
void take_datagram(sock_t s) {
  char buf[DATAGRAM_CAP];
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  ssize_t n = recvfrom(s, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
  if (n <= 0) return;
  buf[n] = 0;
  ssdp_reply r;
  int kind = ssdp_parse_packet(buf, static_cast<size_t>(n), &r);
  if (kind != SSDP_REPLY && kind != SSDP_ALIVE) return;
  char sender[INET_ADDRSTRLEN] = {};
  (void)inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
  (void)devices_offer(&r, sender);
}

// Reads every datagram already waiting on s, without waiting for more.
void drain(sock_t s) {
  for (int i = 0; i < DRAIN_MAX && plat_poll1(s, 1, 0) > 0; i++) take_datagram(s);
}

}  // namespace

int send_msearch(sock_t s, const char *group, unsigned group_addr, int port, const char *st) {
  char req[REQUEST_CAP];
  int n = std::snprintf(req, sizeof req,
                        "M-SEARCH * HTTP/1.1\r\nHOST: %s:%d\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n"
                        "ST: %s\r\n\r\n",
                        group, port, st);
  if (n < 0 || static_cast<size_t>(n) >= sizeof req) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = group_addr;
  return static_cast<int>(
      sendto(s, req, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to));
}

int ssdp_discover_live(int kind, int timeout_ms, bool fetch, char *err, size_t errn) {
  if (plat_net_init() != 0) {
    std::snprintf(err, errn, "net init failed");
    return -3;
  }
  search_cfg c;
  {
    plat_guard g(&g_lock);
    std::memcpy(c.group, g_cfg.ssdp_group, sizeof c.group);
    std::memcpy(c.iface, g_cfg.ssdp_if, sizeof c.iface);
    c.port = g_cfg.ssdp_port;
    c.ttl = g_cfg.ssdp_ttl;
  }
  // A group text the conversion refuses leaves 0.0.0.0, and the join below
  // then fails with a message of its own.
  in_addr group{};
  (void)inet_pton(AF_INET, c.group, &group);
  uint32_t iface = 0;
  if (c.iface[0] && parse_ipv4(c.iface, &iface) != 0) {
    std::snprintf(err, errn, "bad ssdp_if");
    return -1;
  }

  sock_t tx = socket(AF_INET, SOCK_DGRAM, 0);
  if (tx < 0) {
    std::snprintf(err, errn, "socket: %d", plat_sock_errno());
    return -3;
  }
  // Option results are not checked: a system that refuses one still sends
  // with its own choice.  Loopback is off so our own requests do not come
  // back to us as traffic to read.
  unsigned char ttl = static_cast<unsigned char>(c.ttl);
  unsigned char loop = 0;
  in_addr ifaddr{};
  ifaddr.s_addr = iface;
  (void)setsockopt(tx, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  (void)setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  (void)setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);

  sock_t rx = socket(AF_INET, SOCK_DGRAM, 0);
  if (rx < 0) {
    std::snprintf(err, errn, "socket: %d", plat_sock_errno());
    plat_sock_close(tx);
    return -3;
  }
  // Room for a burst of answers while the registry takes one (the system
  // caps what it grants; a refusal leaves its default).
  int rcvbuf = RECEIVE_BUFFER;
  (void)setsockopt(tx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  (void)setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Address reuse lets searches on several threads, and other SSDP
  // programs that also ask for it, share the group port.
  int on = 1;
  (void)setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(c.port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(rx, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    std::snprintf(err, errn, "bind %d: %d", c.port, plat_sock_errno());
    plat_sock_close(rx);
    plat_sock_close(tx);
    return -3;
  }
  // A host whose only multicast-capable interface is the loopback (or an
  // interface address that is not ours) still gets a membership there.
  ip_mreq mreq{};
  mreq.imr_multiaddr = group;
  mreq.imr_interface.s_addr = iface;
  if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      std::snprintf(err, errn, "join: %d", plat_sock_errno());
      plat_sock_close(rx);
      plat_sock_close(tx);
      return -3;
    }
  }

  const char *targets[3];
  int nt = targets_of(kind, targets);
  for (int round = 0; round < 2; round++) {
    if (round > 0) plat_sleep_ms(RESEND_PAUSE_MS);
    for (int i = 0; i < nt; i++) (void)send_msearch(tx, c.group, group.s_addr, c.port, targets[i]);
  }

  // Replies to the requests arrive on the sending socket, so it is looked
  // at first; the announcements on the group port wait their turn.
  // With fetch, descriptions are fetched here between datagrams whenever
  // none is waiting; a fetch that takes long only delays the reading (the
  // datagrams wait in the socket), never loses it, and what arrived before
  // the deadline is read after it.  Without, the host's threads fetch.
  uint64_t deadline = plat_now_ms() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    int ready = plat_poll1(tx, 1, fetch ? 0 : WAIT_SEND_MS);
    if (plat_now_ms() >= deadline) break;
    if (ready > 0 && (ready & 1)) {
      take_datagram(tx);
      continue;
    }
    ready = plat_poll1(rx, 1, fetch ? 0 : WAIT_LISTEN_MS);
    if (ready > 0 && (ready & 1)) {
      take_datagram(rx);
      continue;
    }
    if (fetch && devices_fetch_pending() != 1) (void)plat_poll1(tx, 1, WAIT_SEND_MS);
  }
  drain(tx);
  drain(rx);
  // The fetches still queued, each host once; none starts later than the
  // grace after the deadline, and what is left waits for the next call.
  if (fetch) {
    uint64_t last_start = deadline + static_cast<uint64_t>(FETCH_GRACE_MS);
    int r;
    while (plat_now_ms() < last_start && (r = devices_fetch_pending()) != 0)
      if (r == 2) plat_sleep_ms(WAIT_SEND_MS);  // another thread fetches that host
  }

  plat_sock_close(rx);
  plat_sock_close(tx);
  plat_guard g(&g_lock);
  devices_purge();
  return 0;
}

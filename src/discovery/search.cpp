// The live SSDP search.  This is the one place where the library opens
// sockets itself: one to send the M-SEARCH requests (the unicast replies
// come back to its port) and one bound to the group port for the multicast
// announcements.  Everything else goes through the platform layer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/plat.h"
#include "base/text.h"
#include "discovery/netif.h"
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
// Readiness waits: short, so the deadline is overrun by at most one wait.
constexpr int WAIT_SEND_MS = 10;
constexpr int WAIT_LISTEN_MS = 15;
constexpr size_t REQUEST_CAP = 512;
constexpr size_t DATAGRAM_CAP = 4096;

// What one search needs from the configuration, copied under g_lock so the
// search itself holds no lock.
struct search_cfg {
  char group[sizeof(cfg_t{}.ssdp_group)];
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

}  // namespace

void ssdp_take_datagram(sock_t s, const char *iface) {
  char buf[DATAGRAM_CAP];
  char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
  sockaddr_in from{};
  iovec iov{buf, sizeof buf - 1};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n = recvmsg(s, &m, 0);
  if (n <= 0) return;
  buf[n] = 0;
  ssdp_reply r;
  int kind = ssdp_parse_packet(buf, static_cast<size_t>(n), &r);
  if (kind <= 0) return;
  if (iface) {
    copy_field(r.iface, iface);
  } else {
    // The group socket is joined on every interface; the packet's own
    // information says which one this came in on.
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      char name[IF_NAMESIZE];
      if (if_indextoname(static_cast<unsigned>(pi.ipi_ifindex), name)) copy_field(r.iface, name);
    }
  }
  char msg[MSG_CAP];
  (void)devices_take(kind, &r, msg, sizeof msg);
}

sock_t ssdp_group_socket(uint32_t group, int port, const netif *ifs, int nifs, char *err, size_t errn) {
  sock_t rx = socket(AF_INET, SOCK_DGRAM, 0);
  if (rx < 0) {
    std::snprintf(err, errn, "socket: %d", plat_sock_errno());
    return -1;
  }
  // Address reuse lets searches on several threads, listeners, and other
  // SSDP programs on this machine that also ask for it share the group
  // port.
  int on = 1;
  (void)setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#ifdef SO_REUSEPORT
  (void)setsockopt(rx, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
  (void)setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(rx, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
    std::snprintf(err, errn, "bind %d: %d", port, plat_sock_errno());
    plat_sock_close(rx);
    return -1;
  }
  // One membership per interface; the search goes on with those that
  // worked.  A host whose only multicast-capable interface is the loopback
  // (or an interface address that is not ours) still gets one there.
  int joined = 0;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = group;
  for (int i = 0; i < nifs; i++) {
    mreq.imr_interface.s_addr = ifs[i].addr;
    if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) joined++;
  }
  if (!joined) {
    mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      std::snprintf(err, errn, "join: %d", plat_sock_errno());
      plat_sock_close(rx);
      return -1;
    }
  }
  return rx;
}

int ssdp_interfaces(netif *ifs, char *err, size_t errn) {
  char iface[sizeof(cfg_t{}.ssdp_if)];
  {
    plat_guard g(&g_lock);
    std::memcpy(iface, g_cfg.ssdp_if, sizeof iface);
  }
  int n = netif_for(iface, ifs, NETIF_CAP, err, errn);
  if (n == 0) {
    // No interface qualifies: the system's own choice, and the join then
    // says whether there is any network at all.
    ifs[0] = netif{};
    n = 1;
  }
  return n;
}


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

int ssdp_discover_live(int kind, int timeout_ms, char *err, size_t errn) {
  if (plat_net_init() != 0) {
    std::snprintf(err, errn, "net init failed");
    return -3;
  }
  search_cfg c;
  {
    plat_guard g(&g_lock);
    std::memcpy(c.group, g_cfg.ssdp_group, sizeof c.group);
    c.port = g_cfg.ssdp_port;
    c.ttl = g_cfg.ssdp_ttl;
  }
  netif ifs[NETIF_CAP];
  int nifs = ssdp_interfaces(ifs, err, errn);
  if (nifs < 0) return -1;
  // A group text the conversion refuses leaves 0.0.0.0, and the join below
  // then fails with a message of its own.
  in_addr group{};
  (void)inet_pton(AF_INET, c.group, &group);

  // One sending socket per interface: the replies to its requests come
  // back to it, so each reply is known by the interface it came on.
  sock_t tx[NETIF_CAP];
  for (int i = 0; i < nifs; i++) {
    tx[i] = socket(AF_INET, SOCK_DGRAM, 0);
    if (tx[i] < 0) {
      std::snprintf(err, errn, "socket: %d", plat_sock_errno());
      for (int k = 0; k < i; k++) plat_sock_close(tx[k]);
      return -3;
    }
    // Option results are not checked: a system that refuses one still
    // sends with its own choice.  Loopback is off so our own requests do
    // not come back to us as traffic to read.
    unsigned char ttl = static_cast<unsigned char>(c.ttl);
    unsigned char loop = 0;
    in_addr ifaddr{};
    ifaddr.s_addr = ifs[i].addr;
    (void)setsockopt(tx[i], IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    (void)setsockopt(tx[i], IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    (void)setsockopt(tx[i], IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  }
  auto close_tx = [&] {
    for (int i = 0; i < nifs; i++) plat_sock_close(tx[i]);
  };
  sock_t rx = ssdp_group_socket(group.s_addr, c.port, ifs, nifs, err, errn);
  if (rx < 0) {
    close_tx();
    return -3;
  }

  const char *targets[3];
  int nt = targets_of(kind, targets);
  for (int round = 0; round < 2; round++) {
    if (round > 0) plat_sleep_ms(RESEND_PAUSE_MS);
    for (int k = 0; k < nifs; k++)
      for (int i = 0; i < nt; i++) (void)send_msearch(tx[k], c.group, group.s_addr, c.port, targets[i]);
  }

  // Replies to the requests arrive on the sending sockets, so they are
  // looked at first; the announcements on the group port wait their turn.
  pollfd pf[NETIF_CAP];
  for (int i = 0; i < nifs; i++) pf[i] = pollfd{tx[i], POLLIN, 0};
  uint64_t deadline = plat_now_ms() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    int ready = poll(pf, static_cast<nfds_t>(nifs), WAIT_SEND_MS);
    if (plat_now_ms() >= deadline) break;
    if (ready > 0) {
      for (int i = 0; i < nifs; i++)
        if (pf[i].revents & (POLLIN | POLLERR)) ssdp_take_datagram(tx[i], ifs[i].name);
      continue;
    }
    int r = plat_poll1(rx, 1, WAIT_LISTEN_MS);
    if (r > 0 && (r & 1)) ssdp_take_datagram(rx, nullptr);
  }

  plat_sock_close(rx);
  close_tx();
  plat_guard g(&g_lock);
  devices_purge();
  return 0;
}

// The peers of the live SSDP tests: the host's transport serving
// descriptions, and a device side joined to the group that answers
// searches and sends announcements.  For programs that run inside the
// namespace scripts/netns-run.sh makes (see netns_guard.h).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lqdmc.h"
#include "velkor-io.h"

namespace {

const char GROUP[] = "239.255.255.250";
const int PORT = 1900;
const std::string SERVER = "urn:schemas-upnp-org:device:MediaServer:1";
const std::string RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1";

// ---- the host's transport ------------------------------------------------------------
// Serves descriptions by URL and counts every GET and every buffer.
struct HostIo {
  std::mutex m;
  std::map<std::string, std::string> routes;
  std::map<std::string, int> gets;
  int handed = 0;
  int freed = 0;

  static int get(void *ctx, const char *url, char **out_body, long *code, char **out_err) {
    HostIo *h = static_cast<HostIo *>(ctx);
    std::lock_guard<std::mutex> l(h->m);
    h->gets[url]++;
    auto it = h->routes.find(url);
    if (it == h->routes.end()) {
      *out_err = strdup("no route");
      h->handed++;
      return -1;
    }
    *out_body = strdup(it->second.c_str());
    *code = 200;
    h->handed++;
    return 0;
  }
  static void release(void *ctx, void *p) {
    HostIo *h = static_cast<HostIo *>(ctx);
    std::lock_guard<std::mutex> l(h->m);
    h->freed++;
    free(p);
  }
  void install() {
    velkor_io io{};
    io.ctx = this;
    io.http_get = get;
    io.free_buf = release;
    lqdmc_set_io(&io);
  }
  int count(const std::string &url) {
    std::lock_guard<std::mutex> l(m);
    return gets.count(url) ? gets[url] : 0;
  }
  int total() {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto &g : gets) n += g.second;
    return n;
  }
};

std::string desc(const std::string &udn, const std::string &type, const std::string &name) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" +
         type + "</deviceType><friendlyName>" + name + "</friendlyName><UDN>uuid:" + udn +
         "</UDN></device></root>";
}

std::string reply(const std::string &udn, const std::string &st, const std::string &location,
                  int max_age = 1800) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(max_age) +
         "\r\nEXT:\r\nLOCATION: " + location + "\r\nSERVER: Linux/6.1 UPnP/1.0 Test/1.0\r\nST: " + st +
         "\r\nUSN: uuid:" + udn + "::" + st + "\r\n\r\n";
}

std::string notify(const std::string &udn, const std::string &nts, const std::string &location,
                   const std::string &extra = "") {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
         "LOCATION: " +
         location + "\r\nNT: upnp:rootdevice\r\nNTS: " + nts + "\r\nUSN: uuid:" + udn +
         "::upnp:rootdevice\r\n" + extra + "\r\n";
}

std::string msearch(const std::string &st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: " +
         st + "\r\n\r\n";
}

// The search target of a well-formed M-SEARCH request, or "" for anything
// else.  A device reads a request like this before it answers.
std::string search_target(const std::string &req) {
  const std::string head = "M-SEARCH * HTTP/1.1\r\n";
  if (req.compare(0, head.size(), head) != 0) return "";
  if (req.find("\r\nHOST: 239.255.255.250:1900\r\n") == std::string::npos) return "";
  if (req.find("\r\nMAN: \"ssdp:discover\"\r\n") == std::string::npos) return "";
  if (req.find("\r\nMX: 3\r\n") == std::string::npos) return "";
  if (req.size() < 4 || req.compare(req.size() - 4, 4, "\r\n\r\n") != 0) return "";
  size_t st = req.find("\r\nST: ");
  if (st == std::string::npos) return "";
  st += 6;
  return req.substr(st, req.find("\r\n", st) - st);
}

// ---- the responder ---------------------------------------------------------------------
// A device side of the test: joined to the group on the SSDP port, it keeps
// every M-SEARCH it receives and hands each to `answer`, which replies by
// unicast to the sender or announces to the group.
class Responder {
 public:
  using Answer = std::function<void(Responder &, const std::string &req, const sockaddr_in &from)>;

  explicit Responder(Answer answer) : answer_(std::move(answer)) {
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(rx_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PORT);
    ok_ = bind(rx_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ip_mreq m{};
    inet_pton(AF_INET, GROUP, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ok_ && setsockopt(rx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(rx_);
    close(tx_);
  }
  bool ok() const { return ok_; }

  std::vector<std::string> searches() {
    std::lock_guard<std::mutex> l(m_);
    return searches_;
  }
  void unicast(const sockaddr_in &to, const std::string &text) {
    sendto(tx_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  // Sends from the interface with this address (network order; 0: the
  // system's choice), looped back to this host's members on it.
  void multicast_on(uint32_t ifaddr, const std::string &text) {
    in_addr a{};
    a.s_addr = ifaddr;
    setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    multicast(text);
  }
  void multicast(const std::string &text) {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(PORT);
    inet_pton(AF_INET, GROUP, &g.sin_addr);
    sendto(tx_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&g), sizeof g);
  }

 private:
  void run() {
    char buf[8192];
    while (!stop_) {
      pollfd p{rx_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(rx_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n <= 0) continue;
      std::string req(buf, static_cast<size_t>(n));
      if (req.compare(0, 9, "M-SEARCH ") != 0) continue;  // our own announcements
      // A request sent before the kernel chose the sender's address names
      // none; the sender is on this host either way.
      if (from.sin_addr.s_addr == 0) from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      {
        std::lock_guard<std::mutex> l(m_);
        searches_.push_back(req);
      }
      if (answer_) answer_(*this, req, from);
    }
  }

  Answer answer_;
  int rx_ = -1, tx_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> searches_;
  std::thread thread_;
};

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

int device_kind(const std::string &udn) {
  int i = lqdmc_find_device(udn.c_str());
  if (i < 0) return -1;
  std::string j = lqdmc_device_json(i);
  size_t k = j.find("\"kind\":");
  return k == std::string::npos ? -1 : j[k + 7] - '0';
}

}  // namespace

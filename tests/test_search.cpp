// The live SSDP search, driven as a host drives it: the host's transport
// serves the descriptions, and a responder of the test, joined to the group,
// answers the M-SEARCH requests with unicast replies and sends
// announcements.  The program sends multicast, so it runs only inside the
// network namespace that scripts/netns-run.sh makes (see netns_guard.h).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/plat.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "lqdmc.h"
#include "netns_guard.h"
#include "ssdp_peer.h"
#include "velkor-io.h"

namespace {

// Refuses the whole program, before any test sends anything, outside a
// namespace of its own.
const bool g_guarded = (netns_guard_or_exit("test_search"), true);

// Settings, devices and the transport belong to the whole process, so the fixture puts them back
// both before and after a test. A test may then change a setting and leave at a failed ASSERT
// without disturbing the next one.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_guarded);
    lqdmc_config("ssdp_port", nullptr);  // every integer setting back, SSDP enabled
    lqdmc_config("ssdp_group", nullptr);
    lqdmc_config("ssdp_if", nullptr);
    lqdmc_devices_clear();
    // Installed last, once the device list is empty, so the counts kept by host start with the
    // test's own fetches.
    host.install();
  }
  void TearDown() override {
    // Detached first, because host is a member of the fixture and is destroyed soon after this;
    // the library must not keep a transport that is gone.
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
    lqdmc_config("ssdp_port", nullptr);
    lqdmc_config("ssdp_group", nullptr);
    lqdmc_config("ssdp_if", nullptr);
  }
  HostIo host;
};

// ---- the guard -------------------------------------------------------------------------

TEST(NetnsGuard, AcceptsOnlyALoneLoopback) {
  // The names of a namespace's interfaces and whether the guard accepts them. Exactly one "lo"
  // passes; an empty list, a second interface or "lo" twice is refused.
  struct c {
    std::vector<std::string> names;
    bool accepted;
  };
  for (const c &k : {c{{"lo"}, true}, c{{"lo", "eth0"}, false}, c{{"eth0"}, false}, c{{}, false},
                     c{{"lo", "lo"}, false}, c{{"wlan0", "lo"}, false}}) {
    std::string all;
    for (auto &n : k.names) all += n + " ";
    SCOPED_TRACE(all);
    EXPECT_EQ(netns_refusal_for(k.names).empty(), k.accepted) << netns_refusal_for(k.names);
  }
  EXPECT_EQ(netns_refusal(), "");  // this program got this far
}

// ---- arguments and refusals --------------------------------------------------------------

TEST_F(Search, ArgumentsAreCheckedFirst) {
  // The table tries both sides of each limit: 99 and 100, 30000 and 30001, and kinds 0 and 4
  // around 1..3. A bad argument gives -1 and a valid one gets as far as the disabled search, which
  // gives -2.
  struct c {
    int kind, timeout, rc;
    const char *msg;
  };
  // Accepted arguments meet the disabled search, so no socket is made.
  ASSERT_EQ(lqdmc_config("ssdp_disable", "1"), 0);
  const char *off = "ssdp disabled (fake mode): inject packets with lqdmc_fake_ssdp";
  for (const c &k : {c{0, 1000, -1, "discover: kind must be 1, 2 or 3"},
                     c{4, 1000, -1, "discover: kind must be 1, 2 or 3"},
                     c{-1, 1000, -1, "discover: kind must be 1, 2 or 3"},
                     c{1, 99, -1, "discover: timeout_ms must be 100..30000"},
                     c{1, 30001, -1, "discover: timeout_ms must be 100..30000"},
                     c{2, -5, -1, "discover: timeout_ms must be 100..30000"},
                     c{1, 100, -2, off}, c{3, 30000, -2, off}}) {
    SCOPED_TRACE(std::to_string(k.kind) + " " + std::to_string(k.timeout));
    // A value planted beforehand, so the check after the call can tell "left alone" from "set to
    // something".
    set_code(-10);
    EXPECT_EQ(lqdmc_discover(k.kind, k.timeout), k.rc);
    EXPECT_STREQ(lqdmc_last_error(), k.msg);
    EXPECT_EQ(lqdmc_last_code(), -10);  // not recorded
  }
}

TEST_F(Search, ScriptedModeSendsNothing) {
  Responder r(nullptr);
  ASSERT_TRUE(r.ok());
  // Nothing serves the description yet, so the packet is refused and no device is stored. The same
  // packet succeeds once the route exists.
  ASSERT_EQ(lqdmc_fake_ssdp(reply("known", SERVER, "http://127.0.0.1:9/k.xml").c_str(), nullptr), LQDMC_E_DATA);
  host.routes["http://127.0.0.1:9/k.xml"] = desc("known", SERVER, "Known");
  ASSERT_EQ(lqdmc_fake_ssdp(reply("known", SERVER, "http://127.0.0.1:9/k.xml").c_str(), nullptr), 0);
  lqdmc_use_fake();
  // Open descriptors are counted before and after the call: an equal count shows that the refused
  // search left no socket behind.
  int fds = open_fds();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lqdmc_discover(3, 500), LQDMC_E_SSDP_OFF);
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_STREQ(lqdmc_last_error(), "ssdp disabled (fake mode): inject packets with lqdmc_fake_ssdp");
  EXPECT_EQ(open_fds(), fds);
  // Had it sent, the requests would have arrived by the time a live
  // search returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(200) + spent);
  EXPECT_TRUE(r.searches().empty());
  // The device stored before the refusal is still there.
  EXPECT_EQ(lqdmc_device_count(), 1);
}

// ---- what is sent ----------------------------------------------------------------------------

TEST_F(Search, RequestTextsAndCountsPerKind) {
  Responder r(nullptr);
  ASSERT_TRUE(r.ok());
  struct c {
    int kind;
    std::vector<std::string> targets;
  };
  // The responder's log grows over the whole test, so each kind compares only the part after seen.
  // The log stands at 4, 8 and then 14 requests.
  size_t seen = 0;
  for (const c &k : {c{1, {SERVER, "ssdp:all"}}, c{2, {RENDERER, "ssdp:all"}},
                     c{3, {SERVER, RENDERER, "ssdp:all"}}}) {
    SCOPED_TRACE(k.kind);
    int fds = open_fds();
    // Zero is a success here: the responder has no handler, so nothing answers and no device is
    // known.
    EXPECT_EQ(lqdmc_discover(k.kind, 100), 0) << lqdmc_last_error();
    EXPECT_EQ(open_fds(), fds);
    std::vector<std::string> want;
    // A round sends each target once and the whole round is then repeated. For kind 1 that is
    // server, all, server, all, and not each target twice in a row.
    for (int round = 0; round < 2; round++)
      for (const std::string &st : k.targets) want.push_back(msearch(st));
    std::vector<std::string> got = r.searches();
    ASSERT_EQ(got.size(), seen + want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(seen), got.end()), want);
    for (size_t i = seen; i < got.size(); i++) EXPECT_NE(search_target(got[i]), "") << got[i];
    seen = got.size();
  }
}

TEST_F(Search, GroupPortAndTtlComeFromTheSettings) {
  // A port of the test's own: the responder is not on it, so only a
  // listener of this test sees the requests.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  // The search binds the configured port itself, so both sockets must be able to hold 1901 at the
  // same time.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1901);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ip_mreq m{};
  inet_pton(AF_INET, "239.1.2.3", &m.imr_multiaddr);
  // Joined on the loopback, the interface that ssdp_if names below; a membership on another
  // interface would not receive these requests.
  m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  int want_ttl = 1;
  // Asks the kernel to attach the TTL of a datagram as control data; without it the loop below
  // would find none and record -1.
  setsockopt(s, IPPROTO_IP, IP_RECVTTL, &want_ttl, sizeof want_ttl);
  ASSERT_EQ(lqdmc_config("ssdp_group", "239.1.2.3"), 0);
  ASSERT_EQ(lqdmc_config("ssdp_port", "1901"), 0);
  ASSERT_EQ(lqdmc_config("ssdp_ttl", "7"), 0);
  ASSERT_EQ(lqdmc_config("ssdp_if", "127.0.0.1"), 0);
  EXPECT_EQ(lqdmc_discover(2, 100), 0) << lqdmc_last_error();
  std::vector<std::pair<std::string, int>> got;
  // The search has returned, so its requests already wait in this socket. The loop takes them
  // without blocking and stops when the queue is empty.
  for (;;) {
    char buf[1024], ctl[256];
    iovec v{buf, sizeof buf};
    // Set up anew for each datagram, because recvmsg overwrites msg_controllen with the length it
    // used.
    msghdr h{};
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    h.msg_control = ctl;
    h.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(s, &h, MSG_DONTWAIT);
    if (n <= 0) break;
    int ttl = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    got.emplace_back(std::string(buf, static_cast<size_t>(n)), ttl);
  }
  close(s);
  // The HOST line must carry the configured group and port, not the usual ones.
  std::string head = "M-SEARCH * HTTP/1.1\r\nHOST: 239.1.2.3:1901\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ";
  std::vector<std::pair<std::string, int>> want;
  // Two rounds of two targets make four requests, in this order, each with the configured TTL of
  // 7.
  for (int round = 0; round < 2; round++)
    for (const std::string &st : {RENDERER, std::string("ssdp:all")}) want.emplace_back(head + st + "\r\n\r\n", 7);
  EXPECT_EQ(got, want);
}

// ---- what is found -------------------------------------------------------------------------

TEST_F(Search, FindsServerAndRendererThroughTheirReplies) {
  const std::string sloc = "http://127.0.0.1:8200/server.xml";
  const std::string rloc = "http://127.0.0.1:49152/renderer.xml";
  const std::string lloc = "http://127.0.0.1:80/lamp.xml";
  host.routes[sloc] = desc("server-1", SERVER, "Server");
  host.routes[rloc] = desc("renderer-1", RENDERER, "Renderer");
  host.routes[lloc] = desc("lamp-1", "urn:schemas-upnp-org:device:DimmableLight:1", "Lamp");
  // The server and the renderer answer their own type and "ssdp:all", the lamp only "ssdp:all". A
  // kind 1 search therefore brings four replies from the server and two each from the renderer and
  // the lamp.
  Responder r([&](Responder &self, const std::string &req, const sockaddr_in &from) {
    std::string st = search_target(req);
    if (st == SERVER || st == "ssdp:all") self.unicast(from, reply("server-1", SERVER, sloc));
    if (st == RENDERER || st == "ssdp:all") self.unicast(from, reply("renderer-1", RENDERER, rloc));
    if (st == "ssdp:all") self.unicast(from, reply("lamp-1", "upnp:rootdevice", lloc));
  });
  ASSERT_TRUE(r.ok());
  int fds = open_fds();
  // A server search also stores the renderer that answers "ssdp:all".
  EXPECT_EQ(lqdmc_discover(1, 300), 2) << lqdmc_last_error();
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(device_kind("server-1"), 1);
  EXPECT_EQ(device_kind("renderer-1"), 2);
  // The lamp's description was fetched, but its type is neither server nor renderer, so no record
  // is made.
  EXPECT_EQ(lqdmc_find_device("lamp-1"), -1);
  // Four replies named this location, yet one fetch was enough: once stored, a device is only
  // refreshed.
  EXPECT_EQ(host.count(sloc), 1);
  EXPECT_EQ(host.count(rloc), 1);
  EXPECT_GE(host.count(lloc), 1);  // fetched again for each reply: never stored
  // Known devices are refreshed, not fetched again.
  EXPECT_EQ(lqdmc_discover(3, 200), 2);
  EXPECT_EQ(host.count(sloc), 1);
  EXPECT_EQ(host.count(rloc), 1);
  // The counters are guarded by the host's own mutex, so they are read under it.
  std::lock_guard<std::mutex> l(host.m);
  // Each answer the transport handed out has been given back.
  EXPECT_EQ(host.freed, host.handed);
}

TEST_F(Search, AnnouncementsOnTheGroupPort) {
  const std::string sloc = "http://127.0.0.1:8200/server.xml";
  const std::string rloc = "http://127.0.0.1:49152/renderer.xml";
  host.routes[sloc] = desc("server-1", SERVER, "Server");
  host.routes[rloc] = desc("renderer-1", RENDERER, "Renderer");
  ASSERT_EQ(lqdmc_fake_ssdp(reply("server-1", SERVER, sloc).c_str(), nullptr), 0);
  // Nobody answers: the devices known before are still counted.
  EXPECT_EQ(lqdmc_discover(3, 100), 1);
  std::atomic<int> answered{0};
  Responder r([&](Responder &self, const std::string &, const sockaddr_in &) {
    // Only the first request sets off the announcements; the later requests of the same search are
    // left unanswered.
    if (answered++ > 0) return;
    self.multicast(notify("server-1", "ssdp:byebye", sloc));
    self.multicast(notify("renderer-1", "ssdp:alive", rloc));
  });
  ASSERT_TRUE(r.ok());
  // One device was known, the byebye takes it away and the alive brings another: 1 - 1 + 1 = 1.
  EXPECT_EQ(lqdmc_discover(2, 300), 1) << lqdmc_last_error();
  EXPECT_GT(answered.load(), 0);
  // A byebye heard during the search removes its device; the alive adds
  // its own.
  EXPECT_EQ(lqdmc_find_device("server-1"), -1);
  EXPECT_EQ(device_kind("renderer-1"), 2);
  EXPECT_EQ(host.count(rloc), 1);
}

// The address set below belongs to no interface of this namespace. The search must neither fail
// nor go silent: all four requests of a kind 1 search still reach the responder.
TEST_F(Search, InterfaceNotOursJoinsThroughTheLoopback) {
  Responder r(nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(lqdmc_config("ssdp_if", "192.0.2.1"), 0);
  EXPECT_EQ(lqdmc_discover(1, 100), 0) << lqdmc_last_error();
  EXPECT_EQ(r.searches().size(), 4u);
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(Search, FailuresCloseEverySocket) {
  // A program that holds the port without address reuse.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1999);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  struct c {
    const char *name;
    std::function<void()> setup;
    int rc;
    std::string msg;
  };
  // The cases fail at different steps: binding the port, joining a group that is no multicast
  // address, and reading the interface text. The first two give -3 with the errno in the message,
  // the last gives -1.
  const c cases[] = {
      {"bind", [] { lqdmc_config("ssdp_port", "1999"); }, -3, "bind 1999: " + std::to_string(EADDRINUSE)},
      {"join", [] { lqdmc_config("ssdp_group", "10.0.0.1"); }, -3, "join: " + std::to_string(EINVAL)},
      // The setting refuses such a text; one that got there anyway.
      {"interface",
       [] {
         // Writes the setting directly, past the check in lqdmc_config, and so takes the lock that
         // guards g_cfg.
         plat_guard g(&g_lock);
         std::strcpy(g_cfg.ssdp_if, "192.0.2");
       },
       -1, "bad ssdp_if"},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    // Back to the defaults before each case, so that a setting from the case before cannot cause
    // the failure.
    lqdmc_config("ssdp_port", nullptr);
    lqdmc_config("ssdp_group", nullptr);
    lqdmc_config("ssdp_if", nullptr);
    k.setup();
    int fds = open_fds();
    set_code(-10);
    EXPECT_EQ(lqdmc_discover(3, 100), k.rc);
    EXPECT_EQ(lqdmc_last_error(), k.msg);
    EXPECT_EQ(lqdmc_last_code(), -10);
    // A step that fails late must also close what the earlier steps opened.
    EXPECT_EQ(open_fds(), fds);
  }
  close(holder);
}

TEST_F(Search, SearchesOnTwoThreadsAtOnce) {
  const std::string sloc = "http://127.0.0.1:8200/server.xml";
  const std::string rloc = "http://127.0.0.1:49152/renderer.xml";
  host.routes[sloc] = desc("server-1", SERVER, "Server");
  host.routes[rloc] = desc("renderer-1", RENDERER, "Renderer");
  // Answers only the two device types and not "ssdp:all", so each search gets two replies per
  // device.
  Responder r([&](Responder &self, const std::string &req, const sockaddr_in &from) {
    std::string st = search_target(req);
    if (st == SERVER) self.unicast(from, reply("server-1", SERVER, sloc));
    if (st == RENDERER) self.unicast(from, reply("renderer-1", RENDERER, rloc));
  });
  ASSERT_TRUE(r.ok());
  // Each thread writes its own element and both are joined before the reads, so no lock is needed.
  // No search returns -9, so a thread that never stored a result would show.
  int got[2] = {-9, -9};
  std::thread a([&] { got[0] = lqdmc_discover(3, 200); });
  std::thread b([&] { got[1] = lqdmc_discover(3, 200); });
  a.join();
  b.join();
  // Both may fetch a device neither knew yet; only one record is kept.
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(lqdmc_device_count(), 2);
  EXPECT_GE(host.count(sloc), 1);
  // At most one fetch per searching thread, although four replies in all name this location.
  EXPECT_LE(host.count(sloc), 2);
  // Two searches, each with three targets in two rounds: 2 * 3 * 2 = 12.
  EXPECT_EQ(r.searches().size(), 12u);
}

// ---- soak --------------------------------------------------------------------------------------

TEST_F(Search, TwentyDevicesAmidFiveThousandStrayDatagrams) {
  const int N = 20;
  std::vector<std::string> locs, replies;
  for (int i = 0; i < N; i++) {
    std::string udn = "soak-" + std::to_string(i);
    locs.push_back("http://127.0.0.1:" + std::to_string(9000 + i) + "/d.xml");
    // Even numbers are servers and odd ones renderers, ten of each. A kind 1 search must still
    // store them all, as it stores whatever renderer or server replies.
    host.routes[locs[i]] = desc(udn, i % 2 ? RENDERER : SERVER, "Soak " + std::to_string(i));
    replies.push_back(reply(udn, i % 2 ? RENDERER : SERVER, locs[i]));
  }
  // Guards searcher and searches, which the responder's handler writes while the noise thread
  // waits to read the address.
  std::mutex fm;
  sockaddr_in searcher{};
  std::atomic<bool> have_searcher{false};
  int searches = 0;
  Responder r([&](Responder &self, const std::string &req, const sockaddr_in &from) {
    if (search_target(req).empty()) return;
    // All twenty answer every request, so four requests bring 80 replies for 20 devices.
    for (const std::string &rep : replies) self.unicast(from, rep);
    // The stray traffic starts with the listening, after the second round
    // of the four requests of a server search.
    std::lock_guard<std::mutex> l(fm);
    searcher = from;
    // Set after the address is stored and under the same lock, so a thread that sees the flag
    // finds the address complete.
    if (++searches == 4) have_searcher = true;
  });
  ASSERT_TRUE(r.ok());
  std::atomic<int> sent{0};
  std::thread noise([&] {
    while (!have_searcher) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sockaddr_in to;
    {
      std::lock_guard<std::mutex> l(fm);
      to = searcher;
    }
    // A fixed seed, so each run sends the same datagrams in the same order.
    std::mt19937 rnd(11);
    const int STRAY = 5000;
    for (int i = 0; i < STRAY; i++) {
      std::string d;
      int udn = static_cast<int>(rnd() % N);
      // Eight sorts in turn, 5000 / 8 = 625 of each. Those that name a known device repeat its
      // real location, and the byebyes name unknown ones, so none of them may add, remove or fetch
      // anything.
      switch (i % 8) {
        case 0: d = replies[udn]; break;                                          // duplicate reply
        case 1: d = notify("soak-" + std::to_string(udn), "ssdp:alive", locs[udn]); break;
        case 2: d = notify("stray-" + std::to_string(udn), "ssdp:byebye", locs[udn]); break;  // unknown
        case 3: d = "HTTP/1.1 200 OK\r\nST: x\r\nUSN: uuid:stray\r\n\r\n"; break;  // no LOCATION
        case 4: d = "HTTP/1.1 404 Not Found\r\n\r\n"; break;
        // Lengths 1 to 7.
        case 5: d = std::string(1 + rnd() % 7, 'x'); break;                         // too short
        // Lengths 4096 to 6095.
        case 6: d = std::string(4096 + rnd() % 2000, 'H'); break;                   // too long
        default:
          // Random bytes, 8 to 607 of them, so the length alone gives no reason to drop them.
          d.resize(8 + rnd() % 600);
          for (char &ch : d) ch = static_cast<char>(rnd());
      }
      // Most to the searching socket, which the search reads first; every
      // fifth to the group port.
      if (i % 5) r.unicast(to, d);
      else r.multicast(d);
      sent++;
      // A pause after every ten keeps the receive buffers from overflowing and losing real
      // traffic. The 500 pauses take at least 1.25 seconds, so the noise is spread over much of
      // the 2000 ms search.
      if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::microseconds(2500));
    }
  });
  int fds = open_fds();
  int n = lqdmc_discover(1, 2000);
  // Joined before the checks, since the thread uses this function's locals and sent is final only
  // when it has ended.
  noise.join();
  EXPECT_EQ(sent.load(), 5000);
  EXPECT_EQ(n, N) << lqdmc_last_error();
  EXPECT_EQ(open_fds(), fds);
  for (int i = 0; i < N; i++) EXPECT_EQ(host.count(locs[i]), 1) << locs[i];
  // No fetch beyond the twenty: the stray datagrams caused none.
  EXPECT_EQ(host.total(), N);
  std::lock_guard<std::mutex> l(host.m);
  EXPECT_EQ(host.freed, host.handed);
}

}  // namespace

// Listening for announcements, driven as a host drives it: a thread of the
// host lends lqdmc_listen its time while the device side announces itself,
// says goodbye, reboots and changes.  The program sends multicast, so it
// runs only inside the network namespace that scripts/netns-run.sh makes
// (see netns_guard.h).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lqdmc.h"
#include "netns_guard.h"
#include "ssdp_peer.h"

namespace {

const bool g_guarded = (netns_guard_or_exit("test_listen"), true);

// How long the device side waits for a listener to have joined the group
// before it speaks; a packet sent earlier would simply be lost.
constexpr auto SETTLE = std::chrono::milliseconds(150);

std::vector<std::string> changes() {
  rapidjson::Document d;
  d.Parse(lqdmc_changes_json());
  std::vector<std::string> out;
  if (d.HasParseError() || !d.IsArray()) return {"bad JSON"};
  for (const auto &c : d.GetArray())
    out.push_back(std::string(c["change"].GetString()) + " " + c["udn"].GetString() + " " +
                  c["iface"].GetString());
  return out;
}

// Runs lqdmc_listen(ms) on a thread of its own, as a host would.
struct Listener {
  int got = -100;
  std::thread t;
  explicit Listener(int ms) : t([this, ms] { got = lqdmc_listen(ms); }) {}
  int wait() {
    t.join();
    return got;
  }
};

class Listen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_guarded);
    lqdmc_config("ssdp_port", nullptr);
    lqdmc_config("ssdp_if", nullptr);
    lqdmc_devices_clear();
    (void)lqdmc_changes_json();
    host.install();
  }
  void TearDown() override {
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
    lqdmc_config("ssdp_port", nullptr);
    lqdmc_config("ssdp_if", nullptr);
  }
  HostIo host;
};

}  // namespace

TEST_F(Listen, ArgumentsAndScriptedMode) {
  EXPECT_EQ(lqdmc_listen(-1), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "listen: timeout_ms must be 0..3600000");
  EXPECT_EQ(lqdmc_listen(3600001), LQDMC_E_ARG);
  ASSERT_EQ(lqdmc_config("ssdp_disable", "1"), 0);
  int fds = open_fds();
  EXPECT_EQ(lqdmc_listen(1000), LQDMC_E_SSDP_OFF);
  EXPECT_EQ(open_fds(), fds);
  ASSERT_EQ(lqdmc_config("ssdp_disable", nullptr), 0);
  EXPECT_EQ(lqdmc_listen(0), 0);
  EXPECT_EQ(open_fds(), fds);
}

// One device's life as announcements tell it; each listen hears one step.
TEST_F(Listen, AliveByebyeRebootAndUpdate) {
  const std::string loc = "http://127.0.0.1:8200/d.xml", loc2 = "http://127.0.0.1:8201/d.xml";
  host.routes[loc] = desc("tv", RENDERER, "TV");
  host.routes[loc2] = desc("tv", RENDERER, "TV");
  Responder dev(nullptr);
  ASSERT_TRUE(dev.ok());
  struct step {
    const char *name;
    std::vector<std::string> packets;
    int changed;
    std::vector<std::string> log;
    int fetches, fetches2;
  } steps[] = {
      {"switched on", {notify("tv", "ssdp:alive", loc, "BOOTID.UPNP.ORG: 1\r\n")}, 1, {"added uuid:tv lo"}, 1, 0},
      {"still on", {notify("tv", "ssdp:alive", loc, "BOOTID.UPNP.ORG: 1\r\n")}, 0, {}, 1, 0},
      {"rebooted", {notify("tv", "ssdp:alive", loc, "BOOTID.UPNP.ORG: 2\r\n")}, 1, {"updated uuid:tv lo"}, 2, 0},
      {"new address", {notify("tv", "ssdp:alive", loc2, "BOOTID.UPNP.ORG: 2\r\n")}, 1, {"updated uuid:tv lo"}, 2, 1},
      {"update", {notify("tv", "ssdp:update", loc2)}, 1, {"updated uuid:tv lo"}, 2, 2},
      {"switched off", {notify("tv", "ssdp:byebye", "")}, 1, {"removed uuid:tv lo"}, 2, 2},
      {"unknown byebye", {notify("radio", "ssdp:byebye", "")}, 0, {}, 2, 2},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.name);
    int fds = open_fds();
    Listener l(600);
    std::this_thread::sleep_for(SETTLE);
    for (const std::string &p : s.packets) dev.multicast(p);
    EXPECT_EQ(l.wait(), s.changed) << lqdmc_last_error();
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(changes(), s.log);
    EXPECT_EQ(host.count(loc), s.fetches);
    EXPECT_EQ(host.count(loc2), s.fetches2);
  }
  EXPECT_EQ(lqdmc_device_count(), 0);
}

TEST_F(Listen, StopFromAnotherThreadAndSharedPort) {
  // Another SSDP stack on this machine holds the port (the responder, with
  // address reuse); two listeners and it all share it.
  Responder other(nullptr);
  ASSERT_TRUE(other.ok());
  auto t0 = std::chrono::steady_clock::now();
  Listener a(60000), b(60000);
  std::this_thread::sleep_for(SETTLE);
  lqdmc_listen_stop();
  EXPECT_EQ(a.wait(), 0) << lqdmc_last_error();
  EXPECT_EQ(b.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // A stop before a listen starts does not end it at once: it runs its
  // time (read on the library's millisecond clock, so allow for rounding).
  lqdmc_listen_stop();
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lqdmc_listen(300), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

// 5,000 datagrams of junk, repeats and goodbyes of strangers around 20 real
// devices: the registry holds exactly the 20 at the end, each read once.
TEST_F(Listen, NotifyStorm) {
  const int N = 20;
  std::vector<std::string> alive;
  for (int i = 0; i < N; i++) {
    std::string loc = "http://127.0.0.1:" + std::to_string(9100 + i) + "/d.xml";
    host.routes[loc] = desc("storm-" + std::to_string(i), i % 2 ? RENDERER : SERVER, "Storm");
    alive.push_back(notify("storm-" + std::to_string(i), "ssdp:alive", loc));
  }
  Responder dev(nullptr);
  ASSERT_TRUE(dev.ok());
  Listener l(4000);
  std::this_thread::sleep_for(SETTLE);
  for (int n = 0; n < 5000; n++) {
    switch (n % 5) {
      case 0: dev.multicast(alive[(n / 5) % N]); break;
      case 1: dev.multicast(notify("stranger-" + std::to_string(n), "ssdp:byebye", "")); break;
      case 2: dev.multicast("NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\n"); break;
      case 3: dev.multicast(std::string(100 + n % 300, 'x')); break;
      default: dev.multicast(notify("stranger-" + std::to_string(n), "ssdp:update", "")); break;
    }
    if (n % 10 == 9) std::this_thread::sleep_for(std::chrono::microseconds(2000));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lqdmc_listen_stop();
  EXPECT_GE(l.wait(), N);
  EXPECT_EQ(lqdmc_device_count(), N);
  for (int i = 0; i < N; i++)
    EXPECT_EQ(host.count("http://127.0.0.1:" + std::to_string(9100 + i) + "/d.xml"), 1) << i;
}

// Two networks: a veth pair per network made inside this namespace, the
// near ends addressed.  A device heard on both is one entry; one heard on
// the second network only is known by that interface.
TEST_F(Listen, EveryInterface) {
  const char *make =
      "ip link add lqla0 type veth peer name lqla1 && ip link add lqlb0 type veth peer name lqlb1 && "
      "ip link set lqla1 up && ip link set lqlb1 up && ip link set lqla0 up multicast on && "
      "ip link set lqlb0 up multicast on && ip addr add 10.77.1.1/24 dev lqla0 && "
      "ip addr add 10.77.2.1/24 dev lqlb0";
  if (std::system(make) != 0) GTEST_SKIP() << "veth pairs cannot be made here";
  in_addr a{}, b{};
  inet_pton(AF_INET, "10.77.1.1", &a);
  inet_pton(AF_INET, "10.77.2.1", &b);
  const std::string both = "http://10.77.1.1:8200/d.xml", second = "http://10.77.2.1:8300/d.xml";
  host.routes[both] = desc("nas", SERVER, "NAS");
  host.routes[second] = desc("tv", RENDERER, "TV");
  Responder dev(nullptr);
  ASSERT_TRUE(dev.ok());
  Listener l(700);
  std::this_thread::sleep_for(SETTLE);
  dev.multicast_on(a.s_addr, notify("nas", "ssdp:alive", both));
  dev.multicast_on(b.s_addr, notify("nas", "ssdp:alive", both));
  dev.multicast_on(b.s_addr, notify("tv", "ssdp:alive", second));
  EXPECT_EQ(l.wait(), 2) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_device_count(), 2);
  EXPECT_EQ(host.count(both), 1);
  std::vector<std::string> log = changes();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "added uuid:nas lqla0");
  EXPECT_EQ(log[1], "added uuid:tv lqlb0");
  // One address alone still works as before.
  ASSERT_EQ(lqdmc_config("ssdp_if", "10.77.2.1"), 0);
  Listener one(400);
  std::this_thread::sleep_for(SETTLE);
  dev.multicast_on(b.s_addr, notify("tv", "ssdp:byebye", ""));
  EXPECT_EQ(one.wait(), 1);
  EXPECT_EQ(changes(), std::vector<std::string>{"removed uuid:tv lqlb0"});
  (void)std::system("ip link del lqla0; ip link del lqlb0");
}

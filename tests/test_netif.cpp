// Which interfaces SSDP runs on, from a listed set: the rule for "all" and
// the forms of ssdp_if.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/netif.h"

namespace {

// The defaults describe a usable interface, so a case spells out only what makes its entry
// unusable. The address is stored in network byte order, as inet_pton writes it.
plat_iface iface(const char *name, const char *addr, bool up = true, bool mc = true, bool lo = false) {
  plat_iface f{};
  snprintf(f.name, sizeof f.name, "%s", name);
  inet_pton(AF_INET, addr, &f.addr);
  f.up = up;
  f.multicast = mc;
  f.loopback = lo;
  return f;
}

// Joins the names in the order they were picked, so the comparison checks order as well as choice;
// a count of 0 gives "".
std::string names(const netif *ifs, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += std::string(i ? " " : "") + ifs[i].name;
  return s;
}

}  // namespace

TEST(Netif, AllPicksEveryUsableInterface) {
  // Marked as lacking multicast, yet still expected when it is the only entry.
  const plat_iface LO = iface("lo", "127.0.0.1", true, false, true);
  struct pick_case {
    const char *name;
    std::vector<plat_iface> in;
    const char *picked;
  } cases[] = {
      {"ethernet and wi-fi", {LO, iface("eth0", "192.168.1.5"), iface("wlan0", "10.0.0.7")}, "eth0 wlan0"},
      {"down, no multicast, no address", {iface("eth0", "192.168.1.5", false), iface("tun0", "10.8.0.2", true, false),
                                          iface("eth1", "0.0.0.0"), iface("wlan0", "10.0.0.7")}, "wlan0"},
      {"loopback only when alone", {LO}, "lo"},
      {"nothing usable", {iface("eth0", "192.168.1.5", false)}, ""},
      {"one address listed twice", {iface("eth0", "192.168.1.5"), iface("eth0", "192.168.1.5")}, "eth0"},
  };
  for (const pick_case &c : cases) {
    SCOPED_TRACE(c.name);
    netif out[NETIF_CAP];
    int n = netif_pick(c.in.data(), static_cast<int>(c.in.size()), out, NETIF_CAP);
    EXPECT_EQ(names(out, n), c.picked);
  }
  // At most the capacity asked for.
  std::vector<plat_iface> many;
  // Each entry gets its own name and address, so none can be dropped as a duplicate and only the
  // capacity limits the result.
  for (int i = 0; i < NETIF_CAP + 4; i++)
    many.push_back(iface(("eth" + std::to_string(i)).c_str(), ("10.0." + std::to_string(i) + ".1").c_str()));
  netif out[NETIF_CAP];
  EXPECT_EQ(netif_pick(many.data(), static_cast<int>(many.size()), out, NETIF_CAP), NETIF_CAP);
}

TEST(Netif, SettingForms) {
  netif out[NETIF_CAP];
  char err[64] = "";
  EXPECT_EQ(netif_for("192.0.2.1", out, NETIF_CAP, err, sizeof err), 1);
  EXPECT_EQ(out[0].addr, htonl(0xC0000201u));
  EXPECT_EQ(netif_for("0.0.0.0", out, NETIF_CAP, err, sizeof err), 1);
  // The wildcard address is accepted when set explicitly, although a listed interface carrying it
  // is passed over.
  EXPECT_EQ(out[0].addr, 0u);
  EXPECT_EQ(netif_for("", out, NETIF_CAP, err, sizeof err), 1);
  EXPECT_EQ(netif_for("192.0.2", out, NETIF_CAP, err, sizeof err), -1);
  EXPECT_STREQ(err, "bad ssdp_if");
  // The count depends on the machine running the test, so only the absence of an error is checked.
  EXPECT_GE(netif_for("all", out, NETIF_CAP, err, sizeof err), 0);
}

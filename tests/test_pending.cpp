// Queued description fetches: the back-off of failed hosts, one host's
// fetches never holding up another's, and floods of junk devices from one
// address and from many that leave real devices listed and usable.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "discovery/device.h"
#include "discovery/pending.h"
#include "discovery/registry.h"
#include "discovery/ssdp.h"
#include "host_transport.h"
#include "lqdmc.h"

namespace {


ssdp_reply reply(const std::string &udn, const std::string &location, int max_age = 1800) {
  ssdp_reply r{};
  std::snprintf(r.usn, sizeof r.usn, "%s::upnp:rootdevice", udn.c_str());
  std::snprintf(r.st, sizeof r.st, "upnp:rootdevice");
  std::snprintf(r.location, sizeof r.location, "%s", location.c_str());
  r.max_age_s = max_age;
  return r;
}

std::string desc(const std::string &udn) {
  return host_device_xml(udn, "MediaServer:1", {{"ContentDirectory:1", "/ctl"}}, "Server " + udn);
}

// Every fetch queued is run, as a host's pool would.
void drain() {
  int r;
  while ((r = devices_fetch_pending()) != 0)
    if (r == 2) std::this_thread::yield();
}

class Pending : public ::testing::Test {
 protected:
  host_transport h;
  void SetUp() override {
    velkor_io io = h.io();
    lqdmc_set_io(&io);
    lqdmc_devices_clear();
  }
  void TearDown() override {
    lqdmc_devices_clear();
    lqdmc_set_io(nullptr);
    EXPECT_TRUE(h.all_released_once()) << h.account();
  }
  size_t gets(const std::string &url) {
    size_t n = 0;
    for (const host_request &r : h.requests()) n += r.url == url;
    return n;
  }
};

}  // namespace

TEST_F(Pending, FailedHostBacksOffThirtySecondsDoublingToTenMinutes) {
  const std::string loc = "http://10.0.0.5:8200/d.xml";
  h.route(loc, host_answer::fail(std::string("timed out")));
  ssdp_reply r = reply("uuid:slow", loc);
  // Waits after each failure before the host is fetched again, in seconds.
  const int waits[] = {30, 60, 120, 240, 480, 600, 600};
  ASSERT_EQ(devices_offer(SSDP_REPLY, &r, "10.0.0.5"), 0);
  drain();
  size_t fetched = 1;
  EXPECT_EQ(gets(loc), fetched);
  // The registry's clock runs on meanwhile: a margin of a second keeps a
  // slow machine (a sanitizer build) from crossing the end of a back-off.
  const int64_t margin_ms = 1000;
  for (int w : waits) {
    SCOPED_TRACE(w);
    devices_clock_shift(static_cast<int64_t>(w) * 1000 - margin_ms);
    EXPECT_EQ(devices_offer(SSDP_REPLY, &r, "10.0.0.5"), -1);  // still backed off: not queued
    drain();
    EXPECT_EQ(gets(loc), fetched);
    devices_clock_shift(margin_ms);
    ASSERT_EQ(devices_offer(SSDP_REPLY, &r, "10.0.0.5"), 0);
    drain();
    EXPECT_EQ(gets(loc), ++fetched);
  }
  EXPECT_NE(std::string(lqdmc_trust_json()).find("\"backed_off\":1"), std::string::npos) << lqdmc_trust_json();
  // A success forgets the host: its next failure backs off 30 s again.
  devices_clock_shift(600 * 1000);
  h.route(loc, host_answer::ok(desc("uuid:slow")));
  ASSERT_EQ(devices_offer(SSDP_REPLY, &r, "10.0.0.5"), 0);
  drain();
  EXPECT_GE(lqdmc_find_device("uuid:slow"), 0);
  lqdmc_forget("uuid:slow");
  h.route(loc, host_answer::fail());
  ASSERT_EQ(devices_offer(SSDP_REPLY, &r, "10.0.0.5"), 0);
  drain();
  devices_clock_shift(30 * 1000);
  EXPECT_EQ(devices_offer(SSDP_REPLY, &r, "10.0.0.5"), 0);
}

TEST_F(Pending, OneHostNeverHoldsUpAnother) {
  const std::string slow = "http://10.0.0.5:8200/d.xml", slow2 = "http://10.0.0.5:8200/e.xml";
  const std::string fast = "http://10.0.0.6:8200/d.xml";
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> slow_running{0};
  h.route(fast, host_answer::ok(desc("uuid:fast")));
  h.route(slow2, host_answer::ok(desc("uuid:slow2")));
  h.on_request([&](const host_request &q, host_answer *a) {
    if (q.url != slow) return false;
    slow_running++;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
    *a = host_answer::ok(desc("uuid:slow"));
    return true;
  });
  ssdp_reply rs = reply("uuid:slow", slow), rs2 = reply("uuid:slow2", slow2), rf = reply("uuid:fast", fast);
  ASSERT_EQ(devices_offer(SSDP_REPLY, &rs, "10.0.0.5"), 0);
  ASSERT_EQ(devices_offer(SSDP_REPLY, &rs2, "10.0.0.5"), 0);
  ASSERT_EQ(devices_offer(SSDP_REPLY, &rf, "10.0.0.6"), 0);
  std::thread t([] { EXPECT_EQ(devices_fetch_pending(), 1); });
  while (slow_running.load() == 0) std::this_thread::yield();
  // The slow host's second description waits for its first; the other
  // host is fetched meanwhile.
  EXPECT_EQ(devices_fetch_pending(), 1);
  EXPECT_GE(lqdmc_find_device("uuid:fast"), 0);
  EXPECT_EQ(devices_fetch_pending(), 2);
  EXPECT_EQ(lqdmc_find_device("uuid:slow2"), -1);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  t.join();
  drain();
  EXPECT_GE(lqdmc_find_device("uuid:slow"), 0);
  EXPECT_GE(lqdmc_find_device("uuid:slow2"), 0);
  EXPECT_EQ(devices_fetch_pending(), 0);
}

TEST_F(Pending, RefusedLocationIsNeverQueued) {
  ssdp_reply r = reply("uuid:meta", "http://169.254.169.254/latest/meta-data/");
  EXPECT_EQ(devices_offer(SSDP_REPLY, &r, "10.0.0.5"), -1);
  drain();
  EXPECT_EQ(h.request_count(), 0u);
}

TEST_F(Pending, MaxAgeIsClampedToADay) {
  const std::string loc = "http://10.0.0.5/d.xml";
  h.route(loc, host_answer::ok(desc("uuid:a")));
  ssdp_reply r = reply("uuid:a", loc, 10 * 86400);
  char err[MSG_CAP];
  ASSERT_EQ(devices_add_from_reply(&r, "10.0.0.5", err, sizeof err), 0) << err;
  EXPECT_EQ(g_dev[0].expires_ms, SSDP_MAX_MAX_AGE);
}

// 5,000 junk servers, from one address or from 500, around two real ones
// that answer every request of the search: at the end both real devices
// are listed and usable.
TEST_F(Pending, FloodsLeaveRealDevicesListed) {
  struct c {
    const char *name;
    int senders;  // junk sender addresses
  } cases[] = {{"one address", 1}, {"500 addresses", 500}};
  h.on_request([](const host_request &q, host_answer *a) {
    size_t j = q.url.find("/junk-");
    if (j == std::string::npos) return false;
    *a = host_answer::ok(desc("uuid:" + q.url.substr(j + 1, q.url.size() - j - 5)));
    return true;
  });
  const std::string real_loc[2] = {"http://10.0.0.5:8200/d.xml", "http://10.0.0.6:49152/d.xml"};
  const char *real_from[2] = {"10.0.0.5", "10.0.0.6"};
  h.route(real_loc[0], host_answer::ok(desc("uuid:real-0")));
  h.route(real_loc[1], host_answer::ok(desc("uuid:real-1")));
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    lqdmc_devices_clear();
    // A real device answers each request of a search with a reply per
    // USN it has (root device, UUID, device type): three here.
    auto real_answers = [&] {
      for (int i = 0; i < 2; i++)
        for (int u = 0; u < 3; u++) {
          ssdp_reply r = reply("uuid:real-" + std::to_string(i), real_loc[i]);
          devices_offer(SSDP_REPLY, &r, real_from[i]);
        }
    };
    real_answers();
    for (int i = 0; i < 5000; i++) {
      int s = i % k.senders;
      std::string from = "10.9." + std::to_string(s / 250) + "." + std::to_string(1 + s % 250);
      ssdp_reply r = reply("uuid:junk-" + std::to_string(i), "http://" + from + ":8000/junk-" + std::to_string(i) + ".xml");
      devices_offer(SSDP_REPLY, &r, from.c_str());
      // Real devices answer each request of the search; the pool fetches
      // as replies come.
      if (i % 1000 == 500) real_answers();
      if (i % 16 == 0) drain();
    }
    real_answers();
    drain();
    EXPECT_GE(lqdmc_find_device("uuid:real-0"), 0);
    EXPECT_GE(lqdmc_find_device("uuid:real-1"), 0);
    int junk = lqdmc_device_count() - 2;
    if (k.senders == 1) EXPECT_LE(junk, PER_SENDER_CAP);
    EXPECT_LE(lqdmc_device_count(), DEV_TABLE_CAP);
    // Usable: their records still name their own control URLs.
    std::string j = lqdmc_device_json(lqdmc_find_device("uuid:real-0"));
    EXPECT_NE(j.find("http://10.0.0.5:8200/ctl"), std::string::npos) << j;
  }
}

TEST_F(Pending, SenderCapReplacesItsOwnLeastRecent) {
  for (int i = 0; i < PER_SENDER_CAP + 1; i++) {
    std::string loc = "http://10.0.0.5:" + std::to_string(9000 + i) + "/d.xml";
    h.route(loc, host_answer::ok(desc("uuid:s-" + std::to_string(i))));
    ssdp_reply r = reply("uuid:s-" + std::to_string(i), loc);
    devices_clock_shift(1);
    char err[MSG_CAP];
    ASSERT_EQ(devices_add_from_reply(&r, "10.0.0.5", err, sizeof err), 0) << err;
  }
  EXPECT_EQ(lqdmc_device_count(), PER_SENDER_CAP);
  EXPECT_EQ(lqdmc_find_device("uuid:s-0"), -1);
  EXPECT_GE(lqdmc_find_device("uuid:s-8"), 0);
  // This machine's own devices (a loopback sender) are not capped.
  for (int i = 0; i < PER_SENDER_CAP + 1; i++) {
    std::string loc = "http://127.0.0.1:" + std::to_string(9100 + i) + "/d.xml";
    h.route(loc, host_answer::ok(desc("uuid:l-" + std::to_string(i))));
    ssdp_reply r = reply("uuid:l-" + std::to_string(i), loc);
    char err[MSG_CAP];
    ASSERT_EQ(devices_add_from_reply(&r, "127.0.0.1", err, sizeof err), 0) << err;
  }
  EXPECT_GE(lqdmc_find_device("uuid:l-0"), 0);
}

TEST_F(Pending, DeviceInUseIsNeverGivenUp) {
  ASSERT_EQ(lqdmc_config("device_max", "1"), 0);
  char err[MSG_CAP];
  h.route("http://10.0.0.5/d.xml", host_answer::ok(desc("uuid:busy")));
  h.route("http://10.0.0.6/d.xml", host_answer::ok(desc("uuid:new")));
  ssdp_reply a = reply("uuid:busy", "http://10.0.0.5/d.xml"), b = reply("uuid:new", "http://10.0.0.6/d.xml");
  ASSERT_EQ(devices_add_from_reply(&a, "10.0.0.5", err, sizeof err), 0) << err;
  {
    device_hold hold("uuid:busy");  // a listing of it runs
    EXPECT_EQ(devices_add_from_reply(&b, "10.0.0.6", err, sizeof err), -1);
    EXPECT_STREQ(err, "device cache full (1)");
  }
  EXPECT_EQ(devices_add_from_reply(&b, "10.0.0.6", err, sizeof err), 0) << err;
  EXPECT_EQ(lqdmc_find_device("uuid:busy"), -1);
  lqdmc_config("device_max", nullptr);
}

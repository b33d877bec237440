// The registry under concurrent use: threads inject SSDP packets, list,
// look up and forget devices, change the registry's capacity, swap the
// transport override and parse DIDL-Lite, all at once.  Run under
// ThreadSanitizer this shows that every shared table is touched only under
// its lock and that no lock is held across a transport call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include "discovery/registry.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "lqdmc.h"

namespace {

constexpr int DEVICES = 24;  // more than fit once device_max drops
constexpr int ROUNDS = 1000;

std::string udn(int i) { return "uuid:0000-" + std::to_string(i); }
std::string location(int i) { return "http://10.1.0." + std::to_string(i) + ":80/d.xml"; }

// Descriptions fixed before the threads start; afterwards only read.
std::vector<std::string> g_desc;

// A transport that may be called from several threads at once (the scripted
// transport's tables are for one call at a time).  It counts what it hands
// out and what comes back.
std::atomic<long> g_out{0}, g_back{0}, g_gets{0};

int safe_get(void *, const char *url, char **body, long *code, char **err) {
  g_gets++;
  for (int i = 0; i < DEVICES; i++) {
    if (location(i) != url) continue;
    // Device 0 keeps failing, so its error text takes the failure path.
    if (i == 0) {
      *err = strdup("refused");
      g_out++;
      return -1;
    }
    *body = strdup(g_desc[i].c_str());
    g_out++;
    *code = 200;
    return 0;
  }
  return -1;
}

void safe_free(void *, void *p) {
  if (p) g_back++;
  std::free(p);
}

const velkor_io IO = {nullptr, safe_get, nullptr, safe_free};
const velkor_io OVERRIDE = {nullptr, safe_get, nullptr, safe_free};

std::string reply(int i) {
  // Odd devices answer with a root UUID that is not their description's UDN.
  std::string usn = (i % 2 ? "uuid:root-" + std::to_string(i) : udn(i)) + "::upnp:rootdevice";
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\nUSN: " + usn +
         "\r\nLOCATION: " + location(i) + "\r\n\r\n";
}

std::string byebye(int i) {
  return "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: " + udn(i) +
         "::upnp:rootdevice\r\n\r\n";
}

const char DIDL[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
    "<container id=\"1\" parentID=\"0\" childCount=\"2\"><dc:title>Music</dc:title>"
    "<upnp:class>object.container.storageFolder</upnp:class></container>"
    "<item id=\"2\" parentID=\"0\"><dc:title>Song</dc:title>"
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"1000\">http://10.1.0.9/s.mp3</res>"
    "</item></DIDL-Lite>";

// The result and error texts are process-wide: a host that reads them from
// several threads serialises each call with its reading, as here.
std::mutex g_host;

bool valid_json(const char *s) {
  rapidjson::Document d;
  d.Parse(s);
  return !d.HasParseError() && d.IsObject();
}

TEST(ThreadsRegistry, ConcurrentInjectListForgetParse) {
  for (int i = 0; i < DEVICES; i++)
    g_desc.push_back("<root><device><deviceType>urn:schemas-upnp-org:device:" +
                     std::string(i % 3 ? "MediaServer:1" : "MediaRenderer:1") +
                     "</deviceType><friendlyName>D" + std::to_string(i) + "</friendlyName><UDN>" +
                     udn(i) + "</UDN><serviceList><service><serviceType>urn:x:service:S:1" +
                     "</serviceType><controlURL>/c</controlURL></service></serviceList>" +
                     "</device></root>");
  lqdmc_set_io(&IO);
  lqdmc_devices_clear();
  std::atomic<int> bad_json{0};

  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([t] {
      for (int r = 0; r < ROUNDS; r++) {
        int i = (r * 7 + t) % DEVICES;
        lqdmc_fake_ssdp(reply(i).c_str(), nullptr);
        if (r % 5 == 0) lqdmc_fake_ssdp(byebye((i + 3) % DEVICES).c_str(), nullptr);
      }
    });
  ts.emplace_back([&] {
    for (int r = 0; r < ROUNDS; r++) {
      std::lock_guard<std::mutex> g(g_host);
      int n = lqdmc_device_count();
      // Other threads remove devices meanwhile: an index may fall out of
      // range and give "".
      for (int i = 0; i < n; i++) {
        const char *j = lqdmc_device_json(i);
        if (*j && !valid_json(j)) bad_json++;
      }
    }
  });
  ts.emplace_back([] {
    for (int r = 0; r < ROUNDS; r++) {
      lqdmc_find_device(udn(r % DEVICES).c_str());
      if (r % 3 == 0) lqdmc_forget(udn((r * 5) % DEVICES).c_str());
      if (r % 50 == 0) lqdmc_devices_clear();
    }
  });
  ts.emplace_back([] {
    for (int r = 0; r < ROUNDS; r++) {
      lqdmc_config("device_max", r % 2 ? "8" : "64");
      if (r % 2)
        lqdmc_io_override(&OVERRIDE);
      else
        lqdmc_io_override_clear();
    }
    lqdmc_config("device_max", "64");
    lqdmc_io_override_clear();
  });
  ts.emplace_back([&] {
    for (int r = 0; r < ROUNDS; r++) {
      std::lock_guard<std::mutex> g(g_host);
      EXPECT_EQ(lqdmc_parse_didl(DIDL), 0);
      if (!valid_json(lqdmc_last_json())) bad_json++;
      int n = lqdmc_item_count();
      for (int i = 0; i < n; i++)
        if (!valid_json(lqdmc_item_json(i))) bad_json++;
    }
  });
  for (std::thread &t : ts) t.join();

  EXPECT_EQ(bad_json.load(), 0);
  EXPECT_GT(g_gets.load(), 0);
  EXPECT_EQ(g_out.load(), g_back.load());

  // However the threads met, every device is in the table at most once.
  plat_guard g(&g_lock);
  EXPECT_LE(g_ndev, DEV_TABLE_CAP);
  std::set<std::string> keys;
  for (int i = 0; i < g_ndev; i++) EXPECT_TRUE(keys.insert(g_dev[i].udn_key).second) << g_dev[i].udn;
}

}  // namespace

// Casting under concurrent use: host threads steer two renderers (casting
// in one call among the commands) while others allow and clear the list
// and put renderers into the registry and take them out again, all at
// once.  Run under ThreadSanitizer this shows
// that the allow-list and the registry are touched only under their lock;
// a second test shows that no library lock is held while the transport
// runs, by making each transport call wait for another thread's library
// calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cast_renderers.h"
#include "frame/transport.h"
#include "host_transport.h"
#include "lqdmc.h"

using namespace cast_test;

namespace {

constexpr int ROUNDS = 300;
constexpr int OTHERS = 6;  // renderers that only come and go, moving registry entries

std::string udn_of(int n) { return "uuid:cast-thread-" + std::to_string(n); }

std::string reply_of(int n) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\nUSN: " +
         udn_of(n) + "::upnp:rootdevice\r\nLOCATION: " + location_of(n) + "\r\n\r\n";
}

// The service fragment a control URL made by control_of belongs to.
std::string frag_of(const std::string &url) {
  std::string f = url.substr(url.rfind('/') + 1);
  for (char &c : f)
    if (c == '_') c = ':';
  return f;
}

// Answers every action of every renderer; a pure function of the request,
// so it may run on several threads at once.
bool renderer_answer(const host_request &r, host_answer *a) {
  if (r.method != "POST") return false;
  std::string inner;
  if (r.action == "GetTransportInfo")
    inner = "<CurrentTransportState>PLAYING</CurrentTransportState>";
  else if (r.action == "GetPositionInfo")
    inner = "<RelTime>0:00:10</RelTime><TrackDuration>0:01:00</TrackDuration>";
  else if (r.action == "GetVolume")
    inner = "<CurrentVolume>30</CurrentVolume>";
  else if (r.action == "GetMute")
    inner = "<CurrentMute>0</CurrentMute>";
  else if (r.action == "GetProtocolInfo")
    inner = "<Sink>http-get:*:audio/mpeg:*,http-get:*:video/mp4:*</Sink>";
  *a = host_answer::ok(action_response(r.action, frag_of(r.url), inner));
  return true;
}

// Description routes for renderers 1 .. 2 + OTHERS, set before any thread
// runs (the routes are not guarded).
void serve_descriptions(host_transport &h) {
  for (int n = 1; n <= 2 + OTHERS; n++) {
    std::vector<host_service> svcs;
    for (const std::string &f : V1) svcs.push_back({f, control_of(n, f)});
    h.route(location_of(n), host_answer::ok(host_device_xml(udn_of(n), "MediaRenderer:1", svcs)));
  }
}

TEST(ThreadsCast, SteerAllowClearAndDiscoverAtOnce) {
  host_transport h;
  h.on_request(renderer_answer);
  serve_descriptions(h);
  velkor_io io = h.io();
  lqdmc_set_io(&io);
  lqdmc_devices_clear();
  lqdmc_cast_clear();
  for (int n = 1; n <= 2; n++) {
    ASSERT_EQ(lqdmc_fake_ssdp(reply_of(n).c_str(), nullptr), 0) << lqdmc_last_error();
    ASSERT_EQ(lqdmc_cast_allow(udn_of(n).c_str()), 0);
  }

  std::atomic<int> bad{0}, steered{0};
  std::mutex bad_m;
  std::set<std::string> bad_what;
  auto expect_in = [&](const char *what, int rc, std::initializer_list<int> ok) {
    for (int o : ok)
      if (rc == o) return;
    bad++;
    std::lock_guard<std::mutex> g(bad_m);
    bad_what.insert(std::string(what) + " " + std::to_string(rc));
  };
  // A renderer may be off the list (-7) or out of the registry (-4) at any
  // moment; any other failure is a fault.
  const int NA = LQDMC_E_NOT_ALLOWED, UNK = LQDMC_E_UNKNOWN;

  // The first accepted result is the command's success.
  auto steer = [&](const char *what, int rc, std::initializer_list<int> ok) {
    if (rc == *ok.begin()) steered++;
    expect_in(what, rc, ok);
  };

  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      std::string u = udn_of(1 + t % 2);
      const char *udn = u.c_str();
      for (int r = 0; r < ROUNDS; r++) {
        int pos, dur;
        switch ((r + t) % 11) {
          case 0:
            steer("set_uri", lqdmc_cast_set_uri(udn, "http://10.0.0.99/v.mp4?a=1&b=2",
                                                    "video/mp4", "Film"),
                      {0, NA, UNK});
            break;
          case 1: steer("play", lqdmc_cast_play(udn), {0, NA, UNK}); break;
          case 2: steer("pause", lqdmc_cast_pause(udn), {0, NA, UNK}); break;
          case 3: steer("seek", lqdmc_cast_seek(udn, r), {0, NA, UNK}); break;
          case 4: steer("state", lqdmc_cast_state(udn), {2, UNK}); break;
          case 5:
            steer("position", lqdmc_cast_position(udn, &pos, &dur), {0, UNK});
            break;
          case 6: steer("volume", lqdmc_cast_volume(udn, -1), {30, UNK}); break;
          case 7: steer("set volume", lqdmc_cast_volume(udn, r % 101), {0, NA, UNK}); break;
          case 8: steer("mute", lqdmc_cast_mute(udn, r % 2 ? -1 : 1), {0, NA, UNK}); break;
          case 9: steer("sink", lqdmc_sink_check(udn, "http-get:*:video/mp4"), {1, UNK}); break;
          // The renderers say PLAYING whatever they are sent, so the Stop
          // step, which would wait for them to stop, is off.
          case 10:
            steer("cast_media",
                  lqdmc_cast_media(udn, "http://10.0.0.99/a.mp3", r % 2 ? "audio/mp3" : "video/mp4",
                                   "Song", LQDMC_CAST_NO_STOP),
                  {0, NA, UNK});
            break;
        }
      }
    });
  ts.emplace_back([&] {
    for (int r = 0; r < ROUNDS; r++) {
      for (int n = 1; n <= 2; n++) expect_in("allow", lqdmc_cast_allow(udn_of(n).c_str()), {0});
      lqdmc_cast_allowed(udn_of(1 + r % 2).c_str());
      if (r % 4 == 0) lqdmc_cast_clear();
    }
  });
  ts.emplace_back([&] {
    for (int r = 0; r < ROUNDS; r++) {
      int n = r % 5 == 0 ? 2 : 3 + r % OTHERS;
      if (r % 10 == 0) lqdmc_forget(udn_of(2).c_str());
      expect_in("inject", lqdmc_fake_ssdp(reply_of(n).c_str(), nullptr), {0});
      if (r % 3 == 0) lqdmc_forget(udn_of(3 + (r * 7) % OTHERS).c_str());
    }
  });
  for (auto &t : ts) t.join();

  EXPECT_GT(steered.load(), ROUNDS);  // the renderers were steered, not only refused
  EXPECT_EQ(bad.load(), 0) << [&] {
    std::string s;
    for (auto &w : bad_what) s += w + "\n";
    return s;
  }();
  lqdmc_set_io(nullptr);
  lqdmc_devices_clear();
  lqdmc_cast_clear();
  EXPECT_TRUE(h.all_released_once()) << h.account();
  EXPECT_EQ(h.dirty_calls(), 0u);
}

// Each transport call waits until another thread has made library calls
// that take the library lock and the transport lock.  A call made while
// either lock is held would make that thread wait for the lock, the
// transport call would time out, and the test would say which operation
// held it.
TEST(ThreadsCast, NoLockIsHeldWhileTheTransportRuns) {
  host_transport h;
  serve_descriptions(h);

  std::mutex m;
  std::condition_variable cv;
  int asked = 0, answered = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> timeouts{0};
  h.on_request([&](const host_request &r, host_answer *a) {
    std::unique_lock<std::mutex> g(m);
    int ticket = ++asked;
    cv.notify_all();
    if (!cv.wait_for(g, std::chrono::seconds(3), [&] { return answered >= ticket; }))
      timeouts++;
    g.unlock();
    if (r.method == "GET") return false;
    return renderer_answer(r, a);
  });
  std::thread probe([&] {
    std::unique_lock<std::mutex> g(m);
    while (!stop) {
      cv.wait_for(g, std::chrono::milliseconds(50), [&] { return asked > answered || stop; });
      if (asked <= answered) continue;
      g.unlock();
      lqdmc_device_count();                  // library lock
      lqdmc_cast_allowed(udn_of(1).c_str());  // library lock
      lqdmc_io_current();                    // transport lock
      g.lock();
      answered = asked;
      cv.notify_all();
    }
  });

  velkor_io io = h.io();
  lqdmc_set_io(&io);
  lqdmc_devices_clear();
  lqdmc_cast_clear();
  ASSERT_EQ(lqdmc_fake_ssdp(reply_of(1).c_str(), nullptr), 0) << lqdmc_last_error();
  ASSERT_EQ(lqdmc_cast_allow(udn_of(1).c_str()), 0);
  const char *u = "uuid:cast-thread-1";
  int pos, dur;
  struct c {
    const char *name;
    int rc, want;
  };
  for (const c &k : {c{"set_uri", lqdmc_cast_set_uri(u, "http://h/v", nullptr, nullptr), 0},
                     c{"play", lqdmc_cast_play(u), 0}, c{"seek", lqdmc_cast_seek(u, 1), 0},
                     c{"state", lqdmc_cast_state(u), 2},
                     c{"position", lqdmc_cast_position(u, &pos, &dur), 0},
                     c{"volume", lqdmc_cast_volume(u, -1), 30},
                     c{"set volume", lqdmc_cast_volume(u, 3), 0},
                     c{"mute", lqdmc_cast_mute(u, -1), 0}, c{"set mute", lqdmc_cast_mute(u, 1), 0},
                     c{"sink", lqdmc_sink_check(u, "http-get:*:video/mp4"), 1},
                     c{"cast_media", lqdmc_cast_media(u, "http://h/v", nullptr, nullptr, LQDMC_CAST_NO_STOP), 0}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.rc, k.want) << lqdmc_last_error();
  }
  stop = true;
  cv.notify_all();
  probe.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_GE(answered, 11);  // the description and every exchange above
  lqdmc_set_io(nullptr);
  lqdmc_devices_clear();
  lqdmc_cast_clear();
  EXPECT_TRUE(h.all_released_once()) << h.account();
}

}  // namespace

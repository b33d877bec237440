// The presence command: watch prints the devices on the network and then
// every change as it happens (switched on, switched off, rebooted or
// reconfigured), until Ctrl-C, lending the library's listener its time.
#include "commands.h"

#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "devices.h"
#include "lib.h"
#include "lqdmc.h"
#include "output.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// The listener runs on a thread of its own for as long as it may (an hour
// a call), so no announcement falls between two calls; the main thread
// prints the changes this often.
constexpr int LISTEN_CALL_MS = 3600000;
constexpr auto PRINT_EVERY = std::chrono::milliseconds(100);

volatile sig_atomic_t g_stopped;
void (*g_listen_stop)(void);

void on_signal(int) {
  g_stopped = 1;
  // Only an atomic increment inside the library: safe in a handler.
  if (g_listen_stop) g_listen_stop();
}

std::string shown_name(const std::string &name, const std::string &udn) { return name.empty() ? udn : name; }

}  // namespace

int cmd_watch(const Args &a) {
  if (a.has("--servers") && a.has("--renderers")) fail_usage("watch", "--servers or --renderers, not both");
  int kind = a.has("--servers") ? 1 : a.has("--renderers") ? 2 : 3;
  auto wanted = [kind](int k) { return kind == 3 ? k == 1 || k == 2 : k == kind; };
  using listen_fn = int (*)(int);
  using changes_fn = const char *(*)(void);
  auto listen = reinterpret_cast<listen_fn>(lib_need("lqdmc_listen"));
  auto changes = reinterpret_cast<changes_fn>(lib_need("lqdmc_changes_json"));
  g_listen_stop = reinterpret_cast<void (*)(void)>(lib_need("lqdmc_listen_stop"));
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // What is there now: one search, its devices printed as present.
  if (!g_opt.replay && !g_opt.no_search) {
    if (g_opt.live_progress) progress("searching the network");
    int rc = lq::discover(kind, g_opt.timeout_ms);
    progress_done();
    if (rc < 0) fail_lib("searching", rc, "");
  }
  (void)changes();  // the search's own additions are the list below
  std::vector<Dev> now = devices_known();
  cache_remember(now);
  for (const Dev &d : now) {
    if (!wanted(d.kind)) continue;
    if (g_opt.json)
      json_line("{\"udn\":" + json_quote(d.udn) + ",\"kind\":" + std::to_string(d.kind) +
                ",\"change\":\"present\",\"name\":" + json_quote(d.name) + ",\"location\":" + json_quote(d.location) +
                "}");
    else
      print_line("  " + shown_name(d.name, d.udn) + " (" + kind_word(d.kind) + ") at " + host_port(d.location));
  }
  fflush(stdout);
  // A recording holds no announcements to wait for.
  if (g_opt.replay) return EXIT_OK;
  if (!g_opt.json) fprintf(stderr, "lqdmc: watching for changes; Ctrl-C ends\n");

  std::atomic<int> failed{0};
  std::atomic<bool> ended{false};
  std::thread listener([&] {
    while (!g_stopped) {
      int rc = listen(LISTEN_CALL_MS);
      if (rc < 0) {
        failed = rc;
        break;
      }
    }
    ended = true;
  });
  while (!g_stopped && !failed) {
    std::this_thread::sleep_for(PRINT_EVERY);
    rapidjson::Document doc;
    doc.Parse(changes());
    if (doc.HasParseError() || !doc.IsArray()) continue;
    bool any = false;
    for (const auto &c : doc.GetArray()) {
      if (!c.IsObject() || !c.HasMember("kind") || !c["kind"].IsInt() || !wanted(c["kind"].GetInt())) continue;
      std::string change = str_of(c, "change"), name = shown_name(str_of(c, "name"), str_of(c, "udn"));
      any = true;
      if (g_opt.json) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        c.Accept(w);
        json_line(std::string(sb.GetString(), sb.GetSize()));
        continue;
      }
      if (change == "added")
        print_line("+ " + name + " (" + kind_word(c["kind"].GetInt()) + ") at " + host_port(str_of(c, "location")));
      else if (change == "updated")
        print_line("~ " + name + " re-read");
      else
        print_line("- " + name + (change == "expired" ? " (not heard from)" : ""));
    }
    if (any) {
      cache_remember(devices_known());
      fflush(stdout);
    }
  }
  // A listen that began just after a stop request would not see it: ask
  // again until the listener has ended.
  g_stopped = 1;
  while (!ended) {
    g_listen_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  listener.join();
  if (failed) fail_lib("listening", failed, "is another program holding the SSDP port without sharing it?");
  return EXIT_OK;
}

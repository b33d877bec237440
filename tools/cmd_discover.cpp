// The commands that find devices and read their descriptions: discover
// and info.
#include "commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "devices.h"
#include "lib.h"
#include "lqdmc.h"
#include "output.h"
#include "rapidjson/document.h"
#include "search.h"

namespace {

// ---- discover ----------------------------------------------------------------


// Whether the device is the one a --wait-for names: its UDN, its name
// (any ASCII letter case), or a prefix of its name.
bool names_device(const std::string &arg, const Dev &d) {
  auto lower = [](std::string t) {
    for (char &ch : t)
      if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
    return t;
  };
  std::string key = udn_key(arg), n = lower(d.name), w = lower(arg);
  return (!key.empty() && udn_key(d.udn) == key) || (!w.empty() && n.compare(0, w.size(), w) == 0);
}

// The rows of a search, printed as each device becomes known: the columns
// cannot be fitted to what is not there yet, so they have fixed widths.
struct LiveRows {
  bool heading = false;
  static std::string pad(const std::string &t, int w) {
    std::string c = cut(screen_text(t), w);
    return c + std::string(std::max(0, w - display_width(c)), ' ');
  }
  void add(const Dev &d) {
    if (g_opt.json) {
      json_line(d.json);
      return;
    }
    if (!heading) print_line(pad("KIND", 8) + "  " + pad("NAME", 24) + "  " + pad("MODEL", 16) + "  " +
                             pad("ADDRESS", 21) + "  UDN");
    heading = true;
    print_line(pad(kind_word(d.kind), 8) + "  " + pad(d.name, 24) + "  " + pad(d.model, 16) + "  " +
               pad(host_port(d.location), 21) + "  " + screen_text(d.udn));
    fflush(stdout);
  }
};

}  // namespace

int cmd_discover(const Args &a) {
  if (a.has("--servers") && a.has("--renderers")) fail_usage("discover", "--servers or --renderers, not both");
  if (a.has("--first") && a.has("--wait-for")) fail_usage("discover", "--first or --wait-for, not both");
  int kind = a.has("--servers") ? 1 : a.has("--renderers") ? 2 : 3;
  int timeout = a.has("--timeout") ? (int)parse_number("discover", "--timeout", a.get("--timeout"), 100, 30000)
                                   : g_opt.timeout_ms;
  std::string wanted = a.get("--wait-for");
  if (a.has("--wait-for") && wanted.empty()) fail_usage("discover", "--wait-for needs a name or UDN");
  auto shown_kind = [&](const Dev &d) { return kind == 3 ? d.kind == 1 || d.kind == 2 : d.kind == kind; };
  if (!g_opt.replay && !g_opt.no_search) {
    // Each device shows as soon as its description has been read.
    auto t0 = std::chrono::steady_clock::now();
    LiveRows rows;
    std::set<std::string> printed;
    int rc = 0;
    bool found = search_watch(kind, timeout, g_opt.record.empty(), [&] {
      bool enough = false, grew = false;
      for (const Dev &d : devices_known()) {
        if (!shown_kind(d) || !printed.insert(udn_key(d.udn)).second) continue;
        progress_done();
        rows.add(d);
        grew = true;
        if (a.has("--first") || (!wanted.empty() && names_device(wanted, d))) enough = true;
      }
      // Each device shows as it comes, also through a pipe.
      if (grew) fflush(stdout);
      if (g_opt.live_progress && !enough) {
        double left = timeout / 1000.0 - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        char buf[128];
        snprintf(buf, sizeof buf, "searching: %zu found, %.1f s left", printed.size(), left > 0 ? left : 0.0);
        progress(buf);
      }
      return enough;
    }, &rc);
    progress_done();
    cache_remember(devices_known());
    // The search goes on in the library until its time is up; the
    // program need not wait for it.
    if (found && g_opt.record.empty()) return EXIT_OK;
    if (rc < 0)
      fail_lib("searching", rc,
               rc == LQDMC_E_NET ? "is multicast blocked here (firewall, VPN, container)? name the device by its "
                          "description URL instead: lqdmc info http://HOST:PORT/desc.xml"
                        : "");
    if (!found && !wanted.empty()) {
      fprintf(stderr, "lqdmc: '%s' did not answer within %d ms\n", wanted.c_str(), timeout);
      return EXIT_FAIL;
    }
    if (printed.empty()) {
      fprintf(stderr, "lqdmc: no %s answered within %d ms\n",
              kind == 1 ? "media server" : kind == 2 ? "renderer" : "media device", timeout);
      fprintf(stderr, "  hint: is multicast blocked here? a device can also be named by its description URL\n");
    }
    return EXIT_OK;
  }
  std::vector<Dev> all = devices_known(), shown;
  cache_remember(all);
  for (auto &d : all)
    if (kind == 3 || d.kind == kind) shown.push_back(d);
  if (g_opt.json) {
    for (auto &d : shown) json_line(d.json);
    return EXIT_OK;
  }
  if (shown.empty()) {
    fprintf(stderr, "lqdmc: no %s answered within %d ms\n",
            kind == 1 ? "media server" : kind == 2 ? "renderer" : "media device", timeout);
    fprintf(stderr, "  hint: is multicast blocked here? a device can also be named by its description URL\n");
    return EXIT_OK;
  }
  Table t;
  t.cols = {{"KIND"}, {"NAME", false, true, 12}, {"MODEL", false, true, 8}, {"ADDRESS"}, {"UDN", false, true, 12}};
  for (auto &d : shown) t.add({kind_word(d.kind), d.name, d.model, host_port(d.location), d.udn});
  t.print();
  return EXIT_OK;
}

namespace {

// ---- info ------------------------------------------------------------------------

// One list of lqdmc_server_caps as a line: "dc:title, upnp:artist", "any
// property" for "*", "nothing" for an empty list.
std::string caps_list(const std::string &json, const char *key) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(json.c_str());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember(key)) return "?";
  const rapidjson::Value &v = doc[key];
  if (v.IsString()) return "any property";
  std::string out;
  if (v.IsArray())
    for (auto &e : v.GetArray())
      if (e.IsString()) out += (out.empty() ? "" : ", ") + std::string(e.GetString());
  if (std::string(key) == "search" && doc.HasMember("search_supported") && doc["search_supported"].IsFalse())
    return out.empty() ? "no Search" : out + " (no Search)";
  return out.empty() ? "nothing" : out;
}

}  // namespace

int cmd_info(const Args &a) {
  Dev d = device_resolve(a.pos[0], KIND_ANY, "info");
  if (g_opt.json) {
    json_line(d.json);
    // A media server's capabilities follow as a line of their own.
    if (d.kind == 1 && lq::server_caps()) {
      std::string caps = lq::server_caps()(d.udn.c_str());
      if (!caps.empty()) json_line("{\"capabilities\":" + caps + "}");
    }
    return EXIT_OK;
  }
  Table t;
  t.cols = {{""}, {"", false, true, 16}};
  std::string expires = d.expires_ms < 0 ? "never" : "in " + std::to_string((d.expires_ms + 59999) / 60000) + " min";
  t.add({"name", d.name});
  t.add({"kind", d.kind == 1 ? "media server" : d.kind == 2 ? "media renderer" : "other"});
  t.add({"manufacturer", d.manufacturer});
  t.add({"model", d.model});
  t.add({"udn", d.udn});
  t.add({"device type", d.device_type});
  t.add({"description", d.location});
  t.add({"expires", expires});
  t.print(false);
  printf("\n");
  Table s;
  s.cols = {{"SERVICE", false, true, 16}, {"CONTROL URL", false, true, 16}};
  for (auto &sv : d.services) {
    std::string type = sv.first;
    const char prefix[] = "urn:schemas-upnp-org:service:";
    if (type.compare(0, sizeof prefix - 1, prefix) == 0) type.erase(0, sizeof prefix - 1);
    s.add({type, sv.second});
  }
  if (d.services.empty()) printf("no services\n");
  else s.print();
  if (d.kind == 1 && lq::server_caps()) {
    // What the server searches and sorts on, as the library reads it.
    std::string caps = lq::server_caps()(d.udn.c_str());
    printf("\n");
    Table c;
    c.cols = {{""}, {"", false, true, 16}};
    if (caps.empty()) {
      c.add({"capabilities", std::string("cannot be read: ") + lq::last_error()});
    } else {
      c.add({"search", caps_list(caps, "search")});
      c.add({"sort", caps_list(caps, "sort")});
    }
    c.print(false);
  }
  return EXIT_OK;
}


// The commands on devices: discover, ls, tree, info, the casting commands
// and the content-source handler.
#include "commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "devices.h"
#include "host_io.h"
#include "lib.h"
#include "lqdmc.h"
#include "output.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

// ---- Shared helpers ----------------------------------------------------------

namespace {

std::string str_of(const rapidjson::Value &o, const char *name) {
  auto m = o.FindMember(name);
  return m != o.MemberEnd() && m->value.IsString()
             ? std::string(m->value.GetString(), m->value.GetStringLength())
             : "";
}

}  // namespace

long parse_number(const std::string &cmd, const std::string &what, const std::string &s, long lo,
                  long hi) {
  char *end = nullptr;
  long v = s.empty() ? 0 : strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || v < lo || v > hi)
    fail_usage(cmd, what + " must be a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi) + ", not '" + s + "'");
  return v;
}

std::vector<Item> items_now() {
  std::vector<Item> out;
  int n = lq::item_count();
  for (int i = 0; i < n; i++) {
    Item it;
    it.json = lq::item_json(i);
    rapidjson::Document d;
    d.Parse(it.json.c_str(), it.json.size());
    if (!d.HasParseError() && d.IsObject()) {
      it.id = str_of(d, "id");
      it.parent = str_of(d, "parent");
      it.title = str_of(d, "title");
      it.klass = str_of(d, "class");
      it.date = str_of(d, "date");
      it.folder = d.HasMember("folder") && d["folder"].IsBool() && d["folder"].GetBool();
      it.childcount = d.HasMember("childcount") && d["childcount"].IsInt() ? d["childcount"].GetInt() : 0;
      if (d.HasMember("res") && d["res"].IsObject()) {
        const rapidjson::Value &r = d["res"];
        it.url = str_of(r, "url");
        it.mime = str_of(r, "mime");
        it.duration = str_of(r, "duration");
        it.resolution = str_of(r, "resolution");
        it.size = r.HasMember("size") && r["size"].IsInt64() ? r["size"].GetInt64() : -1;
      }
    }
    out.push_back(it);
  }
  return out;
}

const char *item_type(const Item &it) {
  if (it.folder) return "dir";
  if (it.klass.compare(0, 21, "object.item.audioItem") == 0) return "audio";
  if (it.klass.compare(0, 21, "object.item.videoItem") == 0) return "video";
  if (it.klass.compare(0, 21, "object.item.imageItem") == 0) return "image";
  return "item";
}

long long duration_s(const std::string &d) {
  int h = 0, m = 0, s = 0;
  if (d.empty() || sscanf(d.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return -1;
  return (long long)h * 3600 + m * 60 + s;
}

int browse_code(int rc) {
  int last = lq::last_code();
  return rc == LQDMC_E_UPNP && last < 0 ? last : rc;
}

namespace {

// ---- Progress of a listing --------------------------------------------------

// Text of the first <name> element of a body, "" when absent.
std::string element_text(const std::string &body, const char *name) {
  std::string open = std::string("<") + name + ">";
  size_t p = body.find(open);
  if (p == std::string::npos) return "";
  p += open.size();
  size_t e = body.find('<', p);
  return body.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Shows on stderr how far a listing has come: a page of a folder is four
// Browse exchanges, the last of which completes it.
struct ListingProgress {
  std::string label;
  std::atomic<int> posts{0};

  explicit ListingProgress(std::string l) : label(std::move(l)) {
    if (!g_opt.live_progress) return;
    io_watch([this](const Exchange &e) {
      std::string action = soap_action(e.headers);
      if (action.size() < 7 || action.compare(action.size() - 7, 7, "#Browse") != 0) return;
      if (++posts % 4 != 0 || e.rc != 0) return;
      long start = atol(element_text(e.request, "StartingIndex").c_str());
      long got = start + atol(element_text(e.body, "NumberReturned").c_str());
      std::string total = element_text(e.body, "TotalMatches");
      progress(label + ": " + std::to_string(got) + (total.empty() || total == "0" ? "" : " of " + total) +
               " objects");
    });
  }
  ~ListingProgress() {
    io_watch(nullptr);
    progress_done();
  }
};

// The item table holds 4,096 records: a larger folder is listed in calls
// of at most that many, each from where the one before ended.
constexpr long CALL_MAX = 4096;

struct Listing {
  long shown = 0;      // objects listed
  long next = 0;       // the index after the last one listed
  int total = 0;       // TotalMatches of the last call (0: not reported)
  bool capped = false; // a call stopped at browse_max_items
};

// Lists oid from offset, at most limit objects (0: to the end), handing the
// records of each call to take; returns 0, or a call's failure code (the
// records of the calls before it have been handed over).
int list_pages(const Dev &server, const std::string &oid, long offset, long limit, Listing &l,
               const std::function<void(std::vector<Item> &&)> &take) {
  l = Listing{};
  l.next = offset;
  for (;;) {
    long want = limit > 0 ? std::min(CALL_MAX, limit - l.shown) : CALL_MAX;
    int rc = lq::browse(server.udn.c_str(), oid.c_str(), (int)l.next, (int)want, 0);
    if (rc < 0) return rc;
    bool cut = lq::last_code() == LQDMC_E_LIMIT;
    l.total = lq::total_matches();
    l.shown += rc;
    l.next += rc;
    take(items_now());
    if (cut) {
      l.capped = true;
      return 0;
    }
    // A short call is the folder's end; a full one is followed by another
    // unless the folder's size says it ended exactly there.
    if (rc < want || (limit > 0 && l.shown >= limit) || (l.total > 0 && l.next >= l.total)) return 0;
    if (l.next > INT_MAX - CALL_MAX) return 0;
  }
}

// The failure of a listing, which ends the program.
[[noreturn]] void fail_listing(const Dev &server, const std::string &oid, int rc) {
  int code = browse_code(rc);
  std::string msg = lq::last_error();
  std::string hint;
  if (code == LQDMC_E_UNKNOWN)
    hint = "no object " + oid + " on this server: `lqdmc ls SERVER` shows the ids of the root's children";
  else if (msg.compare(0, 9, "HTTP 500 ") == 0)
    hint = "the server refused the Browse; most servers send \"no such object\" that way: check the id with "
           "`lqdmc ls SERVER`";
  fail_lib("listing " + oid + " on " + server.name, code, hint, LQDMC_UPNP_CONTENTDIRECTORY);
}

// Lists a whole folder, however many calls it takes; failure ends the
// program.
std::vector<Item> list_folder(const Dev &server, const std::string &oid, Listing &l) {
  std::vector<Item> all;
  int rc;
  {
    ListingProgress p("listing " + server.name + " " + oid);
    rc = list_pages(server, oid, 0, 0, l, [&](std::vector<Item> &&part) {
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    });
  }
  if (rc < 0) fail_listing(server, oid, rc);
  return all;
}

// Makes the named renderer, and only that one, castable.
void allow_only(const Dev &r) {
  int rc = lq::cast_allow(r.udn.c_str());
  if (rc != 0) fail_lib("allowing " + r.name, rc);
}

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
    std::string c = cut(clean(t), w);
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
               pad(host_port(d.location), 21) + "  " + clean(d.udn));
    fflush(stdout);
  }
};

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
    // The search blocks for its whole time.  Each device becomes known
    // when its description has been read, which the transport sees: a
    // fetch wakes this thread, which prints what the registry has gained.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int fetches = 0;
    };
    auto sh = std::make_shared<Shared>();
    int rc = 0;
    io_watch([sh](const Exchange &e) {
      if (e.method != "GET") return;
      std::lock_guard<std::mutex> g(sh->mu);
      sh->fetches++;
      sh->cv.notify_all();
    });
    std::thread search([&rc, sh, kind, timeout] {
      int r = lq::discover(kind, timeout);
      std::lock_guard<std::mutex> g(sh->mu);
      rc = r;
      sh->done = true;
      sh->cv.notify_all();
    });
    auto t0 = std::chrono::steady_clock::now();
    LiveRows rows;
    std::set<std::string> printed;
    bool found = false, done = false;
    int seen_fetches = 0, settle = 0;
    while (!done && !found) {
      {
        std::unique_lock<std::mutex> g(sh->mu);
        // Right after a fetch the device is being added: look again soon.
        sh->cv.wait_for(g, std::chrono::milliseconds(settle > 0 ? 2 : 100),
                        [&] { return sh->done || sh->fetches != seen_fetches; });
        done = sh->done;
        if (sh->fetches != seen_fetches) settle = 25;
        seen_fetches = sh->fetches;
      }
      bool grew = false;
      for (const Dev &d : devices_known()) {
        if (!shown_kind(d) || !printed.insert(udn_key(d.udn)).second) continue;
        progress_done();
        rows.add(d);
        grew = true;
        if (a.has("--first") || (!wanted.empty() && names_device(wanted, d))) found = true;
      }
      // Each device shows as it comes, also through a pipe.
      if (grew) fflush(stdout);
      settle = grew ? 0 : std::max(0, settle - 1);
      if (g_opt.live_progress && !found) {
        double left = timeout / 1000.0 - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        char buf[128];
        snprintf(buf, sizeof buf, "searching: %zu found, %.1f s left", printed.size(), left > 0 ? left : 0.0);
        progress(buf);
      }
    }
    progress_done();
    io_watch(nullptr);
    cache_remember(devices_known());
    if (found && g_opt.record.empty()) {
      // The search goes on in the library until its time is up; the
      // program need not wait for it.
      fflush(stdout);
      fflush(stderr);
      _exit(EXIT_OK);
    }
    search.join();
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

// ---- ls, tree ------------------------------------------------------------------

std::string shown_duration(const Item &it) {
  long long s = duration_s(it.duration);
  return s >= 0 ? hms(s) : it.duration;
}

std::vector<std::string> ls_row(const Item &it, bool urls) {
  std::vector<std::string> row = {
      item_type(it), it.id, it.title + (it.folder ? "/" : ""), shown_duration(it),
      it.folder ? (it.childcount > 0 ? std::to_string(it.childcount) + (it.childcount == 1 ? " entry" : " entries") : "")
                : human_size(it.size),
      it.mime};
  if (urls) row.push_back(it.url);
  return row;
}

int cmd_ls(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "ls");
  std::string oid = a.pos.size() > 1 ? a.pos[1] : "0";
  long offset = a.has("--offset") ? parse_number("ls", "--offset", a.get("--offset"), 0, INT_MAX - CALL_MAX) : 0;
  long limit = a.has("--limit") ? parse_number("ls", "--limit", a.get("--limit"), 1, INT_MAX) : 0;
  bool urls = a.has("-l");
  Table t;
  t.cols = {{"TYPE"}, {"ID", false, true, 6}, {"TITLE", false, true, 12}, {"DURATION", true},
            {"SIZE", true}, {"MIME"}};
  if (urls) t.cols.push_back({"URL", false, true, 16});
  Listing l;
  int rc;
  {
    // JSON lines leave as each call's records arrive; a table needs them
    // all for its column widths.
    ListingProgress p("listing " + server.name + " " + oid);
    rc = list_pages(server, oid, offset, limit, l, [&](std::vector<Item> &&part) {
      for (auto &it : part) {
        if (g_opt.json) json_line(it.json);
        else t.add(ls_row(it, urls));
      }
    });
  }
  if (rc < 0) fail_listing(server, oid, rc);
  if (!g_opt.json) {
    if (l.shown > 0) t.print();
    else if (offset > 0 && l.total > 0) printf("(no objects from index %ld: the folder holds %d)\n", offset, l.total);
    else printf("(empty folder)\n");
  }
  if (l.capped)
    fprintf(stderr, "lqdmc: showing %ld of the %d objects the server reported (the cap is the setting browse_max_items)\n",
            l.shown, l.total);
  else if ((offset > 0 || limit > 0) && l.shown > 0 && l.next < l.total)
    fprintf(stderr, "lqdmc: objects %ld to %ld of %d; --offset %ld lists on\n", offset + 1, l.next, l.total, l.next);
  return EXIT_OK;
}

struct TreeWalk {
  Dev server;
  int depth_max;
  int folders = 0;

  // Lists oid (unless listed already) and prints its children, and theirs
  // down to depth_max.
  void walk(const std::string &oid, int depth, const std::string &indent,
            const std::vector<Item> *listed = nullptr) {
    std::vector<Item> items;
    if (listed) {
      items = *listed;
    } else {
      ListingProgress p("tree: " + std::to_string(folders) + " folders listed, now " + oid);
      Listing l;
      int rc = list_pages(server, oid, 0, 0, l, [&](std::vector<Item> &&part) {
        items.insert(items.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      });
      if (rc < 0) {
        // A folder that cannot be listed is shown as such; the rest of
        // the tree still is.
        if (!g_opt.json) print_line(indent + "└── (cannot list: " + std::string(lq::last_error()) + ")");
        return;
      }
    }
    folders++;
    for (size_t i = 0; i < items.size(); i++) {
      const Item &it = items[i];
      bool last = i + 1 == items.size();
      if (g_opt.json) {
        json_line("{\"depth\":" + std::to_string(depth) + ",\"item\":" + it.json + "}");
      } else {
        std::string line = indent + (last ? "└── " : "├── ") + it.title;
        if (it.folder) line += "/" + (it.childcount > 0 ? "  (" + std::to_string(it.childcount) + ")" : "");
        else {
          std::string d = shown_duration(it), s = human_size(it.size);
          if (!d.empty()) line += "  " + d;
          else if (!s.empty()) line += "  " + s;
        }
        print_line(line);
      }
      if (it.folder && depth < depth_max) walk(it.id, depth + 1, indent + (last ? "    " : "│   "));
    }
  }
};

int cmd_tree(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "tree");
  std::string oid = a.pos.size() > 1 ? a.pos[1] : "0";
  int depth = a.has("--depth") ? (int)parse_number("tree", "--depth", a.get("--depth"), 1, 64) : 3;
  if (!g_opt.json) print_line(server.name + (oid == "0" ? "" : " " + oid));
  // The first folder must list; deeper ones may fail and are marked.
  Listing l;
  std::vector<Item> first = list_folder(server, oid, l);
  TreeWalk w{server, depth};
  w.walk(oid, 1, "", &first);
  return EXIT_OK;
}

// ---- info ------------------------------------------------------------------------

int cmd_info(const Args &a) {
  Dev d = device_resolve(a.pos[0], KIND_ANY, "info");
  if (g_opt.json) {
    json_line(d.json);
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
  return EXIT_OK;
}

// ---- Casting -------------------------------------------------------------------

struct Reply {
  const Dev &r;
  void done(const char *action, const std::string &detail = "") {
    if (g_opt.json)
      json_line("{\"renderer\":" + json_quote(r.udn) + ",\"action\":" + json_quote(action) + ",\"ok\":true}");
    else
      print_line(r.name + ": " + action + (detail.empty() ? "" : " " + detail));
  }
};

std::string guess_mime(const std::string &url) {
  static const char *table[][2] = {
      {".mp3", "audio/mpeg"},  {".flac", "audio/flac"},     {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},   {".wav", "audio/wav"},       {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},  {".mp4", "video/mp4"},       {".m4v", "video/mp4"},
      {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"}, {".webm", "video/webm"},
      {".ts", "video/mp2t"},   {".mov", "video/quicktime"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"}};
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string lower = path;
  for (char &c : lower) c = (char)tolower((unsigned char)c);
  for (auto &e : table) {
    size_t n = strlen(e[0]);
    if (lower.size() > n && lower.compare(lower.size() - n, n, e[0]) == 0) return e[1];
  }
  return "";
}

std::string url_title(const std::string &url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string base = path.substr(path.rfind('/') + 1), out;
  for (size_t i = 0; i < base.size(); i++) {
    if (base[i] == '%' && i + 2 < base.size() && isxdigit((unsigned char)base[i + 1]) &&
        isxdigit((unsigned char)base[i + 2])) {
      out += (char)strtol(base.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else {
      out += base[i];
    }
  }
  return out;
}

// What lqdmc_cast_media did, from its JSON text.
struct CastDone {
  std::string state, mime, metadata;
  bool stopped_first = false;
  int attempts = 0;
};

CastDone cast_done(const std::string &json) {
  CastDone c;
  rapidjson::Document d;
  d.Parse(json.c_str(), json.size());
  if (d.HasParseError() || !d.IsObject()) return c;
  c.state = str_of(d, "state");
  c.mime = str_of(d, "mime");
  c.metadata = str_of(d, "metadata");
  c.stopped_first = d.HasMember("stopped_first") && d["stopped_first"].IsBool() && d["stopped_first"].GetBool();
  c.attempts = d.HasMember("attempts") && d["attempts"].IsInt() ? d["attempts"].GetInt() : 0;
  return c;
}

int cmd_cast(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "cast");
  const std::string &url = a.pos[1];
  if (url.find("://") == std::string::npos) fail_usage("cast", "URL must be absolute (http://...), not '" + url + "'");
  std::string mime = a.has("--mime") ? a.get("--mime") : guess_mime(url);
  std::string title = a.has("--title") ? a.get("--title") : url_title(url);
  bool play = !a.has("--no-play");
  allow_only(r);
  // The library's whole cast (stop, format, metadata ladder, Play, wait
  // for PLAYING) unless told otherwise; --no-play is a SetAVTransportURI
  // alone, which only the exact path sends.
  lq::cast_media_fn media = a.has("--exact") || !play ? nullptr : lq::cast_media();
  if (!media && !a.has("--exact") && play)
    fprintf(stderr, "lqdmc: this library has no lqdmc_cast_media; sending the single SetAVTransportURI "
                    "and Play (as --exact does)\n");
  if (media) {
    int rc = media(r.udn.c_str(), url.c_str(), mime.empty() ? nullptr : mime.c_str(), title.c_str(), 0);
    if (rc < 0) fail_lib("casting to " + r.name, rc, "", LQDMC_UPNP_AVTRANSPORT);
    std::string json = lq::last_json();
    CastDone c = cast_done(json);
    if (g_opt.json) {
      json_line("{\"renderer\":" + json_quote(r.udn) + ",\"url\":" + json_quote(url) + ",\"title\":" +
                json_quote(title) + ",\"playing\":true,\"cast\":" + (json.empty() ? "null" : json) + "}");
    } else {
      std::string how = c.mime + ", " + (c.metadata.empty() ? "?" : c.metadata) + " metadata, " +
                        std::to_string(c.attempts) + (c.attempts == 1 ? " attempt" : " attempts") +
                        (c.stopped_first ? ", stopped first" : "");
      print_line(r.name + ": playing " + (title.empty() ? url : title) + " (" + how + ")");
    }
    return EXIT_OK;
  }
  int rc = lq::cast_set_uri(r.udn.c_str(), url.c_str(), mime.empty() ? nullptr : mime.c_str(), title.c_str());
  if (rc < 0) fail_lib("casting to " + r.name, rc, "", LQDMC_UPNP_AVTRANSPORT);
  if (play && (rc = lq::cast_play(r.udn.c_str())) < 0)
    fail_lib("starting playback on " + r.name, rc, "", LQDMC_UPNP_AVTRANSPORT);
  if (g_opt.json) {
    json_line("{\"renderer\":" + json_quote(r.udn) + ",\"url\":" + json_quote(url) + ",\"mime\":" +
              json_quote(mime.empty() ? "video/mp4" : mime) + ",\"title\":" + json_quote(title) +
              ",\"playing\":" + (play ? "true" : "false") + "}");
  } else {
    print_line(r.name + ": " + (play ? "playing " : "ready to play ") + (title.empty() ? url : title) +
               " (" + (mime.empty() ? "video/mp4" : mime) + ")");
  }
  return EXIT_OK;
}

int simple(const Args &a, const char *verb, int (*fn)(const char *), const char *said) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, a.cmd);
  allow_only(r);
  int rc = fn(r.udn.c_str());
  if (rc < 0) fail_lib(std::string(verb) + " on " + r.name, rc, "", LQDMC_UPNP_AVTRANSPORT);
  Reply{r}.done(said);
  return EXIT_OK;
}

int cmd_play(const Args &a) { return simple(a, "play", lq::cast_play, "play"); }
int cmd_pause(const Args &a) { return simple(a, "pause", lq::cast_pause, "pause"); }
int cmd_stop(const Args &a) { return simple(a, "stop", lq::cast_stop, "stop"); }

int cmd_seek(const Args &a) {
  const std::string &t = a.pos[1];
  int h = 0, m = 0, s = 0;
  char extra;
  long secs;
  if (sscanf(t.c_str(), "%d:%d:%d%c", &h, &m, &s, &extra) == 3 && h >= 0 && m >= 0 && m < 60 && s >= 0 && s < 60)
    secs = (long)h * 3600 + m * 60 + s;
  else if (sscanf(t.c_str(), "%d:%d%c", &m, &s, &extra) == 2 && m >= 0 && s >= 0 && s < 60)
    secs = (long)m * 60 + s;
  else
    secs = parse_number("seek", "the time (SECONDS, M:SS or H:MM:SS)", t, 0, 999999);
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "seek");
  allow_only(r);
  int rc = lq::cast_seek(r.udn.c_str(), (int)secs);
  if (rc < 0) fail_lib("seeking on " + r.name, rc, "", LQDMC_UPNP_AVTRANSPORT);
  Reply{r}.done("seek", "to " + hms(secs));
  return EXIT_OK;
}

const char *state_word(int s) { return s == 0 ? "stopped" : s == 1 ? "paused" : s == 2 ? "playing" : "?"; }

int cmd_status(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "status");
  int state = lq::cast_state(r.udn.c_str());
  if (state < 0) fail_lib("reading the state of " + r.name, state);
  // The rest is shown when the renderer tells it; many do not report a
  // duration or have no volume control.
  int pos = 0, dur = 0;
  int prc = lq::cast_position(r.udn.c_str(), &pos, &dur);
  int vol = lq::cast_volume(r.udn.c_str(), -1);
  int mute = lq::cast_mute(r.udn.c_str(), -1);
  if (g_opt.json) {
    std::string j = "{\"renderer\":" + json_quote(r.udn) + ",\"name\":" + json_quote(r.name) +
                    ",\"state\":" + json_quote(state_word(state)) + ",\"state_code\":" + std::to_string(state);
    j += ",\"position_s\":" + (prc == 0 || pos > 0 ? std::to_string(pos) : "null");
    j += ",\"duration_s\":" + (prc == 0 && dur > 0 ? std::to_string(dur) : "null");
    j += ",\"volume\":" + (vol >= 0 ? std::to_string(vol) : "null");
    j += std::string(",\"mute\":") + (mute < 0 ? "null" : mute ? "true" : "false") + "}";
    json_line(j);
    return EXIT_OK;
  }
  Table t;
  t.cols = {{""}, {"", false, true, 8}};
  t.add({"renderer", r.name});
  t.add({"state", state_word(state)});
  std::string p = prc == 0 || pos > 0 ? hms(pos) : "-";
  p += " / " + (prc == 0 && dur > 0 ? hms(dur) : std::string("-"));
  t.add({"position", p});
  t.add({"volume", vol >= 0 ? std::to_string(vol) : "-"});
  t.add({"mute", mute < 0 ? "-" : mute ? "on" : "off"});
  t.print(false);
  return EXIT_OK;
}

int cmd_volume(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "volume");
  if (a.pos.size() == 1) {
    int v = lq::cast_volume(r.udn.c_str(), -1);
    if (v < 0) fail_lib("reading the volume of " + r.name, v);
    if (g_opt.json) json_line("{\"renderer\":" + json_quote(r.udn) + ",\"volume\":" + std::to_string(v) + "}");
    else print_line(r.name + ": volume " + std::to_string(v));
    return EXIT_OK;
  }
  int v = (int)parse_number("volume", "the volume", a.pos[1], 0, 100);
  allow_only(r);
  int rc = lq::cast_volume(r.udn.c_str(), v);
  if (rc < 0) fail_lib("setting the volume of " + r.name, rc);
  Reply{r}.done("volume", "set to " + std::to_string(v));
  return EXIT_OK;
}

int cmd_mute(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "mute");
  if (a.pos.size() == 1) {
    int m = lq::cast_mute(r.udn.c_str(), -1);
    if (m < 0) fail_lib("reading the mute state of " + r.name, m);
    if (g_opt.json) json_line("{\"renderer\":" + json_quote(r.udn) + ",\"mute\":" + (m ? "true" : "false") + "}");
    else print_line(r.name + ": mute " + (m ? "on" : "off"));
    return EXIT_OK;
  }
  const std::string &w = a.pos[1];
  if (w != "on" && w != "off") fail_usage("mute", "on or off, not '" + w + "'");
  allow_only(r);
  int rc = lq::cast_mute(r.udn.c_str(), w == "on");
  if (rc < 0) fail_lib("setting mute on " + r.name, rc);
  Reply{r}.done("mute", w);
  return EXIT_OK;
}

// The formats a sink check without a MIME type reports, each with the MIME
// types renderers announce it under.
struct Format {
  const char *label;
  std::vector<const char *> mimes;
};
const std::vector<Format> &formats() {
  static const std::vector<Format> f = {
      {"MP3", {"audio/mpeg"}},
      {"FLAC", {"audio/flac", "audio/x-flac"}},
      {"AAC", {"audio/mp4", "audio/aac", "audio/x-aac", "audio/vnd.dlna.adts"}},
      {"WAV/LPCM", {"audio/wav", "audio/x-wav", "audio/L16"}},
      {"MP4/H.264", {"video/mp4"}},
      {"MKV", {"video/x-matroska", "video/x-mkv"}},
      {"MPEG-TS", {"video/mp2t", "video/vnd.dlna.mpeg-tts"}},
      {"JPEG", {"image/jpeg"}},
  };
  return f;
}

// A MIME type as the Sink list writes it: "http-get:*:" and the type.
std::string sink_form(const std::string &mime) {
  return mime.find(':') == std::string::npos ? "http-get:*:" + mime : mime;
}

int cmd_sink(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "sink");
  if (a.pos.size() == 2) {
    std::string m = sink_form(a.pos[1]);
    int rc = lq::sink_check(r.udn.c_str(), m.c_str());
    if (rc < 0) fail_lib("reading the formats of " + r.name, rc);
    if (g_opt.json)
      json_line("{\"renderer\":" + json_quote(r.udn) + ",\"mime\":" + json_quote(m) + ",\"accepted\":" +
                (rc ? "true" : "false") + "}");
    else
      print_line(r.name + (rc ? " accepts " : " does not accept ") + m);
    return EXIT_OK;
  }
  Table t;
  t.cols = {{"FORMAT"}, {"ACCEPTED"}, {"AS", false, true, 10}};
  for (const Format &f : formats()) {
    std::string as;
    for (const char *m : f.mimes) {
      std::string s = sink_form(m);
      int rc = lq::sink_check(r.udn.c_str(), s.c_str());
      if (rc < 0) fail_lib("reading the formats of " + r.name, rc);
      if (rc) {
        as = m;
        break;
      }
    }
    if (g_opt.json)
      json_line("{\"format\":" + json_quote(f.label) + ",\"accepted\":" + (as.empty() ? "false" : "true") +
                ",\"mime\":" + (as.empty() ? "null" : json_quote(as)) + "}");
    else
      t.add({f.label, as.empty() ? "no" : "yes", as});
  }
  if (!g_opt.json) t.print();
  return EXIT_OK;
}

// ---- Content-source handler -------------------------------------------------

struct HandlerCode {
  int code;
  const char *name;
};
#define HANDLER_CODE(c) {c, #c}
const HandlerCode HANDLER_CODES[] = {
    HANDLER_CODE(LQRCH_OK),           HANDLER_CODE(LQRCH_E_AUTH),         HANDLER_CODE(LQRCH_E_NOTFOUND),
    HANDLER_CODE(LQRCH_E_RATE),       HANDLER_CODE(LQRCH_E_NETWORK),      HANDLER_CODE(LQRCH_E_PROTOCOL),
    HANDLER_CODE(LQRCH_E_NOTSUPPORTED), HANDLER_CODE(LQRCH_E_REFUSED_WRITE), HANDLER_CODE(LQRCH_E_CONFIG),
    HANDLER_CODE(LQRCH_E_BUFFER)};
#undef HANDLER_CODE

[[noreturn]] void fail_handler(const std::string &what, int rc) {
  const char *name = "";
  for (auto &c : HANDLER_CODES)
    if (c.code == rc) name = c.name;
  std::string hint = rc == LQRCH_E_NOTFOUND ? "list the folder that holds the entry first, or name it with --folder ID"
                     : rc == LQRCH_E_AUTH   ? "the server refused access: allow this computer in its settings"
                     : rc == LQRCH_E_NETWORK ? "is the server on and reachable? `lqdmc doctor SERVER` checks it"
                                             : "";
  fail_named(what, lq::last_error(), rc, name, hint);
}

const lqrch_handler *handler_table() {
  const lqrch_handler *h = lq::handler();
  if (!h || !h->list || !h->stream_url) fail("the library's handler table is incomplete");
  return h;
}

std::string settings_for(const Dev &server) { return "{\"UDN\":" + json_quote(server.udn) + "}"; }

// Runs a handler operation that writes JSON into a buffer, growing the
// buffer once to the size the handler asks for.
template <typename Op>
std::string handler_text(const std::string &what, Op op) {
  std::vector<char> out(1 << 16);
  int rc = op(out.data(), (int)out.size());
  if (rc == LQRCH_E_BUFFER) {
    unsigned need = 0;
    const char *p = strstr(lq::last_error(), "need ");
    if (p && sscanf(p, "need %u", &need) == 1 && need > out.size() && need < (1u << 30)) {
      out.resize(need);
      rc = op(out.data(), (int)out.size());
    }
  }
  if (rc != 0) fail_handler(what, rc);
  return out.data();
}

int cmd_handler(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "handler");
  const lqrch_handler *h = handler_table();
  std::string settings = settings_for(server);
  const char *folder = a.pos.size() > 1 ? a.pos[1].c_str() : nullptr;
  std::string text;
  {
    ListingProgress p("listing " + server.name + " through the handler");
    text = handler_text("listing through the " + std::string(h->runtime_type ? h->runtime_type : "?") + " handler",
                        [&](char *out, int cap) { return h->list(io_record(), settings.c_str(), folder, out, cap); });
  }
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsArray()) fail("the handler's listing is not a JSON array: " + text);
  Table t;
  t.cols = {{"FOLDER"}, {"PATH", false, true, 6}, {"NAME", false, true, 12}, {"SIZE", true},
            {"LOCATOR", false, true, 16}};
  for (auto &e : d.GetArray()) {
    if (g_opt.json) {
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      e.Accept(w);
      json_line(sb.GetString());
      continue;
    }
    bool folder_entry = e.HasMember("folder") && e["folder"].IsBool() && e["folder"].GetBool();
    long long size = e.HasMember("size") && e["size"].IsInt64() ? e["size"].GetInt64() : -1;
    t.add({folder_entry ? "yes" : "no", str_of(e, "path"), str_of(e, "name"), human_size(size), str_of(e, "locator")});
  }
  if (!g_opt.json) t.print();
  return EXIT_OK;
}

int cmd_handler_url(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "handler-url");
  const lqrch_handler *h = handler_table();
  std::string settings = settings_for(server);
  const std::string &entry = a.pos[1];
  rapidjson::Document e;
  e.Parse(entry.c_str(), entry.size());
  if (e.HasParseError() || !e.IsObject()) fail_usage("handler-url", "ENTRY_JSON must be a JSON object, as `lqdmc handler --json` prints them");
  // The handler resolves entries of the listing the library holds, as a
  // player lists a folder before it plays from it.
  if (a.has("--folder")) {
    std::string folder = a.get("--folder");
    handler_text("listing " + folder + " through the handler", [&](char *out, int cap) {
      return h->list(io_record(), settings.c_str(), folder.c_str(), out, cap);
    });
  } else {
    std::string id = str_of(e, "id");
    if (id.empty()) id = str_of(e, "backend_id");
    if (id.empty()) id = str_of(e, "path");
    if (id.empty()) fail_usage("handler-url", "the entry names no id, backend_id or path");
    int rc = lq::browse(server.udn.c_str(), id.c_str(), 0, 0, 1);
    if (rc < 0) fail_lib("reading the entry " + id + " on " + server.name, browse_code(rc));
  }
  std::string text = handler_text("resolving the entry", [&](char *out, int cap) {
    return h->stream_url(io_record(), settings.c_str(), entry.c_str(), out, cap);
  });
  if (g_opt.json) {
    json_line(text);
    return EXIT_OK;
  }
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  print_line(d.IsObject() ? str_of(d, "url") : text);
  return EXIT_OK;
}

}  // namespace

// ---- The table ---------------------------------------------------------------

int cmd_legacy(const Args &a);

const std::vector<Command> &commands() {
  static const std::vector<Command> c = {
      {"discover", "[--servers|--renderers] [--timeout MS] [--first|--wait-for NAME|UDN]",
       "search the network for media servers and renderers",
       "Multicasts an SSDP search and lists every media server and renderer that\n"
       "answers within the time-out (default 3000 ms): kind, name, model, address\n"
       "and UDN, each printed as soon as its description has been read.  On a\n"
       "terminal a live line on stderr counts what has been found.  --first ends\n"
       "the search at the first device of the kind asked for; --wait-for ends it\n"
       "when the device named (UDN, name or the start of a name) is found, and\n"
       "fails if it is not.  Found devices are remembered in the cache, so that\n"
       "later commands can name them without a search.",
       {{"--servers", false}, {"--renderers", false}, {"--timeout", true}, {"--first", false}, {"--wait-for", true}},
       0, 0, cmd_discover, true},
      {"ls", "SERVER [OBJECT_ID] [-l] [--offset N] [--limit M]", "list a folder of a media server",
       "Lists the children of a folder (default: the root, \"0\") of a media server:\n"
       "type, id, title, duration, size and MIME type; -l adds the resource URL.\n"
       "Folders end in \"/\"; their ids are what ls and tree take as OBJECT_ID.\n"
       "A folder of any size is listed whole, 4,096 objects per library call; on a\n"
       "terminal a live line counts the objects as they arrive.  --offset N starts\n"
       "at the N-th child (0 is the first) and --limit M lists at most M.",
       {{"-l", false}, {"--offset", true}, {"--limit", true}}, 1, 2, cmd_ls, true},
      {"tree", "SERVER [OBJECT_ID] [--depth N]", "show a folder's tree",
       "Lists a folder and its sub-folders down to N levels (default 3) as a tree;\n"
       "a folder of any size is listed whole, 4,096 objects per library call.",
       {{"--depth", true}}, 1, 2, cmd_tree, true},
      {"info", "DEVICE", "show a device's description as the library reads it",
       "Shows a device's name, kind, maker, model, UDN, description URL and its\n"
       "services with their control URLs.", {}, 1, 1, cmd_info, true},
      {"cast", "RENDERER URL [--mime TYPE] [--title T] [--exact|--no-play]", "make a renderer play a URL",
       "Makes the renderer play the URL the way picky renderers need: stops what\n"
       "it plays, sends the MIME type under the name its Sink list knows, tries\n"
       "the metadata forms it may refuse one after the other, starts playback\n"
       "and waits until it plays; then says what it took (type, metadata form,\n"
       "attempts).  --exact sends a single SetAVTransportURI with DIDL-Lite\n"
       "metadata and Play instead; --no-play sends only that SetAVTransportURI.\n"
       "The MIME type is guessed from the URL's extension unless given; the title\n"
       "defaults to the URL's file name.  Only the renderer named here is put on\n"
       "the library's allow-list.",
       {{"--mime", true}, {"--title", true}, {"--no-play", false}, {"--exact", false}}, 2, 2, cmd_cast, true},
      {"play", "RENDERER", "resume or start playback", "", {}, 1, 1, cmd_play, true},
      {"pause", "RENDERER", "pause playback", "", {}, 1, 1, cmd_pause, true},
      {"stop", "RENDERER", "stop playback", "", {}, 1, 1, cmd_stop, true},
      {"seek", "RENDERER SECONDS|M:SS|H:MM:SS", "jump to a position", "", {}, 2, 2, cmd_seek, true},
      {"status", "RENDERER", "show state, position, volume and mute",
       "Shows the transport state (stopped; paused, which includes \"no media\";\n"
       "playing), the position and duration, the volume and the mute state.\n"
       "What the renderer does not report is shown as \"-\".", {}, 1, 1, cmd_status, true},
      {"volume", "RENDERER [0..100]", "show or set the volume", "", {}, 1, 2, cmd_volume, true},
      {"mute", "RENDERER [on|off]", "show or set mute", "", {}, 1, 2, cmd_mute, true},
      {"sink", "RENDERER [MIME]", "show which formats a renderer accepts",
       "Without MIME, checks the common formats (MP3, FLAC, AAC, WAV, MP4/H.264,\n"
       "MKV, MPEG-TS, JPEG) against the renderer's Sink list; with MIME (audio/flac\n"
       "or a protocolInfo prefix such as http-get:*:audio/flac) says whether it is\n"
       "accepted.", {}, 1, 2, cmd_sink, true},
      {"handler", "SERVER [OBJECT_ID]", "list a folder through the content-source handler",
       "Lists a folder the way a player's remote-source framework does: through\n"
       "the handler table from lqrch_get, with this program's transport.  --json\n"
       "prints the handler's entries, one per line, as handler-url takes them.",
       {}, 1, 2, cmd_handler, true},
      {"handler-url", "SERVER ENTRY_JSON [--folder ID]", "resolve an entry to its stream URL",
       "Resolves an entry (a line of `lqdmc handler --json`) through the handler\n"
       "table.  The handler resolves entries of the listing the library holds:\n"
       "with --folder ID that folder is listed through the handler first,\n"
       "otherwise the entry's own metadata is read.",
       {{"--folder", true}}, 2, 2, cmd_handler_url, true},
      {"doctor", "DEVICE", "check a device and report what works",
       "A check-up to paste into a report: description, services, and for a\n"
       "media server a root browse and a second page, for a renderer its formats\n"
       "and transport state; every line says passed or failed, and why.",
       {}, 1, 1, cmd_doctor, true},
      {"demo", "[--live SERVER RENDERER]", "run a player's whole road on a built-in recording, no network",
       "Replays a recording made with a media server and a renderer: discover, ls,\n"
       "tree, a paged folder, cast, play, status and stop, with the output a real\n"
       "network gives.  Needs no network and no setup.  With --live, the same road\n"
       "on the devices named (with --record FILE, that is how the built-in\n"
       "recording was made).",
       {{"--live", false}}, 0, 2, cmd_demo, false},
      {"replay", "FILE [COMMAND ARGS...]", "rerun a command against a recording",
       "Answers every HTTP exchange from FILE (made with --record FILE) and adds\n"
       "the devices recorded there, so the command sees what the recorded devices\n"
       "said.  Without COMMAND the recorded command runs again.  Nothing is sent\n"
       "to the network.", {}, 1, 1000, cmd_replay, false},
      {"ssdp", "FILE", "parse one SSDP datagram and print its JSON", "", {}, 1, 1, cmd_legacy, false},
      {"desc", "FILE [LOCATION]", "parse a device description and print its JSON", "", {}, 1, 2, cmd_legacy, false},
      {"didl", "FILE", "parse a DIDL-Lite text and print the item list JSON", "", {}, 1, 1, cmd_legacy, false},
      {"resolve", "BASE REF", "resolve a URL reference against a base URL", "", {}, 2, 2, cmd_legacy, false},
  };
  return c;
}

const Command *command_named(const std::string &name) {
  for (const Command &c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

void print_command_help(const Command &c) {
  printf("usage: lqdmc [OPTIONS] %s %s\n\n%s.\n", c.name, c.usage, c.summary);
  if (*c.help) printf("\n%s\n", c.help);
  if (c.network)
    printf("\nSERVER, RENDERER or DEVICE is a UDN, a friendly name (any letter case, or a\n"
             "prefix only one device has) or a description URL (http://HOST:PORT/desc.xml).\n");
}

Args parse_args(const Command &c, const std::vector<std::string> &words) {
  Args a;
  a.cmd = c.name;
  bool only_pos = false;
  for (size_t i = 0; i < words.size(); i++) {
    std::string w = words[i];
    if (!only_pos && (w == "--help" || w == "-h")) {
      print_command_help(c);
      exit(EXIT_OK);
    }
    if (!only_pos && w == "--") {
      only_pos = true;
      continue;
    }
    // A leading '-' starts an option, except for a number or a JSON text.
    bool option = !only_pos && w.size() > 1 && w[0] == '-' && !isdigit((unsigned char)w[1]);
    if (!option) {
      a.pos.push_back(w);
      continue;
    }
    std::string name = w, value;
    size_t eq = w.find('=');
    if (eq != std::string::npos) name = w.substr(0, eq), value = w.substr(eq + 1);
    const OptionSpec *known = nullptr;
    for (const OptionSpec &o : c.options)
      if (name == o.name) known = &o;
    if (!known) fail_usage(c.name, "unknown option " + name);
    if (known->takes_value && eq == std::string::npos) {
      if (i + 1 >= words.size()) fail_usage(c.name, name + " needs a value");
      value = words[++i];
    } else if (!known->takes_value && eq != std::string::npos) {
      fail_usage(c.name, name + " takes no value");
    }
    a.opts[name] = value;
  }
  if (a.pos.size() < c.min_pos || a.pos.size() > c.max_pos)
    fail_usage(c.name, a.pos.size() < c.min_pos ? "missing arguments: " + std::string(c.name) + " " + c.usage
                                                : "too many arguments");
  return a;
}

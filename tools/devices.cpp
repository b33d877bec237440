#include "devices.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "host_io.h"
#include "json_read.h"
#include "lib.h"
#include "lqdmc.h"
#include "output.h"
#include "rapidjson/document.h"
#include "search.h"

namespace {

// Friendly names are compared without regard to ASCII letter case; other
// letters must match as written.
std::string fold(const std::string &s) {
  std::string out = s;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return out;
}

std::string str_of(const rapidjson::Value &o, const char *name) {
  auto m = o.FindMember(name);
  return m != o.MemberEnd() && m->value.IsString()
             ? std::string(m->value.GetString(), m->value.GetStringLength())
             : "";
}

bool dev_from_json(const std::string &json, Dev &d) {
  rapidjson::Document doc;
  // The library's bytes, not checked as UTF-8.
  if (!json_parse(doc, json) || !doc.IsObject()) return false;
  d.json = json;
  d.udn = str_of(doc, "udn");
  d.name = str_of(doc, "name");
  d.manufacturer = str_of(doc, "manufacturer");
  d.model = str_of(doc, "model");
  d.location = str_of(doc, "location");
  d.device_type = str_of(doc, "device_type");
  d.kind = doc.HasMember("kind") && doc["kind"].IsInt() ? doc["kind"].GetInt() : 0;
  d.expires_ms = doc.HasMember("expires_ms") && doc["expires_ms"].IsInt64()
                     ? doc["expires_ms"].GetInt64()
                     : -1;
  if (doc.HasMember("services") && doc["services"].IsArray())
    for (auto &s : doc["services"].GetArray())
      if (s.IsObject()) d.services.emplace_back(str_of(s, "type"), str_of(s, "control"));
  return true;
}

// ---- Cache ----------------------------------------------------------------

struct CacheEntry {
  std::string udn, name, location, device_type;
  int kind = 0;
  long long seen = 0;  // wall-clock seconds of the last sighting
};

// How many devices the cache remembers: the registry's own capacity.
const size_t CACHE_MAX = 64;

std::vector<CacheEntry> cache_load() {
  std::vector<CacheEntry> out;
  std::string path = cache_path();
  FILE *f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
  if (!f) return out;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  rapidjson::Document doc;
  // A damaged cache is only a lost shortcut: it is ignored and rewritten.
  if (!json_parse(doc, text) || !doc.IsObject() || !doc.HasMember("devices") ||
      !doc["devices"].IsArray())
    return out;
  for (auto &v : doc["devices"].GetArray()) {
    if (!v.IsObject()) continue;
    CacheEntry e;
    e.udn = str_of(v, "udn");
    e.name = str_of(v, "name");
    e.location = str_of(v, "location");
    e.device_type = str_of(v, "device_type");
    e.kind = v.HasMember("kind") && v["kind"].IsInt() ? v["kind"].GetInt() : 0;
    e.seen = v.HasMember("seen") && v["seen"].IsInt64() ? v["seen"].GetInt64() : 0;
    if (!e.udn.empty() && e.location.find("://") != std::string::npos) out.push_back(e);
  }
  return out;
}

// Writes the cache file aside and renames it into place, so that a reader
// never sees half a file.  The file aside is a new one that mkostemp makes
// in the cache directory (O_CREAT|O_EXCL, mode 0600): a link planted at any
// name there is never followed, and nothing but the cache is overwritten.
void cache_write(const std::string &path, const std::string &text) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += (size_t)n;
  }
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

void cache_store(std::vector<CacheEntry> entries) {
  std::string path = cache_path();
  if (path.empty()) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry &a, const CacheEntry &b) { return a.seen > b.seen; });
  if (entries.size() > CACHE_MAX) entries.resize(CACHE_MAX);
  // mkdir -p of the directory; failures show at fopen.
  for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; p++)
    mkdir(path.substr(0, p).c_str(), 0700);
  std::string text = "{\"devices\":[";
  for (size_t i = 0; i < entries.size(); i++) {
    const CacheEntry &e = entries[i];
    text += std::string(i ? ",\n" : "\n") + "{\"udn\":" + json_quote(clean(e.udn)) +
            ",\"name\":" + json_quote(clean(e.name)) + ",\"kind\":" + std::to_string(e.kind) +
            ",\"location\":" + json_quote(clean(e.location)) +
            ",\"device_type\":" + json_quote(clean(e.device_type)) +
            ",\"seen\":" + std::to_string(e.seen) + "}";
  }
  text += "]}\n";
  cache_write(path, text);
}

void cache_forget(const std::string &udn) {
  std::vector<CacheEntry> all = cache_load(), kept;
  for (auto &e : all)
    if (udn_key(e.udn) != udn_key(udn)) kept.push_back(e);
  if (kept.size() != all.size()) cache_store(kept);
}

bool cache_used() { return !g_opt.no_cache && !g_opt.replay; }

// Cached devices tried at once: a stale entry costs the transport's connect
// time-out (3 s), and a name may match every entry of the cache.  A handful
// of threads is what a home network and its devices take well, and eight
// entries of 3 s each fill the default search window once.
constexpr size_t LOOKUP_THREADS = 8;

// Adds the cached devices again by their description URLs, LOOKUP_THREADS
// at a time, newest first.  None is started once the search window
// (--timeout) has passed, so the whole look-up takes about one window and
// one transport time-out however many entries match.  An entry that fails
// is forgotten; one not tried stays for the next time.
void cache_try(const std::vector<CacheEntry> &cached) {
  if (cached.empty()) return;
  progress(cached.size() == 1
               ? "looking up " + cached[0].name + " at " + host_port(cached[0].location) + "..."
               : "looking up " + std::to_string(cached.size()) + " cached devices...");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_opt.timeout_ms);
  std::atomic<size_t> next{0};
  std::vector<char> failed(cached.size(), 0);  // each written by the one thread that tried it
  auto work = [&] {
    while (std::chrono::steady_clock::now() < deadline) {
      size_t i = next++;
      if (i >= cached.size()) return;
      std::string err;
      const CacheEntry &e = cached[i];
      if (!device_inject(e.location, e.udn, e.device_type, err)) failed[i] = 1;
    }
  };
  std::vector<std::thread> pool;
  for (size_t k = 1; k < std::min(LOOKUP_THREADS, cached.size()); k++) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // fewer threads: the rest wait their turn
    }
  }
  work();
  for (auto &t : pool) t.join();
  progress_done();
  for (size_t i = 0; i < cached.size(); i++)
    if (failed[i]) cache_forget(cached[i].udn);
}

// ---- Matching ----------------------------------------------------------------

// The devices the argument names: those with its UDN, else those whose name
// it is, else those whose name begins with it.
template <typename T, typename Udn, typename Name>
std::vector<T> match(const std::vector<T> &all, const std::string &arg, Udn udn_of, Name name_of) {
  std::vector<T> out;
  std::string key = udn_key(arg);
  for (auto &d : all)
    if (!key.empty() && udn_key(udn_of(d)) == key) out.push_back(d);
  if (!out.empty()) return out;
  std::string a = fold(arg);
  for (auto &d : all)
    if (fold(name_of(d)) == a) out.push_back(d);
  if (!out.empty() || a.empty()) return out;
  for (auto &d : all)
    if (fold(name_of(d)).compare(0, a.size(), a) == 0) out.push_back(d);
  return out;
}

std::vector<Dev> match_known(const std::string &arg, int want) {
  std::vector<Dev> all;
  for (auto &d : devices_known())
    if (want == KIND_ANY || d.kind == want) all.push_back(d);
  return match(all, arg, [](const Dev &d) { return d.udn; }, [](const Dev &d) { return d.name; });
}

const char *article_kind(int kind) {
  return kind == KIND_SERVER ? "a media server" : kind == KIND_RENDERER ? "a renderer" : "a device";
}

[[noreturn]] void ambiguous(const std::string &cmd, const std::string &arg,
                            const std::vector<Dev> &c) {
  std::string msg = "'" + arg + "' names " + std::to_string(c.size()) + " devices:";
  for (auto &d : c) msg += "\n    " + d.name + "  (" + kind_word(d.kind) + ", " + d.udn + ")";
  fail_usage(cmd, msg, "name one by more of its name, or by its UDN");
}

Dev pick(const std::string &cmd, const std::string &arg, const std::vector<Dev> &c) {
  if (c.size() > 1) ambiguous(cmd, arg, c);
  return c[0];
}

// Whether a device of another kind has the name: then say so instead of
// "not found".
void wrong_kind(const std::string &cmd, const std::string &arg, int want) {
  if (want == KIND_ANY) return;
  std::vector<Dev> other = match_known(arg, KIND_ANY);
  if (!other.empty())
    fail_usage(cmd, "'" + arg + "' is " + article_kind(other[0].kind) + ", not " +
                        article_kind(want));
}

Dev by_location(const std::string &url, int want, const std::string &cmd) {
  for (auto &d : devices_known())
    if (d.location == url) {
      if (want != KIND_ANY && d.kind != want)
        fail_usage(cmd, url + " describes " + article_kind(d.kind) + ", not " + article_kind(want));
      return d;
    }
  // The registry adds a device from a search reply, which names the UDN; it
  // comes from the description itself, read here once and handed to the
  // library's own fetch so that the device is fetched only once.
  std::string body, err;
  long status = 0;
  if (!io_get(url, body, status, err))
    fail("cannot fetch the description at " + url + ": " + err,
         "is the URL right, and the device on and reachable from here?");
  if (status < 200 || status > 299)
    fail("the description URL " + url + " answered HTTP " + std::to_string(status),
         "check the URL: `lqdmc discover` shows each device's description URL");
  int rc = lq::parse_description(body.c_str(), url.c_str());
  if (rc != 0) fail_lib("reading the description at " + url, rc);
  Dev parsed;
  dev_from_json(lq::last_json(), parsed);
  io_fetched_ahead(url, body);
  if (!device_inject(url, parsed.udn, parsed.device_type, err))
    fail("cannot add the device at " + url + ": " + err);
  std::vector<Dev> found = match_known(parsed.udn, KIND_ANY);
  if (found.empty()) fail("the device at " + url + " did not stay in the registry");
  if (want != KIND_ANY && found[0].kind != want)
    fail_usage(cmd, url + " describes " + article_kind(found[0].kind) + ", not " +
                        article_kind(want));
  cache_remember(found);
  return found[0];
}

}  // namespace

// ---- Public --------------------------------------------------------------------

std::string udn_key(const std::string &s) {
  size_t p = s.find("uuid:");
  std::string k = p == std::string::npos ? s : s.substr(p + 5);
  size_t e = k.find("::");
  if (e != std::string::npos) k.erase(e);
  if (k.size() > 79) k.resize(79);
  return fold(k);
}

const char *kind_word(int kind) {
  return kind == KIND_SERVER ? "server" : kind == KIND_RENDERER ? "renderer" : "device";
}

std::string host_port(const std::string &url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return url;
  p += 3;
  size_t e = url.find('/', p);
  return url.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

std::vector<Dev> devices_known() {
  std::vector<Dev> out;
  int n = lq::device_count();
  for (int i = 0; i < n; i++) {
    Dev d;
    if (dev_from_json(lq::device_json(i), d)) out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const Dev &a, const Dev &b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (fold(a.name) != fold(b.name)) return fold(a.name) < fold(b.name);
    return a.udn < b.udn;
  });
  return out;
}

bool device_inject(const std::string &location, const std::string &udn,
                   const std::string &device_type, std::string &err) {
  std::string st = device_type.empty() ? "upnp:rootdevice" : device_type;
  std::string packet = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: " + st +
                       "\r\nUSN: " + udn + "::" + st + "\r\nLOCATION: " + location + "\r\n\r\n";
  if (lq::fake_ssdp(packet.c_str(), nullptr) == 0) return true;
  err = lq::last_error();
  return false;
}

std::string cache_path() {
  const char *xdg = getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/lqdmc/devices.json";
  const char *home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/lqdmc/devices.json";
  return "";
}

void cache_remember(const std::vector<Dev> &devs) {
  if (!cache_used() || devs.empty()) return;
  std::vector<CacheEntry> all = cache_load();
  long long now = (long long)time(nullptr);
  for (const Dev &d : devs) {
    if (d.udn.empty() || d.location.empty()) continue;
    CacheEntry e{d.udn, d.name, d.location, d.device_type, d.kind, now};
    bool replaced = false;
    for (auto &old : all)
      if (udn_key(old.udn) == udn_key(d.udn)) old = e, replaced = true;
    if (!replaced) all.push_back(e);
  }
  cache_store(all);
}

Dev device_resolve(const std::string &arg, int want, const std::string &cmd) {
  if (arg.empty()) fail_usage(cmd, "empty device name");
  if (arg.find("://") != std::string::npos) return by_location(arg, want, cmd);

  std::vector<Dev> c = match_known(arg, want);
  if (!c.empty()) return pick(cmd, arg, c);

  if (cache_used()) {
    std::vector<CacheEntry> all, cached;
    for (auto &e : cache_load())
      if (want == KIND_ANY || e.kind == want) all.push_back(e);
    cached = match(all, arg, [](const CacheEntry &e) { return e.udn; },
                   [](const CacheEntry &e) { return e.name; });
    cache_try(cached);
    c = match_known(arg, want);
    if (!c.empty()) {
      cache_remember(c);
      return pick(cmd, arg, c);
    }
  }

  if (!g_opt.replay && !g_opt.no_search) {
    progress("searching the network for '" + arg + "'...");
    // Done as soon as the device named is known, as discover --wait-for is.
    int rc = 0;
    search_watch(want == KIND_ANY ? 3 : want, g_opt.timeout_ms, g_opt.record.empty(),
                 [&] { return !match_known(arg, want).empty(); }, &rc);
    progress_done();
    if (rc < 0)
      fail_lib("searching for '" + arg + "'", rc,
               rc == LQDMC_E_NET ? "is multicast blocked here? name the device by its description URL"
                        : "");
    cache_remember(devices_known());
    c = match_known(arg, want);
    if (!c.empty()) return pick(cmd, arg, c);
  }
  wrong_kind(cmd, arg, want);
  const char *what = want == KIND_SERVER     ? "media server"
                     : want == KIND_RENDERER ? "renderer"
                                             : "device";
  std::string msg = std::string("no ") + what + " matches '" + arg + "'";
  std::vector<Dev> known;
  for (auto &d : devices_known())
    if (want == KIND_ANY || d.kind == want) known.push_back(d);
  if (!known.empty()) {
    msg += "; known:";
    for (auto &d : known) msg += "\n    " + d.name + "  (" + d.udn + ")";
  }
  fail(msg, g_opt.replay ? "the recording holds only the devices listed"
                         : "`lqdmc discover` lists what answers; a device that multicast does not "
                           "reach can be named by its description URL");
}

// interop_client - drives the library against the real peers of the lab
// (scripts/peers.sh) through its C API, with the host program's libcurl
// transport, and prints what it saw as JSON lines for tests/interop/run.py.
//
//   interop_client discover KIND TIMEOUT_MS
//   interop_client browse UDN DESC OBJECT_ID START FLAG
//   interop_client walk UDN DESC [OBJECT_ID [MAX_CONTAINERS]]
//   interop_client cast UDN DESC URL MIME TITLE
//   interop_client lqffa UDN DESC OBJECT_ID
//   interop_client nowplaying UDN DESC SERVER_UDN SERVER_DESC OBJECT_ID NEXT_URL|-
//
// DESC is the device's description URL: a search reply naming it is
// injected, so every command but discover starts without multicast.  The
// program refuses to run outside a network namespace of the lab, because
// discover multicasts and everything else talks to the lab's addresses.
// Exit status: 0 done (the JSON says what was seen), 1 failed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lqdmc.h"
#include "lqdmc_http.h"
#include "lqffa.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// A JSON string value; the library's texts are UTF-8 and pass unchanged.
std::string jstr(const char *s) {
  std::string out = "\"";
  for (const char *p = s ? s : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += *p;
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += *p;
    }
  }
  return out + "\"";
}

// True when this process runs in one of the namespaces the lab recorded.
bool inside_lab() {
  struct stat st;
  if (stat("/proc/self/ns/net", &st) != 0) return false;
  const char *list = std::getenv("LQP_NETNS_INODES");
  if (!list) return false;
  std::string mine = std::to_string(st.st_ino);
  std::string all = std::string(" ") + list + " ";
  return all.find(" " + mine + " ") != std::string::npos;
}

// The transport under test, wrapped so that the POSTs of a listing can be
// counted and their starting indexes seen.
struct counting_io {
  velkor_io inner{};
  int posts = 0;
  std::vector<int> starts;
};
counting_io g_io;

int counted_get(void *ctx, const char *url, char **body, long *code, char **err) {
  auto *c = static_cast<counting_io *>(ctx);
  return c->inner.http_get(c->inner.ctx, url, body, code, err);
}

int counted_post(void *ctx, const char *url, const char *body, const char *ct, char **out,
                 long *code, char **err) {
  auto *c = static_cast<counting_io *>(ctx);
  c->posts++;
  if (const char *s = std::strstr(body, "<StartingIndex>"))
    c->starts.push_back(std::atoi(s + std::strlen("<StartingIndex>")));
  return c->inner.http_post(c->inner.ctx, url, body, ct, out, code, err);
}

void counted_free(void *ctx, void *p) {
  auto *c = static_cast<counting_io *>(ctx);
  c->inner.free_buf(c->inner.ctx, p);
}

void install_transport() {
  lqdmc_http_opts opts{};
  opts.user_agent = "lqdmc-interop";
  if (lqdmc_http_open(&g_io.inner, &opts) != 0) {
    std::fprintf(stderr, "interop_client: the HTTP transport did not open\n");
    std::exit(1);
  }
  velkor_io io{&g_io, counted_get, counted_post, counted_free};
  if (lqdmc_set_io(&io) != 0) {
    std::fprintf(stderr, "interop_client: lqdmc_set_io: %s\n", lqdmc_last_error());
    std::exit(1);
  }
}

// Puts the device into the registry the way a host that knows its
// description URL does: as a search reply that names no sender (a sender
// is held to the LOCATION's address; a host naming a device itself has
// none).
void add_device(const char *udn, const char *desc) {
  std::string reply = std::string("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n") +
                      "LOCATION: " + desc + "\r\nST: upnp:rootdevice\r\nUSN: " + udn +
                      "::upnp:rootdevice\r\n\r\n";
  int rc = lqdmc_fake_ssdp(reply.c_str(), nullptr);
  if (rc < 0) {
    std::printf("{\"step\":\"add\",\"ok\":false,\"rc\":%d,\"error\":%s}\n", rc,
                jstr(lqdmc_last_error()).c_str());
    std::exit(1);
  }
}

std::string items_json() {
  std::string out = "[";
  int n = lqdmc_item_count();
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    std::string item = lqdmc_item_json(i);
    // The best URL export must agree with the record's own.
    item.insert(item.size() - 1, ",\"best\":" + jstr(lqdmc_best_res_url(i)));
    // Every field and resource, as the metadata export gives them.
    std::string meta = lqdmc_item_meta_json(i);
    item.insert(item.size() - 1, ",\"meta\":" + (meta.empty() ? std::string("null") : meta));
    out += item;
  }
  return out + "]";
}

std::string ints(const std::vector<int> &v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

int cmd_discover(int kind, int timeout_ms) {
  auto t0 = clock_type::now();
  int n = lqdmc_discover(kind, timeout_ms);
  double ms = ms_since(t0);
  std::printf("{\"n\":%d,\"ms\":%.1f,\"error\":%s}\n", n, ms,
              jstr(n < 0 ? lqdmc_last_error() : "").c_str());
  for (int i = 0; i < lqdmc_device_count(); ++i) std::printf("%s\n", lqdmc_device_json(i));
  return n < 0 ? 1 : 0;
}

int cmd_browse(const char *udn, const char *oid, int start, int flag) {
  g_io.posts = 0;
  g_io.starts.clear();
  auto t0 = clock_type::now();
  int rc = lqdmc_browse(udn, oid, start, 0, flag);
  double ms = ms_since(t0);
  std::printf("{\"rc\":%d,\"code\":%d,\"upnp\":%d,\"error\":%s,\"total\":%d,\"ms\":%.1f,\"posts\":%d,"
              "\"starts\":%s,\"items\":%s}\n",
              rc, lqdmc_last_code(), lqdmc_last_upnp_code(), jstr(rc < 0 ? lqdmc_last_error() : "").c_str(),
              lqdmc_total_matches(), ms, g_io.posts, ints(g_io.starts).c_str(),
              rc < 0 ? "[]" : items_json().c_str());
  return 0;
}

// Breadth first over every container under the start, one line per folder
// and a last line with the totals.
int cmd_walk(const char *udn, const char *root, int max_containers) {
  lqdmc_cache_clear();
  std::deque<std::string> todo{root};
  std::set<std::string> seen{root};
  int folders = 0, objects = 0, failures = 0;
  g_io.posts = 0;
  auto t0 = clock_type::now();
  while (!todo.empty() && folders < max_containers) {
    std::string oid = todo.front();
    todo.pop_front();
    auto t1 = clock_type::now();
    int rc = lqdmc_browse(udn, oid.c_str(), 0, 0, 0);
    double ms = ms_since(t1);
    folders++;
    if (rc < 0) {
      failures++;
      std::printf("{\"id\":%s,\"rc\":%d,\"code\":%d,\"error\":%s}\n", jstr(oid.c_str()).c_str(), rc,
                  lqdmc_last_code(), jstr(lqdmc_last_error()).c_str());
      continue;
    }
    objects += rc;
    std::printf("{\"id\":%s,\"rc\":%d,\"total\":%d,\"ms\":%.1f,\"items\":%s}\n",
                jstr(oid.c_str()).c_str(), rc, lqdmc_total_matches(), ms, items_json().c_str());
    // Children are read back from the table before the next browse refills it.
    for (int i = 0; i < rc; ++i) {
      std::string item = lqdmc_item_json(i);
      if (item.find("\"folder\":true") == std::string::npos) continue;
      size_t at = item.find("\"id\":\"");
      if (at == std::string::npos) continue;
      at += 6;
      std::string id;
      for (size_t k = at; k < item.size() && item[k] != '"'; ++k) {
        if (item[k] == '\\' && k + 1 < item.size()) ++k;
        id += item[k];
      }
      if (seen.insert(id).second) todo.push_back(id);
    }
  }
  std::printf("{\"walk\":true,\"folders\":%d,\"objects\":%d,\"failures\":%d,\"left\":%zu,"
              "\"posts\":%d,\"ms\":%.1f}\n",
              folders, objects, failures, todo.size(), g_io.posts, ms_since(t0));
  return 0;
}

void step(const char *name, bool ok, const std::string &seen, double ms = -1) {
  std::printf("{\"step\":%s,\"ok\":%s,\"seen\":%s", jstr(name).c_str(), ok ? "true" : "false",
              jstr(seen.c_str()).c_str());
  if (ms >= 0) std::printf(",\"ms\":%.1f", ms);
  std::printf("}\n");
  std::fflush(stdout);
}

std::string rc_text(int rc) {
  return std::to_string(rc) + (rc < 0 ? std::string(": ") + lqdmc_last_error() : "");
}

// Polls the transport state until it is `want`, for at most limit_ms.
int wait_state(const char *udn, int want, int limit_ms, double *ms) {
  auto t0 = clock_type::now();
  int st = -100;
  while (ms_since(t0) < limit_ms) {
    st = lqdmc_cast_state(udn);
    if (st == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *ms = ms_since(t0);
  return st;
}

int cmd_cast(const char *udn, const char *url, const char *mime, const char *title) {
  double ms = 0;
  int rc = lqdmc_cast_allow(udn);
  step("allow", rc == 0, rc_text(rc));

  // A renderer left playing by an earlier run would make the first PLAYING
  // meaningless; a failed Stop on an idle renderer does not matter.
  lqdmc_cast_stop(udn);
  auto t0 = clock_type::now();
  rc = lqdmc_cast_set_uri(udn, url, mime, title);
  step("set_uri", rc == 0, rc_text(rc));
  rc = lqdmc_cast_play(udn);
  step("play", rc == 0, rc_text(rc));
  int st = wait_state(udn, 2, 20000, &ms);
  step("playing", st == 2, "state " + rc_text(st), ms_since(t0));

  // Position must move on while playing.
  int pos0 = -1, dur = 0, pos = -1;
  rc = lqdmc_cast_position(udn, &pos0, &dur);
  auto t1 = clock_type::now();
  while (rc == 0 && ms_since(t1) < 10000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    rc = lqdmc_cast_position(udn, &pos, &dur);
    if (rc != 0 || pos > pos0) break;
  }
  step("position", rc == 0 && pos > pos0,
       "rc " + rc_text(rc) + ", " + std::to_string(pos0) + " s then " + std::to_string(pos) +
           " s of " + std::to_string(dur),
       ms_since(t1));

  rc = lqdmc_cast_pause(udn);
  st = rc == 0 ? wait_state(udn, 1, 10000, &ms) : rc;
  step("pause", rc == 0 && st == 1, "pause " + rc_text(rc) + ", state " + std::to_string(st), ms);
  rc = lqdmc_cast_stop(udn);
  st = rc == 0 ? wait_state(udn, 0, 10000, &ms) : rc;
  step("stop", rc == 0 && st == 0, "stop " + rc_text(rc) + ", state " + std::to_string(st), ms);

  // Mute before volume: rygel zeroes the volume on mute and leaves it at 0
  // after unmuting, so a volume set first would not read back afterwards.
  for (int m : {1, 0}) {
    rc = lqdmc_cast_mute(udn, m);
    int got = rc == 0 ? lqdmc_cast_mute(udn, -1) : rc;
    step(m ? "mute on" : "mute off", rc == 0 && got == m,
         "set " + rc_text(rc) + ", read " + rc_text(got));
  }
  for (int v : {35, 60}) {
    rc = lqdmc_cast_volume(udn, v);
    int got = rc == 0 ? lqdmc_cast_volume(udn, -1) : rc;
    step(v == 35 ? "volume 35" : "volume 60", rc == 0 && got == v,
         "set " + rc_text(rc) + ", read " + rc_text(got));
  }
  rc = lqdmc_sink_check(udn, "http-get:*:audio/mpeg");
  step("sink audio/mpeg", rc == 1, rc_text(rc));
  return 0;
}

// Lists a folder through the folder-access library and the "dlna" backend,
// in pages smaller than the folder so that the cursor is exercised.
int cmd_lqffa(const char *udn, const char *oid) {
  int rc = lqdmc_lqffa_register();
  if (rc != 0) {
    std::printf("{\"step\":\"register\",\"ok\":false,\"seen\":%s}\n", jstr(rc_text(rc).c_str()).c_str());
    return 0;
  }
  std::string cfg = std::string("{\"udn\":") + jstr(udn) + "}";
  rc = lqffa_open("dlna", cfg.c_str());
  if (rc != 0) {
    std::printf("{\"step\":\"open\",\"ok\":false,\"seen\":%s}\n",
                jstr((std::to_string(rc) + ": " + lqffa_last_error()).c_str()).c_str());
    return 0;
  }
  lqffa_set_page_size(100);
  auto t0 = clock_type::now();
  // Pages add to one listing; lqffa_list_next says whether more follow.
  int pages = 0;
  rc = lqffa_list(oid);
  while (rc == 0) {
    pages++;
    if (!lqffa_more()) break;
    int next = lqffa_list_next();
    if (next < 0) rc = -next;
  }
  std::string names = "[";
  int total = lqffa_count();
  for (int i = 0; i < total; ++i) {
    const lqffa_item *it = lqffa_item_at(i);
    names += (i ? "," : "") + std::string("{\"name\":") + jstr(lqffa_item_name(it)) +
             ",\"folder\":" + (lqffa_item_is_folder(it) ? "true" : "false") +
             ",\"size\":" + std::to_string(lqffa_item_size(it)) +
             ",\"locator\":" + jstr(lqffa_item_locator(it)) + "}";
  }
  int rejected = lqffa_rejected();
  names += "]";
  std::printf("{\"rc\":%d,\"error\":%s,\"count\":%d,\"pages\":%d,\"rejected\":%d,\"ms\":%.1f,"
              "\"entries\":%s}\n",
              rc, jstr(rc ? lqffa_last_error() : "").c_str(), total, pages, rejected, ms_since(t0),
              names.c_str());
  lqffa_close();
  return 0;
}

// A JSON member of the library's text: the raw value text after "key":
// (a string with its quotes), "" when absent.  The texts are the library's
// own, one object without white space.
std::string member(const std::string &j, const std::string &key) {
  size_t a = j.find("\"" + key + "\":");
  if (a == std::string::npos) return "";
  a += key.size() + 3;
  size_t b = a;
  if (j[a] == '"') {
    for (b = a + 1; b < j.size() && j[b] != '"'; b++)
      if (j[b] == '\\') b++;
    return j.substr(a, b + 1 - a);
  }
  int depth = 0;
  for (; b < j.size(); b++) {
    if (j[b] == '{' || j[b] == '[') depth++;
    if (j[b] == '}' || j[b] == ']') {
      if (depth == 0) break;
      depth--;
    }
    if (j[b] == ',' && depth == 0) break;
  }
  return j.substr(a, b - a);
}

// Now playing: the renderer's capabilities, a server's item cast with its
// metadata, polls while it plays (exchanges counted per poll), and, when
// the renderer lists SetNextAVTransportURI, the next track queued and the
// change to it seen by the polls.
int cmd_nowplaying(const char *udn, const char *server, const char *server_desc, const char *oid,
                   const char *next_url) {
  int rc = lqdmc_cast_allow(udn);
  step("allow", rc == 0, rc_text(rc));
  lqdmc_cast_stop(udn);
  int posts = g_io.posts;
  std::string caps = lqdmc_cast_caps(udn);
  step("caps", member(caps, "described") == "true", caps + " (" + std::to_string(g_io.posts - posts) + " POSTs)");
  bool next = member(caps, "next") == "true";

  add_device(server, server_desc);
  int n = lqdmc_browse(server, oid, 0, 0, 1);
  std::string item = n == 1 ? lqdmc_item_json(0) : "";
  step("item", n == 1, n == 1 ? item : rc_text(n));
  if (n != 1) return 0;
  std::string title = member(item, "title");

  auto t0 = clock_type::now();
  rc = lqdmc_cast_item(udn, 0, 0);
  step("cast_item PLAYING", rc == 0, rc == 0 ? std::string(lqdmc_last_json()) : rc_text(rc), ms_since(t0));
  if (rc != 0) return 0;

  // Polls for three seconds, two a second, while the track plays.
  std::vector<int> exchanges;
  std::string first, last;
  auto t1 = clock_type::now();
  while (ms_since(t1) < 3000) {
    posts = g_io.posts;
    std::string p = lqdmc_cast_poll(udn);
    exchanges.push_back(g_io.posts - posts);
    if (first.empty()) first = p;
    if (!p.empty()) last = p;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  long pos0 = std::atol(member(first, "position_s").c_str()), pos1 = std::atol(member(last, "position_s").c_str());
  std::string track = member(last, "track");
  step("poll while playing",
       member(last, "state") == "\"PLAYING\"" && pos1 > pos0 && member(track, "title") == title,
       "first " + first + "; last " + last + "; item title " + title);
  int most_later = 0;
  for (size_t i = 1; i < exchanges.size(); i++) most_later = std::max(most_later, exchanges[i]);
  step("exchanges per poll", !exchanges.empty() && exchanges[0] <= 5 && most_later <= 4,
       "first poll " + std::to_string(exchanges.empty() ? -1 : exchanges[0]) + ", later polls at most " +
           std::to_string(most_later) + " (" + ints(exchanges) + ")");

  if (std::strcmp(next_url, "-") == 0) {
    // The queue is tried once per renderer, with the first server's item.
  } else if (next) {
    rc = lqdmc_cast_next(udn, next_url, "audio/mpeg", "Next Tone");
    step("SetNextAVTransportURI", rc == 0, rc == 0 ? std::string(lqdmc_last_json()) : rc_text(rc));
    // The first track lasts a few seconds; the renderer goes on to the next.
    auto t2 = clock_type::now();
    std::string p, uri;
    while (rc == 0 && ms_since(t2) < 20000) {
      p = lqdmc_cast_poll(udn);
      uri = member(p, "track_uri");
      if (uri == std::string(jstr(next_url))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    step("track change to the next", rc == 0 && uri == jstr(next_url), p, ms_since(t2));
    // Rygel's renderer has been seen to stop answering when stopped at the
    // moment it goes on to the next track: let the change settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  } else {
    rc = lqdmc_cast_next(udn, next_url, "audio/mpeg", "Next Tone");
    step("no SetNextAVTransportURI said so", rc == LQDMC_E_UNKNOWN, rc_text(rc));
  }
  lqdmc_cast_stop(udn);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: interop_client discover KIND TIMEOUT_MS\n"
               "       interop_client browse UDN DESC OBJECT_ID START FLAG\n"
               "       interop_client walk UDN DESC [OBJECT_ID [MAX_CONTAINERS]]\n"
               "       interop_client cast UDN DESC URL MIME TITLE\n"
               "       interop_client lqffa UDN DESC OBJECT_ID\n"
               "       interop_client nowplaying UDN DESC SERVER_UDN SERVER_DESC OBJECT_ID NEXT_URL\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  if (!inside_lab()) {
    std::fprintf(stderr,
                 "interop_client: refusing to run outside a network namespace of the peer lab "
                 "(LQP_NETNS_INODES)\n");
    return 1;
  }
  std::string cmd = argv[1];
  install_transport();
  if (cmd == "discover" && argc == 4) return cmd_discover(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc < 4) return usage();
  const char *udn = argv[2];
  add_device(udn, argv[3]);
  if (cmd == "browse" && argc == 7)
    return cmd_browse(udn, argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  if (cmd == "walk" && argc <= 6)
    return cmd_walk(udn, argc > 4 ? argv[4] : "0", argc > 5 ? std::atoi(argv[5]) : 2000);
  if (cmd == "cast" && argc == 7) return cmd_cast(udn, argv[4], argv[5], argv[6]);
  if (cmd == "lqffa" && argc == 5) return cmd_lqffa(udn, argv[4]);
  if (cmd == "nowplaying" && argc == 8) return cmd_nowplaying(udn, argv[4], argv[5], argv[6], argv[7]);
  return usage();
}

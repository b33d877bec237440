// Files on this computer: `serve FILE...` serves them for any control
// point, and `cast RENDERER FILE` serves one and casts it, staying in the
// foreground with the renderer's state until it stops or the user presses
// Ctrl-C.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/media.h"
#include "commands.h"
#include "devices.h"
#include "json_read.h"
#include "lib.h"
#include "lqdmc.h"
#include "output.h"
#include "rapidjson/document.h"
#include "serve.h"

namespace {

// A renderer that has fetched nothing this long after it was given the
// URL cannot reach this computer (a firewall, another network).
constexpr long FETCH_WAIT_MS = 15000;
// How often the renderer is asked for its state and position.
constexpr long POLL_MS = 1000;
// How often the request log and Ctrl-C are looked at.
constexpr long TICK_MS = 100;
// Failed state reads in a row after which the renderer counts as gone.
constexpr int POLL_FAILURES_CAP = 5;

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

// Ctrl-C and SIGTERM set a flag for the foreground loop while this lives;
// the dispositions before are put back after.  A peer that closes a
// connection mid-file must not end the program either.
struct InterruptGuard {
  struct sigaction old_int {}, old_term {}, old_pipe {};
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
  }
  ~InterruptGuard() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
  }
};

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);  // a signal ends it early, which is wanted
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a cast or serve argument: a file:// URL (of this
// computer: no host or "localhost"), percent-decoded, or the path as is.
std::string local_path(const std::string &cmd, const std::string &arg) {
  if (arg.compare(0, 7, "file://") != 0) return arg;
  std::string rest = arg.substr(7);
  if (rest.compare(0, 9, "localhost") == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/')
    fail_usage(cmd, "'" + arg + "' names a file on another computer; give file:///PATH");
  std::string out;
  for (size_t i = 0; i < rest.size(); i++) {
    int h, l;
    if (rest[i] == '%' && i + 2 < rest.size() && (h = hexval(rest[i + 1])) >= 0 && (l = hexval(rest[i + 2])) >= 0) {
      out += (char)(h * 16 + l);
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out;
}

bool regular_file(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Adds a file, and for a video its subtitle (subs, else the .srt beside
// it), to the server; a file that cannot be served ends the program before
// any exchange.  The file's index.
int add_media(FileServer &srv, const std::string &path, const std::string &mime, const std::string &subs) {
  std::string err;
  int i = srv.add(path, mime, err);
  if (i < 0) fail(err);
  std::string sub = subs;
  if (sub.empty() && srv.file(i).mclass == MC_VIDEO) {
    size_t slash = path.rfind('/'), dot = path.rfind('.');
    std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
    for (const char *ext : {".srt", ".SRT"})
      if (regular_file(stem + ext)) {
        sub = stem + ext;
        break;
      }
  }
  if (sub.empty()) return i;
  int s = srv.add(sub, "", err);
  if (s < 0) fail("subtitles: " + err);
  if (srv.file(s).mclass != MC_SUB)
    fail("subtitles: " + sub + " is not a subtitle file (" + srv.file(s).mime + ")");
  srv.set_subtitle(i, s);
  return i;
}

// What the server answered, kept for the foreground thread to print.
struct RequestLog {
  std::mutex mu;
  std::deque<ServeRequest> pending;
  void push(const ServeRequest &e) {
    std::lock_guard<std::mutex> g(mu);
    pending.push_back(e);
  }
  std::deque<ServeRequest> take() {
    std::lock_guard<std::mutex> g(mu);
    std::deque<ServeRequest> out;
    out.swap(pending);
    return out;
  }
};

// Prints the requests answered since the last call: JSON events on stdout,
// or log lines on stderr (not with -q).
void print_requests(const FileServer &srv, RequestLog &log) {
  for (const ServeRequest &e : log.take()) {
    std::string file = e.file >= 0 ? srv.file(e.file).local : "";
    if (g_opt.json) {
      std::string j = "{\"event\":\"request\",\"peer\":" + json_quote(e.peer) + ",\"method\":" +
                      json_quote(e.method) + ",\"path\":" + json_quote(e.path) + ",\"file\":" +
                      (file.empty() ? "null" : json_quote(file)) + ",\"range\":" +
                      (e.range.empty() ? "null" : json_quote(e.range)) + ",\"status\":" + std::to_string(e.status);
      if (e.first >= 0) j += ",\"first\":" + std::to_string(e.first) + ",\"last\":" + std::to_string(e.last);
      j += ",\"agent\":" + json_quote(e.agent) + "}";
      json_line(j);
      continue;
    }
    if (g_opt.quiet) continue;
    progress_done();
    std::string line = e.peer + " " + e.method + " " + e.path + (e.range.empty() ? "" : " Range: " + e.range) +
                       " -> " + std::to_string(e.status);
    if (e.first >= 0) line += " bytes " + std::to_string(e.first) + "-" + std::to_string(e.last);
    if (!e.agent.empty()) line += " (" + e.agent + ")";
    fprintf(stderr, "lqdmc: %s\n", clean(line).c_str());
    fflush(stderr);
  }
  fflush(stdout);  // events reach a pipe as they happen
}

void start_server(FileServer &srv, RequestLog &log, const std::string &addr, const Args &a) {
  int port = a.has("--port") ? (int)parse_number(a.cmd, "--port", a.get("--port"), 1, 65535) : 0;
  srv.on_request([&log](const ServeRequest &e) { log.push(e); });
  std::string err;
  if (!srv.start(addr, port, err)) fail(err, "give a free port with --port N, or none for any free port");
}

// Prints where each file (and its subtitle) is served.
void print_serving(const FileServer &srv, int i) {
  const ServeFile &f = srv.file(i);
  if (g_opt.json) {
    json_line("{\"event\":\"serving\",\"file\":" + json_quote(f.local) + ",\"url\":" + json_quote(srv.url(i)) +
              ",\"mime\":" + json_quote(f.mime) + ",\"subtitle\":" +
              (f.subtitle >= 0 ? json_quote(srv.url(f.subtitle)) : "null") + "}");
    return;
  }
  // Whole lines, never cut to the terminal: the URLs are there to be copied.
  printf("%s\n", clean("serving " + f.local + " (" + f.mime + ") at " + srv.url(i)).c_str());
  if (f.subtitle >= 0)
    printf("%s\n", clean("  subtitles " + srv.file(f.subtitle).local + " at " + srv.url(f.subtitle)).c_str());
}

std::string count_of(int n, const char *noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

const char *state_word(int s) { return s == 0 ? "stopped" : s == 1 ? "paused" : s == 2 ? "playing" : "?"; }

std::string file_title(const std::string &path) {
  std::string base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

void event(const std::string &renderer, const std::string &what, const std::string &more = "") {
  json_line("{\"event\":" + json_quote(what) + ",\"renderer\":" + json_quote(renderer) + more + "}");
  fflush(stdout);
}

}  // namespace

int cmd_serve(const Args &a) {
  FileServer srv;
  std::vector<int> files;
  for (const std::string &p : a.pos) files.push_back(add_media(srv, local_path("serve", p), a.get("--mime"), ""));
  std::string addr = a.get("--bind"), err;
  // Without --bind: the address multicast goes out from, which is the one
  // the local network reaches this computer at.
  if (addr.empty() && (addr = local_address_for("239.255.255.250", err)).empty())
    fail(err, "name the address to listen on with --bind ADDR");
  RequestLog log;
  InterruptGuard guard;
  start_server(srv, log, addr, a);
  for (int i : files) print_serving(srv, i);
  fflush(stdout);
  while (!g_interrupted) {
    print_requests(srv, log);
    sleep_ms(TICK_MS);
  }
  srv.stop();
  print_requests(srv, log);
  return EXIT_OK;
}

int cmd_cast_file(const Args &a) {
  std::string path = local_path("cast", a.pos[1]);
  FileServer srv;
  int media = add_media(srv, path, a.get("--mime"), a.get("--subs"));
  std::string title = a.has("--title") ? a.get("--title") : file_title(path);
  // The file queued to play after it, with its own subtitle beside it.
  int next = -1;
  std::string next_path;
  if (a.has("--next")) {
    if (!lq::cast_next()) fail("--next needs lqdmc_cast_next, which this library lacks");
    next_path = local_path("cast", a.get("--next"));
    next = add_media(srv, next_path, "", "");
  }
  const ServeFile &f = srv.file(media);

  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "cast");
  std::string addr = a.get("--bind"), err;
  if (addr.empty() && (addr = local_address_for(url_host(r.location), err)).empty())
    fail("the renderer " + r.name + " at " + r.location + " cannot be reached from here: " + err,
         "name the address to listen on with --bind ADDR");
  RequestLog log;
  InterruptGuard guard;
  start_server(srv, log, addr, a);
  print_serving(srv, media);
  fflush(stdout);

  std::string url = srv.url(media);
  int rc = lq::cast_allow(r.udn.c_str());
  if (rc != 0) {
    srv.stop();
    fail_lib("allowing " + r.name, rc);
  }
  long long cast_at = now_ms();
  std::string how;
  // The subtitle is announced in the metadata too where the library can;
  // the CaptionInfo.sec header on the video announces it in any case.
  lq::cast_media_subtitle_fn cms = f.subtitle >= 0 ? lq::cast_media_subtitle() : nullptr;
  if (f.subtitle >= 0 && !cms && !g_opt.quiet)
    fprintf(stderr, "lqdmc: this library has no lqdmc_cast_media_subtitle; the subtitles are announced "
                    "in the CaptionInfo.sec header only\n");
  if (lq::cast_media_fn cm = lq::cast_media()) {
    if (cms) {
      std::string sub_url = srv.url(f.subtitle);
      rc = cms(r.udn.c_str(), url.c_str(), f.mime.c_str(), title.c_str(), sub_url.c_str(),
               srv.file(f.subtitle).mime.c_str(), 0);
    } else {
      rc = cm(r.udn.c_str(), url.c_str(), f.mime.c_str(), title.c_str(), 0);
    }
    std::string json = rc < 0 ? "" : lq::last_json();
    if (rc >= 0) {
      rapidjson::Document d;
      if (json_parse(d, json) && d.IsObject())
        how = " (" + str_of(d, "mime") + ", " + str_of(d, "metadata") + " metadata)";
    }
    if (rc >= 0 && g_opt.json)
      event(r.udn, "playing", ",\"url\":" + json_quote(url) + ",\"file\":" + json_quote(path) +
                                  ",\"title\":" + json_quote(title) + ",\"cast\":" + (json.empty() ? "null" : json));
  } else {
    rc = lq::cast_set_uri(r.udn.c_str(), url.c_str(), f.mime.c_str(), title.c_str());
    if (rc >= 0) rc = lq::cast_play(r.udn.c_str());
    if (rc >= 0 && g_opt.json)
      event(r.udn, "playing", ",\"url\":" + json_quote(url) + ",\"file\":" + json_quote(path) +
                                  ",\"title\":" + json_quote(title) + ",\"cast\":null");
  }
  print_requests(srv, log);
  if (rc < 0) {
    std::string hint = srv.requests(media) == 0 ? "the renderer never fetched " + url +
                                                      ": can it reach this computer (a firewall, another network)?"
                                                : "";
    srv.stop();
    fail_lib("casting " + path + " to " + r.name, rc, hint, LQDMC_UPNP_AVTRANSPORT);
  }
  if (!g_opt.json) print_line(r.name + ": playing " + title + how);
  if (next >= 0) {
    print_serving(srv, next);
    std::string next_url = srv.url(next), next_title = file_title(next_path);
    int nrc = lq::cast_next()(r.udn.c_str(), next_url.c_str(), srv.file(next).mime.c_str(), next_title.c_str());
    // Setting the same next track twice does no harm, so one lost on the
    // way (a renderer that closed the kept connection under it, as
    // gmediarender does) is sent once more.
    if (nrc == LQDMC_E_NET)
      nrc = lq::cast_next()(r.udn.c_str(), next_url.c_str(), srv.file(next).mime.c_str(), next_title.c_str());
    if (g_opt.json)
      event(r.udn, "queued", ",\"url\":" + json_quote(next_url) + ",\"file\":" + json_quote(next_path) +
                                 ",\"ok\":" + (nrc == 0 ? "true" : "false") + ",\"error\":" +
                                 (nrc == 0 ? "null" : json_quote(lq::last_error())));
    if (nrc == 0 && !g_opt.json)
      print_line(r.name + ": next " + next_title);
    else if (nrc != 0)
      fprintf(stderr, "lqdmc: queueing %s on %s: %s (%s)\n", clean(next_path).c_str(), clean(r.name).c_str(),
              clean(lq::last_error()).c_str(), code_name(nrc));
  }
  fflush(stdout);

  bool seen_playing = false, keep = a.has("--keep-playing");
  int last_state = -1, failures = 0;
  long long next_poll = 0;
  std::string end = "interrupted";
  while (!g_interrupted) {
    print_requests(srv, log);
    long long t = now_ms();
    if (t < next_poll) {
      sleep_ms(TICK_MS);
      continue;
    }
    next_poll = t + POLL_MS;
    if (srv.requests(media) == 0 && t - cast_at >= FETCH_WAIT_MS) {
      progress_done();
      fprintf(stderr, "lqdmc: %s has not fetched %s in %ld s: it cannot reach this computer "
                      "(a firewall, another network?); stopping it\n",
              clean(r.name).c_str(), url.c_str(), FETCH_WAIT_MS / 1000);
      lq::cast_stop(r.udn.c_str());
      if (g_opt.json) event(r.udn, "stopped", ",\"reason\":\"never fetched\"");
      srv.stop();
      return EXIT_FAIL;
    }
    int state = lq::cast_state(r.udn.c_str());
    if (state < 0) {
      if (++failures >= POLL_FAILURES_CAP) {
        srv.stop();
        progress_done();
        fail_lib("reading the state of " + r.name, state, "the renderer stopped answering");
      }
      continue;
    }
    failures = 0;
    int pos = 0, dur = 0;
    int prc = lq::cast_position(r.udn.c_str(), &pos, &dur);
    if (state != last_state) {
      if (g_opt.json)
        event(r.udn, "state", ",\"state\":" + json_quote(state_word(state)) + ",\"position_s\":" +
                                  (prc == 0 ? std::to_string(pos) : "null") + ",\"duration_s\":" +
                                  (prc == 0 && dur > 0 ? std::to_string(dur) : "null"));
      else if (!g_opt.live_progress && last_state >= 0 && !(seen_playing && state == 0))
        print_line(r.name + ": " + state_word(state));
      last_state = state;
    }
    // Once the renderer fetches the queued file, that is what it plays.
    bool on_next = next >= 0 && srv.requests(next) > 0;
    if (!g_opt.json)
      progress(r.name + ": " + state_word(state) + "  " + (prc == 0 ? hms(pos) : "-") + " / " +
               (prc == 0 && dur > 0 ? hms(dur) : "-") + "  " + (on_next ? file_title(next_path) : title) +
               "  (" + count_of(srv.requests(on_next ? next : media), "request") + ")");
    if (state == 2) seen_playing = true;
    // Playing and then stopped: the track ended, or someone stopped it.
    if (seen_playing && state == 0) {
      end = "renderer stopped";
      break;
    }
  }
  progress_done();
  print_requests(srv, log);
  bool stop_it = g_interrupted && !keep;
  if (stop_it) {
    int src = lq::cast_stop(r.udn.c_str());
    if (src < 0) fprintf(stderr, "lqdmc: stopping %s: %s\n", clean(r.name).c_str(), clean(lq::last_error()).c_str());
  }
  srv.stop();
  print_requests(srv, log);
  if (g_opt.json)
    event(r.udn, "stopped", ",\"reason\":" + json_quote(end) + ",\"renderer_stopped\":" +
                                (stop_it || !g_interrupted ? "true" : "false"));
  else
    print_line(r.name + ": " + (g_interrupted ? (keep ? "left playing; no longer serving" : "stopped")
                                              : "stopped by the renderer"));
  return EXIT_OK;
}

// The casting commands: cast, play, pause, stop, seek, next and skip; the
// renderer's state (status, caps, volume, mute, sink) is in cmd_status.cpp.
#include "cmd_cast.h"

#include "commands.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "lib.h"
#include "lqdmc.h"
#include "output.h"
#include "host_io.h"
#include "json_read.h"

// Carries out the casting commands as library calls on one renderer and reports each outcome as a
// text line or a JSON line. A command resolves the renderer, admits it with allow_only, makes its
// call, then prints success or ends the program with the library's message and a hint. The library
// holds its last error, UPnP code and JSON result between calls, so they must be read straight
// after the call they belong to. refusal_of takes that snapshot for a failed action and
// fail_refused turns it into a hint. A whole cast can take long, so CastProgress runs a second
// thread meanwhile.
void allow_only(const Dev &r) {
  int rc = lq::cast_allow(r.udn.c_str());
  if (rc != 0) fail_lib("allowing " + r.name, rc);
}

// detail appears only in the text form; the JSON line identifies the renderer by its UDN and
// carries just the action, so a seek's target time is not in it.
void Reply::done(const char *action, const std::string &detail) {
  if (g_opt.json)
    json_line("{\"renderer\":" + json_quote(r.udn) + ",\"action\":" + json_quote(action) + ",\"ok\":true}");
  else
    print_line(r.name + ": " + action + (detail.empty() ? "" : " " + detail));
}

namespace {

// ---- Refusals ------------------------------------------------------------------

// The renderer's state as lqdmc_cast_state reports it, in a hint's words.
std::string state_words(int state) {
  // Any other value, such as the -1 a Refusal starts with or a failed state read, gives an empty
  // string, which state_hint takes as "state unknown".
  return state == 0 ? "stopped" : state == 1 ? "paused or without media" : state == 2 ? "playing" : "";
}

// The hint for a refusal of the renderer's state (701 "Transition not
// available", 705 "Transport is locked"): the state it is in and what
// would work from there.  action is the UPnP action refused ("cast" for
// the whole cast).
std::string state_hint(const std::string &action, int upnp, int state) {
  // The order of the tests matters: an unknown state comes first because the later texts all quote
  // it, then a lock (705), which is worded alike for all actions, then the advice for each action
  // after a 701. For example, Play refused with 701 in state 0 gives "the renderer is stopped and
  // has nothing it can play".
  const std::string in = state_words(state);
  // "cast" is the library's whole cast and "SetAVTransportURI" the single request of the exact
  // path. They share most hints, but only the second can be advised to drop --exact.
  const bool cast = action == "cast" || action == "SetAVTransportURI";
  if (in.empty()) return "the renderer cannot do that in its present state: `lqdmc status RENDERER` shows it";
  if (upnp == 705)
    return "the renderer is " + in + " and locked: `lqdmc stop RENDERER` first" +
           (action == "SetAVTransportURI" ? ", or `lqdmc cast` without --exact, which stops it itself" : "");
  if (cast)
    return state == 2 ? "the renderer is playing: `lqdmc stop RENDERER` first" +
                            std::string(action == "SetAVTransportURI"
                                            ? ", or `lqdmc cast` without --exact, which stops it itself"
                                            : ", then cast again")
                      : "the renderer is " + in + " and will not take a new URL now: `lqdmc stop RENDERER`, then "
                        "cast again";
  if (action == "Play")
    return "the renderer is " + in + " and has nothing it can play: `lqdmc cast RENDERER URL` gives it something";
  // State 2 is the last case here: the renderer does play, so the refusal is put down to the
  // stream and stopping is offered instead of pausing.
  if (action == "Pause")
    return state == 0   ? "the renderer is stopped: there is nothing to pause"
           : state == 1 ? "the renderer is already paused (or has no media): `lqdmc play RENDERER` resumes it"
                        : "the renderer plays but will not pause this stream: `lqdmc stop RENDERER` stops it";
  if (action == "Stop")
    return state == 0 ? "the renderer is already stopped" : "the renderer is " + in + " and will not stop now";
  if (action == "Seek")
    return state == 0 ? "the renderer is stopped: seek while it plays or is paused (`lqdmc play RENDERER` first)"
                      : "the renderer is " + in + " but will not seek in this stream (live streams cannot)";
  // Reached for an action with no text of its own above, so a new caller of fail_action still gets
  // a usable hint.
  return "the renderer is " + in + " and cannot do that from there";
}

// What the renderer said to a refused action, read at once: the library's
// message, the UPnP error and, for a refusal of its state, that state
// (read after the message, which the reading replaces).
struct Refusal {
  // The defaults mean "no UPnP error" and "state not read". With them fail_refused adds no hint
  // and prints the message alone.
  std::string msg;
  int upnp = 0;
  int state = -1;
};

// Must run before any other library call, because it picks up what the failed call left behind. rc
// is that call's result.
Refusal refusal_of(const Dev &r, int rc) {
  Refusal f;
  f.msg = lq::last_error();
  // The UPnP code counts only when the renderer itself answered with an error; for other failures
  // it is set to 0, so that a code from some earlier action cannot choose the hint.
  f.upnp = rc == LQDMC_E_UPNP ? lq::last_upnp_code() : 0;
  // The state costs another exchange with the renderer, so it is asked for only with the two codes
  // whose hint depends on it.
  if (f.upnp == 701 || f.upnp == 705) f.state = lq::cast_state(r.udn.c_str());
  return f;
}

// A refused action: the library's message, and a hint chosen by what the
// renderer said.  sent says what the request carried, for the refusals
// of what was sent.
[[noreturn]] void fail_refused(const std::string &what, int rc, const Refusal &f, const std::string &action,
                               const std::string &sent, int service) {
  // Stays empty for a code not listed below, and the library's message then stands without advice.
  std::string hint;
  if (f.upnp == 701 || f.upnp == 705) {
    hint = state_hint(action, f.upnp, f.state);
  } else if (f.upnp == 714) {
    // A whole cast has already tried the type's other names, so its hint points to the formats
    // list and --mime; a single SetAVTransportURI has not, so dropping --exact may still help.
    hint = action == "cast" ? "the renderer takes this type under none of its names: `lqdmc sink RENDERER` lists "
                              "the formats it takes (--mime TYPE sends another)"
                            : "the renderer does not take this type: `lqdmc sink RENDERER` lists the formats it "
                              "takes; `lqdmc cast` without --exact tries the type's other names";
  } else if (f.upnp == 718) {
    hint = "the renderer refused InstanceID 0, which every renderer must take (sent: " + sent +
           "): --record FILE keeps the exchange for a report";
  } else if (f.upnp == 402) {
    hint = "the renderer refused the arguments sent (" + sent + "): --record FILE keeps the exchange for a report";
  }
  fail_lib_msg(what, f.msg, rc, hint, service);
}

}  // namespace

// Joins the snapshot and the message for callers that need not look at the refusal themselves.
// simple() does look at it, and therefore calls the two steps separately.
void fail_action(const Dev &r, const std::string &what, int rc, const std::string &action, const std::string &sent,
                 int service) {
  fail_refused(what, rc, refusal_of(r, rc), action, sent, service);
}

namespace {

// A time as Seek sends it, "H:MM:SS".
std::string seek_target(long secs) {
  // Hours are not padded and can grow past two digits; minutes and seconds are. 3725 seconds gives
  // 3725/3600 = 1, 3725/60%60 = 2 and 3725%60 = 5, so "1:02:05".
  char buf[32];
  snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

// ---- Casting -------------------------------------------------------------------

std::string guess_mime(const std::string &url) {
  static const char *table[][2] = {
      {".mp3", "audio/mpeg"},  {".flac", "audio/flac"},     {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},   {".wav", "audio/wav"},       {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},  {".mp4", "video/mp4"},       {".m4v", "video/mp4"},
      {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"}, {".webm", "video/webm"},
      {".ts", "video/mp2t"},   {".mov", "video/quicktime"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"}};
  // Cut at the query or fragment first, or an ending such as ".mp3?id=7" would match nothing.
  // Without either, find_first_of gives npos and substr keeps the whole URL.
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string lower = path;
  for (char &c : lower) c = (char)tolower((unsigned char)c);
  for (auto &e : table) {
    size_t n = strlen(e[0]);
    // Strictly longer than the extension, which also keeps the subtraction in compare from
    // wrapping below zero.
    if (lower.size() > n && lower.compare(lower.size() - n, n, e[0]) == 0) return e[1];
  }
  return "";
}

// Takes the last path segment and decodes it, so ".../My%20Song.mp3?x=1" becomes "My Song.mp3";
// the extension stays. A URL ending in a slash gives an empty title, for which the callers print
// the URL instead.
std::string url_title(const std::string &url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  // The name is cut out before decoding, so an encoded slash (%2F) in it does not split it.
  std::string base = path.substr(path.rfind('/') + 1), out;
  for (size_t i = 0; i < base.size(); i++) {
    // Only a '%' followed by two hex digits is decoded; a stray one, or one too near the end, is
    // copied as it is.
    if (base[i] == '%' && i + 2 < base.size() && isxdigit((unsigned char)base[i + 1]) &&
        isxdigit((unsigned char)base[i + 2])) {
      out += (char)strtol(base.substr(i + 1, 2).c_str(), nullptr, 16);
      // Skips the two digits; the loop's own step passes the '%'.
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

// Text that is not a JSON object gives the defaults, and a missing or mistyped flag or count gives
// false or 0, so a successful cast is still reported when its details cannot be read.
CastDone cast_done(const std::string &json) {
  CastDone c;
  rapidjson::Document d;
  if (!json_parse(d, json) || !d.IsObject()) return c;
  c.state = str_of(d, "state");
  c.mime = str_of(d, "mime");
  c.metadata = str_of(d, "metadata");
  // The type is tested before GetBool, since rapidjson asserts when a value is read as another
  // type.
  c.stopped_first = d.HasMember("stopped_first") && d["stopped_first"].IsBool() && d["stopped_first"].GetBool();
  c.attempts = d.HasMember("attempts") && d["attempts"].IsInt() ? d["attempts"].GetInt() : 0;
  return c;
}

// Shows on stderr, while it lives, what a cast is waiting for: the action
// under way and the time since the cast began, redrawn a few times a
// second (a slow renderer can take tens of seconds).
class CastProgress {
 public:
  explicit CastProgress(std::string label) : label_(std::move(label)), t0_(std::chrono::steady_clock::now()) {
    // The destructor tests the same flag, so it must not change while the object lives: joining a
    // thread that was not started, or destroying one not joined, ends the program.
    if (!g_opt.live_progress) return;
    io_watch([this](const Exchange &e) {
      std::string act = soap_action(e.headers);
      // last_ and done_ are written here and read by the ticker thread, so both sides hold m_.
      std::lock_guard<std::mutex> g(m_);
      // A SOAPAction ends in "#Action", so "...AVTransport:1#Play" shows as "Play". An exchange
      // without one, such as a plain GET, shows its HTTP method.
      last_ = act.empty() ? e.method : act.substr(act.find('#') + 1);
      done_++;
    });
    // Started last, when the other members are already initialised, because the thread uses them
    // at once.
    ticker_ = std::thread([this] {
      std::unique_lock<std::mutex> g(m_);
      while (!stop_) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        char t[32];
        snprintf(t, sizeof t, "%.1f s", s);
        std::string line = label_ + ": " + std::to_string(done_) + (done_ == 1 ? " exchange" : " exchanges") +
                           (last_.empty() ? "" : ", last " + last_) + ", " + t;
        // The line is built under the lock but printed without it, so a slow terminal does not
        // hold up the exchange callback.
        g.unlock();
        progress(line);
        g.lock();
        // Redraws about every 200 ms. The predicate is checked before waiting as well, so a stop
        // set while the line was being printed is not missed and the destructor waits no full
        // interval.
        cv_.wait_for(g, std::chrono::milliseconds(200), [this] { return stop_; });
      }
    });
  }
  ~CastProgress() {
    if (!g_opt.live_progress) return;
    {
      // stop_ is set under the lock so that the ticker cannot test it and then fall asleep past
      // the notification.
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // The thread has to be gone before the line is cleared below, or it could draw it again; the
    // watch is removed because its callback holds a pointer to this object.
    ticker_.join();
    io_watch(nullptr);
    progress_done();
  }
  CastProgress(const CastProgress &) = delete;
  CastProgress &operator=(const CastProgress &) = delete;

 private:
  std::string label_;
  std::chrono::steady_clock::time_point t0_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread ticker_;
  std::string last_;
  int done_ = 0;
  bool stop_ = false;
};

// The line that says what a whole cast took.
void say_cast(const Dev &r, const std::string &what, const std::string &extra_json) {
  std::string json = lq::last_json();
  CastDone c = cast_done(json);
  if (g_opt.json) {
    json_line("{\"renderer\":" + json_quote(r.udn) + extra_json + ",\"playing\":true,\"cast\":" +
              (json.empty() ? "null" : json) + "}");
    return;
  }
  std::string how = c.mime + ", " + (c.metadata.empty() ? "?" : c.metadata) + " metadata, " +
                    std::to_string(c.attempts) + (c.attempts == 1 ? " attempt" : " attempts") +
                    (c.stopped_first ? ", stopped first" : "");
  print_line(r.name + ": playing " + what + " (" + how + ")");
}

// cast RENDERER --from SERVER OBJECT_ID: the object's own record, read
// with BrowseMetadata, cast with its metadata.
int cast_from(const Args &a, const Dev &r) {
  Dev server = device_resolve(a.get("--from"), KIND_SERVER, "cast");
  const std::string &id = a.pos[1];
  // Asks for one entry only. cast_item below is given neither the server nor the object id, so it
  // depends on this result: no other browse may come between them.
  int n = lq::browse(server.udn.c_str(), id.c_str(), 0, 0, 1);
  if (n < 0) fail_lib("reading object " + id + " on " + server.name, browse_code(n), "", LQDMC_UPNP_CONTENTDIRECTORY);
  std::vector<Item> items = items_now();
  if (items.empty()) fail_usage("cast", "object " + id + " of " + server.name + " was not found");
  // Folders and items without a URL end here, before the renderer is made castable.
  if (items[0].folder || items[0].url.empty())
    fail_usage("cast", "object " + id + " of " + server.name + " is " +
                           (items[0].folder ? "a folder" : "an item without a resource") + "; name an item");
  allow_only(r);
  // Declared outside the block so that CastProgress is destroyed, and its line cleared, before an
  // error or the result is printed.
  int rc;
  {
    CastProgress p("casting to " + r.name);
    rc = lq::cast_item(r.udn.c_str(), 0, 0);
  }
  if (rc < 0) fail_lib("casting to " + r.name, rc, "", LQDMC_UPNP_AVTRANSPORT);
  say_cast(r, items[0].title.empty() ? items[0].url : items[0].title,
           ",\"server\":" + json_quote(server.udn) + ",\"object_id\":" + json_quote(id) + ",\"title\":" +
               json_quote(items[0].title));
  return EXIT_OK;
}

}  // namespace

int cmd_cast(const Args &a) {
  // A file of this computer is served by the program itself.
  // (With --from the second word is an object id of a server.)
  if (!a.has("--from") && (a.pos[1].find("://") == std::string::npos || a.pos[1].compare(0, 7, "file://") == 0))
    return cmd_cast_file(a);
  // Checked before the --from branch too, so these options are refused there as well rather than
  // ignored.
  for (const char *o : {"--subs", "--next", "--port", "--bind", "--keep-playing"})
    if (a.has(o)) fail_usage("cast", std::string(o) + " is for a file of this computer, not a URL");
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "cast");
  if (a.has("--from")) return cast_from(a, r);
  const std::string &url = a.pos[1];
  // An explicit --mime wins over the guess. If both are empty the library gets a null type, and
  // the messages below name it as video/mp4.
  std::string mime = a.has("--mime") ? a.get("--mime") : guess_mime(url);
  std::string title = a.has("--title") ? a.get("--title") : url_title(url);
  bool play = !a.has("--no-play");
  const std::string sent = "URI " + url + ", type " + (mime.empty() ? "video/mp4" : mime);
  allow_only(r);
  // The library's whole cast (stop, format, metadata ladder, Play, wait
  // for PLAYING) unless told otherwise; --no-play is a SetAVTransportURI
  // alone, which only the exact path sends.
  lq::cast_media_fn media = a.has("--exact") || !play ? nullptr : lq::cast_media();
  // media is null for three reasons; the note is only for the library lacking the function, not
  // for a user who chose --exact or --no-play.
  if (!media && !a.has("--exact") && play)
    fprintf(stderr, "lqdmc: this library has no lqdmc_cast_media; sending the single SetAVTransportURI "
                    "and Play (as --exact does)\n");
  if (media) {
    int rc;
    {
      CastProgress p("casting to " + r.name);
      rc = media(r.udn.c_str(), url.c_str(), mime.empty() ? nullptr : mime.c_str(), title.c_str(), 0);
    }
    // The failure is named "cast", not after one UPnP action, because the whole cast sends several
    // and the hints differ.
    if (rc < 0) fail_action(r, "casting to " + r.name, rc, "cast", sent);
    say_cast(r, title.empty() ? url : title, ",\"url\":" + json_quote(url) + ",\"title\":" + json_quote(title));
    cache_worked(r);
    return EXIT_OK;
  }
  int rc = lq::cast_set_uri(r.udn.c_str(), url.c_str(), mime.empty() ? nullptr : mime.c_str(), title.c_str());
  if (rc < 0) fail_action(r, "casting to " + r.name, rc, "SetAVTransportURI", sent);
  // Play follows only once the URI was accepted. rc is assigned inside the condition, so with
  // --no-play it keeps the result of setting the URI.
  if (play && (rc = lq::cast_play(r.udn.c_str())) < 0)
    fail_action(r, "starting playback on " + r.name, rc, "Play", "InstanceID 0, Speed 1");
  if (g_opt.json) {
    json_line("{\"renderer\":" + json_quote(r.udn) + ",\"url\":" + json_quote(url) + ",\"mime\":" +
              json_quote(mime.empty() ? "video/mp4" : mime) + ",\"title\":" + json_quote(title) +
              ",\"playing\":" + (play ? "true" : "false") + "}");
  } else {
    print_line(r.name + ": " + (play ? "playing " : "ready to play ") + (title.empty() ? url : title) +
               " (" + (mime.empty() ? "video/mp4" : mime) + ")");
  }
  cache_worked(r);
  return EXIT_OK;
}

namespace {

// play, pause and stop.  A Play refused with 701 while the renderer plays
// has what it asked for: it says so and succeeds.
int simple(const Args &a, const char *verb, int (*fn)(const char *), const char *action) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, a.cmd);
  allow_only(r);
  int rc = fn(r.udn.c_str());
  if (rc < 0) {
    const std::string act = action;
    // Read before deciding anything, since both outcomes below depend on the code and the state.
    Refusal f = refusal_of(r, rc);
    if (act == "Play" && f.upnp == 701 && f.state == 2) {
      if (g_opt.json)
        json_line("{\"renderer\":" + json_quote(r.udn) + ",\"action\":\"play\",\"ok\":true,\"already\":\"playing\"}");
      else
        print_line(r.name + ": already playing");
      return EXIT_OK;
    }
    // Passes the snapshot already taken. fail_action would read it again, after the state query
    // had replaced the library's message.
    fail_refused(std::string(verb) + " on " + r.name, rc, f, act, act == "Play" ? "InstanceID 0, Speed 1" : "InstanceID 0",
                 LQDMC_UPNP_AVTRANSPORT);
  }
  Reply{r}.done(verb);
  return EXIT_OK;
}

}  // namespace

int cmd_play(const Args &a) { return simple(a, "play", lq::cast_play, "Play"); }
int cmd_pause(const Args &a) { return simple(a, "pause", lq::cast_pause, "Pause"); }
int cmd_stop(const Args &a) { return simple(a, "stop", lq::cast_stop, "Stop"); }

int cmd_seek(const Args &a) {
  const std::string &t = a.pos[1];
  int h = 0, m = 0, s = 0;
  char extra;
  long secs;
  // The trailing %c catches leftover text: "1:02:05" converts 3 fields and gives 3725, while
  // "1:02:05x" converts 4 and is turned down. With M:SS the minutes may pass 59, so "90:00" is
  // 5400 seconds. What fits neither form goes to parse_number, whose message names all three.
  if (sscanf(t.c_str(), "%d:%d:%d%c", &h, &m, &s, &extra) == 3 && h >= 0 && m >= 0 && m < 60 && s >= 0 && s < 60)
    secs = (long)h * 3600 + m * 60 + s;
  else if (sscanf(t.c_str(), "%d:%d%c", &m, &s, &extra) == 2 && m >= 0 && s >= 0 && s < 60)
    secs = (long)m * 60 + s;
  else
    secs = parse_number("seek", "the time (SECONDS, M:SS or H:MM:SS)", t, 0, 999999);
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "seek");
  allow_only(r);
  // The renderer's description says which time unit it seeks by; the
  // library then uses it (and refuses a renderer with none before any
  // Seek is sent).
  if (lib_find("lqdmc_cast_caps")) lq::cast_caps(r.udn.c_str());
  // The result of cast_caps is not looked at, so a renderer whose capabilities cannot be read
  // still gets this far and the seek itself reports any failure.
  int rc = lq::cast_seek(r.udn.c_str(), (int)secs);
  if (rc < 0) fail_action(r, "seeking on " + r.name, rc, "Seek", "InstanceID 0, Unit REL_TIME, Target " + seek_target(secs));
  Reply{r}.done("seek", "to " + hms(secs));
  return EXIT_OK;
}

int cmd_next(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "next");
  const std::string &url = a.pos[1];
  // Files of this computer cannot be queued here, as no server runs to deliver them; cast with
  // --next does that.
  if (url.find("://") == std::string::npos) fail_usage("next", "URL must be absolute (http://...), not '" + url + "'");
  std::string mime = a.has("--mime") ? a.get("--mime") : guess_mime(url);
  std::string title = a.has("--title") ? a.get("--title") : url_title(url);
  allow_only(r);
  lq::cast_next_fn queue = lq::cast_next();
  // The function is optional in the library, so the pointer is tested before use.
  if (!queue) fail_missing("lqdmc_cast_next");
  int rc = queue(r.udn.c_str(), url.c_str(), mime.empty() ? nullptr : mime.c_str(), title.c_str());
  if (rc < 0)
    fail_lib("queueing on " + r.name, rc,
             rc == LQDMC_E_UNKNOWN ? "this renderer plays one URI at a time: cast the next one when this ends" : "",
             LQDMC_UPNP_AVTRANSPORT);
  // Only the type and the metadata kind are used from this result; the JSON form passes the
  // library's text on whole.
  CastDone c = cast_done(lq::last_json());
  if (g_opt.json)
    json_line("{\"renderer\":" + json_quote(r.udn) + ",\"url\":" + json_quote(url) + ",\"title\":" +
              json_quote(title) + ",\"next\":" + lq::last_json() + "}");
  else
    print_line(r.name + ": next " + (title.empty() ? url : title) + " (" + c.mime + ", " + c.metadata + " metadata)");
  return EXIT_OK;
}

int cmd_skip(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "skip");
  const std::string &w = a.pos[1];
  if (w != "next" && w != "prev") fail_usage("skip", "next or prev, not '" + w + "'");
  allow_only(r);
  // The check above leaves only the two words, so anything but "next" means one track back.
  int rc = lq::cast_skip(r.udn.c_str(), w == "next" ? 1 : -1);
  if (rc < 0) fail_lib("skipping on " + r.name, rc, "", LQDMC_UPNP_AVTRANSPORT);
  Reply{r}.done(w == "next" ? "next" : "previous");
  return EXIT_OK;
}

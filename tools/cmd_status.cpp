// The commands that read and set a renderer's state: status (and
// status --watch), caps, volume, mute and sink.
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


namespace {

// The library's three-way state of a TransportState text.
int state_code(const std::string &ts) {
  // Matching is exact and case-sensitive, so an empty or unlisted state gives -1. TRANSITIONING
  // counts as playing (2), and NO_MEDIA_PRESENT as paused (1), not stopped.
  static const char *const stopped[] = {"STOPPED"};
  static const char *const paused[] = {"PAUSED_PLAYBACK", "PAUSED_RECORDING", "NO_MEDIA_PRESENT", "VENDOR_DEFINED"};
  static const char *const playing[] = {"PLAYING", "RECORDING", "TRANSITIONING"};
  for (const char *t : stopped)
    if (ts == t) return 0;
  for (const char *t : paused)
    if (ts == t) return 1;
  for (const char *t : playing)
    if (ts == t) return 2;
  return -1;
}

// One poll of the renderer, as the library reads it.
struct Poll {
  rapidjson::Document d;
  // Guards every lookup in this struct: HasMember needs an object, and d[k] needs the member to
  // exist. A failed parse leaves d null, so the readers then give their defaults.
  bool has(const char *k) const { return d.IsObject() && d.HasMember(k); }
  std::string text(const char *k) const { return has(k) && d[k].IsString() ? d[k].GetString() : ""; }
  // Only whole numbers count; a text or a fraction gives def. Callers test for >= 0, so -1 reads
  // as unknown while a real 0 is kept.
  long long num(const char *k, long long def = -1) const { return has(k) && d[k].IsInt64() ? d[k].GetInt64() : def; }
  // Takes the object to look in, so it serves both the top level and the nested track. Entries
  // that are not strings are dropped.
  std::vector<std::string> list(const rapidjson::Value &o, const char *k) const {
    std::vector<std::string> v;
    if (o.IsObject() && o.HasMember(k) && o[k].IsArray())
      for (auto &e : o[k].GetArray())
        if (e.IsString()) v.push_back(e.GetString());
    return v;
  }
  std::string track(const char *k) const {
    return has("track") && d["track"].IsObject() ? str_of(d["track"], k) : "";
  }
};

// The separator goes in only once s holds text: {"a", "b"} gives "a, b", and an empty first entry
// brings no leading separator.
std::string joined(const std::vector<std::string> &v, const char *sep) {
  std::string s;
  for (const std::string &e : v) s += (s.empty() ? "" : sep) + e;
  return s;
}

Poll poll(const Dev &r, std::string *json) {
  const char *t = lq::cast_poll(r.udn.c_str());
  // An empty text is how the library reports failure here, so the reason has to be fetched from
  // last_code.
  if (!t[0]) fail_lib("reading the state of " + r.name, lq::last_code(), "", LQDMC_UPNP_AVTRANSPORT);
  Poll p;
  *json = t;
  // Parse copies the strings it keeps into the document, so the Poll does not depend on the
  // caller's json. That raw text is handed back as well because status_json splices it into its
  // output.
  p.d.Parse(json->c_str(), json->size());
  return p;
}

// "Title - Artist, Artist (Album)", or "" when the renderer says nothing.
std::string track_line(const Poll &p) {
  std::string t = p.track("title");
  // The has test must come first, as d["track"] may only be read when it exists. A track that is
  // not an object is then handled by list.
  std::vector<std::string> who = p.has("track") ? p.list(p.d["track"], "artists") : std::vector<std::string>{};
  // The dash is written only after a title, so a track with artists alone starts with the first
  // artist.
  if (!who.empty()) t += (t.empty() ? "" : " - ") + joined(who, ", ");
  std::string album = p.track("album");
  if (!album.empty()) t += " (" + album + ")";
  return t;
}

// "[#####.....] 0:12 / 3:25", the bar when the duration is known.
std::string position_line(const Poll &p, int bar) {
  long long pos = p.num("position_s"), dur = p.num("duration_s");
  std::string s = pos >= 0 ? hms(pos) : "-";
  // A duration of 0 is treated like a missing one: a dash is shown and no bar is drawn, which also
  // keeps the division below from dividing by zero.
  s += " / " + (dur > 0 ? hms(dur) : std::string("-"));
  if (dur > 0 && pos >= 0 && bar > 0) {
    // At 12 s of 205 s with a bar of 20, 12 * 20 / 205 gives 1, so one # and 19 dots. A position
    // at or past the end fills the bar, which keeps bar - fill from going negative.
    int fill = (int)(pos >= dur ? bar : pos * bar / dur);
    s = "[" + std::string((size_t)fill, '#') + std::string((size_t)(bar - fill), '.') + "] " + s;
  }
  return s;
}

std::string status_json(const Dev &r, const Poll &p, const std::string &json) {
  std::string st = p.text("state");
  // state_code is null when the renderer gave no state, and -1 when it gave one that state_code
  // does not know.
  std::string j = "{\"renderer\":" + json_quote(r.udn) + ",\"name\":" + json_quote(r.name) +
                  ",\"state_code\":" + (st.empty() ? "null" : std::to_string(state_code(st)));
  // The library's own text follows, its keys as it wrote them.
  size_t open = json.find('{');
  // Everything after the library's opening brace is appended, its closing brace included, so none
  // is added here. A bare "{}" has size 2, fails the test and takes the other branch, which avoids
  // a trailing comma.
  if (open != std::string::npos && json.size() > open + 2) j += "," + json.substr(open + 1);
  else j += "}";
  return j;
}

std::atomic<bool> g_stop_watch{false};
// The handler only sets the flag; watch looks at it before each poll and between its short sleeps.
void on_interrupt(int) { g_stop_watch = true; }

// status --watch: a poll a second until Ctrl-C; one line redrawn in place on
// a terminal, else a line per change (a JSON line each with --json).
int watch(const Dev &r) {
  // Catching both signals lets the loop finish its round and return normally. The zeroed flags
  // leave out SA_RESTART, so a signal also cuts a sleep short.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With --json, tty stays false even on a terminal, so no control sequences get mixed into the
  // JSON lines.
  bool tty = !g_opt.json && isatty(STDOUT_FILENO);
  long limit = getenv("LQDMC_WATCH_POLLS") ? atol(getenv("LQDMC_WATCH_POLLS")) : 0;  // tests: polls, then end
  for (long n = 0; !g_stop_watch && (limit <= 0 || n < limit); n++) {
    std::string json;
    Poll p = poll(r, &json);
    // The library lists what differs in "changed"; an absent or empty list means nothing to
    // report. The terminal line ignores this and is redrawn on each poll, since the position moves
    // on.
    bool changed = p.has("changed") && p.d["changed"].IsArray() && !p.d["changed"].Empty();
    if (g_opt.json) {
      if (changed) json_line(status_json(r, p, json));
    } else {
      std::string line = p.text("state");
      std::string t = track_line(p);
      if (!t.empty()) line += "  " + t;
      line += "  " + position_line(p, 20);
      if (p.num("volume") >= 0) line += "  vol " + std::to_string(p.num("volume"));
      if (p.has("mute") && p.d["mute"].IsBool() && p.d["mute"].GetBool()) line += " muted";
      // This comes before the cut, so the width is measured on the text that is really printed.
      line = clean(line);
      // One terminal line, or the redraw would start on a wrapped one.
      if (tty && out_width() > 1) line = cut(line, out_width() - 1);
      if (tty) {
        // The carriage return goes back to the first column and the escape erases to the end of
        // the line, so a shorter line leaves no tail of the longer one before it.
        printf("\r\033[K%s", line.c_str());
        // Without a newline, stdout would hold the text back, so it is flushed by hand.
        fflush(stdout);
      } else if (changed) {
        print_line(line);
      }
    }
    // The second is slept in tenths so that a stop is noticed quickly. No wait follows the last
    // poll of a limited run: with a limit of 3 it sleeps after the first two only.
    for (int i = 0; i < 10 && !g_stop_watch && (limit <= 0 || n + 1 < limit); i++) usleep(100 * 1000);
  }
  // The redrawn line has no newline of its own; this one puts the shell's prompt on a fresh line.
  if (tty) printf("\n");
  return EXIT_OK;
}

}  // namespace

int cmd_status(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "status");
  if (a.has("--watch")) return watch(r);
  std::string json;
  Poll p = poll(r, &json);
  if (g_opt.json) {
    json_line(status_json(r, p, json));
    return EXIT_OK;
  }
  Table t;
  t.cols = {{""}, {"", false, true, 8}};
  t.add({"renderer", r.name});
  std::string st = p.text("state");
  std::string status = p.text("status");
  // The transport status is added in brackets only when it is something other than OK.
  t.add({"state", (st.empty() ? "-" : st) + (status.empty() || status == "OK" ? "" : " (" + status + ")")});
  std::string tr = track_line(p);
  if (!tr.empty()) t.add({"track", tr});
  t.add({"position", position_line(p, 20)});
  t.add({"volume", p.num("volume") >= 0 ? std::to_string(p.num("volume")) : "-"});
  // A missing or non-boolean mute shows as a dash, so unknown is not mistaken for off.
  t.add({"mute", !p.has("mute") || !p.d["mute"].IsBool() ? "-" : p.d["mute"].GetBool() ? "on" : "off"});
  std::vector<std::string> acts = p.list(p.d, "actions");
  // A renderer that lists no actions gets "none"; when the library gives no "actions" key at all,
  // the row is left out.
  if (p.has("actions")) t.add({"actions", acts.empty() ? "none" : joined(acts, ", ")});
  t.print(false);
  return EXIT_OK;
}

namespace {

// The renderer's capabilities, parsed; an object without members when the
// library could not read them.
void caps_of(const Dev &r, rapidjson::Document &d) {
  const char *t = lq::cast_caps(r.udn.c_str());
  if (!t[0]) fail_lib("reading the capabilities of " + r.name, lq::last_code());
  d.Parse(t);
  // Text that does not parse, or is not an object, becomes an empty object, so callers may use
  // HasMember without checking the type first.
  if (d.HasParseError() || !d.IsObject()) d.SetObject();
}

bool described(const rapidjson::Document &d) {
  return d.HasMember("described") && d["described"].IsBool() && d["described"].GetBool();
}

// Needs d to be an object, which caps_of ensures. A missing key and an empty array both give an
// empty list, so cmd_caps tests HasMember where the difference matters.
std::vector<std::string> names(const rapidjson::Document &d, const char *k) {
  std::vector<std::string> v;
  if (d.HasMember(k) && d[k].IsArray())
    for (auto &e : d[k].GetArray())
      if (e.IsString()) v.push_back(e.GetString());
  return v;
}

}  // namespace

int cmd_caps(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "caps");
  rapidjson::Document d;
  caps_of(r, d);
  if (g_opt.json) {
    // The library's own text is printed rather than the parsed copy, so its keys and order stay as
    // written.
    json_line(lq::cast_caps(r.udn.c_str()));
    return EXIT_OK;
  }
  Table t;
  t.cols = {{""}, {"", false, true, 8}};
  t.add({"renderer", r.name});
  if (!described(d)) {
    t.add({"described", "no (its service descriptions could not be read)"});
  } else {
    std::vector<std::string> seek = names(d, "seek_modes");
    t.add({"seek", seek.empty() ? "-" : joined(seek, ", ")});
    if (d.HasMember("volume") && d["volume"].IsObject()) {
      const auto &v = d["volume"];
      // A bound that is missing or not an integer shows as "?", so a partial range still prints,
      // such as "0..? step 1".
      auto n = [&](const char *k) { return v.HasMember(k) && v[k].IsInt() ? std::to_string(v[k].GetInt()) : "?"; };
      t.add({"volume", n("min") + ".." + n("max") + " step " + n("step")});
    } else {
      t.add({"volume", "-"});
    }
    t.add({"next", d.HasMember("next") && d["next"].IsBool() && d["next"].GetBool() ? "yes (SetNextAVTransportURI)" : "no"});
    std::vector<std::string> modes = names(d, "play_modes");
    t.add({"play modes", modes.empty() ? "-" : joined(modes, ", ")});
    std::vector<std::string> acts = names(d, "actions");
    t.add({"actions", acts.empty() ? "-" : joined(acts, ", ")});
  }
  std::vector<std::string> sink = names(d, "sink");
  // Stands outside the branch above because the sink list can be shown even when the service
  // descriptions were not read.
  if (d.HasMember("sink")) t.add({"sink", sink.empty() ? "none" : joined(sink, ", ")});
  t.print(false);
  return EXIT_OK;
}

int cmd_volume(const Args &a) {
  Dev r = device_resolve(a.pos[0], KIND_RENDERER, "volume");
  if (a.pos.size() == 1) {
    // Passing -1 asks for the current volume instead of setting one. A negative result is itself
    // the error code.
    int v = lq::cast_volume(r.udn.c_str(), -1);
    if (v < 0) fail_lib("reading the volume of " + r.name, v);
    if (g_opt.json) json_line("{\"renderer\":" + json_quote(r.udn) + ",\"volume\":" + std::to_string(v) + "}");
    else print_line(r.name + ": volume " + std::to_string(v));
    return EXIT_OK;
  }
  int v = (int)parse_number("volume", "the volume", a.pos[1], 0, 100);
  allow_only(r);
  // 0..100 scaled into the range (and onto the step) the renderer's
  // description gives, when it gives one.
  int send = v;
  std::string said = "set to " + std::to_string(v);
  // The capabilities call is optional: with a library that lacks it, the number goes out unscaled.
  if (lib_find("lqdmc_cast_caps")) {
    rapidjson::Document d;
    caps_of(r, d);
    if (d.HasMember("volume") && d["volume"].IsObject() && d["volume"]["min"].IsInt() && d["volume"]["max"].IsInt()) {
      int lo = d["volume"]["min"].GetInt(), hi = d["volume"]["max"].GetInt();
      int step = d["volume"].HasMember("step") && d["volume"]["step"].IsInt() ? d["volume"]["step"].GetInt() : 1;
      // A step of 0 would divide by zero in the rounding below.
      if (step < 1) step = 1;
      // Adding 50 before dividing by 100 rounds to the nearest unit: 50 in a range of 0..30 gives
      // (1500 + 50) / 100 = 15. The product is taken as long long so it cannot overflow.
      long long x = lo + ((long long)(hi - lo) * v + 50) / 100;
      // Rounds to the nearest step counted from lo: 15 with a step of 2 becomes (15 + 1) / 2 * 2 =
      // 16.
      x = lo + (x - lo + step / 2) / step * step;
      // Rounding up can pass the top: 30 in 0..30 with a step of 4 becomes 32, which is brought
      // back to 30.
      if (x > hi) x = hi;
      if (lo != 0 || hi != 100 || step != 1) {
        // The scaled value is tested, not the range, so a renderer with 0..200 can still be set up
        // to 50, which gives 100; 51 gives 102 and is refused.
        if (x > 100) fail_usage("volume", "this renderer's range is " + std::to_string(lo) + ".." + std::to_string(hi) +
                                              ", above what the library sets (0..100)");
        send = (int)x;
        said += " (" + std::to_string(send) + " of " + std::to_string(lo) + ".." + std::to_string(hi) + ")";
      }
    }
  }
  int rc = lq::cast_volume(r.udn.c_str(), send);
  if (rc < 0)
    fail_action(r, "setting the volume of " + r.name, rc, "SetVolume",
                "InstanceID 0, Channel Master, DesiredVolume " + std::to_string(send), 0);
  Reply{r}.done("volume", said);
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
  // Only these two lower-case words pass, and they are checked before anything is sent to the
  // renderer.
  if (w != "on" && w != "off") fail_usage("mute", "on or off, not '" + w + "'");
  allow_only(r);
  int rc = lq::cast_mute(r.udn.c_str(), w == "on");
  if (rc < 0)
    fail_action(r, "setting mute on " + r.name, rc, "SetMute",
                std::string("InstanceID 0, Channel Master, DesiredMute ") + (w == "on" ? "1" : "0"), 0);
  Reply{r}.done("mute", w);
  return EXIT_OK;
}

namespace {

// The formats a sink check without a MIME type reports, each with the MIME
// types renderers announce it under.
struct Format {
  const char *label;
  // The order matters: cmd_sink tries these from left to right and reports the first one accepted.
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
  // Text that already holds a colon is taken as a full entry and left alone; "audio/flac" becomes
  // "http-get:*:audio/flac".
  return mime.find(':') == std::string::npos ? "http-get:*:" + mime : mime;
}

}  // namespace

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
    // Stays empty until a type is accepted, so it serves both as the answer and as the name to
    // show.
    std::string as;
    for (const char *m : f.mimes) {
      std::string s = sink_form(m);
      int rc = lq::sink_check(r.udn.c_str(), s.c_str());
      // A failed check ends the command as an error instead of counting as a "no" for that format.
      if (rc < 0) fail_lib("reading the formats of " + r.name, rc);
      if (rc) {
        as = m;
        break;
      }
    }
    // JSON goes out one object per format as each is settled, while table rows are gathered and
    // printed after the loop.
    if (g_opt.json)
      json_line("{\"format\":" + json_quote(f.label) + ",\"accepted\":" + (as.empty() ? "false" : "true") +
                ",\"mime\":" + (as.empty() ? "null" : json_quote(as)) + "}");
    else
      t.add({f.label, as.empty() ? "no" : "yes", as});
  }
  if (!g_opt.json) t.print();
  return EXIT_OK;
}

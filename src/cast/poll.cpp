// One poll of a renderer: GetTransportInfo, one GetPositionInfo read for
// all four of its values, GetVolume and GetMute, and the transport actions
// when the state has changed (renderers change them with the state only).
// Each read that fails is named in "errors"; the others still count.
#include "cast/poll.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/media.h"
#include "base/plat.h"
#include "base/text.h"
#include "cast/caps.h"
#include "cast/control.h"
#include "cast/memo.h"
#include "content/soap_client.h"
#include "discovery/device.h"
#include "frame/frame.h"
#include "lqdmc.h"
#include "markup/xml.h"

namespace {

// The keys of the answer, in order; "changed" lists those whose value
// (or presence) differs from the previous poll of the renderer.
enum key { K_STATE, K_STATUS, K_POS, K_DUR, K_URI, K_TRACK, K_VOLUME, K_MUTE, K_ACTIONS, K_COUNT };
constexpr const char *KEY_NAME[K_COUNT] = {"state",     "status", "position_s", "duration_s", "track_uri",
                                           "track",     "volume", "mute",       "actions"};

// Bytes of a state text kept to tell a change of state: the standard
// states are under 20 bytes, vendors' not much longer.
constexpr size_t STATE_KEEP = 64;
// Bytes of the transport actions kept between polls: a dozen names.
constexpr size_t ACTIONS_KEEP = 512;

// What is remembered of a renderer between polls.
struct poll_memo {
  int polled;                  // a poll has been answered
  unsigned present;            // bit k: key k was in the answer
  uint64_t hash[K_COUNT];      // FNV-1a of each key's JSON value
  char state[STATE_KEEP];      // the state the actions were read in
  int actions_read;            // actions holds the renderer's answer
  int no_actions;              // it has no GetCurrentTransportActions
  char actions[ACTIONS_KEEP];  // the Actions text as it came
};

// Guarded by g_lock.
memo_table<poll_memo> g_poll;

std::string_view local_of(std::string_view q) {
  size_t c = q.find(':');
  return c == std::string_view::npos ? q : q.substr(c + 1);
}

// One reading action's outcome, with the renderer's values.
struct reading {
  int rc = -1;
  int upnp = 0;
  long status = 0;
  char err[MSG_CAP] = "";
};

// Sends one reading action to the first service fragment of frags d has.
// False when it has none (nothing is sent, nothing is an error).
bool read_action(const device_t &d, const char *const (&frags)[2], const char *action,
                 const char *args, soap_outs *outs, reading *r) {
  char url[SOAP_URL_CAP];
  const char *frag = nullptr;
  for (const char *f : frags)
    if (!frag && cast_service_url(&d, f, url, sizeof url) == 0) frag = f;
  if (!frag) {
    for (int k = 0; k < outs->n; k++) sb_init(&outs->vals[k]);
    outs->seen = 0;
    return false;
  }
  r->rc = soap_action_outs(&d, frag, action, args, outs, &r->upnp, &r->status, r->err, sizeof r->err);
  return true;
}

constexpr const char *AVT[2] = {"AVTransport:1", "AVTransport:2"};
constexpr const char *RC[2] = {"RenderingControl:1", "RenderingControl:2"};
constexpr char INSTANCE[] = "<InstanceID>0</InstanceID>";
constexpr char MASTER[] = "<InstanceID>0</InstanceID><Channel>Master</Channel>";

struct outs_guard {
  sbuf *v;
  int n;
  ~outs_guard() {
    for (int k = 0; k < n; k++) sb_free(&v[k]);
  }
};

// The answer under construction: each key's value goes to val first, so
// that it can be hashed, then into the text.
struct answer {
  sbuf out;
  sbuf errors;
  unsigned present = 0;
  uint64_t hash[K_COUNT] = {};
  void put(key k, const sbuf &val) {
    sb_printf(&out, "%s\"%s\":", out.n > 1 ? "," : "", KEY_NAME[k]);
    sb_putn(&out, sb_str(&val), val.n);
    present |= 1u << k;
    hash[k] = fnv1a64(sb_str(&val), val.n, FNV1A64_BASIS);
  }
  void put_text(key k, const char *s) {
    sbuf v;
    sb_init(&v);
    sb_json_str(&v, s);
    if (v.oom) out.oom = 1;
    put(k, v);
    sb_free(&v);
  }
  void put_int(key k, long long n) {
    char num[24];
    int len = std::snprintf(num, sizeof num, "%lld", n);
    sb_printf(&out, "%s\"%s\":%s", out.n > 1 ? "," : "", KEY_NAME[k], num);
    present |= 1u << k;
    hash[k] = fnv1a64(num, static_cast<size_t>(len), FNV1A64_BASIS);
  }
  void error(const char *action, const reading &r) {
    sb_puts(&errors, errors.n ? "," : "{");
    sb_json_str(&errors, action);
    sb_putc(&errors, ':');
    sb_json_str(&errors, r.err);
  }
};

// A list text ("Play,Pause, Seek") as a JSON array of its trimmed names.
void put_names(sbuf *v, const char *list) {
  sb_putc(v, '[');
  bool first = true;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t c = rest.find(',');
    std::string_view e = rest.substr(0, c);
    rest = c == std::string_view::npos ? std::string_view() : rest.substr(c + 1);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (e.empty()) continue;
    if (!first) sb_putc(v, ',');
    first = false;
    char name[CAPS_NAME_MAX + 1];
    copy_field(name, e.substr(0, CAPS_NAME_MAX));
    sb_json_str(v, name);
  }
  sb_putc(v, ']');
}

// A time text as seconds: false for one that says nothing (empty,
// NOT_IMPLEMENTED, unreadable, negative).
bool time_of(const sbuf &t, unsigned seen, int bit, int *s) {
  if (!(seen >> bit & 1u) || !t.n) return false;
  return hms_to_s(sb_str(&t), s) == 0;
}

// Bit k set: key k differs from the previous poll in presence or value
// (every key present, on a renderer's first poll).
unsigned changed_keys(const poll_memo &before, unsigned present, const uint64_t (&hash)[K_COUNT]) {
  if (!before.polled) return present;
  unsigned out = 0;
  for (int k = 0; k < K_COUNT; k++) {
    unsigned bit = 1u << k;
    if ((present & bit) != (before.present & bit) || ((present & bit) && hash[k] != before.hash[k])) out |= bit;
  }
  return out;
}

}  // namespace

int track_json(sbuf *b, const char *didl, size_t len, char *err, size_t errn) {
  xmlrd *x = xml_open(didl, len, err, errn);
  if (!x) return -1;
  enum field { F_NONE, F_TITLE, F_ARTIST, F_CREATOR, F_ALBUM, F_ART, F_CLASS };
  sbuf title, album, art, klass, artists, creators;
  for (sbuf *s : {&title, &album, &art, &klass, &artists, &creators}) sb_init(s);
  sbuf cur;
  sb_init(&cur);
  field to = F_NONE;
  int item_depth = -1, items = 0, nartists = 0, ncreators = 0;
  bool root_ok = false, first = true;
  int ev;
  const char *name;
  size_t namelen;
  while ((ev = xml_next(x, &name, &namelen)) > 0) {
    int depth = xml_depth(x);
    if (ev == XML_EV_TEXT) {
      if (to != F_NONE) sb_putn(&cur, name, namelen);
      continue;
    }
    std::string_view loc = local_of(std::string_view(name, namelen));
    if (ev == XML_EV_START) {
      if (first) root_ok = loc == "DIDL-Lite";
      first = false;
      if (!root_ok) break;
      if (loc == "item" && items == 0 && item_depth < 0) {
        item_depth = depth;
        items = 1;
        continue;
      }
      if (item_depth < 0 || depth != item_depth + 1) continue;
      sb_reset(&cur);
      to = loc == "title"         ? F_TITLE
           : loc == "artist"      ? F_ARTIST
           : loc == "creator"     ? F_CREATOR
           : loc == "album"       ? F_ALBUM
           : loc == "albumArtURI" ? F_ART
           : loc == "class"       ? F_CLASS
                                  : F_NONE;
    } else {
      if (item_depth >= 0 && depth == item_depth) {
        switch (to) {
          case F_TITLE:
            if (!title.n) sb_putn(&title, sb_str(&cur), cur.n);
            break;
          case F_ALBUM:
            if (!album.n) sb_putn(&album, sb_str(&cur), cur.n);
            break;
          case F_ART:
            if (!art.n) sb_putn(&art, sb_str(&cur), cur.n);
            break;
          case F_CLASS:
            if (!klass.n) sb_putn(&klass, sb_str(&cur), cur.n);
            break;
          case F_ARTIST:
          case F_CREATOR: {
            sbuf *list = to == F_ARTIST ? &artists : &creators;
            int &count = to == F_ARTIST ? nartists : ncreators;
            if (cur.n) {
              if (count++) sb_putc(list, ',');
              sb_json_str(list, sb_str(&cur));
            }
            break;
          }
          default:
            break;
        }
        to = F_NONE;
      }
      if (item_depth >= 0 && depth < item_depth) item_depth = -2;  // the first item has ended
    }
  }
  int rc = 0;
  if (ev < 0) {
    copy_field(err, errn, x->err);
    rc = -1;
  } else if (!root_ok) {
    copy_field(err, errn, "not DIDL-Lite");
    rc = -1;
  }
  xml_close(x);
  if (rc == 0) {
    sb_putc(b, '{');
    bool any = false;
    auto put = [&](const char *k, const sbuf &v) {
      if (!v.n) return;
      sb_printf(b, "%s\"%s\":", any ? "," : "", k);
      sb_json_str(b, sb_str(&v));
      any = true;
    };
    put("title", title);
    const sbuf &people = nartists ? artists : creators;
    if (people.n) {
      sb_printf(b, "%s\"artists\":[", any ? "," : "");
      sb_putn(b, sb_str(&people), people.n);
      sb_putc(b, ']');
      any = true;
    }
    put("album", album);
    put("album_art", art);
    put("class", klass);
    sb_putc(b, '}');
  }
  for (sbuf *s : {&title, &album, &art, &klass, &artists, &creators, &cur}) sb_free(s);
  return rc;
}

const char *cast_poll(const char *udn) {
  if (!udn) {
    set_err("cast_poll: null udn");
    set_code(LQDMC_E_ARG);
    return "";
  }
  device_t d;
  if (cast_dev_of(udn, &d) != 0) return "";

  poll_memo before{};
  bool caps_known;
  cast_caps caps;
  caps_known = caps_of(d, &caps, false) != 0;
  {
    plat_guard g(&g_lock);
    if (const poll_memo *m = g_poll.find(d, false)) before = *m;
  }

  answer a;
  sb_init(&a.out);
  sb_init(&a.errors);
  sb_putc(&a.out, '{');
  int reads = 0, failures = 0, first_code = 0;
  char first_err[MSG_CAP + 64] = "";  // the message with the action's name before it
  auto failed = [&](const char *action, const reading &r) {
    failures++;
    a.error(action, r);
    if (!first_code) {
      first_code = r.upnp                                ? LQDMC_E_UPNP
                   : r.status >= 200 && r.status <= 299 ? LQDMC_E_DATA
                                                         : LQDMC_E_NET;
      std::snprintf(first_err, sizeof first_err, "cast_poll: %s: %s", action, r.err);
    }
  };

  // Transport state.
  char state[STATE_KEEP] = "";
  {
    static const char *const names[] = {"CurrentTransportState", "CurrentTransportStatus"};
    sbuf v[2];
    outs_guard og{v, 2};
    soap_outs o{names, 2, v, 0};
    reading r;
    if (read_action(d, AVT, "GetTransportInfo", INSTANCE, &o, &r)) {
      reads++;
      if (r.rc != 0) {
        failed("GetTransportInfo", r);
      } else {
        if ((o.seen & 1u) && v[0].n) {
          a.put_text(K_STATE, sb_str(&v[0]));
          copy_field(state, std::string_view(sb_str(&v[0]), v[0].n).substr(0, STATE_KEEP - 1));
        }
        if ((o.seen & 2u) && v[1].n) a.put_text(K_STATUS, sb_str(&v[1]));
      }
    }
  }

  // Position, duration, URI and metadata in one exchange.
  {
    static const char *const names[] = {"RelTime", "TrackDuration", "TrackURI", "TrackMetaData"};
    sbuf v[4];
    outs_guard og{v, 4};
    soap_outs o{names, 4, v, 0};
    reading r;
    if (read_action(d, AVT, "GetPositionInfo", INSTANCE, &o, &r)) {
      reads++;
      if (r.rc != 0) {
        failed("GetPositionInfo", r);
      } else {
        int s;
        if (time_of(v[0], o.seen, 0, &s)) a.put_int(K_POS, s);
        if (time_of(v[1], o.seen, 1, &s)) a.put_int(K_DUR, s);
        if ((o.seen & 4u) && v[2].n) a.put_text(K_URI, sb_str(&v[2]));
        if ((o.seen & 8u) && v[3].n && std::strcmp(sb_str(&v[3]), "NOT_IMPLEMENTED") != 0) {
          sbuf t;
          sb_init(&t);
          char err[XML_ERR_CAP];
          if (track_json(&t, sb_str(&v[3]), v[3].n, err, sizeof err) == 0) {
            a.put(K_TRACK, t);
          } else {
            reading bad;
            std::snprintf(bad.err, sizeof bad.err, "unreadable TrackMetaData: %s", err);
            a.error("TrackMetaData", bad);
          }
          if (t.oom) a.out.oom = 1;
          sb_free(&t);
        }
      }
    }
  }

  // Volume and mute.
  for (int which = 0; which < 2; which++) {
    static const char *const vol[] = {"CurrentVolume"};
    static const char *const mute[] = {"CurrentMute"};
    sbuf v[1];
    outs_guard og{v, 1};
    soap_outs o{which ? mute : vol, 1, v, 0};
    reading r;
    const char *action = which ? "GetMute" : "GetVolume";
    if (!read_action(d, RC, action, MASTER, &o, &r)) break;
    reads++;
    if (r.rc != 0) {
      failed(action, r);
      continue;
    }
    if (!(o.seen & 1u) || !v[0].n) continue;
    const char *t = sb_str(&v[0]);
    if (which) {
      bool on = std::strcmp(t, "1") == 0 || str_ieq(t, "true");
      bool off = std::strcmp(t, "0") == 0 || str_ieq(t, "false");
      if (on || off) {
        sbuf b;
        sb_init(&b);
        sb_puts(&b, on ? "true" : "false");
        a.put(K_MUTE, b);
        sb_free(&b);
      }
    } else {
      char *end = nullptr;
      long n = std::strtol(t, &end, 10);
      if (end != t && !*end && n >= 0 && n <= 1000000) a.put_int(K_VOLUME, n);
    }
  }

  // The transport actions, once and again when the state changes.
  poll_memo after = before;
  bool listed = !caps_known || !caps.avt_read || caps_list_has(caps.actions, "GetCurrentTransportActions");
  if (listed && !before.no_actions && (!before.actions_read || std::strcmp(before.state, state) != 0)) {
    static const char *const names[] = {"Actions"};
    sbuf v[1];
    outs_guard og{v, 1};
    soap_outs o{names, 1, v, 0};
    reading r;
    if (read_action(d, AVT, "GetCurrentTransportActions", INSTANCE, &o, &r)) {
      reads++;
      if (r.rc == 0) {
        after.actions_read = 1;
        copy_field(after.actions, std::string_view(sb_str(&v[0]), v[0].n).substr(0, ACTIONS_KEEP - 1));
      } else if (r.upnp == 401 || r.upnp == 602) {
        after.no_actions = 1;
        after.actions_read = 0;
      } else {
        failed("GetCurrentTransportActions", r);
        after.actions_read = 0;
      }
    }
  }
  copy_field(after.state, state);
  if (after.actions_read) {
    sbuf b;
    sb_init(&b);
    put_names(&b, after.actions);
    a.put(K_ACTIONS, b);
    if (b.oom) a.out.oom = 1;
    sb_free(&b);
  }

  if (reads > 0 && failures == reads) {
    sb_free(&a.out);
    sb_free(&a.errors);
    set_err("%s", first_err);
    set_code(first_code);
    return "";
  }
  if (reads == 0) {
    sb_free(&a.out);
    sb_free(&a.errors);
    set_err("cast_poll: device has no AVTransport or RenderingControl service");
    set_code(LQDMC_E_UNKNOWN);
    return "";
  }

  sb_printf(&a.out, "%s\"changed\":[", a.out.n > 1 ? "," : "");
  unsigned changed = changed_keys(before, a.present, a.hash);
  bool firstc = true;
  for (int k = 0; k < K_COUNT; k++) {
    if (!(changed >> k & 1u)) continue;
    sb_printf(&a.out, "%s\"%s\"", firstc ? "" : ",", KEY_NAME[k]);
    firstc = false;
  }
  sb_putc(&a.out, ']');
  if (a.errors.n) {
    sb_puts(&a.out, ",\"errors\":");
    sb_putn(&a.out, sb_str(&a.errors), a.errors.n);
    sb_putc(&a.out, '}');
  }
  sb_putc(&a.out, '}');
  if (a.errors.oom) a.out.oom = 1;

  after.polled = 1;
  after.present = a.present;
  std::memcpy(after.hash, a.hash, sizeof after.hash);
  const char *out;
  {
    plat_guard g(&g_lock);
    if (poll_memo *m = g_poll.find(d, true)) *m = after;
    out = result_put("cast_poll", &a.out, true);
  }
  sb_free(&a.out);
  sb_free(&a.errors);
  if (!out) {
    set_code(LQDMC_E_NOMEM);
    return "";
  }
  set_code(LQDMC_OK);
  return out;
}

void poll_forget(void) {
  plat_guard g(&g_lock);
  g_poll.clear();
}

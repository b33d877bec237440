// One poll of a renderer: GetTransportInfo, one GetPositionInfo read for
// all four of its values, GetVolume and GetMute, and the transport actions
// when the state has changed (renderers change them with the state only).
// Each read that fails is named in "errors"; the others still count.
#include "cast/poll.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <string>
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
// A volume beyond this is no volume a renderer means (ranges are 0..100
// or a few hundred at most); it is left out.
constexpr long VOLUME_MAX = 1000000;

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

// The wanted outputs of one reading action and what it answered; the
// texts are freed with it.
struct outs_read {
  sbuf v[4];
  soap_outs o;
  reading r;
  template <int N>
  explicit outs_read(const char *const (&names)[N]) : o{names, N, v, 0} {
    static_assert(N <= 4);
  }
  ~outs_read() {
    for (int k = 0; k < o.n; k++) sb_free(&v[k]);
  }
  outs_read(const outs_read &) = delete;
  outs_read &operator=(const outs_read &) = delete;
  // Output k was in the answer with a text.
  bool has(int k) const { return (o.seen >> k & 1u) && v[k].n; }
  const char *text(int k) const { return sb_str(&v[k]); }
};

// An answer that says the renderer has no such action.
bool no_such_action(const reading &r) { return r.upnp == 401 || r.upnp == 602; }

// The answer under construction: each key's value goes to val first, so
// that it can be hashed, then into the text.
struct answer {
  sbuf out;
  sbuf errors;
  unsigned present = 0;
  uint64_t hash[K_COUNT] = {};
  // A value already written as JSON.
  void put(key k, const char *json, size_t n) {
    sb_printf(&out, "%s\"%s\":", out.n > 1 ? "," : "", KEY_NAME[k]);
    sb_putn(&out, json, n);
    present |= 1u << k;
    hash[k] = fnv1a64(json, n, FNV1A64_BASIS);
  }
  void put(key k, const sbuf &val) { put(k, sb_str(&val), val.n); }
  void put_raw(key k, const char *json) { put(k, json, std::strlen(json)); }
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
    put(k, num, static_cast<size_t>(len));
  }
  void error(const char *action, const reading &r) {
    sb_puts(&errors, errors.n ? "," : "{");
    sb_json_str(&errors, action);
    sb_putc(&errors, ':');
    sb_json_str(&errors, r.err);
  }
};

// A list text ("Play,Pause, Seek") as a JSON array of its trimmed names.
// A comma or backslash inside a name comes escaped with a backslash, as
// UPnP writes lists ("X_DLNA_PS=1/2\,2").
void put_names(sbuf *v, const char *list) {
  sb_putc(v, '[');
  bool first = true;
  char name[CAPS_NAME_MAX + 1];
  size_t n = 0;
  auto flush = [&] {
    size_t a = 0, z = n;
    while (a < z && (name[a] == ' ' || name[a] == '\t')) a++;
    while (z > a && (name[z - 1] == ' ' || name[z - 1] == '\t')) z--;
    if (z > a) {
      name[z] = 0;
      if (!first) sb_putc(v, ',');
      first = false;
      sb_json_str(v, name + a);
    }
    n = 0;
  };
  for (const char *p = list; *p; p++) {
    if (*p == ',') {
      flush();
      continue;
    }
    if (*p == '\\' && p[1]) p++;
    if (n < CAPS_NAME_MAX) name[n++] = *p;
  }
  flush();
  sb_putc(v, ']');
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

namespace {

// What a track's metadata says, gathered from either reader.
enum track_field { F_NONE, F_TITLE, F_ARTIST, F_CREATOR, F_ALBUM, F_ART, F_CLASS };

struct track_fields {
  sbuf title, album, art, klass, artists, creators;  // artists, creators: JSON strings, comma-joined
  int nartists = 0, ncreators = 0;
  track_fields() {
    for (sbuf *s : all()) sb_init(s);
  }
  ~track_fields() {
    for (sbuf *s : all()) sb_free(s);
  }
  track_fields(const track_fields &) = delete;
  track_fields &operator=(const track_fields &) = delete;
  std::array<sbuf *, 6> all() { return {&title, &album, &art, &klass, &artists, &creators}; }

  // A value of the first item: the first of each single field counts.
  void add(track_field f, const char *v, size_t n) {
    if (!n) return;
    sbuf *one = f == F_TITLE ? &title : f == F_ALBUM ? &album : f == F_ART ? &art : f == F_CLASS ? &klass : nullptr;
    if (one) {
      if (!one->n) sb_putn(one, v, n);
      return;
    }
    if (f != F_ARTIST && f != F_CREATOR) return;
    sbuf *list = f == F_ARTIST ? &artists : &creators;
    int &count = f == F_ARTIST ? nartists : ncreators;
    if (count++) sb_putc(list, ',');
    sbuf t;
    sb_init(&t);
    sb_putn(&t, v, n);
    sb_json_str(list, sb_str(&t));
    if (t.oom) list->oom = 1;
    sb_free(&t);
  }
  bool any() const { return title.n || album.n || art.n || klass.n || nartists || ncreators; }
  void write(sbuf *b) {
    sb_putc(b, '{');
    bool some = false;
    auto put = [&](const char *k, const sbuf &v) {
      if (!v.n) return;
      sb_printf(b, "%s\"%s\":", some ? "," : "", k);
      sb_json_str(b, sb_str(&v));
      some = true;
    };
    put("title", title);
    const sbuf &people = nartists ? artists : creators;
    if (people.n) {
      sb_printf(b, "%s\"artists\":[", some ? "," : "");
      sb_putn(b, sb_str(&people), people.n);
      sb_putc(b, ']');
      some = true;
    }
    put("album", album);
    put("album_art", art);
    put("class", klass);
    sb_putc(b, '}');
    for (sbuf *s : all())
      if (s->oom) b->oom = 1;
  }
};

track_field field_of(std::string_view loc) {
  return loc == "title"         ? F_TITLE
         : loc == "artist"      ? F_ARTIST
         : loc == "creator"     ? F_CREATOR
         : loc == "album"       ? F_ALBUM
         : loc == "albumArtURI" ? F_ART
         : loc == "class"       ? F_CLASS
                                : F_NONE;
}

// The strict read: the first item's fields.  0, or -1 with the message.
int read_strict(track_fields *t, const char *didl, size_t len, char *err, size_t errn) {
  xmlrd *x = xml_open(didl, len, err, errn);
  if (!x) return -1;
  sbuf cur;
  sb_init(&cur);
  track_field to = F_NONE;
  int item_depth = -1;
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
      if (loc == "item" && item_depth == -1) {
        item_depth = depth;
        continue;
      }
      if (item_depth < 0 || depth != item_depth + 1) continue;
      sb_reset(&cur);
      to = field_of(loc);
    } else {
      if (item_depth >= 0 && depth == item_depth) {
        t->add(to, sb_str(&cur), cur.n);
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
  sb_free(&cur);
  return rc;
}

// Appends text with the five named references and numeric ones decoded;
// a '&' that starts none of them is kept as it is.
void put_decoded(sbuf *out, std::string_view v) {
  static const struct {
    std::string_view ref;
    char c;
  } NAMED[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  while (!v.empty()) {
    size_t amp = v.find('&');
    sb_putn(out, v.data(), amp == std::string_view::npos ? v.size() : amp);
    if (amp == std::string_view::npos) return;
    v.remove_prefix(amp);
    bool done = false;
    for (const auto &n : NAMED)
      if (v.substr(0, n.ref.size()) == n.ref) {
        sb_putc(out, n.c);
        v.remove_prefix(n.ref.size());
        done = true;
        break;
      }
    if (!done && v.size() > 3 && v[1] == '#') {
      size_t semi = v.find(';');
      bool hex = v[2] == 'x' || v[2] == 'X';
      char *end = nullptr;
      std::string_view digits = v.substr(hex ? 3 : 2, semi == std::string_view::npos ? 0 : semi - (hex ? 3 : 2));
      char num[16];
      if (!digits.empty() && digits.size() < sizeof num) {
        copy_field(num, digits);
        unsigned long cp = std::strtoul(num, &end, hex ? 16 : 10);
        if (end && !*end && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
          char u[4];
          size_t k = cp < 0x80 ? (u[0] = static_cast<char>(cp), 1)
                     : cp < 0x800 ? (u[0] = static_cast<char>(0xC0 | cp >> 6), u[1] = static_cast<char>(0x80 | (cp & 0x3F)), 2)
                     : cp < 0x10000 ? (u[0] = static_cast<char>(0xE0 | cp >> 12), u[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                                      u[2] = static_cast<char>(0x80 | (cp & 0x3F)), 3)
                                    : (u[0] = static_cast<char>(0xF0 | cp >> 18), u[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                                       u[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F)), u[3] = static_cast<char>(0x80 | (cp & 0x3F)), 4);
          sb_putn(out, u, k);
          v.remove_prefix(semi + 1);
          done = true;
        }
      }
    }
    if (!done) {
      sb_putc(out, '&');
      v.remove_prefix(1);
    }
  }
}

// The lenient read of a document that is not well-formed: some renderers
// decode the metadata once too often and hand back "Rock & Roll <Live>"
// inside dc:title.  Each field is then the text between its start tag and
// its end tag within the first item, references decoded where they are
// whole.  False when the text has no DIDL-Lite item.
bool read_lenient(track_fields *t, std::string_view d) {
  if (d.find("<DIDL-Lite") == std::string_view::npos) return false;
  size_t a = d.find("<item");
  if (a == std::string_view::npos) return false;
  size_t z = d.find("</item>", a);
  std::string_view item = d.substr(a, z == std::string_view::npos ? std::string_view::npos : z - a);
  static const struct {
    std::string_view tag;
    track_field f;
  } TAGS[] = {{"dc:title", F_TITLE},   {"upnp:artist", F_ARTIST},    {"dc:creator", F_CREATOR},
              {"upnp:album", F_ALBUM}, {"upnp:albumArtURI", F_ART}, {"upnp:class", F_CLASS}};
  for (const auto &tg : TAGS) {
    std::string open = "<" + std::string(tg.tag), close = "</" + std::string(tg.tag) + ">";
    for (size_t at = item.find(open); at != std::string_view::npos; at = item.find(open, at + 1)) {
      size_t after = at + open.size();
      if (after >= item.size() || (item[after] != '>' && item[after] != ' ')) continue;
      size_t gt = item.find('>', after);
      size_t end = gt == std::string_view::npos ? gt : item.find(close, gt);
      if (end == std::string_view::npos) break;
      sbuf v;
      sb_init(&v);
      put_decoded(&v, item.substr(gt + 1, end - gt - 1));
      t->add(tg.f, sb_str(&v), v.n);
      sb_free(&v);
      if (tg.f != F_ARTIST && tg.f != F_CREATOR) break;
    }
  }
  return t->any();
}

}  // namespace

int track_json(sbuf *b, const char *didl, size_t len, char *err, size_t errn) {
  {
    track_fields t;
    if (read_strict(&t, didl, len, err, errn) == 0) {
      t.write(b);
      return 0;
    }
  }
  track_fields t;
  if (!read_lenient(&t, std::string_view(didl, len))) return -1;
  t.write(b);
  return 0;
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

  // One reading action: false when the renderer has no such service or the
  // action failed (then named in the errors, unless quiet says it is one
  // the renderer may lack).
  enum outcome { NO_SERVICE, FAILED, ANSWERED };
  auto ask = [&](outs_read &q, const char *const (&frags)[2], const char *action, const char *args,
                 bool (*quiet)(const reading &) = nullptr) {
    if (!read_action(d, frags, action, args, &q.o, &q.r)) return NO_SERVICE;
    reads++;
    if (q.r.rc == 0) return ANSWERED;
    if (!quiet || !quiet(q.r)) failed(action, q.r);
    return FAILED;
  };

  // Transport state.
  char state[STATE_KEEP] = "";
  static const char *const TI[] = {"CurrentTransportState", "CurrentTransportStatus"};
  if (outs_read q(TI); ask(q, AVT, "GetTransportInfo", INSTANCE) == ANSWERED) {
    if (q.has(0)) {
      a.put_text(K_STATE, q.text(0));
      copy_field(state, std::string_view(q.text(0)).substr(0, STATE_KEEP - 1));
    }
    if (q.has(1)) a.put_text(K_STATUS, q.text(1));
  }

  // Position, duration, URI and metadata in one exchange.
  static const char *const PI[] = {"RelTime", "TrackDuration", "TrackURI", "TrackMetaData"};
  if (outs_read q(PI); ask(q, AVT, "GetPositionInfo", INSTANCE) == ANSWERED) {
    int sec;
    if (q.has(0) && hms_to_s(q.text(0), &sec) == 0) a.put_int(K_POS, sec);
    if (q.has(1) && hms_to_s(q.text(1), &sec) == 0) a.put_int(K_DUR, sec);
    if (q.has(2)) a.put_text(K_URI, q.text(2));
    if (q.has(3) && std::strcmp(q.text(3), "NOT_IMPLEMENTED") != 0) {
      sbuf t;
      sb_init(&t);
      char err[XML_ERR_CAP];
      if (track_json(&t, q.text(3), q.v[3].n, err, sizeof err) == 0) {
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

  // Volume and mute.
  static const char *const VOL[] = {"CurrentVolume"};
  static const char *const MUTE[] = {"CurrentMute"};
  if (outs_read q(VOL); ask(q, RC, "GetVolume", MASTER) == ANSWERED && q.has(0)) {
    char *end = nullptr;
    long n = std::strtol(q.text(0), &end, 10);
    if (end != q.text(0) && !*end && n >= 0 && n <= VOLUME_MAX) a.put_int(K_VOLUME, n);
  }
  if (outs_read q(MUTE); ask(q, RC, "GetMute", MASTER) == ANSWERED && q.has(0)) {
    const char *t = q.text(0);
    bool on = std::strcmp(t, "1") == 0 || str_ieq(t, "true");
    bool off = std::strcmp(t, "0") == 0 || str_ieq(t, "false");
    if (on || off) a.put_raw(K_MUTE, on ? "true" : "false");
  }

  // The transport actions, once and again when the state changes.
  poll_memo after = before;
  bool listed = !caps_known || !caps.avt_read || caps_list_has(caps.actions, "GetCurrentTransportActions");
  if (listed && !before.no_actions && (!before.actions_read || std::strcmp(before.state, state) != 0)) {
    static const char *const ACTIONS[] = {"Actions"};
    outs_read q(ACTIONS);
    outcome got = ask(q, AVT, "GetCurrentTransportActions", INSTANCE, no_such_action);
    if (got == ANSWERED) {
      after.actions_read = 1;
      copy_field(after.actions, std::string_view(q.text(0)).substr(0, ACTIONS_KEEP - 1));
    } else if (got == FAILED) {
      after.actions_read = 0;
      after.no_actions = no_such_action(q.r);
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

// One call that casts the way a player wants it.  Renderers differ in what
// they refuse: the MIME name of a format they would play under another
// name, rich metadata or no metadata at all, a new URI while they still
// play, a Play while they are still getting ready.  Each of these is met
// here with the remedy the refusal points to, and only with that one;
// every other refusal ends the cast with all attempts named.
#include "cast/cast_media.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/plat.h"
#include "base/text.h"
#include "cast/allow.h"
#include "cast/control.h"
#include "cast/upnp_errors.h"
#include "content/soap_client.h"
#include "discovery/device.h"
#include "discovery/registry.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

constexpr size_t MIME_CAP = 128;   // a MIME type with its parameters is far shorter
constexpr size_t STATE_CAP = 128;  // CurrentTransportState
// Bytes of a Sink list that are read, as the Sink test reads them.
constexpr size_t SINK_CAP = 16384;
// The distinct MIME types of one Sink list, each followed by a comma.  A
// renderer lists a few dozen; the ones beyond this are not kept.
constexpr size_t SINK_MIMES_CAP = 4096;
// Renderers remembered: as many as the registry holds.  Beyond that the
// one used longest ago is forgotten.
constexpr int MEMO_CAP = DEV_TABLE_CAP;
// Bytes of a renderer's own error description kept in a message, so that
// the four attempts of a ladder fit the error text.
constexpr size_t DESC_KEEP = 80;

// The waits.  A renderer leaves PLAYING within a second of Stop and reaches
// PLAYING within a few seconds of Play (network streams buffer first); the
// polls start fast (most renderers play within tens of milliseconds) and
// back off so a slow renderer is not flooded.
constexpr int STOP_WAIT_MS = 5000;
constexpr int PLAY_WAIT_MS = 10000;
constexpr int POLL_FIRST_MS = 5;
constexpr int POLL_MAX_MS = 1000;
// A renderer that refuses Play while TRANSITIONING is given longer between
// tries: it is buffering, and each refused Play costs it an answer.
constexpr int PLAY_RETRY_FIRST_MS = 50;
// A bound on the polls of one wait whatever the clock says.
constexpr int POLL_CAP = 64;
// Plays sent in all while the renderer answers that it is still
// TRANSITIONING.
constexpr int PLAY_TRIES = 5;

const char *const META_NAME[CAST_META_COUNT] = {"full-dlna", "spec", "minimal", "empty"};
// protocolInfo flags that some renderers need before they seek: byte
// ranges (OP), not converted (CI), streaming transfer with the DLNA 1.5
// connection and background modes (FLAGS).
constexpr char DLNA_INFO[] =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Names renderers know one format by.  audio/L16 is left out of the WAV
// names: it is headerless big-endian PCM, which a renderer would play a
// WAV file as noise.
const char *const MIME_ALIASES[][4] = {
    {"video/x-matroska", "video/x-mkv", "video/mkv", nullptr},
    {"audio/mpeg", "audio/mp3", "audio/x-mpeg", nullptr},
    {"audio/mp4", "audio/x-m4a", "audio/aac", nullptr},
    {"audio/flac", "audio/x-flac", nullptr, nullptr},
    {"video/mp4", "video/x-mp4", nullptr, nullptr},
    {"audio/wav", "audio/x-wav", nullptr, nullptr},
};

// What is remembered of one renderer for the life of the process.
struct cast_memo {
  char key[DEV_UDN_CAP];  // the renderer's UDN key; "" for a free slot
  uint64_t tick;          // g_memo_tick at the last use, for replacement
  int meta;               // the metadata document that worked, -1 none yet
  char asked[MIME_CAP];   // the MIME type the host gave that time
  char mime[MIME_CAP];    // and the one that was sent
  // The Sink list, valid while the registry record is the description it
  // was read with (same location, same fetch).
  int sink_read;
  char sink_loc[DEV_URL_CAP];
  uint64_t sink_fetched;
  char sink[SINK_MIMES_CAP];  // distinct MIME types, each followed by ','
};

// Guarded by g_lock.
cast_memo g_memo[MEMO_CAP];
uint64_t g_memo_tick;

std::atomic<uint64_t (*)(void)> g_cast_now{nullptr};
std::atomic<void (*)(int)> g_cast_pause{nullptr};

uint64_t now_ms() {
  uint64_t (*f)(void) = g_cast_now.load();
  return f ? f() : plat_now_ms();
}

void pause_ms(int ms) {
  void (*f)(int) = g_cast_pause.load();
  if (f)
    f(ms);
  else
    plat_sleep_ms(ms);
}

// The caller holds g_lock.  The renderer's slot, or NULL when it has none
// and create is not set; a new slot may replace the least recently used.
cast_memo *memo_of(const char *key, bool create) {
  cast_memo *free_slot = nullptr, *oldest = nullptr;
  for (cast_memo &m : g_memo) {
    if (!m.key[0]) {
      if (!free_slot) free_slot = &m;
      continue;
    }
    if (std::strcmp(m.key, key) == 0) {
      m.tick = ++g_memo_tick;
      return &m;
    }
    if (!oldest || m.tick < oldest->tick) oldest = &m;
  }
  if (!create) return nullptr;
  cast_memo *m = free_slot ? free_slot : oldest;
  *m = cast_memo{};
  copy_field(m->key, key);
  m->meta = -1;
  m->tick = ++g_memo_tick;
  return m;
}

// The entry of a list of MIME types, each followed by ',', that names
// mime (letter case ignored), or an empty view when none does; a "*"
// entry names every type, as given.
std::string_view sink_find(const char *sink, std::string_view mime) {
  for (const char *p = sink; *p;) {
    const char *c = std::strchr(p, ',');
    std::string_view e(p, static_cast<size_t>(c - p));
    if (e == "*") return mime;
    if (e.size() == mime.size() && str_nieq(e.data(), mime.data(), e.size())) return e;
    p = c + 1;
  }
  return {};
}

// The distinct MIME types of a Sink list of protocolInfo texts
// (protocol:network:format:info), the format's parameters dropped and
// white space around entries ignored, into out.
template <size_t N>
void sink_mimes(const char *list, char (&out)[N]) {
  size_t n = 0;
  out[0] = 0;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view e = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t a = e.find(':');
    if (a == std::string_view::npos) continue;
    size_t b = e.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view f = e.substr(b + 1);
    f = f.substr(0, f.find_first_of(":;"));
    while (!f.empty() && (f.front() == ' ' || f.front() == '\t')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\t')) f.remove_suffix(1);
    if (f.empty() || f.find(',') != std::string_view::npos || !sink_find(out, f).empty()) continue;
    if (n + f.size() + 2 > N) break;
    std::memcpy(out + n, f.data(), f.size());
    n += f.size();
    out[n++] = ',';
    out[n] = 0;
  }
}

// The MIME type to send: as the renderer spells it when its list names
// it, else as it spells the first alias it names, else as given (also
// when it lists nothing).
void pick_mime(const char *given, const char *sink, char (&out)[MIME_CAP]) {
  copy_field(out, given);
  if (!sink[0]) return;
  if (std::string_view e = sink_find(sink, given); !e.empty()) {
    copy_field(out, e);
    return;
  }
  for (const auto &group : MIME_ALIASES) {
    bool member = false;
    for (const char *m : group) member = member || (m && str_ieq(m, given));
    if (!member) continue;
    for (const char *m : group) {
      if (!m || str_ieq(m, given)) continue;
      if (std::string_view e = sink_find(sink, m); !e.empty()) {
        copy_field(out, e);
        return;
      }
    }
    return;
  }
}

bool is_busy(const char *ts) {
  static const char *const BUSY[] = {"PLAYING", "TRANSITIONING", "PAUSED_PLAYBACK",
                                     "PAUSED_RECORDING", "RECORDING"};
  for (const char *b : BUSY)
    if (std::strcmp(ts, b) == 0) return true;
  return false;
}
bool is_idle(const char *ts) { return !is_busy(ts); }
bool is_playing(const char *ts) { return std::strcmp(ts, "PLAYING") == 0; }

// One cast in progress: the renderer's record, the outcome of the last
// action and the account of every action so far, which a failure's
// message is made of.
struct cast_run {
  device_t d;
  const char *avt = nullptr;  // the AVTransport fragment the record has
  int upnp = 0;               // UPnP code of the last action, 0 none
  long status = 0;            // its HTTP status, 0 when no answer came
  int code = 0;               // its library code, 0 on success
  char err[MSG_CAP] = "";     // its message
  char log[ERR_CAP] = "";     // "Action: answer; ..."
  size_t logn = 0;
  int waited_ms = 0;          // length of the last wait
};

void log_add(cast_run *r, const char *fmt, ...) LQ_PRINTF(2, 3);
void log_add(cast_run *r, const char *fmt, ...) {
  if (r->logn + 3 >= sizeof r->log) return;
  if (r->logn) {
    std::memcpy(r->log + r->logn, "; ", 3);
    r->logn += 2;
  }
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(r->log + r->logn, sizeof r->log - r->logn, fmt, ap);
  va_end(ap);
  if (n > 0) r->logn += static_cast<size_t>(n) < sizeof r->log - r->logn ? static_cast<size_t>(n)
                                                                           : sizeof r->log - r->logn - 1;
}

// The last action's answer in words: "ok", "UPnP error 714 Illegal
// MIME-type" (with the renderer's own words when they differ), or the
// client's message.
void answer_words(const cast_run *r, int service, char (&out)[MSG_CAP]) {
  if (r->code == 0) {
    copy_field(out, "ok");
    return;
  }
  if (!r->upnp) {
    copy_field(out, r->err);
    return;
  }
  // The client's message is "UPnP error <code>: <description>", with
  // "SOAP fault" for a Fault without one.
  std::string_view desc;
  if (const char *c = std::strstr(r->err, ": ")) desc = c + 2;
  if (desc == "SOAP fault") desc = {};
  if (desc.size() > DESC_KEEP) desc = desc.substr(0, DESC_KEEP);
  const char *name = upnp_error_name(r->upnp, service);
  std::string_view nm(name);
  bool same = desc.size() == nm.size() && str_nieq(desc.data(), name, nm.size());
  if (!name[0])
    std::snprintf(out, sizeof out, "UPnP error %d%s%.*s", r->upnp, desc.empty() ? "" : " ",
                  static_cast<int>(desc.size()), desc.data());
  else if (desc.empty() || same)
    std::snprintf(out, sizeof out, "UPnP error %d %s", r->upnp, name);
  else
    std::snprintf(out, sizeof out, "UPnP error %d %s (\"%.*s\")", r->upnp, name,
                  static_cast<int>(desc.size()), desc.data());
}

// The library code of a failed exchange, from what the client reported
// rather than from the last code, which another thread may have written.
int code_of(int rc, const cast_run *r) {
  if (rc == SOAP_NO_RESPONSE) return LQDMC_E_DATA;
  if (r->upnp) return LQDMC_E_UPNP;
  if (r->status == 401 || r->status == 403) return LQDMC_E_AUTH;
  if (r->status) return r->status >= 200 && r->status <= 299 ? LQDMC_E_DATA : LQDMC_E_NET;
  if (std::strcmp(r->err, "no velkor_io backend") == 0) return LQDMC_E_NO_BUILTIN;
  if (std::strncmp(r->err, "transport:", 10) == 0) return LQDMC_E_NET;
  int c = get_code();
  return c < 0 ? c : LQDMC_E_DATA;
}

// One action on the renderer.  0, or the negative code; the outcome is
// left in *r either way.
int act(cast_run *r, const char *frag, const char *action, const char *args, const char *want,
        char *out, size_t outn) {
  r->upnp = 0;
  r->status = 0;
  r->err[0] = 0;
  if (outn) out[0] = 0;
  int rc = soap_action_fault(&r->d, frag, action, args, want, out, outn, &r->upnp, &r->status,
                             r->err, sizeof r->err);
  r->code = rc == 0 ? 0 : code_of(rc, r);
  return r->code;
}

int act_avt(cast_run *r, const char *action, const char *args) {
  char none[1];
  int rc = act(r, r->avt, action, args, "", none, sizeof none);
  char words[MSG_CAP];
  answer_words(r, UPNP_SVC_AVTRANSPORT, words);
  log_add(r, "%s: %s", action, words);
  return rc;
}

// Reads the transport state; a failed read is named in the account.
int read_state(cast_run *r, char (&ts)[STATE_CAP]) {
  int rc = act(r, r->avt, "GetTransportInfo", "<InstanceID>0</InstanceID>",
               "CurrentTransportState", ts, sizeof ts);
  if (rc != 0) {
    char words[MSG_CAP];
    answer_words(r, UPNP_SVC_AVTRANSPORT, words);
    log_add(r, "GetTransportInfo: %s", words);
  }
  return rc;
}

// Polls the state until done holds or bound_ms have passed, backing off
// between polls.  1 when reached, 0 when not in time, or the negative code
// of a failed read; ts holds the last state read.
int wait_state(cast_run *r, int bound_ms, bool (*done)(const char *), char (&ts)[STATE_CAP]) {
  uint64_t t0 = now_ms();
  int gap = POLL_FIRST_MS;
  r->waited_ms = 0;
  for (int i = 0; i < POLL_CAP; i++) {
    if (int rc = read_state(r, ts)) return rc;
    if (done(ts)) return 1;
    uint64_t el = now_ms() - t0;
    r->waited_ms = el > static_cast<uint64_t>(bound_ms) ? bound_ms : static_cast<int>(el);
    if (el >= static_cast<uint64_t>(bound_ms)) return 0;
    pause_ms(gap < bound_ms - static_cast<int>(el) ? gap : bound_ms - static_cast<int>(el));
    gap = gap * 2 < POLL_MAX_MS ? gap * 2 : POLL_MAX_MS;
  }
  return 0;
}

// Stop, then the wait until the renderer has left playing, pausing and
// transitioning.  True when the renderer took the Stop.  A renderer that
// is slow to report it is cast to all the same; the URI it refuses then
// is named in the account.
bool stop_renderer(cast_run *r) {
  if (act_avt(r, "Stop", "<InstanceID>0</InstanceID>") != 0) return false;
  char ts[STATE_CAP];
  if (wait_state(r, STOP_WAIT_MS, is_idle, ts) == 0)
    log_add(r, "still %s %d ms after Stop", ts, r->waited_ms);
  return true;
}

// The renderer's Sink list as MIME types, into sink ("" for none).  False
// when the renderer could not be asked (a transport failure), so that no
// empty list is remembered for it.
bool read_sink(cast_run *r, char (&sink)[SINK_MIMES_CAP]) {
  sink[0] = 0;
  char url[SOAP_URL_CAP];
  const char *cm = cast_service_url(&r->d, "ConnectionManager:1", url, sizeof url) == 0
                       ? "ConnectionManager:1"
                   : cast_service_url(&r->d, "ConnectionManager:2", url, sizeof url) == 0
                       ? "ConnectionManager:2"
                       : nullptr;
  if (!cm) return true;
  char *buf = static_cast<char *>(lq_malloc(SINK_CAP));
  if (!buf) return false;
  int rc = act(r, cm, "GetProtocolInfo", "", "Sink", buf, SINK_CAP);
  if (rc != 0) {
    char words[MSG_CAP];
    answer_words(r, UPNP_SVC_ANY, words);
    log_add(r, "GetProtocolInfo: %s", words);
    std::free(buf);
    return r->status != 0 || r->upnp != 0;
  }
  sink_mimes(buf, sink);
  std::free(buf);
  return true;
}

// The subtitle a cast announces; no url for none.
struct cast_sub {
  const char *url = nullptr;
  const char *mime = nullptr;
};

// A metadata document of the ladder into m (nothing for the empty one).
void put_meta(sbuf *m, int meta, const char *url, const char *mime, const char *title, cast_sub sub) {
  switch (meta) {
    case CAST_META_FULL_DLNA:
      cast_put_metadata(m, url, mime, title, DLNA_INFO, sub.url, sub.mime);
      break;
    case CAST_META_PLAIN:
      cast_put_metadata(m, url, mime, title, "*", sub.url, sub.mime);
      break;
    case CAST_META_MINIMAL:
      sb_puts(m,
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
              " xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
              "<item id=\"\" parentID=\"\" restricted=\"1\">");
      if (title && *title) {
        sb_puts(m, "<dc:title>");
        sb_xml(m, title);
        sb_puts(m, "</dc:title>");
      }
      sb_puts(m, "<res protocolInfo=\"http-get:*:");
      sb_xml(m, mime);
      sb_puts(m, ":*\">");
      sb_xml(m, url);
      sb_puts(m, "</res></item></DIDL-Lite>");
      break;
    default:
      break;
  }
}

int set_uri(cast_run *r, int meta, const char *url, const char *mime, const char *title, cast_sub sub) {
  sbuf m, a;
  sb_init(&m);
  sb_init(&a);
  put_meta(&m, meta, url, mime, title, sub);
  cast_put_uri_args(&a, url, sb_str(&m));
  int rc;
  if (m.oom || a.oom) {
    r->upnp = 0;
    r->status = 0;
    r->code = LQDMC_E_NOMEM;
    copy_field(r->err, "out of memory");
    log_add(r, "SetAVTransportURI %s %s: out of memory", META_NAME[meta], mime);
    rc = LQDMC_E_NOMEM;
  } else {
    char none[1];
    rc = act(r, r->avt, "SetAVTransportURI", sb_str(&a), "", none, sizeof none);
    char words[MSG_CAP];
    answer_words(r, UPNP_SVC_AVTRANSPORT, words);
    log_add(r, "SetAVTransportURI %s %s: %s", META_NAME[meta], mime, words);
  }
  sb_free(&m);
  sb_free(&a);
  return rc;
}

// A refusal that a different metadata document may avoid: a renderer
// that cannot read the document, or finds in it a format or resource it
// will not take, answers with one of these.
bool meta_may_explain(const cast_run *r) {
  switch (r->upnp) {
    case 402:
    case 701:
    case 714:
    case 716:
      return true;
    case 0:
      return r->status == 500;
    default:
      return false;
  }
}

int fail(cast_run *r, const char *why, int code) {
  set_err("cast_media: %s: %s", why, r->log[0] ? r->log : "no exchange");
  set_code(code);
  return code;
}

int fail_arg(const char *msg) {
  set_err("%s", msg);
  set_code(LQDMC_E_ARG);
  return LQDMC_E_ARG;
}

}  // namespace

int cast_media(const char *udn, const char *url, const char *mime, const char *title, int flags,
               const char *sub_url, const char *sub_mime) {
  if (!url || !*url) return fail_arg("cast_media: null url");
  if (flags & ~CAST_FLAGS_ALL) {
    char msg[MSG_CAP];
    std::snprintf(msg, sizeof msg, "cast_media: unknown flags 0x%x", static_cast<unsigned>(flags));
    return fail_arg(msg);
  }
  const char *given = mime && *mime ? mime : "video/mp4";
  if (std::strlen(given) >= MIME_CAP) return fail_arg("cast_media: mime too long");
  if (sub_mime && std::strlen(sub_mime) >= MIME_CAP) return fail_arg("cast_media: subtitle mime too long");
  cast_sub sub;
  if (sub_url && *sub_url) sub = {sub_url, sub_mime};

  cast_run r;
  {
    char err[MSG_CAP];
    if (int rc = guarded(udn, &r.d, err, sizeof err)) {
      set_err("%s", err);
      return rc;
    }
  }
  char url_buf[SOAP_URL_CAP];
  if (cast_service_url(&r.d, "AVTransport:1", url_buf, sizeof url_buf) == 0)
    r.avt = "AVTransport:1";
  else if (cast_service_url(&r.d, "AVTransport:2", url_buf, sizeof url_buf) == 0)
    r.avt = "AVTransport:2";
  else {
    set_err("device has no AVTransport:1 service");
    set_code(LQDMC_E_UNKNOWN);
    return LQDMC_E_UNKNOWN;
  }

  // What this renderer was remembered for.
  int start = CAST_META_FULL_DLNA;
  char use[MIME_CAP];
  copy_field(use, given);
  bool mime_known = false, sink_known = false;
  char sink[SINK_MIMES_CAP] = "";
  {
    plat_guard g(&g_lock);
    if (const cast_memo *m = memo_of(r.d.udn_key, false)) {
      if (m->meta >= 0) start = m->meta;
      if (m->meta >= 0 && !(flags & CAST_NO_SINK) && str_ieq(m->asked, given)) {
        copy_field(use, m->mime);
        mime_known = true;
      }
      if (m->sink_read && m->sink_fetched == r.d.fetched_ms &&
          std::strcmp(m->sink_loc, r.d.location) == 0) {
        copy_field(sink, m->sink);
        sink_known = true;
      }
    }
  }

  bool stopped_first = false;
  if (!(flags & CAST_NO_STOP)) {
    char ts[STATE_CAP];
    // A renderer that cannot tell its state is cast to as it is.
    if (read_state(&r, ts) == 0 && is_busy(ts)) stopped_first = stop_renderer(&r);
  }

  if (!(flags & CAST_NO_SINK) && !mime_known) {
    if (!sink_known && read_sink(&r, sink)) {
      plat_guard g(&g_lock);
      cast_memo *m = memo_of(r.d.udn_key, true);
      m->sink_read = 1;
      m->sink_fetched = r.d.fetched_ms;
      copy_field(m->sink_loc, r.d.location);
      copy_field(m->sink, sink);
      sink_known = true;
    }
    if (sink_known) pick_mime(given, sink, use);
  }

  // The ladder, from the document that worked last time; each is tried
  // at most once, and a renderer still locked gets one Stop.
  int tries = flags & CAST_NO_LADDER ? 1 : CAST_META_COUNT;
  bool may_stop = !(flags & CAST_NO_STOP) && !stopped_first;
  int attempts = 0, meta = -1;
  for (int i = 0; i < tries; i++) {
    int v = (start + i) % CAST_META_COUNT;
    attempts++;
    if (set_uri(&r, v, url, use, title, sub) == 0) {
      meta = v;
      break;
    }
    if (r.upnp == 705 && may_stop) {
      may_stop = false;
      if (stop_renderer(&r)) {
        stopped_first = true;
        i--;
        continue;
      }
      return fail(&r, "SetAVTransportURI refused", r.code);
    }
    if (!meta_may_explain(&r)) return fail(&r, "SetAVTransportURI refused", r.code);
  }
  if (meta < 0) return fail(&r, "no metadata accepted", r.code);

  // Play; a renderer still getting the media ready refuses it for a while.
  bool playing = false;
  int gap = PLAY_RETRY_FIRST_MS;
  for (int plays = 1;; plays++) {
    if (act_avt(&r, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>") == 0) break;
    int code = r.code;
    if (r.upnp != 701 && r.upnp != 716) return fail(&r, "Play refused", code);
    char ts[STATE_CAP];
    if (read_state(&r, ts) != 0) return fail(&r, "Play refused", code);
    if (is_playing(ts)) {  // it started by itself
      playing = true;
      break;
    }
    if (std::strcmp(ts, "TRANSITIONING") != 0 || plays >= PLAY_TRIES)
      return fail(&r, "Play refused", code);
    pause_ms(gap);
    gap = gap * 2 < POLL_MAX_MS ? gap * 2 : POLL_MAX_MS;
  }

  if (!(flags & CAST_NO_WAIT) && !playing) {
    char ts[STATE_CAP];
    int w = wait_state(&r, PLAY_WAIT_MS, is_playing, ts);
    if (w < 0) return fail(&r, "no state after Play", w);
    if (w == 0) {
      char why[MSG_CAP];
      std::snprintf(why, sizeof why, "not PLAYING %d ms after Play (TransportState %s)",
                    r.waited_ms, ts);
      return fail(&r, why, LQDMC_E_NET);
    }
    playing = true;
  }

  sbuf b;
  sb_init(&b);
  sb_puts(&b, "{\"state\":");
  sb_json_str(&b, playing ? "PLAYING" : "");
  sb_puts(&b, ",\"mime\":");
  sb_json_str(&b, use);
  sb_printf(&b, ",\"metadata\":\"%s\",\"stopped_first\":%s,\"attempts\":%d}", META_NAME[meta],
            stopped_first ? "true" : "false", attempts);
  const char *out;
  {
    plat_guard g(&g_lock);
    cast_memo *m = memo_of(r.d.udn_key, true);
    m->meta = meta;
    copy_field(m->asked, given);
    copy_field(m->mime, use);
    out = result_put("cast_media", &b, true);
  }
  sb_free(&b);
  if (!out) {
    set_code(LQDMC_E_NOMEM);
    return LQDMC_E_NOMEM;
  }
  set_code(LQDMC_OK);
  return 0;
}

void cast_media_clock(uint64_t (*now)(void), void (*pause)(int ms)) {
  g_cast_now.store(now);
  g_cast_pause.store(pause);
}

void cast_media_forget(void) {
  plat_guard g(&g_lock);
  for (cast_memo &m : g_memo) m = cast_memo{};
  g_memo_tick = 0;
}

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
#include <utility>

#include "base/plat.h"
#include "base/text.h"
#include "base/media.h"
#include "cast/allow.h"
#include "cast/caps.h"
#include "cast/control.h"
#include "cast/memo.h"
#include "content/soap_client.h"
#include "discovery/device.h"
#include "content/didl.h"
#include "discovery/registry.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

constexpr size_t MIME_CAP = 128;   // a MIME type with its parameters is far shorter
constexpr size_t STATE_CAP = 128;  // CurrentTransportState
// Bytes of a Sink list that are read, as the Sink test reads them.
constexpr size_t SINK_CAP = 16384;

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
// TRANSITIONING (or, right after taking the URI, still STOPPED).
constexpr int PLAY_TRIES = 5;

const char *const META_NAME[CAST_META_COUNT] = {"full-dlna", "plain", "minimal", "empty"};
// The first document of cast_item is the item's own.
constexpr char META_ITEM[] = "item";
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

// What is remembered of one renderer, for one description of it.
struct cast_memo {
  int meta = -1;          // the metadata document that worked, -1 none yet
  char asked[MIME_CAP];   // the MIME type the host gave that time
  char mime[MIME_CAP];    // and the one that was sent
  int sink_read;          // the Sink list was read
  char sink[SINK_MIMES_CAP];  // distinct MIME types, each followed by ','
};

// Guarded by g_lock.
memo_table<cast_memo> g_memo;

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
  uint64_t t0 = 0;            // now_ms() when the call began
  int deadline_ms = 0;        // the bound of the whole call; 0 none
  bool late = false;          // the bound has passed: nothing more is sent
  const char *held = "";      // the first action not sent for it
};

// Milliseconds left of the call's bound (INT32_MAX-ish when unbounded);
// marks the run late once none are.
int left_ms(cast_run *r) {
  if (!r->deadline_ms) return 1 << 30;
  uint64_t el = now_ms() - r->t0;
  if (el >= static_cast<uint64_t>(r->deadline_ms)) {
    r->late = true;
    return 0;
  }
  return r->deadline_ms - static_cast<int>(el);
}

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

// The last action's answer in words: "ok", or the client's message, which
// names a UPnP error in words ("UPnP error 714 Illegal MIME-type", with the
// renderer's own words when they differ).
const char *answer_words(const cast_run *r) { return r->code == 0 ? "ok" : r->err; }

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
  if (r->late || left_ms(r) == 0) {
    if (!r->held[0]) r->held = action;
    copy_field(r->err, "deadline passed");
    r->code = LQDMC_E_NET;
    return r->code;
  }
  int rc = soap_action_fault(&r->d, frag, action, args, want, out, outn, &r->upnp, &r->status,
                             r->err, sizeof r->err);
  r->code = rc == 0 ? 0 : code_of(rc, r);
  return r->code;
}

int act_avt(cast_run *r, const char *action, const char *args) {
  char none[1];
  int rc = act(r, r->avt, action, args, "", none, sizeof none);
  if (r->late) return rc;
  log_add(r, "%s: %s", action, answer_words(r));
  return rc;
}

// Reads the transport state; a failed read is named in the account.
int read_state(cast_run *r, char (&ts)[STATE_CAP]) {
  int rc = act(r, r->avt, "GetTransportInfo", "<InstanceID>0</InstanceID>",
               "CurrentTransportState", ts, sizeof ts);
  if (rc != 0 && !r->late) {
    log_add(r, "GetTransportInfo: %s", answer_words(r));
  }
  return rc;
}

// Polls the state until done holds or bound_ms have passed, backing off
// between polls.  1 when reached, 0 when not in time, or the negative code
// of a failed read; ts holds the last state read.  The call's own bound
// shortens the wait (and marks the run late).
int wait_state(cast_run *r, int bound_ms, bool (*done)(const char *), char (&ts)[STATE_CAP]) {
  if (int left = left_ms(r); left < bound_ms) bound_ms = left;
  uint64_t t0 = now_ms();
  int gap = POLL_FIRST_MS;
  r->waited_ms = 0;
  for (int i = 0; i < POLL_CAP; i++) {
    if (int rc = read_state(r, ts)) return rc;
    if (done(ts)) return 1;
    uint64_t el = now_ms() - t0;
    r->waited_ms = el > static_cast<uint64_t>(bound_ms) ? bound_ms : static_cast<int>(el);
    if (el >= static_cast<uint64_t>(bound_ms)) {
      left_ms(r);
      return 0;
    }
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
  if (rc != 0 && r->late) {
    std::free(buf);
    return false;
  }
  if (rc != 0) {
    log_add(r, "GetProtocolInfo: %s", answer_words(r));
    std::free(buf);
    return r->status != 0 || r->upnp != 0;
  }
  sink_mimes(buf, sink);
  std::free(buf);
  return true;
}

// An item of the table as it is cast: copied out under the lock, with its
// own document made ready in three pieces around the res element, whose
// protocolInfo may take the MIME type the renderer knows.
struct item_src {
  char url[DIDL_URL_MAX + 1];
  char pinfo[DIDL_PINFO_CAP];
  char mime[MIME_CAP];
  char title[DIDL_TITLE_CAP];
  char klass[DIDL_CLASS_CAP];
  sbuf head;   // DIDL-Lite and item start tags, the item's metadata
  sbuf attrs;  // the res attributes after protocolInfo, each with its space
  sbuf tail;   // what follows the res: subtitles, the end tags
};

// What one cast sends: a URL with the host's title, or an item.
struct cast_src {
  const char *url;
  const char *title;
  const item_src *item;  // NULL for a URL
  const char *klass;     // the class of the "plain" and "full-dlna" documents
  // A subtitle the "plain" and "full-dlna" documents of a URL announce; NULL
  // or "" for none.
  const char *sub_url = nullptr;
  const char *sub_mime = nullptr;
};

// The protocolInfo of an item's res with the MIME type mime in its third
// field (as written when mime is the item's own).
void put_item_pinfo(sbuf *m, const item_src &it, const char *mime) {
  std::string_view pi(it.pinfo);
  size_t a = pi.find(':');
  size_t b = a == std::string_view::npos ? a : pi.find(':', a + 1);
  size_t c = b == std::string_view::npos ? b : pi.find(':', b + 1);
  if (c == std::string_view::npos || str_ieq(mime, it.mime)) {
    sb_xml(m, it.pinfo);
    return;
  }
  sbuf t;
  sb_init(&t);
  sb_putn(&t, pi.data(), b + 1);
  sb_puts(&t, mime);
  sb_putn(&t, pi.data() + c, pi.size() - c);
  sb_xml(m, sb_str(&t));
  if (t.oom) m->oom = 1;
  sb_free(&t);
}

// A metadata document of the ladder into m (nothing for the empty one).
void put_meta(sbuf *m, int meta, const cast_src &src, const char *mime) {
  const char *url = src.url, *title = src.title;
  switch (meta) {
    case CAST_META_FULL_DLNA:
      if (src.item) {
        sb_putn(m, sb_str(&src.item->head), src.item->head.n);
        sb_puts(m, "<res protocolInfo=\"");
        put_item_pinfo(m, *src.item, mime);
        sb_putc(m, '"');
        sb_putn(m, sb_str(&src.item->attrs), src.item->attrs.n);
        sb_putc(m, '>');
        sb_xml(m, url);
        sb_puts(m, "</res>");
        sb_putn(m, sb_str(&src.item->tail), src.item->tail.n);
      } else {
        const char *info = std::strcmp(src.klass, mclass_upnp(MC_IMAGE)) == 0 ? dlna_4th(MC_IMAGE)
                                                                               : DLNA_INFO;
        cast_put_metadata(m, url, mime, title, info, src.klass, src.sub_url, src.sub_mime);
      }
      break;
    case CAST_META_PLAIN:
      cast_put_metadata(m, url, mime, title, "*", src.klass, src.sub_url, src.sub_mime);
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

const char *meta_name(const cast_src &src, int meta) {
  return src.item && meta == CAST_META_FULL_DLNA ? META_ITEM : META_NAME[meta];
}

// SetAVTransportURI, or SetNextAVTransportURI when next is set, with one
// document of the ladder.
int set_uri(cast_run *r, int meta, const cast_src &src, const char *mime, bool next) {
  const char *action = next ? "SetNextAVTransportURI" : "SetAVTransportURI";
  sbuf m, a;
  sb_init(&m);
  sb_init(&a);
  put_meta(&m, meta, src, mime);
  if (next) {
    sb_puts(&a, "<InstanceID>0</InstanceID><NextURI>");
    sb_xml(&a, src.url);
    sb_puts(&a, "</NextURI><NextURIMetaData>");
    sb_xml(&a, sb_str(&m));
    sb_puts(&a, "</NextURIMetaData>");
  } else {
    cast_put_uri_args(&a, src.url, sb_str(&m));
  }
  int rc;
  if (m.oom || a.oom) {
    r->upnp = 0;
    r->status = 0;
    r->code = LQDMC_E_NOMEM;
    copy_field(r->err, "out of memory");
    log_add(r, "%s %s %s: out of memory", action, meta_name(src, meta), mime);
    rc = LQDMC_E_NOMEM;
  } else {
    char none[1];
    rc = act(r, r->avt, action, sb_str(&a), "", none, sizeof none);
    if (!r->late) {
      log_add(r, "%s %s %s: %s", action, meta_name(src, meta), mime, answer_words(r));
    }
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

// A UPnP error that says the renderer has no such action.
bool no_such_action(const cast_run *r) { return r->upnp == 401 || r->upnp == 602; }

// The cast's failure with code; upnp is the device's code when code is
// LQDMC_E_UPNP (by default that of the last action).
int fail(cast_run *r, const char *who, const char *why, int code, int upnp = -1) {
  if (r->late) {
    set_err("%s: cast_deadline_ms (%d ms) passed after %llu ms%s%s: %s", who, r->deadline_ms,
            static_cast<unsigned long long>(now_ms() - r->t0), r->held[0] ? ", before " : "", r->held,
            r->log[0] ? r->log : "no action refused");
    set_code(LQDMC_E_NET);
    return LQDMC_E_NET;
  }
  set_err("%s: %s: %s", who, why, r->log[0] ? r->log : "no exchange");
  set_code_upnp(code, code != LQDMC_E_UPNP ? 0 : upnp >= 0 ? upnp : r->upnp);
  return code;
}

int fail_arg(const char *msg) {
  set_err("%s", msg);
  set_code(LQDMC_E_ARG);
  return LQDMC_E_ARG;
}

int fail_unknown(const char *msg) {
  set_err("%s", msg);
  set_code(LQDMC_E_UNKNOWN);
  return LQDMC_E_UNKNOWN;
}

// The guard, the AVTransport fragment and the call's bound: 0, or the
// failure's code with the message written.
int run_open(cast_run *r, const char *udn) {
  {
    char err[MSG_CAP];
    if (int rc = guarded(udn, &r->d, err, sizeof err)) {
      set_err("%s", err);
      return rc;
    }
  }
  char url_buf[SOAP_URL_CAP];
  if (cast_service_url(&r->d, "AVTransport:1", url_buf, sizeof url_buf) == 0)
    r->avt = "AVTransport:1";
  else if (cast_service_url(&r->d, "AVTransport:2", url_buf, sizeof url_buf) == 0)
    r->avt = "AVTransport:2";
  else
    return fail_unknown("device has no AVTransport:1 service");
  {
    plat_guard g(&g_lock);
    r->deadline_ms = g_cfg.cast_deadline_ms;
  }
  r->t0 = now_ms();
  return 0;
}

// The MIME type to send for given: as it worked last time, else as the
// renderer's Sink list spells it (read once per description).  *start is
// the document to begin the ladder with.
void choose_mime(cast_run *r, const char *given, int flags, char (&use)[MIME_CAP], int *start) {
  *start = CAST_META_FULL_DLNA;
  copy_field(use, given);
  bool mime_known = false, sink_known = false;
  char sink[SINK_MIMES_CAP] = "";
  {
    plat_guard g(&g_lock);
    if (const cast_memo *m = g_memo.find(r->d, false)) {
      if (m->meta >= 0) *start = m->meta;
      if (m->meta >= 0 && !(flags & CAST_NO_SINK) && str_ieq(m->asked, given)) {
        copy_field(use, m->mime);
        mime_known = true;
      }
      if (m->sink_read) {
        copy_field(sink, m->sink);
        sink_known = true;
      }
    }
  }
  if ((flags & CAST_NO_SINK) || mime_known) return;
  if (!sink_known && read_sink(r, sink)) {
    plat_guard g(&g_lock);
    if (cast_memo *m = g_memo.find(r->d, true)) {
      m->sink_read = 1;
      copy_field(m->sink, sink);
    }
    sink_known = true;
  }
  if (sink_known) pick_mime(given, sink, use);
}

// The ladder, from the document that worked last time; each is tried at
// most once, and a renderer still locked gets one Stop (when may_stop).
// The document taken, or a negative code with the failure written.
int ladder(cast_run *r, const char *who, const cast_src &src, const char *use, int start,
           int flags, bool may_stop, bool next, bool *stopped_first, int *attempts) {
  int tries = flags & CAST_NO_LADDER ? 1 : CAST_META_COUNT;
  for (int i = 0; i < tries; i++) {
    int v = (start + i) % CAST_META_COUNT;
    ++*attempts;
    if (set_uri(r, v, src, use, next) == 0) return v;
    if (next && no_such_action(r)) return fail_unknown("renderer has no SetNextAVTransportURI");
    if (r->upnp == 705 && may_stop) {
      may_stop = false;
      if (stop_renderer(r)) {
        *stopped_first = true;
        i--;
        continue;
      }
      return fail(r, who, "SetAVTransportURI refused", r->code);
    }
    if (!meta_may_explain(r)) return fail(r, who, next ? "SetNextAVTransportURI refused"
                                                       : "SetAVTransportURI refused", r->code);
  }
  return fail(r, who, "no metadata accepted", r->code);
}

// Remembers what worked, and puts the result text.  0, or LQDMC_E_NOMEM.
int succeed(cast_run *r, sbuf *b, const char *given, const char *use, int meta) {
  const char *out;
  {
    plat_guard g(&g_lock);
    if (cast_memo *m = g_memo.find(r->d, true)) {
      m->meta = meta;
      copy_field(m->asked, given);
      copy_field(m->mime, use);
    }
    out = result_put("cast_media", b, true);
  }
  sb_free(b);
  if (!out) {
    set_code(LQDMC_E_NOMEM);
    return LQDMC_E_NOMEM;
  }
  set_code(LQDMC_OK);
  return 0;
}

// The argument checks of a cast: 0, or LQDMC_E_ARG written.
int check_args(const char *who, const char *url, const char *given, int flags) {
  char msg[MSG_CAP];
  if (!url || !*url) {
    std::snprintf(msg, sizeof msg, "%s: null url", who);
    return fail_arg(msg);
  }
  if (flags & ~CAST_FLAGS_ALL) {
    std::snprintf(msg, sizeof msg, "%s: unknown flags 0x%x", who, static_cast<unsigned>(flags));
    return fail_arg(msg);
  }
  if (std::strlen(given) >= MIME_CAP) {
    std::snprintf(msg, sizeof msg, "%s: mime too long", who);
    return fail_arg(msg);
  }
  return 0;
}

// The whole cast of cast_media and cast_item.
int run_media(const char *udn, const cast_src &src, const char *given, int flags) {
  constexpr char WHO[] = "cast_media";
  cast_run r;
  if (int rc = run_open(&r, udn)) return rc;

  bool stopped_first = false;
  if (!(flags & CAST_NO_STOP)) {
    char ts[STATE_CAP];
    // A renderer that cannot tell its state is cast to as it is.
    if (read_state(&r, ts) == 0 && is_busy(ts)) stopped_first = stop_renderer(&r);
  }
  char use[MIME_CAP];
  int start;
  choose_mime(&r, given, flags, use, &start);

  int attempts = 0;
  int meta = ladder(&r, WHO, src, use, start, flags, !(flags & CAST_NO_STOP) && !stopped_first,
                    false, &stopped_first, &attempts);
  if (meta < 0) return meta;

  // Play; a renderer still getting the media ready refuses it for a while,
  // saying TRANSITIONING, or STOPPED while it fetches the first bytes.
  bool playing = false;
  int gap = PLAY_RETRY_FIRST_MS;
  for (int plays = 1;; plays++) {
    if (act_avt(&r, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>") == 0) break;
    int code = r.code;
    int upnp = r.upnp;
    if (upnp != 701 && upnp != 716) return fail(&r, WHO, "Play refused", code);
    char ts[STATE_CAP];
    if (read_state(&r, ts) != 0) return fail(&r, WHO, "Play refused", code, upnp);
    if (is_playing(ts)) {  // it started by itself
      playing = true;
      break;
    }
    bool getting_ready = std::strcmp(ts, "TRANSITIONING") == 0 ||
                         (upnp == 701 && std::strcmp(ts, "STOPPED") == 0);
    if (!getting_ready || plays >= PLAY_TRIES) return fail(&r, WHO, "Play refused", code, upnp);
    int left = left_ms(&r);
    if (left == 0) return fail(&r, WHO, "Play refused", code, upnp);
    pause_ms(gap < left ? gap : left);
    gap = gap * 2 < POLL_MAX_MS ? gap * 2 : POLL_MAX_MS;
  }

  if (!(flags & CAST_NO_WAIT) && !playing) {
    char ts[STATE_CAP];
    int w = wait_state(&r, PLAY_WAIT_MS, is_playing, ts);
    if (w < 0) return fail(&r, WHO, "no state after Play", w);
    if (w == 0) {
      char why[MSG_CAP];
      std::snprintf(why, sizeof why, "not PLAYING %d ms after Play (TransportState %s)",
                    r.waited_ms, ts);
      return fail(&r, WHO, why, LQDMC_E_NET);
    }
    playing = true;
  }

  sbuf b;
  sb_init(&b);
  sb_puts(&b, "{\"state\":");
  sb_json_str(&b, playing ? "PLAYING" : "");
  sb_puts(&b, ",\"mime\":");
  sb_json_str(&b, use);
  sb_printf(&b, ",\"metadata\":\"%s\",\"stopped_first\":%s,\"attempts\":%d}",
            meta_name(src, meta), stopped_first ? "true" : "false", attempts);
  return succeed(&r, &b, given, use, meta);
}

// The metadata elements of an item's own document, with the attribute
// its second text goes to (NULL for none), in the forms renderers show.
struct meta_element {
  didl_field field;
  const char *name;
  const char *aux;
};
constexpr meta_element META_ELEMENTS[] = {
    {didl_field::artist, "upnp:artist", "role"},
    {didl_field::creator, "dc:creator", nullptr},
    {didl_field::album, "upnp:album", nullptr},
    {didl_field::genre, "upnp:genre", nullptr},
    {didl_field::track, "upnp:originalTrackNumber", nullptr},
    {didl_field::album_art, "upnp:albumArtURI", "dlna:profileID"},
};

// The item's metadata values of the fields above, in the order the server
// wrote them.
void put_item_meta(sbuf *m, int i) {
  didl_extra x = item_extra(i);
  for (int k = 0; k < x.nmeta; k++) {
    didl_meta v = item_meta(i, k);
    for (const meta_element &e : META_ELEMENTS) {
      if (e.field != v.field) continue;
      sb_printf(m, "<%s", e.name);
      if (e.aux && !v.aux.empty()) {
        sb_printf(m, " %s=\"", e.aux);
        sb_xml(m, v.aux.data());
        sb_putc(m, '"');
      }
      sb_putc(m, '>');
      sb_xml(m, v.text.data());
      sb_printf(m, "</%s>", e.name);
    }
  }
}

// The attributes of the chosen resource beside its protocolInfo.
void put_res_attrs(sbuf *a, const didl_record &rec, int i) {
  didl_extra x = item_extra(i);
  if (x.best < 0) return;
  didl_res r = item_res(i, x.best);
  // 0 is also what a record holds for a size the server did not give.
  if (r.size > 0) sb_printf(a, " size=\"%lld\"", r.size);
  const std::pair<const char *, std::string_view> texts[] = {{"duration", rec.res_duration},
                                                             {"resolution", rec.res_resolution}};
  for (const auto &[name, v] : texts) {
    if (v.empty()) continue;
    sb_printf(a, " %s=\"", name);
    sb_xml(a, v.data());
    sb_putc(a, '"');
  }
  const std::pair<const char *, long long> numbers[] = {
      {"bitrate", r.bitrate},       {"sampleFrequency", r.sample_rate}, {"bitsPerSample", r.bits},
      {"nrAudioChannels", r.channels}, {"colorDepth", r.color_depth}};
  for (const auto &[name, v] : numbers)
    if (v >= 0) sb_printf(a, " %s=\"%lld\"", name, v);
}

// The item's own document, around its res (see item_src).
void put_item_doc(item_src *it, const didl_record &rec, int i) {
  sb_puts(&it->head,
          "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
          " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
          " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
          " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"");
  if (rec.nsub) sb_puts(&it->head, " xmlns:sec=\"http://www.sec.co.kr/\"");
  sb_puts(&it->head, "><item id=\"");
  sb_xml(&it->head, rec.id.data());
  sb_puts(&it->head, "\" parentID=\"");
  sb_xml(&it->head, rec.parent.data());
  sb_puts(&it->head, "\" restricted=\"1\">");
  if (!rec.title.empty()) {
    sb_puts(&it->head, "<dc:title>");
    sb_xml(&it->head, rec.title.data());
    sb_puts(&it->head, "</dc:title>");
  }
  sb_puts(&it->head, "<upnp:class>");
  sb_xml(&it->head, it->klass);
  sb_puts(&it->head, "</upnp:class>");
  if (!rec.date.empty()) {
    sb_puts(&it->head, "<dc:date>");
    sb_xml(&it->head, rec.date.data());
    sb_puts(&it->head, "</dc:date>");
  }
  put_item_meta(&it->head, i);
  put_res_attrs(&it->attrs, rec, i);
  // Subtitles in the two forms renderers read: Samsung's CaptionInfoEx and
  // a res of the subtitle's own type.
  for (int k = 0; k < rec.nsub; k++) {
    didl_sub sub = item_sub(i, k);
    cast_put_subtitle(&it->tail, sub.url.data(), sub.mime.data());
  }
  sb_puts(&it->tail, "</item></DIDL-Lite>");
}

}  // namespace

int cast_media(const char *udn, const char *url, const char *mime, const char *title, int flags,
               const char *sub_url, const char *sub_mime) {
  const char *given = mime && *mime ? mime : "video/mp4";
  if (int rc = check_args("cast_media", url, given, flags)) return rc;
  if (sub_mime && std::strlen(sub_mime) >= MIME_CAP) return fail_arg("cast_media: subtitle mime too long");
  cast_src src{url, title, nullptr, mime_upnp_class(given)};
  if (sub_url && *sub_url) src.sub_url = sub_url, src.sub_mime = sub_mime;
  return run_media(udn, src, given, flags);
}

int cast_item(const char *udn, int i, int flags) {
  if (flags & ~CAST_FLAGS_ALL) {
    char msg[MSG_CAP];
    std::snprintf(msg, sizeof msg, "cast_item: unknown flags 0x%x", static_cast<unsigned>(flags));
    return fail_arg(msg);
  }
  item_src *it = static_cast<item_src *>(lq_malloc(sizeof(item_src)));
  if (!it) {
    set_err("cast_item: out of memory");
    set_code(LQDMC_E_NOMEM);
    return LQDMC_E_NOMEM;
  }
  *it = item_src{};
  sb_init(&it->head);
  sb_init(&it->attrs);
  sb_init(&it->tail);
  struct release {
    item_src *it;
    ~release() {
      sb_free(&it->head);
      sb_free(&it->attrs);
      sb_free(&it->tail);
      std::free(it);
    }
  } guard_it{it};
  char msg[MSG_CAP] = "";
  {
    plat_guard g(&g_lock);
    if (i < 0 || i >= item_count()) {
      std::snprintf(msg, sizeof msg, "cast_item: no record %d (the table holds %d)", i, item_count());
    } else {
      didl_record rec = item_record(i);
      if (rec.res_url.empty()) {
        std::snprintf(msg, sizeof msg, "cast_item: record %d has no resource", i);
      } else {
        copy_field(it->url, rec.res_url);
        copy_field(it->pinfo, rec.res_protocol_info);
        copy_field(it->mime, rec.res_mime);
        copy_field(it->title, rec.title);
        copy_field(it->klass, rec.klass.empty() ? mime_upnp_class(it->mime) : rec.klass);
        put_item_doc(it, rec, i);
      }
    }
  }
  if (msg[0]) return fail_arg(msg);
  if (it->head.oom || it->attrs.oom || it->tail.oom) {
    set_err("cast_item: out of memory");
    set_code(LQDMC_E_NOMEM);
    return LQDMC_E_NOMEM;
  }
  // A MIME text with the network field in front, or none at all, is no
  // type a Sink list names: such an item is sent as the server wrote it.
  const char *given = it->mime[0] && !std::strchr(it->mime, ':') ? it->mime : "video/mp4";
  if (!it->mime[0] || std::strchr(it->mime, ':')) flags |= CAST_NO_SINK;
  if (int rc = check_args("cast_item", it->url, given, flags)) return rc;
  cast_src src{it->url, it->title, it, it->klass};
  return run_media(udn, src, given, flags);
}

int cast_next(const char *udn, const char *url, const char *mime, const char *title) {
  constexpr char WHO[] = "cast_next";
  const char *given = mime && *mime ? mime : "video/mp4";
  if (int rc = check_args(WHO, url, given, 0)) return rc;
  cast_run r;
  if (int rc = run_open(&r, udn)) return rc;
  cast_caps c;
  if (caps_of(r.d, &c, true) && c.avt_read && !caps_list_has(c.actions, "SetNextAVTransportURI"))
    return fail_unknown("renderer has no SetNextAVTransportURI");
  char use[MIME_CAP];
  int start;
  choose_mime(&r, given, 0, use, &start);
  cast_src src{url, title, nullptr, mime_upnp_class(given)};
  int attempts = 0;
  bool stopped = false;
  int meta = ladder(&r, WHO, src, use, start, 0, false, true, &stopped, &attempts);
  if (meta < 0) return meta;
  sbuf b;
  sb_init(&b);
  sb_puts(&b, "{\"mime\":");
  sb_json_str(&b, use);
  sb_printf(&b, ",\"metadata\":\"%s\",\"attempts\":%d}", META_NAME[meta], attempts);
  return succeed(&r, &b, given, use, meta);
}

int cast_sink_of(const device_t &d, char (&out)[SINK_MIMES_CAP]) {
  out[0] = 0;
  {
    plat_guard g(&g_lock);
    if (const cast_memo *m = g_memo.find(d, false); m && m->sink_read) {
      copy_field(out, m->sink);
      return 0;
    }
  }
  cast_run r;
  r.d = d;
  if (!read_sink(&r, out)) return -1;
  plat_guard g(&g_lock);
  if (cast_memo *m = g_memo.find(d, true)) {
    m->sink_read = 1;
    copy_field(m->sink, out);
  }
  return 0;
}

void cast_media_clock(uint64_t (*now)(void), void (*pause)(int ms)) {
  g_cast_now.store(now);
  g_cast_pause.store(pause);
}

void cast_media_forget(void) {
  plat_guard g(&g_lock);
  g_memo.clear();
}

// Transport and rendering control.  Every operation copies the renderer's
// record out of the registry under the library lock, lets go of the lock,
// and only then talks to the renderer, so a slow renderer never blocks
// other calls.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/media.h"
#include "base/plat.h"
#include "base/text.h"
#include "cast/allow.h"
#include "cast/caps.h"
#include "cast/control.h"
#include "content/soap_client.h"
#include "discovery/device.h"
#include "discovery/registry.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

// Output buffers of the wanted values, terminators included.
constexpr size_t STATE_CAP = 128;  // CurrentTransportState
constexpr size_t VALUE_CAP = 64;   // times, volume, mute
// Bytes of a Sink list that are matched: a renderer lists a few dozen
// formats in a few KiB; a longer list is cut here.
constexpr size_t SINK_CAP = 16384;
// The short argument texts (everything but SetAVTransportURI's, which is
// built to its full length).
constexpr size_t ARGS_CAP = 256;

// Codes for the two failures of the SOAP client that record none, so that
// a failed operation never returns a code an earlier call left behind.
constexpr int CODE_NO_SERVICE = LQDMC_E_UNKNOWN;
constexpr int CODE_NO_TRANSPORT = LQDMC_E_NO_BUILTIN;
// Marks an operation whose attempts have recorded no code yet.
constexpr int CODE_NONE = 1;

// Formats a message into a MSG_CAP buffer, as every message of these
// operations is formed, and makes it the error text.
void fail_msg(const char *fmt, ...) LQ_PRINTF(1, 2);
void fail_msg(const char *fmt, ...) {
  char msg[MSG_CAP];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0) msg[0] = 0;
  set_err("%s", msg);
}

}  // namespace

int cast_dev_of(const char *udn, device_t *out) {
  char key[DEV_UDN_CAP];
  udn_key_of(udn, key);
  {
    plat_guard g(&g_lock);
    const device_t *d = device_find(key);
    if (d) {
      *out = *d;
      return 0;
    }
  }
  fail_msg("unknown device %s", udn ? udn : "(null)");
  set_code(LQDMC_E_UNKNOWN);
  return LQDMC_E_UNKNOWN;
}

namespace {

int dev_of(const char *udn, device_t *out) { return cast_dev_of(udn, out); }

// Runs the guard and hands its failure on to the error text.
int guard(const char *udn, device_t *d) {
  char err[MSG_CAP];
  int rc = guarded(udn, d, err, sizeof err);
  if (rc != 0) set_err("%s", err);
  return rc;
}

// What attempt returns when the renderer has no such service.
constexpr int NOT_REACHED = 1;

// One attempt at one service version.  0 on success.  On failure -1, the
// message in err, and *code and *upnp_code set to the codes the attempt
// recorded; an attempt that never reached the renderer's service for want
// of it returns NOT_REACHED and leaves them alone, so an earlier attempt's
// codes stand.
int attempt(const device_t *d, const char *frag, const char *action, const char *args,
            const char *want, char *out, size_t outn, int *code, int *upnp_code, char *err, size_t errn) {
  // The client records no code when the service is missing, so that case
  // is told apart here, with the client's own message.
  char url[SOAP_URL_CAP];
  if (cast_service_url(d, frag, url, sizeof url) != 0) {
    std::snprintf(err, errn, "device has no %s service", frag);
    return NOT_REACHED;
  }
  int upnp = 0;
  int rc = soap_action_arg(d, frag, action, args, want, out, outn, &upnp, err, errn);
  *upnp_code = 0;
  if (rc == 0) {
    *code = LQDMC_OK;
    return 0;
  }
  // Nor does it for a missing transport, which only its message tells
  // (the transport is chosen inside the call).
  if (std::strcmp(err, "no velkor_io backend") == 0) {
    *code = CODE_NO_TRANSPORT;
    return -1;
  }
  // The client recorded the code; another thread's success may have
  // replaced it since, and a failure must not come back as success.
  int c = get_code();
  if (c >= 0) c = rc == SOAP_NO_RESPONSE ? LQDMC_E_DATA : upnp ? LQDMC_E_UPNP : LQDMC_E_NET;
  *code = c;
  if (c == LQDMC_E_UPNP) *upnp_code = upnp;
  return -1;
}

// An action sent to version 1 of a service, then, when that fails and
// retry is set, once more to version 2.  The last code recorded by any
// attempt and the message of the attempt that recorded it (the last
// attempt's when none did) make the outcome: a version the renderer lacks
// says nothing of why the one it has failed.  Both go to the error slot.
// 0 or a negative code.
int call_versions(const device_t *d, const char *frag1, const char *frag2, bool retry,
                  const char *action, const char *args, const char *want, char *out,
                  size_t outn, int *upnp_out = nullptr) {
  char err[MSG_CAP];
  int code = CODE_NONE, upnp = 0;
  if (outn) out[0] = 0;
  if (attempt(d, frag1, action, args, want, out, outn, &code, &upnp, err, sizeof err) == 0) return 0;
  if (retry) {
    char err2[MSG_CAP];
    int rc = attempt(d, frag2, action, args, want, out, outn, &code, &upnp, err2, sizeof err2);
    if (rc == 0) return 0;
    if (rc != NOT_REACHED || code == CODE_NONE) copy_field(err, err2);
  }
  if (code == CODE_NONE) code = CODE_NO_SERVICE;
  set_err("%s", err);
  set_code_upnp(code, upnp);
  if (upnp_out) *upnp_out = upnp;
  return code;
}

// AVTransport:2 is tried only for a record that lists services at all: one
// with none cannot have it, and its failure then names version 1.
int call_avt(const device_t *d, const char *action, const char *args, const char *want,
             char *out, size_t outn, int *upnp = nullptr) {
  return call_versions(d, "AVTransport:1", "AVTransport:2", d->nsvc > 0, action, args, want,
                       out, outn, upnp);
}

int call_rc(const device_t *d, const char *action, const char *args, const char *want,
            char *out, size_t outn) {
  return call_versions(d, "RenderingControl:1", "RenderingControl:2", true, action, args, want,
                       out, outn);
}

int call_cm(const device_t *d, const char *action, const char *args, const char *want,
            char *out, size_t outn) {
  return call_versions(d, "ConnectionManager:1", "ConnectionManager:2", true, action, args,
                       want, out, outn);
}

// RenderingControl reads and writes of the master channel.
constexpr char RC_MASTER[] = "<InstanceID>0</InstanceID><Channel>Master</Channel>";

int rc_get(const device_t *d, const char *action, const char *want, char (&out)[VALUE_CAP]) {
  return call_rc(d, action, RC_MASTER, want, out, sizeof out);
}

// A change: the guard first, then the action with its one argument.  *d
// is the record the caller looked up and is refreshed by the guard.
int rc_set(const char *udn, device_t *d, const char *action, const char *arg, const char *value) {
  if (int rc = guard(udn, d)) return rc;
  char args[ARGS_CAP];
  std::snprintf(args, sizeof args, "%s<%s>%s</%s>", RC_MASTER, arg, value, arg);
  char none[1];
  return call_rc(d, action, args, "", none, sizeof none);
}

// Reads one signed decimal number the way "%d" does: white space first, an
// optional sign, at least one digit.
enum scan_r { SCAN_NONE, SCAN_OK, SCAN_BIG };
scan_r scan_int(const char *&p, long long *v) {
  const char *q = p;
  while (*q == ' ' || (*q >= '\t' && *q <= '\r')) q++;
  bool neg = false;
  if (*q == '+' || *q == '-') neg = *q++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*q))) return SCAN_NONE;
  long long n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*q)); q++) {
    n = n * 10 + (*q - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) return SCAN_BIG;
  }
  n = neg ? -n : n;
  if (n > INT_MAX || n < INT_MIN) return SCAN_BIG;
  *v = n;
  p = q;
  return SCAN_OK;
}

}  // namespace

// Many renderers read the metadata with a small parser of their own, so it
// is written in one fixed shape: no white space, the namespaces and the
// item's attributes always in this order.  A subtitle's namespace comes
// last, its elements right after the media's res.
void cast_put_metadata(sbuf *m, const char *url, const char *mime, const char *title,
                       const char *info, const char *klass, const char *sub_url,
                       const char *sub_mime) {
  bool sub = sub_url && *sub_url;
  sb_puts(m,
          "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
          " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
          " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"");
  if (sub) sb_puts(m, " xmlns:sec=\"http://www.sec.co.kr/\"");
  sb_puts(m, "><item id=\"\" parentID=\"\" restricted=\"1\">");
  if (title && *title) {
    sb_puts(m, "<dc:title>");
    sb_xml(m, title);
    sb_puts(m, "</dc:title>");
  }
  sb_puts(m, "<res protocolInfo=\"http-get:*:");
  sb_xml(m, mime && *mime ? mime : "video/mp4");
  sb_putc(m, ':');
  sb_xml(m, info);
  sb_puts(m, "\">");
  sb_xml(m, url);
  sb_puts(m, "</res>");
  if (sub) cast_put_subtitle(m, sub_url, sub_mime);
  sb_puts(m, "<upnp:class>");
  sb_xml(m, klass);
  sb_puts(m, "</upnp:class></item></DIDL-Lite>");
}

void cast_put_subtitle(sbuf *m, const char *url, const char *mime) {
  const char *sm = mime && *mime ? mime : "text/srt";
  const char *type = std::strchr(sm, '/');
  type = type ? type + 1 : sm;
  if (std::strncmp(type, "x-", 2) == 0) type += 2;
  sbuf t;
  sb_init(&t);
  sb_putn(&t, type, std::strcspn(type, ";"));
  sb_puts(m, "<sec:CaptionInfoEx sec:type=\"");
  sb_xml(m, t.n ? sb_str(&t) : "srt");
  sb_puts(m, "\">");
  sb_xml(m, url);
  sb_puts(m, "</sec:CaptionInfoEx><res protocolInfo=\"http-get:*:");
  sb_xml(m, sm);
  sb_puts(m, ":*\">");
  sb_xml(m, url);
  sb_puts(m, "</res>");
  if (t.oom) m->oom = 1;
  sb_free(&t);
}

void cast_put_uri_args(sbuf *a, const char *url, const char *meta) {
  sb_puts(a, "<InstanceID>0</InstanceID><CurrentURI>");
  sb_xml(a, url);
  sb_puts(a, "</CurrentURI><CurrentURIMetaData>");
  sb_xml(a, meta);
  sb_puts(a, "</CurrentURIMetaData>");
}

const char *mime_upnp_class(const char *mime) {
  if (!mime || !*mime) return CLASS_VIDEO;
  for (const mime_ent &m : MIMES)
    if (str_ieq(m.mime, mime) && *mclass_upnp(m.mclass)) return mclass_upnp(m.mclass);
  if (str_nieq(mime, "audio/", 6)) return mclass_upnp(MC_AUDIO);
  if (str_nieq(mime, "image/", 6)) return mclass_upnp(MC_IMAGE);
  return CLASS_VIDEO;
}

int cast_state_from(const char *ts) {
  static const struct {
    const char *text;
    int state;
  } STATES[] = {
      {"STOPPED", 0},         {"PAUSED_PLAYBACK", 1}, {"PAUSED_RECORDING", 1},
      {"NO_MEDIA_PRESENT", 1}, {"VENDOR_DEFINED", 1},  {"PLAYING", 2},
      {"RECORDING", 2},       {"TRANSITIONING", 2},
  };
  if (!ts) return -1;
  for (const auto &s : STATES)
    if (std::strcmp(ts, s.text) == 0) return s.state;
  return -1;
}

int hms_to_s(const char *s, int *out) {
  if (!s || !*s) {
    *out = 0;
    return 0;
  }
  // One scan serves the "H:M:S", the "M:S" and the plain reading: they
  // agree on the numbers they share.  A number too big for int makes the
  // text unreadable rather than a wrapped time.
  long long v[3];
  int n = 0;
  const char *p = s;
  while (n < 3) {
    if (n > 0 && *p++ != ':') break;
    scan_r r = scan_int(p, &v[n]);
    if (r == SCAN_BIG) return -1;
    if (r == SCAN_NONE) break;
    n++;
  }
  long long t;
  if (n == 3)
    t = v[0] * 3600 + v[1] * 60 + v[2];
  else if (n == 2)
    t = v[0] * 60 + v[1];
  else if (n == 1 && std::isdigit(static_cast<unsigned char>(s[0])))
    t = v[0];
  else
    return -1;
  // A time before the start is no time a renderer can be at.
  for (int k = 0; k < n; k++)
    if (v[k] < 0) return -1;
  if (t > INT_MAX) return -1;
  *out = static_cast<int>(t);
  return 0;
}

int cast_set_uri(const char *udn, const char *url, const char *mime, const char *title) {
  if (!url || !*url) {
    fail_msg("cast_set_uri: null url");
    set_code(LQDMC_E_ARG);
    return LQDMC_E_ARG;
  }
  device_t d;
  if (int rc = guard(udn, &d)) return rc;
  // Built whole, however long the URL or title: a fixed argument buffer
  // would cut the text into XML the renderer cannot read.
  sbuf m, a;
  sb_init(&m);
  sb_init(&a);
  // The class stays the video class whatever the format: the document of
  // this call is kept exactly as renderers have always been sent it.
  cast_put_metadata(&m, url, mime, title, "*", CLASS_VIDEO);
  cast_put_uri_args(&a, url, sb_str(&m));
  int rc;
  if (m.oom || a.oom) {
    fail_msg("cast_set_uri: out of memory");
    set_code(LQDMC_E_NOMEM);
    rc = LQDMC_E_NOMEM;
  } else {
    char none[1];
    rc = call_avt(&d, "SetAVTransportURI", sb_str(&a), "", none, sizeof none);
  }
  sb_free(&m);
  sb_free(&a);
  return rc;
}

int cast_simple(const char *udn, const char *action, const char *extra) {
  device_t d;
  if (int rc = guard(udn, &d)) return rc;
  char args[ARGS_CAP];
  std::snprintf(args, sizeof args, "<InstanceID>0</InstanceID>%s", extra ? extra : "");
  char none[1];
  return call_avt(&d, action, args, "", none, sizeof none);
}

int cast_skip(const char *udn, int dir) {
  if (dir == 0) {
    fail_msg("cast_skip: dir must be 1 (next) or -1 (previous)");
    set_code(LQDMC_E_ARG);
    return LQDMC_E_ARG;
  }
  const char *action = dir > 0 ? "Next" : "Previous";
  device_t d;
  if (int rc = guard(udn, &d)) return rc;
  cast_caps c;
  bool lacks = caps_of(d, &c, true) && c.avt_read && !caps_list_has(c.actions, action);
  int rc = 0;
  if (!lacks) {
    char none[1];
    int upnp = 0;
    rc = call_avt(&d, action, "<InstanceID>0</InstanceID>", "", none, sizeof none, &upnp);
    if (rc == 0) return 0;
    lacks = upnp == 401 || upnp == 602;
    if (!lacks) return rc;
  }
  fail_msg("renderer has no %s", action);
  set_code(LQDMC_E_UNKNOWN);
  return LQDMC_E_UNKNOWN;
}

int cast_seek(const char *udn, int seconds) {
  if (seconds < 0) {
    fail_msg("cast_seek: negative time");
    return LQDMC_E_ARG;
  }
  device_t d;
  if (int rc = guard(udn, &d)) return rc;
  // REL_TIME, unless the renderer's description (when it has been read)
  // lists only ABS_TIME of the time modes, or neither.
  const char *unit = "REL_TIME";
  cast_caps c;
  if (caps_of(d, &c, false) && c.avt_read && c.seek_modes[0] && !caps_list_has(c.seek_modes, "REL_TIME")) {
    if (!caps_list_has(c.seek_modes, "ABS_TIME")) {
      fail_msg("renderer lists no time seek mode (it seeks by %.*s)",
               static_cast<int>(std::strlen(c.seek_modes) - 1), c.seek_modes);
      set_code(LQDMC_E_UNKNOWN);
      return LQDMC_E_UNKNOWN;
    }
    unit = "ABS_TIME";
  }
  char args[ARGS_CAP];
  std::snprintf(args, sizeof args,
                "<InstanceID>0</InstanceID><Unit>%s</Unit><Target>%d:%02d:%02d</Target>", unit,
                seconds / 3600, seconds / 60 % 60, seconds % 60);
  char none[1];
  return call_avt(&d, "Seek", args, "", none, sizeof none);
}

int cast_state(const char *udn) {
  if (!udn) {
    fail_msg("cast_state: null udn");
    return LQDMC_E_ARG;
  }
  device_t d;
  if (int rc = dev_of(udn, &d)) return rc;
  char ts[STATE_CAP];
  if (int rc = call_avt(&d, "GetTransportInfo", "<InstanceID>0</InstanceID>",
                        "CurrentTransportState", ts, sizeof ts))
    return rc;
  int st = cast_state_from(ts);
  if (st < 0) {
    fail_msg("cast_state: unknown TransportState '%s'", ts);
    return LQDMC_E_DATA;
  }
  return st;
}

int cast_position(const char *udn, int *pos_s, int *dur_s) {
  if (!pos_s || !dur_s) {
    fail_msg("cast_position: null out");
    return LQDMC_E_ARG;
  }
  *pos_s = 0;
  *dur_s = 0;
  device_t d;
  if (int rc = dev_of(udn, &d)) return rc;
  // The client returns one output argument per exchange, so the two
  // values cost two requests.
  char rel[VALUE_CAP], dur[VALUE_CAP];
  if (int rc = call_avt(&d, "GetPositionInfo", "<InstanceID>0</InstanceID>", "RelTime", rel,
                        sizeof rel))
    return rc;
  if (int rc = call_avt(&d, "GetPositionInfo", "<InstanceID>0</InstanceID>", "TrackDuration",
                        dur, sizeof dur))
    return rc;
  if (hms_to_s(rel, pos_s) != 0) {
    fail_msg("cast_position: bad RelTime '%s'", rel);
    return LQDMC_E_DATA;
  }
  if (hms_to_s(dur, dur_s) != 0) {
    fail_msg("cast_position: bad TrackDuration '%s'", dur);
    return LQDMC_E_DATA;
  }
  return 0;
}

int cast_volume(const char *udn, int set) {
  device_t d;
  if (int rc = dev_of(udn, &d)) return rc;
  if (set < 0) {
    char v[VALUE_CAP];
    if (int rc = rc_get(&d, "GetVolume", "CurrentVolume", v)) return rc;
    errno = 0;
    long x = std::strtol(v, nullptr, 10);
    // A negative volume would read as a failure code, and one beyond int
    // cannot be returned at all.
    if (x < 0 || x > INT_MAX || errno == ERANGE) {
      fail_msg("cast_volume: bad CurrentVolume '%s'", v);
      return LQDMC_E_DATA;
    }
    return static_cast<int>(x);
  }
  if (set > 100) {
    fail_msg("cast_volume: volume must be 0..100");
    return LQDMC_E_ARG;
  }
  char value[16];
  std::snprintf(value, sizeof value, "%d", set);
  return rc_set(udn, &d, "SetVolume", "DesiredVolume", value);
}

int cast_mute(const char *udn, int set) {
  device_t d;
  if (int rc = dev_of(udn, &d)) return rc;
  if (set < 0) {
    char v[VALUE_CAP];
    if (int rc = rc_get(&d, "GetMute", "CurrentMute", v)) return rc;
    return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0;
  }
  return rc_set(udn, &d, "SetMute", "DesiredMute", set ? "1" : "0");
}

int sink_check(const char *udn, const char *mime) {
  if (!mime || !*mime) {
    fail_msg("sink_check: null mime");
    return LQDMC_E_ARG;
  }
  device_t d;
  if (int rc = dev_of(udn, &d)) return rc;
  // Room beyond the bytes that are matched, to tell a list that was cut
  // from one that merely fills them: the client cuts at a UTF-8 boundary,
  // up to three bytes short of the room it has.
  char sink[SINK_CAP + 4];
  int rc = call_cm(&d, "GetProtocolInfo", "", "Sink", sink, sizeof sink);
  if (rc == 0) {
    size_t n = std::strlen(sink);
    // The entry that reaches the end of a cut list is incomplete: it may
    // match by what follows the MIME text within it, never by ending there.
    bool cut = n > SINK_CAP - 1;
    if (cut) n = SINK_CAP - 1;
    size_t mn = std::strlen(mime);
    const char *p = sink, *end = sink + n;
    rc = 0;
    while (p <= end) {
      const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
      const char *e = comma ? comma : end;
      size_t len = static_cast<size_t>(e - p);
      if (len >= mn && std::memcmp(p, mime, mn) == 0) {
        if (len == mn ? (comma || !cut) : (p[mn] == ':' || p[mn] == ';')) {
          rc = 1;
          break;
        }
      }
      if (!comma) break;
      p = comma + 1;
    }
  }
  return rc;
}

// Frame state (locks, error slot, result slot), the configuration record,
// and discovery: SSDP messages, URL resolution, descriptions, the registry.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lqdmc_internal.h"

// ---- frame state -------------------------------------------------------------

plat_mutex g_lock;
plat_mutex g_io_lock;
char g_err[ERR_CAP];
int g_code;
char g_small[SMALL_CAP];
char *g_result;

cfg_t g_cfg;
int g_cfg_init;

namespace {

plat_once_t g_locks_once = PLAT_ONCE_INIT;
plat_once_t g_cfg_once = PLAT_ONCE_INIT;

// Serialises writers of the error text so it never holds a mix of two
// messages.  Statically initialised: set_err may run before the one-time
// initialisation has created the library's locks.
pthread_mutex_t g_err_write = PTHREAD_MUTEX_INITIALIZER;

void locks_init_once() {
  plat_mutex_init(&g_lock);
  plat_mutex_init(&g_io_lock);
}

// Defaults are applied inside their own once-control, so two threads making
// their first call together cannot both apply them, and no later call can
// apply them over a setting an export has already made.
void cfg_init_once() {
  plat_guard g(&g_lock);
  cfg_defaults();
  g_cfg_init = 1;
}

}  // namespace

void lqdmc_init(void) {
  plat_once(&g_locks_once, locks_init_once);
  plat_once(&g_cfg_once, cfg_init_once);
}

void set_err(const char *fmt, ...) {
  char tmp[ERR_CAP];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0) tmp[0] = 0;
  plat_guard g(&g_err_write);
  std::memcpy(g_err, tmp, std::strlen(tmp) + 1);
}

void set_code(int code) { __atomic_store_n(&g_code, code, __ATOMIC_RELAXED); }
int get_code(void) { return __atomic_load_n(&g_code, __ATOMIC_RELAXED); }

const char *result_put(const char *who, const sbuf *b, bool drop_heap) {
  if (b->oom) {
    set_err("%s: out of memory", who);
    return nullptr;
  }
  if (b->n < SMALL_CAP) {
    if (drop_heap) {
      std::free(g_result);
      g_result = nullptr;
    }
    std::memcpy(g_small, sb_str(b), b->n + 1);
    return g_small;
  }
  // Too long for the small text: hand it over whole rather than cut it into
  // invalid JSON.  The copy is made before the old heap text goes, so a
  // refused copy leaves the host reading what it read before, not an older
  // small text that the heap text had been hiding.
  char *p = lq_strndup(b->p, b->n);
  if (!p) {
    set_err("%s: out of memory", who);
    return nullptr;
  }
  std::free(g_result);
  g_result = p;
  return g_result;
}

int result_heap_set(const char *s, size_t n) {
  // Copy before releasing, so s may be the current heap text itself; on
  // failure the slot is still left empty.
  char *p = lq_strndup(s, n);
  std::free(g_result);
  g_result = p;
  return p != nullptr;
}

// ---- configuration -------------------------------------------------------------

namespace {

constexpr const char *CONFIG_KEYS[] = {
    "ssdp_group",      "ssdp_port",  "ssdp_ttl",       "browse_page",  "browse_max_items",
    "browse_cache_ms", "device_max", "desc_max_bytes", "ssdp_disable", "ssdp_if",
};

struct def_key {
  const char *key;
  const char *value;
};

// Applied in this order by cfg_defaults; ssdp_disable starts at 0 from the
// zeroed record.
constexpr def_key DEF_KEYS[] = {
    {"ssdp_group", "239.255.255.250"}, {"ssdp_port", "1900"},
    {"ssdp_ttl", "2"},                 {"browse_page", "256"},
    {"browse_max_items", "100000"},    {"browse_cache_ms", "30000"},
    {"device_max", "64"},              {"desc_max_bytes", "262144"},
    {"ssdp_if", "0.0.0.0"},
};

constexpr const char DEF_GROUP[] = "239.255.255.250";
constexpr const char DEF_IF[] = "0.0.0.0";

// The integer keys: where each lives in the record, its range and default.
struct int_key {
  const char *key;
  int cfg_t::*field;
  int lo, hi, def;
};

constexpr int_key INT_KEYS[] = {
    {"ssdp_port", &cfg_t::ssdp_port, 1, 65535, 1900},
    {"ssdp_ttl", &cfg_t::ssdp_ttl, 1, 255, 2},
    {"browse_page", &cfg_t::browse_page, 1, 1024, 256},
    {"browse_max_items", &cfg_t::browse_max_items, 1, 1000000, 100000},
    {"browse_cache_ms", &cfg_t::browse_cache_ms, 0, 3600000, 30000},
    {"device_max", &cfg_t::device_max, 1, 64, 64},
    {"desc_max_bytes", &cfg_t::desc_max_bytes, 1024, 8388608, 262144},
};

constexpr int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

bool known_key(const char *key) {
  for (const char *k : CONFIG_KEYS)
    if (std::strcmp(k, key) == 0) return true;
  return false;
}

bool ipv4_literal_ok(const char *v) {
  size_t n = std::strlen(v);
  return n >= 1 && n <= 63 && !std::strchr(v, ' ') && parse_ipv4(v, nullptr) == 0;
}

}  // namespace

int cfg_set(const char *key, const char *value) {
  if (!key || !known_key(key)) {
    set_err("unknown config key");
    return LQDMC_E_CONFIG;
  }
  bool group = std::strcmp(key, "ssdp_group") == 0;
  bool iface = std::strcmp(key, "ssdp_if") == 0;
  if (!value) {
    if (group) {
      copy_field(g_cfg.ssdp_group, DEF_GROUP);
    } else if (iface) {
      copy_field(g_cfg.ssdp_if, DEF_IF);
    } else {
      for (const int_key &k : INT_KEYS) g_cfg.*k.field = k.def;
      g_cfg.ssdp_disable = 0;
    }
    return 0;
  }
  if (group || iface) {
    if (!ipv4_literal_ok(value)) {
      set_err(group ? "ssdp_group must be an IPv4 literal" : "ssdp_if must be an IPv4 literal");
      return LQDMC_E_CONFIG;
    }
    copy_field(group ? g_cfg.ssdp_group : g_cfg.ssdp_if, value);
    return 0;
  }
  if (std::strcmp(key, "ssdp_disable") == 0) {
    g_cfg.ssdp_disable = (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0) ? 1 : 0;
    return 0;
  }
  for (const int_key &k : INT_KEYS) {
    if (std::strcmp(k.key, key) != 0) continue;
    char *end = nullptr;
    long v = std::strtol(value, &end, 10);
    if (end == value || *end) {
      set_err("%s must be an integer", key);
      return LQDMC_E_CONFIG;
    }
    // Narrow to the low 32 bits, then clamp: an out-of-range value is not
    // an error.
    int narrowed = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
    g_cfg.*k.field = clamp(narrowed, k.lo, k.hi);
    return 0;
  }
  return 0;
}

void cfg_defaults(void) {
  std::memset(&g_cfg, 0, sizeof g_cfg);
  for (const def_key &d : DEF_KEYS) cfg_set(d.key, d.value);
}

int lqdmc_ssdp_disabled(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  return g_cfg.ssdp_disable;
}

// ---- SSDP messages and URL resolution --------------------------------------------
namespace {

// ASCII lower case for every byte; other bytes map to themselves, so a
// control character never folds onto a letter or a punctuation mark.
struct lower_table {
  unsigned char c[256];
  constexpr lower_table() : c() {
    for (int i = 0; i < 256; i++)
      c[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 0x20 : i);
  }
};
constexpr lower_table LOWER;

inline unsigned char lower(char c) { return LOWER.c[static_cast<unsigned char>(c)]; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// True when the line (trailing CR included, LF excluded) is header `name`:
// the name at the very start in any letter case and ":" right after it.
// Lines under 3 bytes never match.
bool header_line(const char *line, size_t len, std::string_view name) {
  size_t k = name.size();
  if (len < 3 || len <= k || line[k] != ':') return false;
  return ieq(std::string_view(line, k), name);
}

// The value of a matched header line: after the colon, without leading
// spaces and tabs or trailing spaces and CRs (a trailing tab is kept).  The
// view always points into the packet, so an empty value is still told apart
// from an absent header (data() == nullptr).
std::string_view header_value(const char *line, size_t len, size_t name_len) {
  const char *v = line + name_len + 1;
  const char *e = line + len;
  while (v < e && (*v == ' ' || *v == '\t')) v++;
  while (e > v && (e[-1] == ' ' || e[-1] == '\r')) e--;
  return std::string_view(v, static_cast<size_t>(e - v));
}

// Calls f(line, len) for each line of the first n bytes; a line ends at LF
// or at byte n.  Stops early when f returns false.
template <class F>
void each_line(const char *p, size_t n, F f) {
  const char *end = p + n;
  while (p < end) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *le = nl ? nl : end;
    if (!f(p, static_cast<size_t>(le - p)) || !nl) return;
    p = nl + 1;
  }
}

// The headers a message is classified by.
enum header_id { H_ST, H_NT, H_NTS, H_USN, H_LOCATION, H_CACHE_CONTROL };

// The first matching line of each header.  The spans are trivial and left
// unset until seen, so nothing is cleared per datagram beyond two words.
struct ssdp_headers {
  unsigned wanted;  // bits of the headers still to find; the scan stops at 0
  unsigned seen;    // bits of the headers found
  struct {
    const char *p;
    size_t n;
  } v[H_CACHE_CONTROL + 1];

  // An absent header gives a view with data() == nullptr.
  std::string_view get(header_id id) const {
    if (!(seen & (1u << id))) return std::string_view();
    return std::string_view(v[id].p, v[id].n);
  }
};

// Takes the first line of each wanted header in a single pass over the
// packet, dispatching on the first letter of the line, instead of one scan
// per header: a datagram costs one memchr per line.  A reply has no use for
// NT and NTS, a NOTIFY none for ST.
void scan_headers(const char *pkt, size_t n, bool notify, ssdp_headers *h) {
  h->seen = 0;
  h->wanted = (1u << H_USN) | (1u << H_LOCATION) | (1u << H_CACHE_CONTROL) |
              (notify ? (1u << H_NT) | (1u << H_NTS) : (1u << H_ST));
  auto take = [h](header_id id, const char *line, size_t len, std::string_view name) {
    unsigned bit = 1u << id;
    if (!(h->wanted & bit) || !header_line(line, len, name)) return false;
    std::string_view v = header_value(line, len, name.size());
    h->v[id].p = v.data();
    h->v[id].n = v.size();
    h->wanted &= ~bit;
    h->seen |= bit;
    return true;
  };
  each_line(pkt, n, [&](const char *line, size_t len) {
    if (len < 3) return true;
    switch (lower(line[0])) {
      case 's':
        take(H_ST, line, len, "st");
        break;
      case 'n':
        if (!take(H_NT, line, len, "nt")) take(H_NTS, line, len, "nts");
        break;
      case 'u':
        take(H_USN, line, len, "usn");
        break;
      case 'l':
        take(H_LOCATION, line, len, "location");
        break;
      case 'c':
        take(H_CACHE_CONTROL, line, len, "cache-control");
        break;
      default:
        break;
    }
    return h->wanted != 0;
  });
}

// GCC expands a memset or memcpy of a known or bounded size inline as
// `rep stos`/`rep movs`, whose start-up on some x86 cores costs more than
// the few hundred bytes moved here.  Kept out of line (and out of
// interprocedural constant propagation), they reach libc's vector code.
#if defined(__clang__)
#define SSDP_OUT_OF_LINE __attribute__((noinline))
#else
#define SSDP_OUT_OF_LINE __attribute__((noipa))
#endif

SSDP_OUT_OF_LINE void zero_bytes(void *p, size_t n) { std::memset(p, 0, n); }

// Stores a value already checked to fit its field.
SSDP_OUT_OF_LINE void put_field(char *dst, size_t cap, std::string_view v) {
  copy_field(dst, cap, v);
}

inline bool strtol_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lifetime from a CACHE-CONTROL value: the decimal number after the first
// "=", whatever directive name precedes it.  Read within the value only,
// like strtol (leading white space and a sign accepted, stops at the first
// non-digit); values outside the accepted range keep the default.
int max_age_of(std::string_view cc) {
  if (!cc.data()) return SSDP_DEFAULT_MAX_AGE;
  size_t eq = cc.find('=');
  if (eq == std::string_view::npos) return SSDP_DEFAULT_MAX_AGE;
  const char *p = cc.data() + eq + 1;
  const char *e = cc.data() + cc.size();
  while (p < e && strtol_space(*p)) p++;
  bool neg = false;
  if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
  long long v = 0;
  for (; p < e && *p >= '0' && *p <= '9'; p++) {
    // Saturate well above the range; the digits that follow cannot bring
    // the value back into it.
    if (v <= SSDP_MAX_MAX_AGE) v = v * 10 + (*p - '0');
  }
  if (neg) v = -v;
  if (v < SSDP_MIN_MAX_AGE || v > SSDP_MAX_MAX_AGE) return SSDP_DEFAULT_MAX_AGE;
  return static_cast<int>(v);
}

template <size_t N>
bool fits(std::string_view v, const char (&)[N]) {
  return v.size() <= N - 1;
}

constexpr std::string_view REPLY_PREFIX = "HTTP/1.";
constexpr std::string_view NOTIFY_PREFIX = "NOTIFY ";
constexpr std::string_view STATUS_OK = " 200 ";

// True when " 200 " occurs in the first n bytes.  Nearly every reply has
// it right after "HTTP/1.x", so that place is tried before the search.
bool has_status_ok(const char *pkt, size_t n) {
  constexpr size_t at = REPLY_PREFIX.size() + 1;
  if (n >= at + STATUS_OK.size() && std::memcmp(pkt + at, STATUS_OK.data(), STATUS_OK.size()) == 0)
    return true;
  return memmem(pkt, n, STATUS_OK.data(), STATUS_OK.size()) != nullptr;
}

}  // namespace

const char *hdr(const char *pkt, size_t n, const char *name, size_t *vlen) {
  if (!pkt || !name) return nullptr;
  std::string_view want(name);
  std::string_view found;
  each_line(pkt, n, [&](const char *line, size_t len) {
    if (!header_line(line, len, want)) return true;
    found = header_value(line, len, want.size());
    return false;
  });
  if (!found.data()) return nullptr;
  if (vlen) *vlen = found.size();
  return found.data();
}

int ssdp_parse_packet(const char *pkt, size_t n, ssdp_reply *r) {
  if (!r) return SSDP_NONE;
  zero_bytes(r, sizeof *r);
  if (!pkt || n < SSDP_MIN_PACKET || n > SSDP_MAX_PACKET) return SSDP_NONE;
  ssdp_headers h;

  if (str_nieq(pkt, REPLY_PREFIX.data(), REPLY_PREFIX.size())) {
    // The status line is not parsed: the status text anywhere in the
    // packet is what marks a successful answer.  The search stays inside
    // the n bytes; a datagram buffer need not be terminated.
    if (!has_status_ok(pkt, n)) return SSDP_NONE;
    scan_headers(pkt, n, false, &h);
    std::string_view st = h.get(H_ST), usn = h.get(H_USN), loc = h.get(H_LOCATION);
    if (!st.data() || !fits(st, r->st)) return SSDP_BAD_REPLY;
    put_field(r->st, sizeof r->st, st);
    if (!usn.data() || !fits(usn, r->usn)) return SSDP_BAD_REPLY;
    put_field(r->usn, sizeof r->usn, usn);
    if (loc.empty() || !fits(loc, r->location)) return SSDP_BAD_REPLY;
    put_field(r->location, sizeof r->location, loc);
    r->max_age_s = max_age_of(h.get(H_CACHE_CONTROL));
    return SSDP_REPLY;
  }

  if (str_nieq(pkt, NOTIFY_PREFIX.data(), NOTIFY_PREFIX.size())) {
    scan_headers(pkt, n, true, &h);
    std::string_view nts = h.get(H_NTS), nt = h.get(H_NT), usn = h.get(H_USN),
                     loc = h.get(H_LOCATION);
    if (!nts.data()) return SSDP_NONE;
    bool alive = ieq(nts, "ssdp:alive");
    // Anything else, ssdp:update among them, is not a change we track.
    if (!alive && !ieq(nts, "ssdp:byebye")) return SSDP_NONE;
    if (!nt.data() || !fits(nt, r->st)) return SSDP_NONE;
    put_field(r->st, sizeof r->st, nt);
    // A NOTIFY without a usable USN or LOCATION is still an announcement;
    // an over-long one is dropped rather than cut into a wrong identity.
    if (usn.data() && fits(usn, r->usn)) put_field(r->usn, sizeof r->usn, usn);
    if (!alive) return SSDP_BYEBYE;
    if (loc.data() && fits(loc, r->location)) put_field(r->location, sizeof r->location, loc);
    r->max_age_s = max_age_of(h.get(H_CACHE_CONTROL));
    return SSDP_ALIVE;
  }
  return SSDP_NONE;
}

void ssdp_reply_json(sbuf *b, int kind, const ssdp_reply *r) {
  sb_printf(b, "{\"packet_kind\":%d,\"st\":", kind);
  sb_json_str(b, r->st);
  sb_puts(b, ",\"usn\":");
  sb_json_str(b, r->usn);
  sb_puts(b, ",\"location\":");
  sb_json_str(b, r->location);
  sb_printf(b, ",\"max_age\":%d}", r->max_age_s);
}

int split_url(const char *u, char *scheme, size_t sn, char *host, size_t hn, int *port,
              char *path, size_t pn) {
  if (!u || !scheme || !host || !port || !path) return -1;
  const char *sep = std::strstr(u, "://");
  if (!sep) return -1;
  size_t scheme_len = static_cast<size_t>(sep - u);
  if (scheme_len >= sn) return -1;
  const char *h = sep + 3;
  // Only ":" and "/" end the host: a base such as "http://h?x" keeps the
  // query in its host, which nothing in a description relies on.
  size_t host_len = std::strcspn(h, ":/");
  if (host_len >= hn) return -1;
  const char *q = h + host_len;
  // The scheme test is deliberately loose and case-sensitive: "https" (and
  // anything shaped h???s...) defaults to 443, everything else to 80.
  int pt = (scheme_len >= 5 && u[0] == 'h' && u[4] == 's') ? 443 : 80;
  if (*q == ':') {
    long v = std::strtol(q + 1, nullptr, 10);
    pt = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
    const char *slash = std::strchr(q, '/');
    q = slash ? slash : q + std::strlen(q);
  }
  const char *p = "/";
  size_t path_len = 1;
  if (*q == '/') {
    p = q;
    path_len = std::strlen(q);
  }
  if (path_len >= pn) return -1;
  copy_field(scheme, sn, std::string_view(u, scheme_len));
  copy_field(host, hn, std::string_view(h, host_len));
  *port = pt;
  copy_field(path, pn, std::string_view(p, path_len));
  return 0;
}

const char *url_resolve_into(const char *base, const char *ref, char *out, size_t cap) {
  if (!base || !ref || !*base || !out || !cap) {
    set_err("resolve: null url");
    return nullptr;
  }
  size_t lim = cap < URL_OUT_CAP ? cap : URL_OUT_CAP;
  // An absolute reference is taken as it stands, wherever its "://" is.
  if (std::strstr(ref, "://")) {
    copy_field(out, lim, ref);
    return out;
  }
  char scheme[URL_SCHEME_CAP] = {};
  char host[URL_HOST_CAP] = {};
  char path[URL_PATH_CAP] = {};
  int port = 0;
  if (split_url(base, scheme, sizeof scheme, host, sizeof host, &port, path, sizeof path) != 0) {
    set_err("resolve: bad base url");
    return nullptr;
  }
  // The port is always written, default or not, so every resolved URL of a
  // device has the same shape.
  if (ref[0] == '/') {
    std::snprintf(out, lim, "%s://%s:%d%s", scheme, host, port, ref);
    return out;
  }
  // Relative references, "./" and "../" included, are appended to the
  // base's directory as written; servers send plain relative paths.
  char dir[URL_PATH_CAP] = {};
  const char *last = std::strrchr(path, '/');
  copy_field(dir, std::string_view(path, last ? static_cast<size_t>(last - path) + 1 : 0));
  std::snprintf(out, lim, "%s://%s:%d%s%s", scheme, host, port, dir, ref);
  return out;
}

// ---- device descriptions and registry --------------------------------------------
device_t g_dev[DEV_TABLE_CAP];
int g_ndev;

namespace {

int64_t g_clock_offset_ms;  // moved only by tests

// What the description reader is waiting to receive from the next text
// event.  Element names are matched at any depth, so an embedded device's
// fields overwrite the root device's: each field keeps the last value in
// document order.
enum class dev_field { none, device_type, friendly, manufacturer, model_name, udn, dlna_doc };
enum class svc_field { none, type, id, control, eventsub, scpd };

struct desc_name {
  std::string_view name;
  dev_field field;
};
constexpr desc_name DEVICE_FIELDS[] = {
    {"deviceType", dev_field::device_type}, {"friendlyName", dev_field::friendly},
    {"manufacturer", dev_field::manufacturer}, {"modelName", dev_field::model_name},
    {"UDN", dev_field::udn},                   {"X_DLNADOC", dev_field::dlna_doc},
};

struct svc_name {
  std::string_view name;
  svc_field field;
};
constexpr svc_name SERVICE_FIELDS[] = {
    {"serviceType", svc_field::type},      {"serviceId", svc_field::id},
    {"controlURL", svc_field::control},    {"eventSubURL", svc_field::eventsub},
    {"SCPDURL", svc_field::scpd},
};

// The service being read.  Its id is kept at service-URL width and cut to
// the record's width when stored.
struct svc_buf {
  char type[DEV_TEXT_CAP];
  char id[DEV_SVC_URL_CAP];
  char control[DEV_SVC_URL_CAP];
  char eventsub[DEV_SVC_URL_CAP];
  char scpd[DEV_SVC_URL_CAP];
  bool type_seen;
};

void take_device_text(device_t *d, dev_field f, std::string_view t) {
  switch (f) {
    case dev_field::device_type: copy_field(d->device_type, t); break;
    case dev_field::friendly: copy_field(d->friendly, DEV_NAME_MAX + 1, t); break;
    case dev_field::manufacturer: copy_field(d->manufacturer, DEV_NAME_MAX + 1, t); break;
    case dev_field::model_name: copy_field(d->model_name, DEV_NAME_MAX + 1, t); break;
    case dev_field::udn: copy_field(d->udn, t); break;
    case dev_field::dlna_doc: copy_field(d->dlna_doc, DEV_DOC_MAX + 1, t); break;
    case dev_field::none: break;
  }
}

void take_service_text(svc_buf *s, svc_field f, std::string_view t) {
  switch (f) {
    case svc_field::type:
      copy_field(s->type, t);
      s->type_seen = true;
      break;
    case svc_field::id: copy_field(s->id, t); break;
    case svc_field::control: copy_field(s->control, t); break;
    case svc_field::eventsub: copy_field(s->eventsub, t); break;
    case svc_field::scpd: copy_field(s->scpd, t); break;
    case svc_field::none: break;
  }
}

void store_service(device_t *d, const svc_buf &s) {
  if (!s.type_seen || !s.control[0] || d->nsvc >= DEV_SVC_CAP) return;
  device_svc &o = d->svc[d->nsvc++];
  copy_field(o.type, s.type);
  copy_field(o.id, s.id);
  copy_field(o.control, s.control);
  copy_field(o.eventsub, s.eventsub);
  copy_field(o.scpd, s.scpd);
}

bool key_is(const char *a, const char *b) { return a[0] && std::strcmp(a, b) == 0; }

// The entry that replies with this key belong to: the one stored under it,
// or the one whose description a reply with this key led to before.
int find_by_reply_key(const char *key) {
  for (int i = 0; i < g_ndev; i++) {
    const device_t &d = g_dev[i];
    if (!d.desc_ok) continue;
    if (std::strcmp(d.udn_key, key) == 0) return i;
    for (int a = 0; a < d.nalias; a++)
      if (key_is(d.alias_key[a], key)) return i;
  }
  return -1;
}

void note_alias(device_t *d, const char *key) {
  if (std::strcmp(d->udn_key, key) == 0) return;
  for (int a = 0; a < d->nalias; a++)
    if (std::strcmp(d->alias_key[a], key) == 0) return;
  if (d->nalias < DEV_ALIAS_CAP) {
    copy_field(d->alias_key[d->nalias++], key);
    return;
  }
  std::memmove(d->alias_key[0], d->alias_key[1], sizeof d->alias_key[0] * (DEV_ALIAS_CAP - 1));
  copy_field(d->alias_key[DEV_ALIAS_CAP - 1], key);
}

void refresh(device_t *d, int max_age_s, uint64_t now) {
  d->expires_ms = max_age_s;
  d->added_ms = now;
}

// Hands a transport's text back exactly once.  A transport without free_buf
// cannot take it back; leaking is better than calling through NULL.
void io_release(const velkor_io *io, char *p) {
  if (p && io->free_buf) io->free_buf(io->ctx, p);
}

}  // namespace

uint64_t devices_now_ms(void) {
  return plat_now_ms() + static_cast<uint64_t>(__atomic_load_n(&g_clock_offset_ms, __ATOMIC_RELAXED));
}

void devices_clock_shift(int64_t ms) { __atomic_add_fetch(&g_clock_offset_ms, ms, __ATOMIC_RELAXED); }

int desc_parse(const char *xml, const char *location, device_t *d, char *err, size_t errn) {
  if (!xml || !*xml) {
    copy_field(err, errn, "empty description");
    return -1;
  }
  lqdmc_init();
  size_t max;
  {
    plat_guard g(&g_lock);
    max = static_cast<size_t>(g_cfg.desc_max_bytes);
  }
  size_t len = std::strlen(xml);
  if (len > max) {
    copy_field(err, errn, "description over desc_max_bytes");
    return -1;
  }
  xmlrd *x = xml_open(xml, len, err, errn);
  if (!x) return -1;
  copy_field(d->location, location ? location : "");

  dev_field dev_wait = dev_field::none;
  bool base_wait = false;
  bool in_svc = false;
  svc_field svc_wait = svc_field::none;
  svc_buf sv{};
  const char *s;
  size_t n;
  for (int ev; (ev = xml_next(x, &s, &n)) > 0;) {
    std::string_view t(s, n);
    if (ev == XML_EV_START) {
      if (t == "URLBase") {
        base_wait = true;
      } else if (t == "service") {
        sv = svc_buf{};
        in_svc = true;
        svc_wait = svc_field::none;
      } else {
        bool dev_name = false;
        for (const desc_name &f : DEVICE_FIELDS)
          if (t == f.name) {
            dev_wait = f.field;
            dev_name = true;
          }
        if (!dev_name && in_svc)
          for (const svc_name &f : SERVICE_FIELDS)
            if (t == f.name) svc_wait = f.field;
      }
    } else if (ev == XML_EV_TEXT) {
      // An awaited field takes the next run of text wherever it comes from,
      // so an empty element hands its turn to what follows it.
      take_device_text(d, dev_wait, t);
      if (base_wait) {
        copy_field(d->base, t);
        base_wait = false;
      }
      take_service_text(&sv, svc_wait, t);
      dev_wait = dev_field::none;
      svc_wait = svc_field::none;
    } else if (ev == XML_EV_END && in_svc && t == "service") {
      store_service(d, sv);
      in_svc = false;
      svc_wait = svc_field::none;
    }
  }
  // A reader failure part-way only ends the reading: what was read so far
  // is judged like a whole document.
  xml_close(x);

  if (!d->udn[0]) {
    copy_field(err, errn, "description has no UDN");
    return -1;
  }
  if (!d->device_type[0]) {
    copy_field(err, errn, "description has no deviceType");
    return -1;
  }
  if (!d->base[0]) copy_field(d->base, d->location);
  for (int i = 0; i < d->nsvc; i++) {
    device_svc &v = d->svc[i];
    if (std::strstr(v.control, "://")) continue;
    // An unresolvable control URL stays as written; the resolver leaves its
    // message in the error text, and the description is still usable.
    char out[URL_OUT_CAP];
    if (url_resolve_into(d->base, v.control, out, sizeof out)) copy_field(v.control, out);
  }
  return 0;
}

int device_kind_of(const char *device_type) {
  if (std::strstr(device_type, "device:MediaRenderer:")) return DEV_KIND_RENDERER;
  if (std::strstr(device_type, "device:MediaServer:")) return DEV_KIND_SERVER;
  return DEV_KIND_NONE;
}

void udn_key_of(const char *usn_or_udn, char *out) {
  out[0] = 0;
  if (!usn_or_udn) return;
  std::string_view v(usn_or_udn);
  size_t u = v.find("uuid:");
  if (u != std::string_view::npos) v.remove_prefix(u + 5);
  size_t e = v.find("::");
  if (e != std::string_view::npos) v = v.substr(0, e);
  size_t n = copy_field(out, DEV_UDN_CAP, v);
  for (size_t i = 0; i < n; i++)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
}

device_t *device_find(const char *udn_key) {
  for (int i = 0; i < g_ndev; i++)
    if (std::strcmp(g_dev[i].udn_key, udn_key) == 0) return &g_dev[i];
  return nullptr;
}

void devices_remove_at(int i) {
  g_ndev--;
  if (i != g_ndev) g_dev[i] = g_dev[g_ndev];
}

void devices_purge(void) {
  uint64_t now = devices_now_ms();
  for (int i = 0; i < g_ndev;) {
    const device_t &d = g_dev[i];
    if (d.expires_ms > 0 && now >= static_cast<uint64_t>(d.expires_ms) * 1000 + d.added_ms)
      devices_remove_at(i);
    else
      i++;
  }
}

int devices_add_from_reply(const ssdp_reply *r, char *err, size_t errn) {
  char key[DEV_UDN_CAP];
  const char *named = r->usn[0] ? r->usn : r->st;
  udn_key_of(named, key);
  // Only a UUID identifies one device; a key made from a bare type URN
  // (an ST without USN) is shared by every device of that type.
  bool by_uuid = std::strstr(named, "uuid:") != nullptr;
  if (!key[0]) {
    copy_field(err, errn, "no UDN in reply");
    return -1;
  }
  lqdmc_init();
  {
    plat_guard g(&g_lock);
    int i = find_by_reply_key(key);
    if (i >= 0) {
      refresh(&g_dev[i], r->max_age_s, devices_now_ms());
      return 0;
    }
    if (g_ndev >= g_cfg.device_max) {
      std::snprintf(err, errn, "device cache full (%d)", g_cfg.device_max);
      return -1;
    }
  }

  // From here until the commit no lock is held: a slow device must not
  // block other calls.
  const velkor_io *io = lqdmc_io_current();
  if (!io || !io->http_get) {
    copy_field(err, errn, "no velkor_io backend");
    return -1;
  }
  char *body = nullptr;
  char *terr = nullptr;
  long code = 0;
  int rc = io->http_get(io->ctx, r->location, &body, &code, &terr);
  if (rc != 0 || !body) {
    std::snprintf(err, errn, "description fetch failed: %s", terr ? terr : "transport error");
    io_release(io, terr);
    io_release(io, body);
    return -1;
  }
  io_release(io, terr);

  // The status is not examined: whatever body arrives is read as a
  // description, and refused there if it is none.
  device_t nd{};
  int prc = desc_parse(body, r->location, &nd, err, errn);
  io_release(io, body);
  if (prc != 0) return -1;
  udn_key_of(nd.udn, nd.udn_key);
  nd.kind = device_kind_of(nd.device_type);
  if (nd.kind == DEV_KIND_NONE) {
    std::snprintf(err, errn, "%s is %s: not a media device (Hue-style false positive dropped)",
                  nd.friendly[0] ? nd.friendly : nd.udn, nd.device_type);
    return -1;
  }
  uint64_t now = devices_now_ms();
  nd.expires_ms = r->max_age_s;
  nd.added_ms = nd.fetched_ms = now;
  nd.desc_ok = 1;
  if (by_uuid) note_alias(&nd, key);

  plat_guard g(&g_lock);
  // Another call may have stored this device meanwhile, under the reply's
  // key or under the description's.  A reply whose key is not the
  // description's (an embedded device's USN, say) must still land on the
  // one entry of its device.  An empty description key (a UDN of "uuid:"
  // alone) names no device, so it never joins two records.
  int i = find_by_reply_key(key);
  if (i < 0 && nd.udn_key[0]) i = find_by_reply_key(nd.udn_key);
  if (i >= 0) {
    refresh(&g_dev[i], r->max_age_s, now);
    if (by_uuid) note_alias(&g_dev[i], key);
    return 0;
  }
  if (g_ndev >= g_cfg.device_max) {
    std::snprintf(err, errn, "device cache full (%d)", g_cfg.device_max);
    return -1;
  }
  g_dev[g_ndev++] = nd;
  return 0;
}

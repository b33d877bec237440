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
  // invalid JSON.
  if (!result_heap_set(b->p, b->n)) {
    set_err("%s: out of memory", who);
    return nullptr;
  }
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
// (devices: code goes here)

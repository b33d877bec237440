// SSDP messages: search replies and NOTIFY announcements read into records,
// and their JSON text.
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "discovery/ssdp.h"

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
enum header_id { H_ST, H_NT, H_NTS, H_USN, H_LOCATION, H_CACHE_CONTROL, H_BOOTID, H_CONFIGID };

// The first matching line of each header.  The spans are trivial and left
// unset until seen, so nothing is cleared per datagram beyond two words.
struct ssdp_headers {
  unsigned wanted;  // bits of the headers still to find; the scan stops at 0
  unsigned seen;    // bits of the headers found
  struct {
    const char *p;
    size_t n;
  } v[H_CONFIGID + 1];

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
  h->wanted = (1u << H_USN) | (1u << H_LOCATION) | (1u << H_CACHE_CONTROL) | (1u << H_BOOTID) |
              (1u << H_CONFIGID) | (notify ? (1u << H_NT) | (1u << H_NTS) : (1u << H_ST));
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
        if (!take(H_CACHE_CONTROL, line, len, "cache-control")) take(H_CONFIGID, line, len, "configid.upnp.org");
        break;
      case 'b':
        take(H_BOOTID, line, len, "bootid.upnp.org");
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

// A BOOTID or CONFIGID value: a decimal number of at most 10 digits (the
// counters are 31-bit), else SSDP_NO_ID.
long long counter_of(std::string_view v) {
  if (!v.data() || v.empty() || v.size() > 10) return SSDP_NO_ID;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return SSDP_NO_ID;
    n = n * 10 + (c - '0');
  }
  return n;
}

void take_counters(const ssdp_headers &h, ssdp_reply *r) {
  r->boot_id = counter_of(h.get(H_BOOTID));
  r->config_id = counter_of(h.get(H_CONFIGID));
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
  r->boot_id = r->config_id = SSDP_NO_ID;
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
    take_counters(h, r);
    return SSDP_REPLY;
  }

  if (str_nieq(pkt, NOTIFY_PREFIX.data(), NOTIFY_PREFIX.size())) {
    scan_headers(pkt, n, true, &h);
    std::string_view nts = h.get(H_NTS), nt = h.get(H_NT), usn = h.get(H_USN),
                     loc = h.get(H_LOCATION);
    if (!nts.data()) return SSDP_NONE;
    bool alive = ieq(nts, "ssdp:alive");
    bool update = !alive && ieq(nts, "ssdp:update");
    if (!alive && !update && !ieq(nts, "ssdp:byebye")) return SSDP_NONE;
    if (!nt.data() || !fits(nt, r->st)) return SSDP_NONE;
    put_field(r->st, sizeof r->st, nt);
    // A NOTIFY without a usable USN or LOCATION is still an announcement;
    // an over-long one is dropped rather than cut into a wrong identity.
    if (usn.data() && fits(usn, r->usn)) put_field(r->usn, sizeof r->usn, usn);
    take_counters(h, r);
    if (!alive && !update) return SSDP_BYEBYE;
    if (loc.data() && fits(loc, r->location)) put_field(r->location, sizeof r->location, loc);
    if (update) return SSDP_UPDATE;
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

// Utilities for the serving side of DLNA: the extension table and the
// protocolInfo texts built from it, HTTP byte ranges, dates, identifiers
// (FNV-1a, SHA-1, UUIDs) and the natural order of file names.
#include <cstdio>

#include "base/media.h"
#include "base/plat.h"
#include "base/text.h"

// ---- extension table ----------------------------------------------------------

const mime_ent MIMES[MIMES_COUNT] = {
    {"mp4", "video/mp4", MC_VIDEO},
    {"m4v", "video/mp4", MC_VIDEO},
    {"mkv", "video/x-matroska", MC_VIDEO},
    {"avi", "video/x-msvideo", MC_VIDEO},
    {"webm", "video/webm", MC_VIDEO},
    {"mov", "video/quicktime", MC_VIDEO},
    {"ts", "video/mp2t", MC_VIDEO},
    {"m2ts", "video/mp2t", MC_VIDEO},
    {"mts", "video/mp2t", MC_VIDEO},
    {"mpg", "video/mpeg", MC_VIDEO},
    {"mpeg", "video/mpeg", MC_VIDEO},
    {"vob", "video/mpeg", MC_VIDEO},
    {"flv", "video/x-flv", MC_VIDEO},
    {"f4v", "video/x-flv", MC_VIDEO},
    {"wmv", "video/x-ms-wmv", MC_VIDEO},
    {"ogv", "video/ogg", MC_VIDEO},
    {"3gp", "video/3gpp", MC_VIDEO},
    {"rm", "application/vnd.rn-realmedia", MC_VIDEO},
    {"rmvb", "application/vnd.rn-realmedia", MC_VIDEO},
    {"mp3", "audio/mpeg", MC_AUDIO},
    {"m4a", "audio/mp4", MC_AUDIO},
    {"aac", "audio/aac", MC_AUDIO},
    {"flac", "audio/flac", MC_AUDIO},
    {"wav", "audio/wav", MC_AUDIO},
    {"wma", "audio/x-ms-wma", MC_AUDIO},
    {"ogg", "audio/ogg", MC_AUDIO},
    {"oga", "audio/ogg", MC_AUDIO},
    {"opus", "audio/ogg", MC_AUDIO},
    {"jpg", "image/jpeg", MC_IMAGE},
    {"jpeg", "image/jpeg", MC_IMAGE},
    {"png", "image/png", MC_IMAGE},
    {"gif", "image/gif", MC_IMAGE},
    {"bmp", "image/bmp", MC_IMAGE},
    {"heic", "image/heic", MC_IMAGE},
    {"heif", "image/heic", MC_IMAGE},
    {"webp", "image/webp", MC_IMAGE},
    {"srt", "text/srt", MC_SUB},
    {"ass", "text/x-ass", MC_SUB},
    {"ssa", "text/x-ass", MC_SUB},
    {"vtt", "text/vtt", MC_SUB},
    {"sub", "text/plain", MC_SUB},
    {"smi", "application/smil", MC_SUB},
};

const mime_ent *mime_lookup(const char *filename) {
  if (!filename) return nullptr;
  const char *dot = std::strrchr(filename, '.');
  if (!dot || !dot[1]) return nullptr;
  const char *ext = dot + 1;
  // A separator after the dot means the dot belongs to a directory name.
  if (std::strpbrk(ext, "/\\")) return nullptr;
  for (const mime_ent &m : MIMES)
    if (str_ieq(ext, m.ext)) return &m;
  return nullptr;
}

const char *mclass_upnp(int mc) {
  switch (mc) {
    case MC_VIDEO: return "object.item.videoItem";
    case MC_AUDIO: return "object.item.audioItem.musicTrack";
    case MC_IMAGE: return "object.item.imageItem.photo";
    default: return "";
  }
}

const char *dlna_4th(int mc) {
  switch (mc) {
    case MC_VIDEO:
    case MC_AUDIO: return "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    case MC_IMAGE: return "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000";
    default: return "*";
  }
}

void protocol_info(sbuf *b, const mime_ent *m) {
  sb_puts(b, "http-get:*:");
  if (m) sb_puts(b, m->mime);
  sb_putc(b, ':');
  sb_puts(b, dlna_4th(m ? m->mclass : MC_NONE));
}

void protocol_info_list(sbuf *b) {
  bool first = true;
  for (size_t i = 0; i < MIMES_COUNT; i++) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; j++) seen = std::strcmp(MIMES[j].mime, MIMES[i].mime) == 0;
    if (seen) continue;
    if (!first) sb_putc(b, ',');
    protocol_info(b, &MIMES[i]);
    first = false;
  }
}

// ---- byte ranges --------------------------------------------------------------

namespace {

const char *skip_blank(const char *p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int range_parse(const char *hdr, long long size, long long *a, long long *b) {
  if (!hdr || size < 0) return -1;
  const char *p = str_iprefix(skip_blank(hdr), "bytes");
  if (!p) return -1;
  p = skip_blank(p);
  if (*p != '=') return -1;
  p = skip_blank(p + 1);

  if (*p == '-' && is_digit(p[1])) {
    p++;
    long long n;
    if (parse_ll(&p, &n) != 0) return -1;
    if (*skip_blank(p)) return -1;
    if (size == 0 || n == 0) return 416;
    long long len = n < size ? n : size;
    *a = size - len;
    *b = size - 1;
    return 0;
  }

  long long x, y = -1;
  if (parse_ll(&p, &x) != 0) return -1;
  p = skip_blank(p);
  if (*p != '-') return -1;
  p = skip_blank(p + 1);
  if (is_digit(*p) && parse_ll(&p, &y) != 0) return -1;
  if (*skip_blank(p)) return -1;
  if (y >= 0 && y < x) return -1;
  if (x >= size) return 416;
  *a = x;
  *b = (y >= 0 && y < size) ? y : size - 1;
  return 0;
}

// ---- dates --------------------------------------------------------------------

namespace {

// A UTC instant broken into calendar fields.  The year is 64-bit because
// the whole int64_t range of seconds reaches years near ±292 billion.
struct civil_time {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
  int hour, min, sec;
  int wday;  // 0 = Sunday
};

// Days since 1970-01-01 to a proleptic Gregorian date, by whole 400-year
// eras (146,097 days each), so no library time function and no 32-bit
// time_t limits the range.
civil_time to_civil(int64_t t) {
  civil_time c;
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  c.hour = static_cast<int>(secs / 3600);
  c.min = static_cast<int>(secs / 60 % 60);
  c.sec = static_cast<int>(secs % 60);
  // 1970-01-01 was a Thursday.
  c.wday = static_cast<int>(((days % 7) + 11) % 7);

  // Count from 0000-03-01 so the leap day falls at the end of each year.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;                                 // 0 to 146096
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 to 399
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // 0 to 365
  int64_t mp = (5 * doy + 2) / 153;                               // 0 = March
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

constexpr const char *WDAY[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *MONTH[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void iso8601(int64_t t, char *out) {
  civil_time c = to_civil(t);
  std::snprintf(out, ISO8601_CAP, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.min, c.sec);
}

void http_date(int64_t t, char *out) {
  civil_time c = to_civil(t);
  std::snprintf(out, HTTP_DATE_CAP, "%s, %02d %s %04lld %02d:%02d:%02d GMT", WDAY[c.wday], c.day,
                MONTH[c.month - 1], static_cast<long long>(c.year), c.hour, c.min, c.sec);
}

// ---- identifiers --------------------------------------------------------------

uint64_t fnv1a64(const char *s, size_t n, uint64_t h) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

namespace {
constexpr char HEX[] = "0123456789abcdef";
}

void id_hex(uint64_t v, char *out) {
  for (int i = 15; i >= 0; i--) {
    out[i] = HEX[v & 15];
    v >>= 4;
  }
  out[16] = 0;
}

int id_valid(const char *s) {
  if (!s) return 0;
  for (int i = 0; i < 16; i++) {
    char c = s[i];
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return 0;  // the terminator fails here too
  }
  return s[16] == 0;
}

namespace {

constexpr size_t SHA1_BLOCK = 64;  // bytes per compression step

// One SHA-1 compression step of a 64-byte block into the state h.
void sha1_block(uint32_t h[5], const unsigned char *block);

constexpr uint32_t rol(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Streaming SHA-1: whole blocks go straight to sha1_block, the tail waits
// in buf.  Lets a digest run over several pieces without joining them.
struct sha1_ctx {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  unsigned char buf[SHA1_BLOCK];
  size_t bufn = 0;
  uint64_t total = 0;  // bytes hashed so far

  void update(const unsigned char *p, size_t n) {
    total += n;
    if (bufn) {
      size_t k = SHA1_BLOCK - bufn < n ? SHA1_BLOCK - bufn : n;
      std::memcpy(buf + bufn, p, k);
      bufn += k;
      p += k;
      n -= k;
      if (bufn < SHA1_BLOCK) return;
      sha1_block(h, buf);
      bufn = 0;
    }
    for (; n >= SHA1_BLOCK; p += SHA1_BLOCK, n -= SHA1_BLOCK) sha1_block(h, p);
    if (n) std::memcpy(buf, p, n);
    bufn = n;
  }

  void finish(unsigned char *out) {
    uint64_t bits = total * 8;
    buf[bufn++] = 0x80;
    // The 8-byte length must fit after the marker; otherwise pad a block.
    if (bufn > SHA1_BLOCK - 8) {
      std::memset(buf + bufn, 0, SHA1_BLOCK - bufn);
      sha1_block(h, buf);
      bufn = 0;
    }
    std::memset(buf + bufn, 0, SHA1_BLOCK - 8 - bufn);
    for (int i = 0; i < 8; i++) buf[SHA1_BLOCK - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    sha1_block(h, buf);
    for (int i = 0; i < 5; i++)
      for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  }
};

void uuid_format(const unsigned char *u, char *out) {
  char *o = out;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
    *o++ = HEX[u[i] >> 4];
    *o++ = HEX[u[i] & 15];
  }
  *o = 0;
}

void uuid_mark(unsigned char *u, int version) {
  u[6] = static_cast<unsigned char>((u[6] & 0x0F) | (version << 4));
  u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
}

void sha1_block(uint32_t h[5], const unsigned char *block) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void sha1(const void *data, size_t n, unsigned char *out) {
  sha1_ctx ctx;
  ctx.update(static_cast<const unsigned char *>(data), n);
  ctx.finish(out);
}

void uuid_v5_url(const char *name, char *out) {
  // The URL namespace 6ba7b811-9dad-11d1-80b4-00c04fd430c8 as bytes.
  static constexpr unsigned char NS_URL[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                               0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // Hashing the namespace and the name as two pieces needs no joined copy,
  // so the UUID can never depend on whether memory was available.
  sha1_ctx ctx;
  ctx.update(NS_URL, sizeof NS_URL);
  if (name) ctx.update(reinterpret_cast<const unsigned char *>(name), std::strlen(name));
  unsigned char d[SHA1_LEN];
  ctx.finish(d);
  uuid_mark(d, 5);
  uuid_format(d, out);
}

void uuid_v4(char *out) {
  unsigned char u[16];
  for (int i = 0; i < 4; i++) {
    uint32_t r = plat_random32();
    std::memcpy(u + 4 * i, &r, 4);
  }
  uuid_mark(u, 4);
  uuid_format(u, out);
}

// ---- natural order ------------------------------------------------------------

int natcmp(const char *a, const char *b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : int{c}; };
  while (*x && *y) {
    if (digit(*x) && digit(*y)) {
      // Leading zeros do not count, but a run of zeros keeps its last one.
      while (x[0] == '0' && digit(x[1])) x++;
      while (y[0] == '0' && digit(y[1])) y++;
      size_t nx = 0, ny = 0;
      while (digit(x[nx])) nx++;
      while (digit(y[ny])) ny++;
      if (nx != ny) return nx < ny ? -1 : 1;
      int c = std::memcmp(x, y, nx);
      if (c) return c < 0 ? -1 : 1;
      x += nx;
      y += ny;
      continue;
    }
    int cx = fold(*x), cy = fold(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    x++;
    y++;
  }
  if (*x || *y) return *x ? 1 : -1;
  int c = std::strcmp(a, b);
  return (c > 0) - (c < 0);
}

// Allocation with a test-only failure switch, the string builder and its
// escaping writers, and small locale-free text utilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#define LQ_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Every allocation whose failure the library reports ("out of memory") goes
// through these, so tests can make allocations fail on purpose.

void *lq_malloc(size_t n);
void *lq_realloc(void *p, size_t n);
void *lq_calloc(size_t count, size_t size);
char *lq_strndup(const char *s, size_t n);  // n bytes + terminator
// Whole pages straight from the system, for large stores that grow and
// shrink: they live outside the C heap, so giving pages back neither leaves
// holes in it nor moves its top under the allocations around them.  Sizes
// are rounded up to whole pages by the system; the same failure switch
// applies.  lq_pages_resize moves the block when it grows and keeps it in
// place when it shrinks; on failure it returns NULL and p stays valid.
void *lq_pages(size_t n);
void *lq_pages_resize(void *p, size_t old_n, size_t new_n);
void lq_pages_free(void *p, size_t n);
// Test-only: let the next `skip` allocations succeed, then fail `count` of
// them (count < 0: fail all until reset).  lq_alloc_fail(0, 0) turns it off.
void lq_alloc_fail(long skip, long count);
// Test-only: how many allocations have been refused since the last reset.
long lq_alloc_failed(void);


struct sbuf {
  char *p;
  size_t n;
  size_t cap;
  int oom;
};

// First block size of an sbuf; later growth doubles it.
constexpr size_t SB_FIRST_CAP = 256;
// Scratch size of sb_printf's first formatting pass.
constexpr size_t SB_PRINTF_SCRATCH = 512;

void sb_init(sbuf *b);
void sb_free(sbuf *b);
void sb_reset(sbuf *b);
void sb_putn(sbuf *b, const char *s, size_t n);
void sb_puts(sbuf *b, const char *s);
void sb_putc(sbuf *b, char c);
void sb_printf(sbuf *b, const char *fmt, ...) LQ_PRINTF(2, 3);
void sb_xml(sbuf *b, const char *s);
void sb_json_str(sbuf *b, const char *s);
const char *sb_str(const sbuf *b);

int str_ieq(const char *a, const char *b);
int str_nieq(const char *a, const char *b, size_t n);
const char *str_iprefix(const char *s, const char *prefix);
int parse_ipv4(const char *s, uint32_t *out);
int parse_ll(const char **pp, long long *out);

// ---- UTF-8 -------------------------------------------------------------
// Texts from the network are kept as they came, but every text the library
// hands to the host is cut only between characters and written into JSON
// as valid UTF-8, since a host's platform string functions may refuse, or
// abort on, anything else.

// Per lead byte: the character's length (0 for a byte that begins none)
// and the range its second byte must lie in, which rules out overlong
// forms, surrogates and code points above U+10FFFF.
struct utf8_lead_table {
  unsigned char len[256], lo[256], hi[256];
  constexpr utf8_lead_table() : len(), lo(), hi() {
    for (int c = 0; c < 256; c++) {
      lo[c] = 0x80;
      hi[c] = 0xBF;
      len[c] = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    }
    lo[0xE0] = 0xA0;
    hi[0xED] = 0x9F;
    lo[0xF0] = 0x90;
    hi[0xF4] = 0x8F;
  }
};
inline constexpr utf8_lead_table UTF8_LEAD;

// Bytes of the valid UTF-8 character at p (1 to 4), or minus the bytes one
// U+FFFD stands for when there is none: the longest start of a valid
// sequence, at least 1 (as decoders on the web count them).  p is
// terminated: a 0 byte never continues a character, so no read passes it.
inline int utf8_char(const unsigned char *p) {
  unsigned char c = p[0];
  int len = UTF8_LEAD.len[c];
  if (len == 1) return 1;
  if (!len || p[1] < UTF8_LEAD.lo[c] || p[1] > UTF8_LEAD.hi[c]) return -1;
  if (len > 2 && (p[2] & 0xC0) != 0x80) return -2;
  if (len > 3 && (p[3] & 0xC0) != 0x80) return -3;
  return len;
}

// Where to cut a text after its first n bytes (s holds them) when the byte
// after them is `next`: n itself, or less when that byte continues a
// character that begins among the last three kept bytes, so that no
// character is split.
inline size_t utf8_cut_len(const char *s, size_t n, char next) {
  if ((static_cast<unsigned char>(next) & 0xC0) != 0x80) return n;
  for (size_t k = 1; k <= 3 && k <= n; k++) {
    unsigned char c = static_cast<unsigned char>(s[n - k]);
    if ((c & 0xC0) == 0x80) continue;
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > k ? n - k : n;
  }
  return n;
}

// The bytes of src to keep under a limit of max bytes, cut between
// characters.
inline size_t utf8_keep(const char *src, size_t n, size_t max) {
  return n <= max ? n : utf8_cut_len(src, max, src[max]);
}

// A JSON string escape table: per byte the escape to write, or an empty
// entry to copy the byte.  Control bytes become \u00XX; the quote, the
// backslash, tab, line feed and carriage return get their two-character
// forms, and backspace and form feed too when short_bf is set.  Bytes from
// 0x80 up are marked (a lone 0x01) for the UTF-8 check of sb_json_text.
struct json_esc_table {
  char e[256][7];
  constexpr explicit json_esc_table(bool short_bf) : e() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 1; c < 0x20; c++) {
      char *p = e[c];
      p[0] = '\\';
      p[1] = 'u';
      p[2] = '0';
      p[3] = '0';
      p[4] = hex[c >> 4];
      p[5] = hex[c & 15];
    }
    for (int c = 0x80; c < 0x100; c++) e[c][0] = 1;
    two(0x22, '"');
    two(0x5C, '\\');
    two(0x09, 't');
    two(0x0A, 'n');
    two(0x0D, 'r');
    if (short_bf) {
      two(0x08, 'b');
      two(0x0C, 'f');
    }
  }

 private:
  constexpr void two(int c, char x) {
    e[c][0] = '\\';
    e[c][1] = x;
    e[c][2] = 0;
  }
};

inline constexpr json_esc_table JSON_ESC_U(false);
inline constexpr char UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

// Appends s (NULL: empty) as a JSON string value escaped by table t, and as
// valid UTF-8: each byte sequence that is not UTF-8 becomes U+FFFD.  Runs
// of bytes that need nothing are appended whole.  Every hand-written JSON
// text of the library writes its strings through this.
inline void sb_json_text(sbuf *b, const char *s, const json_esc_table &t) {
  sb_putc(b, '"');
  if (s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *run = p;
    for (; *p; p++) {
      const char *e = t.e[*p];
      if (!*e) continue;
      int skip = 1;
      if (*p >= 0x80) {
        int k = utf8_char(p);
        if (k > 0) {
          p += k - 1;
          continue;
        }
        e = UTF8_REPLACEMENT;
        skip = -k;
      }
      sb_putn(b, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
      sb_puts(b, e);
      p += skip - 1;
      run = p + 1;
    }
    sb_putn(b, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
  }
  sb_putc(b, '"');
}

// Copies the terminated text src into dst[cap] as valid UTF-8: each byte
// sequence that is not UTF-8 becomes U+FFFD, and the copy ends between
// characters where the next one would not fit.  Returns the bytes stored.
inline size_t utf8_clean_copy(char *dst, size_t cap, const char *src) {
  if (!cap) return 0;
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p;) {
    int k = *p < 0x80 ? 1 : utf8_char(p);
    const char *piece = k > 0 ? reinterpret_cast<const char *>(p) : UTF8_REPLACEMENT;
    size_t len = k > 0 ? static_cast<size_t>(k) : sizeof UTF8_REPLACEMENT - 1;
    if (len > cap - 1 - n) break;
    std::memcpy(dst + n, piece, len);
    n += len;
    p += k > 0 ? k : -k;
  }
  dst[n] = 0;
  return n;
}

// Like sb_json_str, but backspace and form feed are written as \u escapes:
// the form of the item and device texts, which write many short strings
// each, so the writer is inline.
inline void sb_json_str_u(sbuf *b, const char *s) { sb_json_text(b, s, JSON_ESC_U); }

// Appends src to the text of `have` bytes in a fixed field of cap bytes,
// keeping at most cap - 1 in all, cut between characters, and terminates
// it.  Returns the new length; *cut (when given) tells whether any of src
// was left out.  Every cut-to-capacity copy goes through this.
inline size_t append_field(char *dst, size_t cap, size_t have, std::string_view src, bool *cut = nullptr) {
  if (!cap) return 0;
  size_t room = cap - 1 - have;
  size_t n = src.size();
  if (n > room) {
    if (room) std::memcpy(dst + have, src.data(), room);
    n = utf8_cut_len(dst, have + room, src[room]);
    if (cut) *cut = true;
  } else {
    if (n) std::memcpy(dst + have, src.data(), n);
    n += have;
  }
  dst[n] = 0;
  return n;
}

// Copies src into a fixed field, cut to the field's capacity minus one
// (between characters), and always terminates it.  Returns the number of
// bytes stored.
template <size_t N>
inline size_t copy_field(char (&dst)[N], std::string_view src) {
  return append_field(dst, N, 0, src);
}
inline size_t copy_field(char *dst, size_t cap, std::string_view src) { return append_field(dst, cap, 0, src); }

// Message buffers handed by exports to internal operations.
constexpr size_t MSG_CAP = 256;

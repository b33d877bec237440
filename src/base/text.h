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

// A JSON string escape table: per byte the escape to write, or an empty
// entry to copy the byte.  Control bytes become \u00XX; the quote, the
// backslash, tab, line feed and carriage return get their two-character
// forms, and backspace and form feed too when short_bf is set.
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

// Like sb_json_str, but backspace and form feed are written as \u escapes:
// the form of the item and device texts, which write many short strings
// each, so the writer is inline.  Runs of bytes that need no escape are
// appended whole.
inline void sb_json_str_u(sbuf *b, const char *s) {
  sb_putc(b, '"');
  if (s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *run = p;
    for (; *p; p++) {
      const char *e = JSON_ESC_U.e[*p];
      if (!*e) continue;
      sb_putn(b, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
      sb_puts(b, e);
      run = p + 1;
    }
    sb_putn(b, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
  }
  sb_putc(b, '"');
}

// Copies src into a fixed field, cut to the field's capacity minus one, and
// always terminates it.  Returns the number of bytes stored.
template <size_t N>
inline size_t copy_field(char (&dst)[N], std::string_view src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  if (n) std::memcpy(dst, src.data(), n);
  dst[n] = 0;
  return n;
}
inline size_t copy_field(char *dst, size_t cap, std::string_view src) {
  if (!cap) return 0;
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  if (n) std::memcpy(dst, src.data(), n);
  dst[n] = 0;
  return n;
}

// Message buffers handed by exports to internal operations.
constexpr size_t MSG_CAP = 256;

// The string builder, its two escaping writers, the small locale-free text
// utilities, and the allocation wrappers with their test-only failure switch.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "base/text.h"

// ---- allocation -----------------------------------------------------------

namespace {

// Failure switch: while s_fail_count != 0, the allocation after s_fail_skip
// more successes fails (s_fail_count < 0 keeps failing).  Atomic so that a
// test may arm it while other threads allocate.
std::atomic<long> s_fail_skip{0};
std::atomic<long> s_fail_count{0};
std::atomic<long> s_failed{0};

bool alloc_should_fail() {
  if (s_fail_count.load(std::memory_order_relaxed) == 0) return false;
  if (s_fail_skip.load(std::memory_order_relaxed) > 0) {
    s_fail_skip.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  long c = s_fail_count.load(std::memory_order_relaxed);
  if (c == 0) return false;
  if (c > 0) s_fail_count.fetch_sub(1, std::memory_order_relaxed);
  s_failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

void lq_alloc_fail(long skip, long count) {
  s_fail_count.store(0);
  s_fail_skip.store(skip < 0 ? 0 : skip);
  s_failed.store(0);
  s_fail_count.store(count);
}

long lq_alloc_failed(void) { return s_failed.load(); }

void *lq_malloc(size_t n) {
  if (alloc_should_fail()) return nullptr;
  return std::malloc(n ? n : 1);
}

void *lq_realloc(void *p, size_t n) {
  if (alloc_should_fail()) return nullptr;
  return std::realloc(p, n ? n : 1);
}

void *lq_calloc(size_t count, size_t size) {
  if (alloc_should_fail()) return nullptr;
  return std::calloc(count ? count : 1, size ? size : 1);
}

namespace {

size_t page_round(size_t n) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

void *lq_pages(size_t n) {
  if (alloc_should_fail()) return nullptr;
  void *p = mmap(nullptr, page_round(n ? n : 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void *lq_pages_resize(void *p, size_t old_n, size_t new_n) {
  if (!p) return lq_pages(new_n);
  size_t from = page_round(old_n ? old_n : 1), to = page_round(new_n ? new_n : 1);
  if (to == from) return p;
  if (to < from) {
    // Giving pages back cannot fail in a way that matters: the block keeps
    // working at its old size.
    munmap(static_cast<char *>(p) + to, from - to);
    return p;
  }
  if (alloc_should_fail()) return nullptr;
#ifdef MREMAP_MAYMOVE
  void *q = mremap(p, from, to, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
#else
  void *q = mmap(nullptr, to, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (q == MAP_FAILED) return nullptr;
  std::memcpy(q, p, from);
  munmap(p, from);
  return q;
#endif
}

void lq_pages_free(void *p, size_t n) {
  if (p) munmap(p, page_round(n ? n : 1));
}

char *lq_strndup(const char *s, size_t n) {
  if (n == SIZE_MAX) return nullptr;
  char *p = static_cast<char *>(lq_malloc(n + 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

// ---- string builder -------------------------------------------------------

void sb_init(sbuf *b) {
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
  b->oom = 0;
}

void sb_free(sbuf *b) {
  std::free(b->p);
  sb_init(b);
}

void sb_reset(sbuf *b) {
  b->n = 0;
  if (b->p) b->p[0] = 0;
  b->oom = 0;
}

namespace {

// 1 when there is room for add more bytes.
int sb_grow(sbuf *b, size_t add) {
  if (b->oom) return 0;
  if (add > SIZE_MAX - 1 - b->n) {
    b->oom = 1;
    return 0;
  }
  size_t need = b->n + add + 1;
  if (b->cap >= need) return 1;
  size_t cap = b->cap ? b->cap : SB_FIRST_CAP;
  while (cap < need) {
    if (cap > SIZE_MAX / 2) {
      b->oom = 1;
      return 0;
    }
    cap *= 2;
  }
  char *p = static_cast<char *>(lq_realloc(b->p, cap));
  if (!p) {
    b->oom = 1;
    return 0;
  }
  if (!b->p) p[0] = 0;
  b->p = p;
  b->cap = cap;
  return 1;
}

}  // namespace

void sb_putn(sbuf *b, const char *s, size_t n) {
  // A piece taken from the buffer's own text must be found again after the
  // growth step, which may move the block.
  uintptr_t at = reinterpret_cast<uintptr_t>(s), base = reinterpret_cast<uintptr_t>(b->p);
  bool own = b->p && at >= base && at < base + b->cap;
  if (!sb_grow(b, n)) return;
  if (own) s = b->p + (at - base);
  if (n) std::memmove(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = 0;
}

void sb_puts(sbuf *b, const char *s) {
  if (s) sb_putn(b, s, std::strlen(s));
}

void sb_putc(sbuf *b, char c) { sb_putn(b, &c, 1); }

void sb_printf(sbuf *b, const char *fmt, ...) {
  char scratch[SB_PRINTF_SCRATCH];
  va_list ap;
  va_start(ap, fmt);
  int len = std::vsnprintf(scratch, sizeof scratch, fmt, ap);
  va_end(ap);
  if (len < 0) return;
  if (static_cast<size_t>(len) < sizeof scratch) {
    sb_putn(b, scratch, static_cast<size_t>(len));
    return;
  }
  if (b->oom || !sb_grow(b, static_cast<size_t>(len))) return;
  va_start(ap, fmt);
  std::vsnprintf(b->p + b->n, static_cast<size_t>(len) + 1, fmt, ap);
  va_end(ap);
  b->n += static_cast<size_t>(len);
}

namespace {

// Per byte: the XML entity to write, "" to drop the byte, or nullptr to
// copy it unchanged.
struct xml_esc_table {
  const char *e[256];
  constexpr xml_esc_table() : e() {
    for (int c = 1; c < 0x20; c++) e[c] = "";
    e[0x09] = e[0x0A] = e[0x0D] = nullptr;
    e[0x26] = "&amp;";
    e[0x3C] = "&lt;";
    e[0x3E] = "&gt;";
    e[0x22] = "&quot;";
    e[0x27] = "&apos;";
  }
};
constexpr xml_esc_table XML_ESC;

// sb_json_str writes backspace and form feed in their short forms.
constexpr json_esc_table JSON_ESC(true);

}  // namespace

void sb_xml(sbuf *b, const char *s) {
  if (!s) return;
  // Runs of bytes that need no escape (nearly all of a URL or a title) are
  // appended whole; only the bytes between them go through the table.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (*p && !b->oom) {
    const unsigned char *run = p;
    while (*p && !XML_ESC.e[*p]) p++;
    if (p > run) sb_putn(b, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
    if (!*p) break;
    sb_puts(b, XML_ESC.e[*p]);
    p++;
  }
}

void sb_json_str(sbuf *b, const char *s) { sb_json_text(b, s, JSON_ESC); }

const char *sb_str(const sbuf *b) { return b->p ? b->p : ""; }

// ---- text utilities ---------------------------------------------------------

namespace {

constexpr unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
}

}  // namespace

int str_ieq(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (;; x++, y++) {
    if (fold(*x) != fold(*y)) return 0;
    if (!*x) return 1;
  }
}

int str_nieq(const char *a, const char *b, size_t n) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; i++) {
    if (fold(x[i]) != fold(y[i])) return 0;
    if (!x[i]) return 1;
  }
  return 1;
}

const char *str_iprefix(const char *s, const char *prefix) {
  if (!s) return nullptr;
  const unsigned char *x = reinterpret_cast<const unsigned char *>(s);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(prefix);
  for (; *y; x++, y++) {
    if (!*x || fold(*x) != fold(*y)) return nullptr;
  }
  return reinterpret_cast<const char *>(x);
}

int parse_ipv4(const char *s, uint32_t *out) {
  if (!s) return -1;
  unsigned char bytes[4];
  const char *p = s;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (*p != '.') return -1;
      p++;
    }
    int v = 0, digits = 0;
    while (*p >= '0' && *p <= '9') {
      if (++digits > 3) return -1;
      v = v * 10 + (*p - '0');
      p++;
    }
    if (digits == 0 || v > 255) return -1;
    bytes[i] = static_cast<unsigned char>(v);
  }
  if (*p) return -1;
  if (out) std::memcpy(out, bytes, 4);
  return 0;
}

int parse_ll(const char **pp, long long *out) {
  const char *p = *pp;
  if (*p < '0' || *p > '9') return -1;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    int d = *p - '0';
    if (v > (INT64_MAX - d) / 10) return -1;
    v = v * 10 + d;
  }
  *out = v;
  *pp = p;
  return 0;
}

// Character classes and reference decoding shared by every XML scanner of
// the library (the pull reader and the SOAP request parser), so that both
// agree byte for byte on what a name is and what a reference means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The scanners use SSE2 where the target has it (every x86-64); elsewhere
// the portable word-at-a-time code runs.  LQDMC_NO_SIMD forces the portable
// code, so that it can be tested on any machine.
#if defined(__SSE2__) && !defined(LQDMC_NO_SIMD)
#define XML_SIMD_SSE2 1
#include <emmintrin.h>
#else
#define XML_SIMD_SSE2 0
#endif

// ---- character classes ------------------------------------------------------

constexpr unsigned char XC_NAME = 1;  // may appear in an element or attribute name
constexpr unsigned char XC_WS = 2;    // white space between markup tokens

// Names are deliberately loose: ASCII letters and digits, '-', '.', ':', '_'
// and every byte from 0x80 up (so UTF-8 names pass without decoding), with no
// rule for the first byte.
constexpr struct xml_class_table {
  unsigned char v[256];
  constexpr xml_class_table() : v() {
    for (int c = 0; c < 256; c++) {
      bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                  c == '_' || c >= 0x80;
      bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      v[c] = static_cast<unsigned char>((name ? XC_NAME : 0) | (ws ? XC_WS : 0));
    }
  }
} XML_CLASS{};

inline bool is_name(unsigned char c) { return XML_CLASS.v[c] & XC_NAME; }
inline bool is_ws(unsigned char c) { return XML_CLASS.v[c] & XC_WS; }

// The high bit of each byte of the word w that is not a name byte; the same
// classes as the table, computed for eight bytes at once.  Every step works
// on 7-bit values with the high bit forced on, so no borrow crosses bytes
// and every bit is exact.
inline uint64_t xml_non_name_bytes(uint64_t w) {
  constexpr uint64_t ONES = 0x0101010101010101ull, HI = 0x8080808080808080ull;
  uint64_t high = w & HI;
  uint64_t x = (w & ~HI) | HI;         // each byte: 0x80 | low seven bits
  uint64_t xl = x | (ONES * 0x20);     // letters folded to lower case
  uint64_t letter = (xl - ONES * 'a') & ~(xl - ONES * ('z' + 1));
  uint64_t punct = (x - ONES * '-') & ~(x - ONES * (':' + 1));  // - . / 0-9 :
  uint64_t slash = ~((x ^ (ONES * '/')) - ONES);                // exact: x^'/' has 0x80 set
  uint64_t under = ~((x ^ (ONES * '_')) - ONES);
  uint64_t name = high | letter | (punct & ~slash) | under;
  return ~name & HI;
}

// End of the run of name bytes starting at p (p itself when there is none).
inline const char *xml_name_end(const char *p, const char *e) {
#if XML_SIMD_SSE2
  // Sixteen bytes at a time with signed compares: bytes from 0x80 up are
  // negative, and each ASCII class is one range.
  const __m128i lo_az = _mm_set1_epi8('a' - 1), hi_az = _mm_set1_epi8('z' + 1);
  const __m128i lo_p = _mm_set1_epi8('-' - 1), hi_p = _mm_set1_epi8(':' + 1);
  const __m128i fold = _mm_set1_epi8(0x20), slash = _mm_set1_epi8('/'), under = _mm_set1_epi8('_');
  const __m128i zero = _mm_setzero_si128();
  while (e - p >= 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i wl = _mm_or_si128(w, fold);
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(wl, lo_az), _mm_cmpgt_epi8(hi_az, wl));
    __m128i punct = _mm_andnot_si128(_mm_cmpeq_epi8(w, slash),
                                     _mm_and_si128(_mm_cmpgt_epi8(w, lo_p), _mm_cmpgt_epi8(hi_p, w)));
    __m128i name = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi8(zero, w), letter),
                                _mm_or_si128(punct, _mm_cmpeq_epi8(w, under)));
    unsigned non = static_cast<unsigned>(~_mm_movemask_epi8(name)) & 0xFFFFu;
    if (non) return p + __builtin_ctz(non);
    p += 16;
  }
#endif
  while (e - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    uint64_t m = xml_non_name_bytes(w);
    if (m) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  while (p < e && is_name(static_cast<unsigned char>(*p))) p++;
  return p;
}

inline const char *xml_skip_ws(const char *p, const char *e) {
  while (p < e && is_ws(static_cast<unsigned char>(*p))) p++;
  return p;
}

// ---- references ---------------------------------------------------------------

// The ';' of a reference must lie at most this many bytes after its '&'.
// Long enough for "&#x10FFFF;" with leading zeros to spare, short enough that
// a stray '&' costs a bounded look-ahead.
constexpr size_t XML_REF_WINDOW = 12;
// Largest output of one reference: a four-byte UTF-8 sequence.
constexpr size_t XML_REF_MAX_OUT = 4;
// Highest Unicode code point.
constexpr uint32_t XML_MAX_CODEPOINT = 0x10FFFF;

// Writes code point cp (at most XML_MAX_CODEPOINT) as UTF-8 into out, which
// has room for XML_REF_MAX_OUT bytes; returns the number of bytes written.
inline size_t xml_put_utf8(uint32_t cp, char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The ';' that closes the reference whose '&' is at amp, searched among the
// XML_REF_WINDOW bytes after it and before e; NULL when there is none.
inline const char *xml_ref_semi(const char *amp, const char *e) {
  size_t avail = static_cast<size_t>(e - amp) - 1;
  if (avail > XML_REF_WINDOW) avail = XML_REF_WINDOW;
  return static_cast<const char *>(std::memchr(amp + 1, ';', avail));
}

// The five predefined entities, the only named references there are.  When
// [amp, e) begins with one written in full ("&lt;" ... "&apos;"), returns
// the character it stands for and sets *len to its length, ';' included;
// else returns 0.  Checked byte by byte: the scanners call this first for
// every '&', and these five are nearly all the references real documents
// hold.
inline char xml_predefined_at(const char *amp, const char *e, size_t *len) {
  size_t avail = static_cast<size_t>(e - amp);
  if (avail >= 4 && amp[3] == ';' && amp[2] == 't' && (amp[1] == 'l' || amp[1] == 'g')) {
    *len = 4;
    return amp[1] == 'l' ? '<' : '>';
  }
  if (avail >= 5 && std::memcmp(amp + 1, "amp;", 4) == 0) {
    *len = 5;
    return '&';
  }
  if (avail >= 6 && std::memcmp(amp + 1, "quot;", 5) == 0) {
    *len = 6;
    return '"';
  }
  if (avail >= 6 && std::memcmp(amp + 1, "apos;", 5) == 0) {
    *len = 6;
    return '\'';
  }
  return 0;
}

// Decodes the body of one reference, the bytes strictly between '&' and ';'
// ([s, e), so s[-1] is the '&' and *e the ';'), into out (room for XML_REF_MAX_OUT bytes).  Returns the number of
// bytes written, or -1 when the reference is bad: a name other than the five
// predefined ones, a character reference without digits or with a stray
// byte, or one naming 0, a surrogate, a code point above 0x10FFFF or a
// control character other than tab, line feed and carriage return.
inline int xml_ref_body(const char *s, const char *e, char *out) {
  size_t n = static_cast<size_t>(e - s);
  if (n == 0) return -1;
  if (s[0] != '#') {
    size_t len = 0;
    char c = xml_predefined_at(s - 1, e + 1, &len);
    if (!c || len != n + 2) return -1;
    out[0] = c;
    return 1;
  }
  const char *p = s + 1;
  bool hex = p < e && (*p == 'x' || *p == 'X');
  if (hex) p++;
  if (p == e) return -1;
  uint32_t cp = 0;
  for (; p < e; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    cp = cp * (hex ? 16 : 10) + d;
    if (cp > XML_MAX_CODEPOINT) return -1;
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  if (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) return -1;
  return static_cast<int>(xml_put_utf8(cp, out));
}

// Decodes one complete reference whose '&' is at amp, within a run ending at
// e.  On success returns the output length (1 to 4) and sets *raw to the
// bytes consumed, the '&' and ';' included; -1 when the reference is bad.
inline int xml_ref_decode(const char *amp, const char *e, char *out, size_t *raw) {
  const char *semi = xml_ref_semi(amp, e);
  if (!semi) return -1;
  int k = xml_ref_body(amp + 1, semi, out);
  if (k > 0) *raw = static_cast<size_t>(semi + 1 - amp);
  return k;
}

// Result of decoding one run of text or one attribute value.
constexpr int XML_DECODE_BAD = -1;      // a bad reference; output ends before it
constexpr int XML_DECODE_DONE = 0;      // the whole run was decoded
constexpr int XML_DECODE_PARTIAL = 1;   // stopped early for lack of room

// Decodes the run [s, e) whole into out (capacity cap >= 1, terminated).
// Never cuts: returns -1 when a reference is bad or the decoded run needs
// more than cap - 1 bytes, else 0 with the length in *outn (optional).
inline int xml_decode_exact(const char *s, const char *e, char *out, size_t cap,
                            size_t *outn = nullptr) {
  size_t o = 0;
  const char *p = s;
  out[0] = 0;
  while (p < e) {
    size_t left = static_cast<size_t>(e - p);
    const char *amp = static_cast<const char *>(std::memchr(p, '&', left));
    size_t plain = amp ? static_cast<size_t>(amp - p) : left;
    if (plain > cap - 1 - o) return -1;
    std::memcpy(out + o, p, plain);
    o += plain;
    p += plain;
    if (!amp) break;
    char tmp[XML_REF_MAX_OUT];
    size_t raw = 0;
    int k = xml_ref_decode(amp, e, tmp, &raw);
    if (k < 0 || static_cast<size_t>(k) > cap - 1 - o) {
      out[o] = 0;
      return -1;
    }
    std::memcpy(out + o, tmp, static_cast<size_t>(k));
    o += static_cast<size_t>(k);
    p += raw;
  }
  out[o] = 0;
  if (outn) *outn = o;
  return 0;
}

// True when every '&' in [s, e) starts a good reference that ends within it.
inline bool xml_refs_valid(const char *s, const char *e) {
  const char *p = s;
  while (p < e) {
    const char *amp = static_cast<const char *>(std::memchr(p, '&', static_cast<size_t>(e - p)));
    if (!amp) return true;
    char tmp[XML_REF_MAX_OUT];
    size_t raw = 0;
    if (xml_ref_decode(amp, e, tmp, &raw) < 0) return false;
    p = amp + raw;
  }
  return true;
}

// What the fuzz targets share: stopping at the first broken invariant, and
// reading a fixed field that must be terminated within its capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Stops the run at a broken invariant, naming it, so libFuzzer keeps the
// input that broke it.
#define CHECK(c)                                                                 \
  do {                                                                           \
    if (!(c)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #c); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

// The length of the text in field f, which must hold its terminator.
template <size_t N>
size_t field_len(const char (&f)[N]) {
  const void *z = std::memchr(f, 0, N);
  CHECK(z != nullptr);
  return static_cast<size_t>(static_cast<const char *>(z) - f);
}

// An exact-size terminated heap copy of n input bytes, so ASan sees any
// read past its end; released with free.
inline char *fuzz_dup(const uint8_t *p, size_t n) {
  char *s = static_cast<char *>(std::malloc(n + 1));
  if (n) std::memcpy(s, p, n);
  s[n] = 0;
  return s;
}

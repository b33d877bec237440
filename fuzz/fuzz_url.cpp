// URL resolver on arbitrary base and reference texts: the result is null or
// a terminated text of at most 1279 characters (less in a smaller buffer),
// a reference with a scheme comes back as its own prefix, and nothing is read
// past either input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery/url.h"
#include "fuzz_support.h"
#include "lqdmc.h"

namespace {

size_t bounded_len(const char *s, size_t cap) {
  const void *z = std::memchr(s, 0, cap);
  CHECK(z != nullptr);
  return static_cast<size_t>(static_cast<const char *>(z) - s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first 0 byte separates the base from the reference; without one
  // the whole input is the base and the reference is empty.
  const uint8_t *z = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  size_t bn = z ? static_cast<size_t>(z - data) : size;
  char *base = fuzz_dup(data, bn);
  char *ref = z ? fuzz_dup(z + 1, size - bn - 1) : fuzz_dup(data, 0);

  char out[URL_OUT_CAP];
  std::memset(out, 'x', sizeof out);
  const char *got = url_resolve_into(base, ref, out, sizeof out);
  if (got) {
    CHECK(got == out);
    size_t len = bounded_len(out, sizeof out);
    CHECK(len <= URL_OUT_CAP - 1);
    if (url_has_scheme(ref)) {
      CHECK(std::strncmp(out, ref, len) == 0);
    } else {
      CHECK(std::strstr(base, "://") != nullptr);
      CHECK(std::strstr(out, "://") != nullptr);
    }
    // The export gives the same text in its own buffer.
    const char *exp = lqdmc_resolve_url(base, ref);
    CHECK(exp && exp != out && std::strcmp(exp, out) == 0);
  } else {
    CHECK(lqdmc_resolve_url(base, ref) == nullptr);
  }

  // A small caller buffer cuts the same text shorter.
  char small[17];
  size_t cap = 1 + (bn % sizeof small);
  const char *cut = url_resolve_into(base, ref, small, cap);
  CHECK((cut != nullptr) == (got != nullptr));
  if (cut) {
    size_t len = bounded_len(small, cap);
    CHECK(std::strncmp(small, out, len) == 0);
  }

  char scheme[URL_SCHEME_CAP], host[URL_HOST_CAP], path[URL_PATH_CAP];
  int port = 0;
  if (split_url(base, scheme, sizeof scheme, host, sizeof host, &port, path, sizeof path) == 0) {
    bounded_len(scheme, sizeof scheme);
    bounded_len(host, sizeof host);
    CHECK(path[0] == '/');
    bounded_len(path, sizeof path);
  }
  std::free(base);
  std::free(ref);
  return 0;
}

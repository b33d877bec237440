// range_parse on arbitrary header values and resource sizes: the first 8
// bytes are the size (any int64_t, negative included), the rest the header
// value.  A satisfiable range must lie inside the resource, and the outputs
// must be left alone on every other result.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/media.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  int64_t sz;
  std::memcpy(&sz, data, 8);
  std::string hdr(reinterpret_cast<const char *>(data) + 8, size - 8);
  const long long UNSET = -12345;
  long long a = UNSET, b = UNSET;
  int rc = range_parse(hdr.c_str(), sz, &a, &b);
  check(rc == 0 || rc == 416 || rc == -1);
  if (sz < 0) check(rc == -1);
  if (rc == 0) {
    check(0 <= a && a <= b && b < sz);
  } else {
    check(a == UNSET && b == UNSET);
  }
  return 0;
}

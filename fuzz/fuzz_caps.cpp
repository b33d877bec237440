// Feeds arbitrary service descriptions to the SCPD reader.  Checks that
// every kept list is terminated within its field, is a run of names each
// followed by ',' with no name empty or longer than the kept maximum, that
// a kept volume range is ordered with a positive step, and that a document
// that fails leaves the record as it was; the sanitizers check the rest.
#include <cstdint>
#include <cstring>

#include "cast/caps.h"
#include "fuzz_support.h"

namespace {

template <size_t N>
void check_list(const char (&list)[N]) {
  size_t n = field_len(list);
  CHECK(n == 0 || list[n - 1] == ',');
  for (const char *p = list; *p;) {
    const char *c = std::strchr(p, ',');
    CHECK(c != nullptr);
    CHECK(c > p && static_cast<size_t>(c - p) <= CAPS_NAME_MAX);
    p = c + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  cast_caps c{};
  // Something already read, as the second service's document finds it.
  std::memcpy(c.actions, "Play,", 6);
  cast_caps before = c;
  char err[128];
  int rc = caps_parse_scpd(reinterpret_cast<const char *>(data), size, &c, err, sizeof err);
  CHECK(rc == 0 || rc == -1);
  if (rc != 0) {
    CHECK(std::memcmp(&c, &before, sizeof c) == 0);
    CHECK(field_len(err) < sizeof err);
    return 0;
  }
  check_list(c.actions);
  check_list(c.seek_modes);
  check_list(c.play_modes);
  CHECK(std::strncmp(c.actions, "Play,", 5) == 0);
  if (c.vol_known) CHECK(c.vol_max > c.vol_min && c.vol_step > 0);
  return 0;
}

// Feeds arbitrary TrackMetaData texts to the reader of what is playing.
// Checks that a text it accepts becomes one JSON object (its braces and
// brackets balanced outside strings, no raw control character inside
// them) and that a refused text leaves the output untouched; the
// sanitizers check the rest.
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "cast/poll.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sbuf b;
  sb_init(&b);
  sb_puts(&b, "x");
  char err[128];
  int rc = track_json(&b, reinterpret_cast<const char *>(data), size, err, sizeof err);
  CHECK(rc == 0 || rc == -1);
  if (rc != 0) {
    CHECK(b.n == 1);
    CHECK(field_len(err) < sizeof err);
  } else if (!b.oom) {
    const char *j = sb_str(&b) + 1;
    CHECK(j[0] == '{');
    int depth = 0;
    bool in_str = false, esc = false;
    for (const char *p = j; *p; p++) {
      unsigned char ch = static_cast<unsigned char>(*p);
      if (in_str) {
        CHECK(ch >= 0x20);
        if (esc) esc = false;
        else if (ch == '\\') esc = true;
        else if (ch == '"') in_str = false;
        continue;
      }
      if (ch == '"') in_str = true;
      else if (ch == '{' || ch == '[') depth++;
      else if (ch == '}' || ch == ']') CHECK(--depth >= 0);
    }
    CHECK(depth == 0 && !in_str);
  }
  sb_free(&b);
  return 0;
}

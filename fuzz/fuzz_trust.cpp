// The URL policy on arbitrary device URLs: a LOCATION with its sender, a
// description URL against the description's own, a redirect and a media
// URL, under each policy.  Invariants: nothing is read past an input, a
// refusal always comes with a message, a URL with a control character is
// never accepted, and what strict accepts lan and open accept too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "discovery/trust.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Two texts separated by the first 0 byte: the URL, and the sender or
  // the URL it is judged against.
  const uint8_t *z = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  size_t an = z ? static_cast<size_t>(z - data) : size;
  char *a = fuzz_dup(data, an);
  char *b = z ? fuzz_dup(z + 1, size - an - 1) : fuzz_dup(data, 0);
  bool ctl = has_ctl(a);
  int prev_loc = -1, prev_dev = -1, prev_redir = -1;
  for (int p = URL_POLICY_STRICT; p <= URL_POLICY_OPEN; p++) {
    char err[MSG_CAP];
    err[0] = 0;
    int loc = trust_location(p, a, b, err, sizeof err);
    CHECK(loc == 0 || err[0]);
    CHECK(!(ctl && loc == 0));
    err[0] = 0;
    int dev = trust_device_url(p, "control URL", a, b, err, sizeof err);
    CHECK(dev == 0 || err[0]);
    CHECK(!(ctl && dev == 0));
    err[0] = 0;
    int redir = trust_redirect(p, b, a, err, sizeof err);
    CHECK(redir == 0 || err[0]);
    // A looser policy never refuses what a stricter one accepted.
    if (prev_loc == 0) CHECK(loc == 0);
    if (prev_dev == 0) CHECK(dev == 0);
    if (prev_redir == 0) CHECK(redir == 0);
    prev_loc = loc, prev_dev = dev, prev_redir = redir;
  }
  CHECK(!(ctl && trust_media_url(a)));
  (void)host_class_of(a);
  std::free(a);
  std::free(b);
  return 0;
}

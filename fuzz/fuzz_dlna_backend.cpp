// Fuzzes the "dlna" backend's configuration and path inputs: the input is a
// configuration text, and also a path.  Invariants: the backend's open
// returns 0 or 8 with one of its two messages, and agrees with the library's
// open; a path splits into terminated parts within their fields, the
// container a prefix of the path without '/', the child what follows the
// first '/', each cut between characters; listing and resolving a path of a server the registry does not
// know give only the backend's codes, never an entry.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapters/dlna_backend.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "lqdmc.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

void check_split(const char *path) {
  dlna_path p;
  std::memset(&p, 'x', sizeof p);
  bool names = split_path(path, &p);
  size_t cn = field_len(p.container);
  size_t kn = field_len(p.child);
  CHECK(names == (cn > 0));
  CHECK(std::memchr(p.container, '/', cn) == nullptr);
  CHECK(std::strncmp(path, p.container, cn) == 0);
  const char *slash = std::strchr(path, '/');
  if (!slash) {
    CHECK(kn == 0);
    CHECK(cn == utf8_keep(path, std::strlen(path), DLNA_CONTAINER_CAP - 1));
  } else {
    CHECK(cn == utf8_keep(path, static_cast<size_t>(slash - path), DLNA_CONTAINER_CAP - 1));
    CHECK(std::strncmp(slash + 1, p.child, kn) == 0);
    CHECK(kn == utf8_keep(slash + 1, std::strlen(slash + 1), DLNA_CHILD_CAP - 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    lqffa_reset();
    return lqdmc_lqffa_register() == 0;
  }();
  CHECK(ready);
  const lqffa_backend *b = lqffa__find("dlna");
  CHECK(b != nullptr);

  char *text = static_cast<char *>(std::malloc(size + 1));
  if (size) std::memcpy(text, data, size);
  text[size] = 0;

  lqffa__clear_error();
  int rc = b->open(b->ctx, text);
  CHECK(rc == 0 || rc == LQFFA_E_BAD_CONFIG);
  const std::string msg = lqffa_last_error();
  if (rc == 0) {
    CHECK(msg.empty());
  } else {
    CHECK(lqffa_last_code() == LQFFA_E_BAD_CONFIG);
    CHECK(msg == "config needs udn" || msg == "config_json is not a JSON object");
  }
  b->close(b->ctx);

  int lrc = lqffa_open("dlna", text);
  CHECK(lrc == 0 || lrc == LQFFA_E_BAD_CONFIG);
  if (rc == 0) CHECK(lrc == 0);
  if (lrc == 0) CHECK(rc == 0);

  check_split(text);
  // No device is registered: every path either names nothing or fails the
  // browse, and no entry comes back.
  if (lrc != 0) CHECK(lqffa_open("dlna", "{\"udn\":\"uuid:nobody\"}") == 0);
  int list_rc = lqffa_list(text);
  CHECK(list_rc == LQFFA_E_NOT_FOUND || list_rc == LQFFA_E_TRANSPORT ||
        (list_rc == LQFFA_E_INVALID_ARG && size > LQFFA_PATH_MAX));
  CHECK(lqffa_count() == 0);
  const char *loc = lqffa_locator(text);
  CHECK(loc == nullptr);
  CHECK(lqffa_last_code() == LQFFA_E_NOT_FOUND || lqffa_last_code() == LQFFA_E_TRANSPORT);
  lqffa_close();
  std::free(text);
  return 0;
}

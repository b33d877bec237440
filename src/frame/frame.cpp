// The library frame: the one-time initialisation, the locks, the error text
// and code, and the result slot.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/plat.h"
#include "base/text.h"
#include "frame/config.h"
#include "frame/frame.h"

plat_mutex g_lock;
plat_mutex g_io_lock;
char g_err[ERR_CAP];
char g_small[SMALL_CAP];
char *g_result;

namespace {

plat_once_t g_locks_once = PLAT_ONCE_INIT;
plat_once_t g_cfg_once = PLAT_ONCE_INIT;

// Serialises writers of the error text so it never holds a mix of two
// messages.  Statically initialised: set_err may run before the one-time
// initialisation has created the library's locks.
pthread_mutex_t g_err_write = PTHREAD_MUTEX_INITIALIZER;

void locks_init_once() {
  plat_mutex_init(&g_lock);
  plat_mutex_init(&g_io_lock);
}

// Defaults are applied inside their own once-control, so two threads making
// their first call together cannot both apply them, and no later call can
// apply them over a setting an export has already made.
void cfg_init_once() {
  plat_guard g(&g_lock);
  cfg_defaults();
  g_cfg_init = 1;
}

}  // namespace

void lqdmc_init(void) {
  plat_once(&g_locks_once, locks_init_once);
  plat_once(&g_cfg_once, cfg_init_once);
}

// Messages quote names, URLs and fault texts from the network: the slot
// holds them as valid UTF-8 (a host may turn the text into a string of its
// platform that refuses anything else), cut between characters.
void set_err(const char *fmt, ...) {
  char tmp[2 * ERR_CAP];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0) tmp[0] = 0;
  char clean[ERR_CAP];
  utf8_clean_copy(clean, sizeof clean, tmp);
  plat_guard g(&g_err_write);
  std::memcpy(g_err, clean, std::strlen(clean) + 1);
}

namespace {
// The last code in the low half, its UPnP error code in the high half.
uint64_t g_codes;

uint64_t codes_load() { return __atomic_load_n(&g_codes, __ATOMIC_RELAXED); }
}  // namespace

void set_code_upnp(int code, int upnp) {
  uint64_t v = static_cast<uint64_t>(static_cast<uint32_t>(upnp)) << 32 | static_cast<uint32_t>(code);
  __atomic_store_n(&g_codes, v, __ATOMIC_RELAXED);
}
void set_code(int code) { set_code_upnp(code, 0); }
int get_code(void) { return static_cast<int>(static_cast<uint32_t>(codes_load())); }
int get_upnp_code(void) { return static_cast<int>(static_cast<uint32_t>(codes_load() >> 32)); }

const char *result_put(const char *who, const sbuf *b, bool drop_heap) {
  if (b->oom) {
    set_err("%s: out of memory", who);
    return nullptr;
  }
  if (b->n < SMALL_CAP) {
    if (drop_heap) {
      std::free(g_result);
      g_result = nullptr;
    }
    std::memcpy(g_small, sb_str(b), b->n + 1);
    return g_small;
  }
  // Too long for the small text: hand it over whole rather than cut it into
  // invalid JSON.  The copy is made before the old heap text goes, so a
  // refused copy leaves the host reading what it read before, not an older
  // small text that the heap text had been hiding.
  char *p = lq_strndup(b->p, b->n);
  if (!p) {
    set_err("%s: out of memory", who);
    return nullptr;
  }
  std::free(g_result);
  g_result = p;
  return g_result;
}

int result_heap_set(const char *s, size_t n) {
  // Copy before releasing, so s may be the current heap text itself; on
  // failure the slot is still left empty.
  char *p = lq_strndup(s, n);
  std::free(g_result);
  g_result = p;
  return p != nullptr;
}

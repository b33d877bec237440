// Transport selection: the record the host installs, the built-in slot, the
// scripted transport, and the override the library's own exchanges see
// first.
#include "base/plat.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "io/io_curl.h"
#include "io/io_fake.h"
#include "lqdmc.h"
#include "velkor-io.h"

namespace {

// All three are guarded by g_io_lock, which is held only around reads and
// writes of them, never around a callback.  It may be taken while g_lock is
// held; g_lock is never taken while it is held.
const velkor_io *g_io;
velkor_io g_io_copy;
const velkor_io *g_io_ovr;

}  // namespace

extern "C" {

LQDMC_API int lqdmc_set_io(const velkor_io *io) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  if (io) {
    g_io_copy = *io;
    g_io = &g_io_copy;
  } else {
    g_io = nullptr;
  }
  return 0;
}

LQDMC_API int lqdmc_use_curl(void) {
  const velkor_io *builtin = lqdmc_io_curl();
  if (!builtin) return LQDMC_E_NO_BUILTIN;
  lqdmc_init();
  plat_guard g(&g_io_lock);
  g_io = builtin;
  return 0;
}

LQDMC_API int lqdmc_use_fake(void) {
  lqdmc_init();
  {
    plat_guard g(&g_io_lock);
    g_io = lqdmc_io_fake();
  }
  plat_guard g(&g_lock);
  g_cfg.ssdp_disable = 1;
  return 0;
}

}  // extern "C"

// Internal: the selection as the library's own HTTP exchanges see it.

const velkor_io *lqdmc_io_current(void) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  if (g_io_ovr) return g_io_ovr;
  if (g_io) return g_io;
  return lqdmc_io_curl();
}

void lqdmc_io_override(const velkor_io *io) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  g_io_ovr = io;
}

void lqdmc_io_override_clear(void) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  g_io_ovr = nullptr;
}

// Transport selection: the record the host installs (a copy of it, or one of
// the library's own records) and the override the library's own exchanges
// see first.
#include "frame/transport.h"

#include "base/plat.h"
#include "frame/frame.h"
#include "velkor-io.h"

namespace {

// All three are guarded by g_io_lock, which is held only around reads and
// writes of them, never around a callback.  It may be taken while g_lock is
// held; g_lock is never taken while it is held.
const velkor_io *g_io;
velkor_io g_io_copy;
const velkor_io *g_io_ovr;

}  // namespace

void io_select_copy(const velkor_io *io) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  if (io) {
    g_io_copy = *io;
    g_io = &g_io_copy;
  } else {
    g_io = nullptr;
  }
}

void io_select_static(const velkor_io *io) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  g_io = io;
}

const velkor_io *lqdmc_io_current(void) {
  lqdmc_init();
  plat_guard g(&g_io_lock);
  if (g_io_ovr) return g_io_ovr;
  return g_io;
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

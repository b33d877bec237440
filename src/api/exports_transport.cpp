// The transport exports: the host's record, the built-in slot and the
// scripted transport.
#include "base/plat.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "io/io_curl.h"
#include "io/io_fake.h"
#include "lqdmc.h"
#include "velkor-io.h"

extern "C" {

LQDMC_API int lqdmc_set_io(const velkor_io *io) {
  io_select_copy(io);
  return 0;
}

LQDMC_API int lqdmc_use_curl(void) {
  const velkor_io *builtin = lqdmc_io_curl();
  if (!builtin) return LQDMC_E_NO_BUILTIN;
  io_select_static(builtin);
  return 0;
}

LQDMC_API int lqdmc_use_fake(void) {
  io_select_static(lqdmc_io_fake());
  lqdmc_init();
  plat_guard g(&g_lock);
  g_cfg.ssdp_disable = 1;
  return 0;
}

}  // extern "C"

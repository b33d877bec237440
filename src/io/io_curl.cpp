// The built-in HTTP transport slot.  This build carries no HTTP client of its
// own: every exchange goes through a transport the host installs, so the slot
// yields no record and lqdmc_use_curl reports that.
#include "io/io_curl.h"

const velkor_io *lqdmc_io_curl(void) { return nullptr; }

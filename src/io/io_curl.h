// The built-in HTTP transport slot.
#pragma once

#include "velkor-io.h"

// The built-in transport's record: this build has none, so NULL.
const velkor_io *lqdmc_io_curl(void);

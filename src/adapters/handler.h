// The content-source handler table "DLNA" for the host's remote-source
// framework.
#pragma once

#include "lqrch.h"

// The constant handler table, valid for the life of the process.
const lqrch_handler *lqdmc_lqrch_handler(void);

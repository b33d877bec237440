// Content browsing: DIDL-Lite parsing into the item table, the item and
// device JSON writers.
#include "lqdmc_internal.h"

// ---- DIDL-Lite and item records ----------------------------------------------------
// (didl: code goes here)

// ---- device JSON ---------------------------------------------------------------------
// (device json: code goes here)

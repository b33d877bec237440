// Transport selection: which velkor_io record the library's own HTTP
// exchanges go through.
#pragma once

#include "velkor-io.h"

// The transport in force for one exchange: the override, else the installed
// record, else NULL (this build carries no HTTP client of its own).  Runs
// the one-time initialisation.  The record is used after the transport lock
// is released; hosts keep it alive while calls are in flight.
const velkor_io *lqdmc_io_current(void);
// Installs a copy of *io as the host's transport; NULL removes it.
void io_select_copy(const velkor_io *io);
// Installs a record the library keeps for the whole process (the built-in
// and scripted transports), without copying it.
void io_select_static(const velkor_io *io);
// A process-wide override that hides the installed transport until cleared.
// The record is not copied: the caller keeps it alive until it clears it.
void lqdmc_io_override(const velkor_io *io);
void lqdmc_io_override_clear(void);

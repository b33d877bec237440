// The exported C interface of the host adapters: the content-source handler
// table and the registration of the "dlna" folder-access backend.  Like
// every export, these let no exception out.
#include "adapters/dlna_backend.h"
#include "adapters/handler.h"
#include "lqdmc.h"
#include "lqrch.h"

extern "C" {

// ---- Host adapters ---------------------------------------------------------------------
LQRCH_API const lqrch_handler *lqrch_get(void) { return lqdmc_lqrch_handler(); }

LQDMC_API const lqrch_handler *lqdmc_lqrch(void) { return lqdmc_lqrch_handler(); }

LQDMC_API int lqdmc_lqffa_register(void) { return lqdmc_lqffa_register_impl(); }

}  // extern "C"

/* A player's first program against an installed library: its headers, its
 * shared object, one call that needs no network. */
#include <stdio.h>
#include <string.h>

#include "lqdmc.h"
#include "velkor-io.h"
#include "lqrch.h"
#include "lqffa.h"

int main(void) {
  const char *v = lqdmc_version();
  if (lqdmc_config("browse_page", "64") != 0) {
    fprintf(stderr, "config: %s\n", lqdmc_last_error());
    return 1;
  }
  const lqrch_handler *h = lqrch_get();
  if (!h || strcmp(h->runtime_type, "DLNA") != 0) {
    fprintf(stderr, "no DLNA handler table\n");
    return 1;
  }
  printf("linked against lqdmc %s\n", v);
  return strcmp(v, "1.0.0") == 0 ? 0 : 1;
}

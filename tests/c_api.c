/* Compiled as C: every public header must be usable from a C host, and the
 * shared object must answer through them. */
#include <stdio.h>
#include <string.h>

#include "lqdmc.h"
#include "velkor-io.h"
#include "lqffa.h"

int main(void) {
  const char *v = lqdmc_version();
  if (!v || strcmp(v, "1.0.0") != 0) {
    fprintf(stderr, "unexpected version %s\n", v ? v : "(null)");
    return 1;
  }
  if (strcmp(lqdmc_last_error(), "") != 0 || lqdmc_last_code() != 0 ||
      strcmp(lqdmc_last_json(), "") != 0) {
    fprintf(stderr, "fresh process should have empty slots\n");
    return 1;
  }
  if (lqdmc_config("nope", "1") != LQDMC_E_CONFIG || lqdmc_last_code() != LQDMC_E_CONFIG ||
      strcmp(lqdmc_last_error(), "unknown config key") != 0) {
    fprintf(stderr, "config error path: %s\n", lqdmc_last_error());
    return 1;
  }
  if (lqdmc_config("ssdp_port", "1901") != 0) return 1;
  puts("ok");
  return 0;
}

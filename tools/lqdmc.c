/*
 * lqdmc - command-line host for the media client library.
 *
 * Loads the shared object the way a player does (dlopen), prints its
 * version and applies key=value settings given on the command line.
 *
 *   lqdmc [--lib PATH] [key=value ...]
 *
 * "key=" sets an empty value; "key" alone restores the key's default.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef LQDMC_DEFAULT_SO
#define LQDMC_DEFAULT_SO "libvelkor-lumeq-dlna-upnp-media-client.so"
#endif

typedef const char *(*text_fn)(void);
typedef int (*config_fn)(const char *, const char *);

static void *sym(void *h, const char *name) {
  void *p = dlsym(h, name);
  if (!p) {
    fprintf(stderr, "lqdmc: %s missing from the library\n", name);
    exit(2);
  }
  return p;
}

int main(int argc, char **argv) {
  const char *lib = getenv("LQDMC_LIB");
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "--lib") == 0) {
    lib = argv[2];
    i = 3;
  }
  if (!lib || !*lib) lib = LQDMC_DEFAULT_SO;
  void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    fprintf(stderr, "lqdmc: cannot load %s: %s\n", lib, dlerror());
    return 2;
  }
  text_fn version = (text_fn)sym(h, "lqdmc_version");
  text_fn last_error = (text_fn)sym(h, "lqdmc_last_error");
  config_fn config = (config_fn)sym(h, "lqdmc_config");

  printf("lqdmc %s\n", version());
  int failures = 0;
  for (; i < argc; i++) {
    char *arg = argv[i];
    char *eq = strchr(arg, '=');
    const char *value = NULL;
    if (eq) {
      *eq = 0;
      value = eq + 1;
    }
    int rc = config(arg, value);
    if (rc == 0)
      printf("%s: %d ok\n", arg, rc);
    else {
      printf("%s: %d %s\n", arg, rc, last_error());
      failures++;
    }
  }
  return failures ? 1 : 0;
}

/*
 * lqdmc - command-line host for the media client library.
 *
 * Loads the shared object the way a player does (dlopen), prints its
 * version, applies key=value settings, then runs an optional command on
 * files, without any network:
 *
 *   lqdmc [--lib PATH] [key=value | key ...] [COMMAND ARGS...]
 *
 *   ssdp FILE             parse one SSDP datagram, print its JSON
 *   desc FILE [LOCATION]  parse a device description, print its JSON
 *   didl FILE             parse a DIDL-Lite text, print the item list JSON
 *   resolve BASE REF      resolve a URL reference against a base URL
 *
 * "key=" sets an empty value; "key" alone restores the key's default.
 * Exit status: 0 when everything succeeded, 1 when a setting or the command
 * failed, 2 for a usage or loading problem.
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
typedef int (*parse1_fn)(const char *);
typedef int (*parse2_fn)(const char *, const char *);
typedef const char *(*resolve_fn)(const char *, const char *);

static void *lib;

static void *sym(const char *name) {
  void *p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "lqdmc: %s missing from the library\n", name);
    exit(2);
  }
  return p;
}

/* The whole file as a 0-terminated text; exits on failure. */
static char *slurp(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(2);
  }
  size_t cap = 65536, n = 0;
  char *buf = malloc(cap);
  size_t got;
  while (buf && (got = fread(buf + n, 1, cap - n - 1, f)) > 0) {
    n += got;
    if (cap - n - 1 == 0) {
      char *grown = realloc(buf, cap * 2);
      if (!grown) {
        free(buf);
        buf = NULL;
        break;
      }
      buf = grown;
      cap *= 2;
    }
  }
  fclose(f);
  if (!buf) {
    fprintf(stderr, "lqdmc: out of memory reading %s\n", path);
    exit(2);
  }
  buf[n] = 0;
  return buf;
}

static int report(int rc) {
  text_fn last_error = (text_fn)sym("lqdmc_last_error");
  text_fn last_json = (text_fn)sym("lqdmc_last_json");
  if (rc != 0) {
    printf("error %d: %s\n", rc, last_error());
    return 1;
  }
  printf("%s\n", last_json());
  return 0;
}

static int command(int argc, char **argv) {
  const char *cmd = argv[0];
  if (strcmp(cmd, "ssdp") == 0 && argc == 2) {
    char *text = slurp(argv[1]);
    int rc = ((parse1_fn)sym("lqdmc_parse_ssdp"))(text);
    free(text);
    return report(rc);
  }
  if (strcmp(cmd, "desc") == 0 && (argc == 2 || argc == 3)) {
    char *text = slurp(argv[1]);
    int rc = ((parse2_fn)sym("lqdmc_parse_description"))(text, argc == 3 ? argv[2] : "");
    free(text);
    return report(rc);
  }
  if (strcmp(cmd, "didl") == 0 && argc == 2) {
    char *text = slurp(argv[1]);
    int rc = ((parse1_fn)sym("lqdmc_parse_didl"))(text);
    free(text);
    return report(rc);
  }
  if (strcmp(cmd, "resolve") == 0 && argc == 3) {
    const char *url = ((resolve_fn)sym("lqdmc_resolve_url"))(argv[1], argv[2]);
    if (!url) {
      printf("error: %s\n", ((text_fn)sym("lqdmc_last_error"))());
      return 1;
    }
    printf("%s\n", url);
    return 0;
  }
  fprintf(stderr, "lqdmc: unknown command or wrong arguments: %s\n", cmd);
  return 2;
}

int main(int argc, char **argv) {
  const char *path = getenv("LQDMC_LIB");
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "--lib") == 0) {
    path = argv[2];
    i = 3;
  }
  if (!path || !*path) path = LQDMC_DEFAULT_SO;
  lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "lqdmc: cannot load %s: %s\n", path, dlerror());
    return 2;
  }
  text_fn version = (text_fn)sym("lqdmc_version");
  text_fn last_error = (text_fn)sym("lqdmc_last_error");
  config_fn config = (config_fn)sym("lqdmc_config");

  printf("lqdmc %s\n", version());
  int failures = 0;
  /* Settings first: every argument that names a key, with or without a
   * value; the first word that is not one starts the command. */
  for (; i < argc; i++) {
    char *arg = argv[i];
    char *eq = strchr(arg, '=');
    if (!eq && (strcmp(arg, "ssdp") == 0 || strcmp(arg, "desc") == 0 ||
                strcmp(arg, "didl") == 0 || strcmp(arg, "resolve") == 0))
      break;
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
  if (i < argc) {
    int rc = command(argc - i, argv + i);
    if (rc == 2) return 2;
    if (rc) failures++;
  }
  return failures ? 1 : 0;
}

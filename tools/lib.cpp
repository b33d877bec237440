/*
 * Binds the program to the media client library at run time. One load call picks a shared object
 * and keeps its handle; after that, thin wrappers look up exports by name and cache the addresses
 * in function-local statics. A required export that is missing is reported by name, while an
 * optional one yields nullptr or a substitute result. Loading must come first: an optional lookup
 * made earlier would cache nullptr for good.
 */
#include "lib.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lqdmc.h"
#include "output.h"

#ifndef LQDMC_BUILD_SO
#define LQDMC_BUILD_SO ""
#endif
#ifndef LQDMC_INSTALLED_SO
#define LQDMC_INSTALLED_SO "../lib/libvelkor-lumeq-dlna-upnp-media-client.so.1"
#endif
#define LQDMC_SONAME "libvelkor-lumeq-dlna-upnp-media-client.so.1"

namespace {

// Null until a load succeeds. No lock guards it, so the load has to finish before other threads
// call a wrapper.
void *g_lib;

// The installed library, found relative to the program itself so that an
// installation anywhere (a temporary prefix too) loads its own copy.
std::string beside_program() {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for the 0 written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  // Keeps the last slash: /opt/a/bin/lqdmc becomes /opt/a/bin/, and the default suffix then leads
  // into /opt/a/bin/../lib/.
  dir.erase(dir.rfind('/') + 1);
  return dir + LQDMC_INSTALLED_SO;
}

}  // namespace

void lib_load(const char *path) {
  if (!path || !*path) path = getenv("LQDMC_LIB");
  if (path && *path) {
    g_lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) fail_load(path, dlerror());
    return;
  }
  std::string candidates[] = {beside_program(), LQDMC_BUILD_SO, LQDMC_SONAME};
  std::string why;
  for (const std::string &c : candidates) {
    // A candidate with a slash is a file path and is skipped when unreadable, so its absence never
    // reaches why. A bare name goes straight to dlopen, which searches the loader's path.
    if (c.empty() || (c.find('/') != std::string::npos && access(c.c_str(), R_OK) != 0)) continue;
    g_lib = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (g_lib) return;
    why = dlerror();
  }
  fail_load(LQDMC_SONAME, why.empty() ? "not found beside the program nor in the loader's path" : why.c_str());
}

std::string lib_file() {
  Dl_info info{};
  // Asks the loader which file holds a known export, since a load by bare name does not tell the
  // path.
  void *sym = lib_find("lqdmc_version");
  return sym && dladdr(sym, &info) && info.dli_fname ? info.dli_fname : "?";
}

void *lib_find(const char *name) { return g_lib ? dlsym(g_lib, name) : nullptr; }

void *lib_need(const char *name) {
  void *p = lib_find(name);
  if (!p) fail_missing(name);
  return p;
}

// Each wrapper looks its export up once (a function-local static is
// initialised once, also when threads race).
#define LQ_CALL(ret, fn, params, args)                                        \
  ret fn params {                                                             \
    using type = ret(*) params;                                               \
    static type call = reinterpret_cast<type>(lib_need("lqdmc_" #fn));        \
    return call args;                                                         \
  }

namespace lq {
// This line defines lq::version(), which calls lqdmc_version. The cast checks nothing, so each
// parameter list here has to match the library's export exactly.
LQ_CALL(const char *, version, (void), ())
LQ_CALL(const char *, last_error, (void), ())
LQ_CALL(int, last_code, (void), ())
LQ_CALL(const char *, last_json, (void), ())
LQ_CALL(int, config, (const char *k, const char *v), (k, v))
LQ_CALL(int, set_io, (const velkor_io *io), (io))
LQ_CALL(int, use_fake, (void), ())
LQ_CALL(int, parse_ssdp, (const char *p), (p))
LQ_CALL(const char *, resolve_url, (const char *b, const char *r), (b, r))
LQ_CALL(int, parse_description, (const char *x, const char *l), (x, l))
LQ_CALL(int, device_count, (void), ())
LQ_CALL(int, find_device, (const char *u), (u))
LQ_CALL(const char *, device_json, (int i), (i))
LQ_CALL(int, discover, (int k, int t), (k, t))
LQ_CALL(int, parse_didl, (const char *d), (d))
LQ_CALL(int, item_count, (void), ())
LQ_CALL(const char *, item_json, (int i), (i))
LQ_CALL(int, total_matches, (void), ())
LQ_CALL(int, update_id, (void), ())
LQ_CALL(int, browse, (const char *u, const char *o, int s, int c, int f), (u, o, s, c, f))
LQ_CALL(void, cache_clear, (void), ())
LQ_CALL(int, cast_allow, (const char *u), (u))
LQ_CALL(int, cast_set_uri, (const char *u, const char *url, const char *m, const char *t),
        (u, url, m, t))
LQ_CALL(int, cast_play, (const char *u), (u))
LQ_CALL(int, cast_pause, (const char *u), (u))
LQ_CALL(int, cast_stop, (const char *u), (u))
LQ_CALL(int, cast_seek, (const char *u, int s), (u, s))
LQ_CALL(int, cast_state, (const char *u), (u))
LQ_CALL(int, cast_position, (const char *u, int *p, int *d), (u, p, d))
LQ_CALL(int, cast_volume, (const char *u, int s), (u, s))
LQ_CALL(int, cast_mute, (const char *u, int s), (u, s))
LQ_CALL(int, sink_check, (const char *u, const char *m), (u, m))
LQ_CALL(int, fake_ssdp, (const char *p, const char *f), (p, f))
LQ_CALL(const char *, cast_poll, (const char *u), (u))
LQ_CALL(const char *, cast_caps, (const char *u), (u))
LQ_CALL(int, cast_skip, (const char *u, int d), (u, d))
LQ_CALL(int, cast_item, (const char *u, int i, int f), (u, i, f))

cast_media_fn cast_media() {
  static cast_media_fn f = reinterpret_cast<cast_media_fn>(lib_find("lqdmc_cast_media"));
  return f;
}

const char *item_meta_json(int i) {
  using type = const char *(*)(int);
  static type f = reinterpret_cast<type>(lib_find("lqdmc_item_meta_json"));
  return f ? f(i) : nullptr;
}

// LQ_NEWER(search) defines search(), which returns lqdmc_search as a search_fn, so the header must
// declare a matching _fn alias. The caller tests the pointer before using it.
#define LQ_NEWER(name)                                                              \
  name##_fn name() {                                                                \
    static name##_fn f = reinterpret_cast<name##_fn>(lib_find("lqdmc_" #name));     \
    return f;                                                                       \
  }
LQ_NEWER(search)
LQ_NEWER(browse_sorted)
LQ_NEWER(server_caps)
LQ_NEWER(search_text)
#undef LQ_NEWER
int last_upnp_code() {
  using type = int (*)(void);
  static type f = reinterpret_cast<type>(lib_find("lqdmc_last_upnp_code"));
  if (f) return f();
  if (last_code() != LQDMC_E_UPNP) return 0;
  const char *m = strstr(last_error(), "UPnP error ");
  // The searched prefix is 11 characters long, so "UPnP error 701" yields 701; atoi gives 0 when
  // no digits follow.
  return m ? atoi(m + 11) : 0;
}

cast_media_subtitle_fn cast_media_subtitle() {
  static cast_media_subtitle_fn f =
      reinterpret_cast<cast_media_subtitle_fn>(lib_find("lqdmc_cast_media_subtitle"));
  return f;
}

cast_next_fn cast_next() {
  static cast_next_fn f = reinterpret_cast<cast_next_fn>(lib_find("lqdmc_cast_next"));
  return f;
}

discover_queue_fn discover_queue() {
  static discover_queue_fn f = reinterpret_cast<discover_queue_fn>(lib_find("lqdmc_discover_queue"));
  return f;
}

// Looked up independently of lqdmc_discover_queue, so a caller that needs the pair has to test
// both pointers.
fetch_pending_fn fetch_pending() {
  static fetch_pending_fn f = reinterpret_cast<fetch_pending_fn>(lib_find("lqdmc_fetch_pending"));
  return f;
}

check_redirect_fn check_redirect() {
  static check_redirect_fn f = reinterpret_cast<check_redirect_fn>(lib_find("lqdmc_check_redirect"));
  return f;
}

std::string trust_json() {
  using type = const char *(*)(void);
  static type f = reinterpret_cast<type>(lib_find("lqdmc_trust_json"));
  const char *t = f ? f() : nullptr;
  // A std::string must not be built from nullptr, so a null result becomes an empty text. The copy
  // also stays valid whatever the library later does with its own.
  return t ? t : "";
}

std::string upnp_error_name(int code, int service) {
  using type = const char *(*)(int, int);
  static type f = reinterpret_cast<type>(lib_find("lqdmc_upnp_error_name"));
  const char *n = f ? f(code, service) : nullptr;
  return n ? n : "";
}

const lqrch_handler *handler() {
  using type = const lqrch_handler *(*)(void);
  // The macros prepend lqdmc_, which this export's name lacks, so it is bound by hand. Only its
  // address is cached; the handler itself is fetched anew on each call.
  static type f = reinterpret_cast<type>(lib_need("lqrch_get"));
  return f();
}
}  // namespace lq

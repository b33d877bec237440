// Frame state (locks, error slot, result slot), the configuration record,
// and discovery: SSDP messages, URL resolution, descriptions, the registry.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lqdmc_internal.h"

// ---- frame state -------------------------------------------------------------

plat_mutex g_lock;
plat_mutex g_io_lock;
char g_err[ERR_CAP];
int g_code;
char g_small[SMALL_CAP];
char *g_result;

cfg_t g_cfg;
int g_cfg_init;

namespace {

plat_once_t g_locks_once = PLAT_ONCE_INIT;
plat_once_t g_cfg_once = PLAT_ONCE_INIT;

// Serialises writers of the error text so it never holds a mix of two
// messages.  Statically initialised: set_err may run before the one-time
// initialisation has created the library's locks.
pthread_mutex_t g_err_write = PTHREAD_MUTEX_INITIALIZER;

void locks_init_once() {
  plat_mutex_init(&g_lock);
  plat_mutex_init(&g_io_lock);
}

// Defaults are applied inside their own once-control, so two threads making
// their first call together cannot both apply them, and no later call can
// apply them over a setting an export has already made.
void cfg_init_once() {
  plat_guard g(&g_lock);
  cfg_defaults();
  g_cfg_init = 1;
}

}  // namespace

void lqdmc_init(void) {
  plat_once(&g_locks_once, locks_init_once);
  plat_once(&g_cfg_once, cfg_init_once);
}

void set_err(const char *fmt, ...) {
  char tmp[ERR_CAP];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0) tmp[0] = 0;
  plat_guard g(&g_err_write);
  std::memcpy(g_err, tmp, std::strlen(tmp) + 1);
}

void set_code(int code) { __atomic_store_n(&g_code, code, __ATOMIC_RELAXED); }
int get_code(void) { return __atomic_load_n(&g_code, __ATOMIC_RELAXED); }

const char *result_put(const char *who, const sbuf *b, bool drop_heap) {
  if (b->oom) {
    set_err("%s: out of memory", who);
    return nullptr;
  }
  if (b->n < SMALL_CAP) {
    if (drop_heap) {
      std::free(g_result);
      g_result = nullptr;
    }
    std::memcpy(g_small, sb_str(b), b->n + 1);
    return g_small;
  }
  // Too long for the small text: hand it over whole rather than cut it into
  // invalid JSON.
  if (!result_heap_set(b->p, b->n)) {
    set_err("%s: out of memory", who);
    return nullptr;
  }
  return g_result;
}

int result_heap_set(const char *s, size_t n) {
  // Copy before releasing, so s may be the current heap text itself; on
  // failure the slot is still left empty.
  char *p = lq_strndup(s, n);
  std::free(g_result);
  g_result = p;
  return p != nullptr;
}

// ---- configuration -------------------------------------------------------------

namespace {

constexpr const char *CONFIG_KEYS[] = {
    "ssdp_group",      "ssdp_port",  "ssdp_ttl",       "browse_page",  "browse_max_items",
    "browse_cache_ms", "device_max", "desc_max_bytes", "ssdp_disable", "ssdp_if",
};

struct def_key {
  const char *key;
  const char *value;
};

// Applied in this order by cfg_defaults; ssdp_disable starts at 0 from the
// zeroed record.
constexpr def_key DEF_KEYS[] = {
    {"ssdp_group", "239.255.255.250"}, {"ssdp_port", "1900"},
    {"ssdp_ttl", "2"},                 {"browse_page", "256"},
    {"browse_max_items", "100000"},    {"browse_cache_ms", "30000"},
    {"device_max", "64"},              {"desc_max_bytes", "262144"},
    {"ssdp_if", "0.0.0.0"},
};

constexpr const char DEF_GROUP[] = "239.255.255.250";
constexpr const char DEF_IF[] = "0.0.0.0";

// The integer keys: where each lives in the record, its range and default.
struct int_key {
  const char *key;
  int cfg_t::*field;
  int lo, hi, def;
};

constexpr int_key INT_KEYS[] = {
    {"ssdp_port", &cfg_t::ssdp_port, 1, 65535, 1900},
    {"ssdp_ttl", &cfg_t::ssdp_ttl, 1, 255, 2},
    {"browse_page", &cfg_t::browse_page, 1, 1024, 256},
    {"browse_max_items", &cfg_t::browse_max_items, 1, 1000000, 100000},
    {"browse_cache_ms", &cfg_t::browse_cache_ms, 0, 3600000, 30000},
    {"device_max", &cfg_t::device_max, 1, 64, 64},
    {"desc_max_bytes", &cfg_t::desc_max_bytes, 1024, 8388608, 262144},
};

constexpr int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

bool known_key(const char *key) {
  for (const char *k : CONFIG_KEYS)
    if (std::strcmp(k, key) == 0) return true;
  return false;
}

bool ipv4_literal_ok(const char *v) {
  size_t n = std::strlen(v);
  return n >= 1 && n <= 63 && !std::strchr(v, ' ') && parse_ipv4(v, nullptr) == 0;
}

}  // namespace

int cfg_set(const char *key, const char *value) {
  if (!key || !known_key(key)) {
    set_err("unknown config key");
    return LQDMC_E_CONFIG;
  }
  bool group = std::strcmp(key, "ssdp_group") == 0;
  bool iface = std::strcmp(key, "ssdp_if") == 0;
  if (!value) {
    if (group) {
      copy_field(g_cfg.ssdp_group, DEF_GROUP);
    } else if (iface) {
      copy_field(g_cfg.ssdp_if, DEF_IF);
    } else {
      for (const int_key &k : INT_KEYS) g_cfg.*k.field = k.def;
      g_cfg.ssdp_disable = 0;
    }
    return 0;
  }
  if (group || iface) {
    if (!ipv4_literal_ok(value)) {
      set_err(group ? "ssdp_group must be an IPv4 literal" : "ssdp_if must be an IPv4 literal");
      return LQDMC_E_CONFIG;
    }
    copy_field(group ? g_cfg.ssdp_group : g_cfg.ssdp_if, value);
    return 0;
  }
  if (std::strcmp(key, "ssdp_disable") == 0) {
    g_cfg.ssdp_disable = (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0) ? 1 : 0;
    return 0;
  }
  for (const int_key &k : INT_KEYS) {
    if (std::strcmp(k.key, key) != 0) continue;
    char *end = nullptr;
    long v = std::strtol(value, &end, 10);
    if (end == value || *end) {
      set_err("%s must be an integer", key);
      return LQDMC_E_CONFIG;
    }
    // Narrow to the low 32 bits, then clamp: an out-of-range value is not
    // an error.
    int narrowed = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
    g_cfg.*k.field = clamp(narrowed, k.lo, k.hi);
    return 0;
  }
  return 0;
}

void cfg_defaults(void) {
  std::memset(&g_cfg, 0, sizeof g_cfg);
  for (const def_key &d : DEF_KEYS) cfg_set(d.key, d.value);
}

int lqdmc_ssdp_disabled(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  return g_cfg.ssdp_disable;
}

// ---- SSDP messages and URL resolution --------------------------------------------
// (ssdp messages and url resolution: code goes here)

// ---- device descriptions and registry --------------------------------------------
// (devices: code goes here)

// The configuration record: its keys, their ranges and defaults, and the
// one setter every change goes through.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/plat.h"
#include "base/text.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "lqdmc.h"

cfg_t g_cfg;
int g_cfg_init;

namespace {

constexpr const char *CONFIG_KEYS[] = {
    "ssdp_group",      "ssdp_port",  "ssdp_ttl",       "browse_page",  "browse_max_items",
    "browse_cache_ms", "device_max", "desc_max_bytes", "ssdp_disable", "ssdp_if",
    "cast_deadline_ms",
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
    {"ssdp_if", "all"},               {"cast_deadline_ms", "30000"},
};

constexpr const char DEF_GROUP[] = "239.255.255.250";
// Every usable interface: a machine on Ethernet and Wi-Fi, or with a VPN
// up, sees the devices of each.
constexpr const char DEF_IF[] = "all";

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
    // One cast may take several exchanges and waits; a player wants an
    // answer within a human wait, and an hour is more than any renderer
    // needs.
    {"cast_deadline_ms", &cfg_t::cast_deadline_ms, 100, 3600000, 30000},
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
    if (iface && std::strcmp(value, "all") == 0) {
      copy_field(g_cfg.ssdp_if, value);
      return 0;
    }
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

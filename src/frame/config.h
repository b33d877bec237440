// The configuration record, its keys and their defaults.  Guarded by g_lock.
#pragma once

struct cfg_t {
  char ssdp_group[64];
  int ssdp_port;
  int ssdp_ttl;
  int browse_page;
  int browse_max_items;
  int browse_cache_ms;
  int device_max;
  int desc_max_bytes;
  int ssdp_disable;
  char ssdp_if[64];
  int cast_deadline_ms;  // the whole of one lqdmc_cast_media call
  int url_policy;  // URL_POLICY_*
};

// Values of url_policy: which URLs a device may make the library fetch or
// post to (discovery/trust.cpp has the rules).
constexpr int URL_POLICY_STRICT = 0;  // everything on the address the device answered from
constexpr int URL_POLICY_LAN = 1;     // also other hosts in the private ranges
constexpr int URL_POLICY_OPEN = 2;    // anything well formed
// The policy's name ("strict", "lan", "open"), or NULL for another value.
const char *url_policy_name(int policy);
// The value of a name, or -1.
int url_policy_of(const char *name);

extern cfg_t g_cfg;
extern int g_cfg_init;

int cfg_set(const char *key, const char *value);
void cfg_defaults(void);
int lqdmc_ssdp_disabled(void);

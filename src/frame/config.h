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
};

extern cfg_t g_cfg;
extern int g_cfg_init;

int cfg_set(const char *key, const char *value);
void cfg_defaults(void);
int lqdmc_ssdp_disabled(void);

// Content browsing: DIDL-Lite parsing into the item table, the item and
// device JSON writers.
#include "lqdmc_internal.h"

// ---- DIDL-Lite and item records ----------------------------------------------------
// (didl: code goes here)

// ---- device JSON ---------------------------------------------------------------------
void device_json_from(sbuf *b, const device_t *d) {
  // Read once, so every piece of the text agrees on the time.
  uint64_t now = devices_now_ms();
  long long left = -1;
  if (d->expires_ms > 0)
    left = static_cast<long long>(static_cast<uint64_t>(d->expires_ms) * 1000 + d->added_ms - now);
  sb_puts(b, "{\"udn\":");
  json_str(b, d->udn);
  sb_printf(b, ",\"kind\":%d,\"name\":", d->kind);
  json_str(b, d->friendly);
  sb_puts(b, ",\"manufacturer\":");
  json_str(b, d->manufacturer);
  sb_puts(b, ",\"model\":");
  json_str(b, d->model_name);
  sb_puts(b, ",\"location\":");
  json_str(b, d->location);
  sb_puts(b, ",\"device_type\":");
  json_str(b, d->device_type);
  sb_printf(b, ",\"expires_ms\":%lld,\"services\":[", left);
  for (int i = 0; i < d->nsvc && i < DEV_SVC_CAP; i++) {
    if (i) sb_putc(b, ',');
    sb_puts(b, "{\"type\":");
    json_str(b, d->svc[i].type);
    sb_puts(b, ",\"control\":");
    json_str(b, d->svc[i].control);
    sb_putc(b, '}');
  }
  sb_puts(b, "]}");
}

void device_json(sbuf *b, int i) { device_json_from(b, &g_dev[i]); }

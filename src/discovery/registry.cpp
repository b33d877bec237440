// The registry of known media devices: lookups, removal, expiry, and the
// addition of a device from a search reply or an announcement.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/plat.h"
#include "base/text.h"
#include "discovery/device.h"
#include "discovery/registry.h"
#include "discovery/ssdp.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "velkor-io.h"

device_t g_dev[DEV_TABLE_CAP];
int g_ndev;

namespace {

// The last description serial given out.
std::atomic<uint64_t> g_desc_serial{0};

bool key_is(const char *a, const char *b) { return a[0] && std::strcmp(a, b) == 0; }

// The entry that replies with this key belong to: the one stored under it,
// or the one whose description a reply with this key led to before.
int find_by_reply_key(const char *key) {
  for (int i = 0; i < g_ndev; i++) {
    const device_t &d = g_dev[i];
    if (!d.desc_ok) continue;
    if (std::strcmp(d.udn_key, key) == 0) return i;
    for (int a = 0; a < d.nalias; a++)
      if (key_is(d.alias_key[a], key)) return i;
  }
  return -1;
}

void note_alias(device_t *d, const char *key) {
  if (std::strcmp(d->udn_key, key) == 0) return;
  for (int a = 0; a < d->nalias; a++)
    if (std::strcmp(d->alias_key[a], key) == 0) return;
  if (d->nalias < DEV_ALIAS_CAP) {
    copy_field(d->alias_key[d->nalias++], key);
    return;
  }
  std::memmove(d->alias_key[0], d->alias_key[1], sizeof d->alias_key[0] * (DEV_ALIAS_CAP - 1));
  copy_field(d->alias_key[DEV_ALIAS_CAP - 1], key);
}

void refresh(device_t *d, const ssdp_reply *r, uint64_t now) {
  d->expires_ms = r->max_age_s;
  d->added_ms = now;
  // A device that starts sending its counters is noted, so the next change
  // of them is seen.
  if (d->boot_id == SSDP_NO_ID) d->boot_id = r->boot_id;
  if (d->config_id == SSDP_NO_ID) d->config_id = r->config_id;
}

// ---- the change log ----------------------------------------------------------------
// A ring of the latest changes, guarded by g_lock like the table.

struct dev_change {
  char udn[DEV_UDN_CAP];
  char name[DEV_TEXT_CAP];
  char location[DEV_URL_CAP];
  char iface[sizeof(device_t{}.iface)];
  int kind;
  int change;
};

dev_change g_changes[DEV_CHANGE_CAP];
int g_change_first, g_nchanges;
uint64_t g_change_seq;  // changes ever logged, read or not

void log_change(const device_t &d, int change) {
  if (g_nchanges == DEV_CHANGE_CAP) {
    g_change_first = (g_change_first + 1) % DEV_CHANGE_CAP;
    g_nchanges--;
  }
  dev_change &c = g_changes[(g_change_first + g_nchanges++) % DEV_CHANGE_CAP];
  copy_field(c.udn, d.udn);
  copy_field(c.name, d.friendly);
  copy_field(c.location, d.location);
  copy_field(c.iface, d.iface);
  c.kind = d.kind;
  c.change = change;
  g_change_seq++;
}

const char *change_word(int change) {
  switch (change) {
    case DEV_ADDED: return "added";
    case DEV_UPDATED: return "updated";
    case DEV_EXPIRED: return "expired";
    default: return "removed";
  }
}

// Whether a message of a known device says the stored description is no
// longer the device's: it moved, rebooted or was reconfigured.  Counters
// are compared only when both sides have them.
bool reread_needed(const device_t &d, const ssdp_reply *r) {
  // A device on two networks names itself by a different address on each:
  // only a LOCATION that changed on the same interface is a move.
  bool same_if = !r->iface[0] || !d.iface[0] || std::strcmp(r->iface, d.iface) == 0;
  if (same_if && r->location[0] && std::strcmp(r->location, d.location) != 0) return true;
  if (r->boot_id != SSDP_NO_ID && d.boot_id != SSDP_NO_ID && r->boot_id != d.boot_id) return true;
  return r->config_id != SSDP_NO_ID && d.config_id != SSDP_NO_ID && r->config_id != d.config_id;
}

uint64_t grace_ms(int max_age_s) {
  uint64_t tenth = static_cast<uint64_t>(max_age_s) * 100;
  return tenth > DEV_GRACE_MIN_MS ? tenth : DEV_GRACE_MIN_MS;
}

// Hands a transport's text back exactly once.  A transport without free_buf
// cannot take it back; leaking is better than calling through NULL.
void io_release(const velkor_io *io, char *p) {
  if (p && io->free_buf) io->free_buf(io->ctx, p);
}

}  // namespace

device_t *device_find(const char *udn_key) {
  for (int i = 0; i < g_ndev; i++)
    if (std::strcmp(g_dev[i].udn_key, udn_key) == 0) return &g_dev[i];
  return nullptr;
}

void devices_remove_at(int i, int change) {
  log_change(g_dev[i], change);
  g_ndev--;
  if (i != g_ndev) g_dev[i] = g_dev[g_ndev];
}

void devices_remove_all(void) {
  while (g_ndev > 0) devices_remove_at(g_ndev - 1);
}

void devices_purge(void) {
  uint64_t now = devices_now_ms();
  for (int i = 0; i < g_ndev;) {
    const device_t &d = g_dev[i];
    if (d.expires_ms > 0 &&
        now >= static_cast<uint64_t>(d.expires_ms) * 1000 + grace_ms(d.expires_ms) + d.added_ms)
      devices_remove_at(i, DEV_EXPIRED);
    else
      i++;
  }
}

uint64_t devices_change_seq(void) { return g_change_seq; }

void devices_changes_json(sbuf *b) {
  sb_putc(b, '[');
  for (int k = 0; k < g_nchanges; k++) {
    const dev_change &c = g_changes[(g_change_first + k) % DEV_CHANGE_CAP];
    if (k) sb_putc(b, ',');
    sb_puts(b, "{\"udn\":");
    sb_json_str_u(b, c.udn);
    sb_printf(b, ",\"kind\":%d,\"change\":\"%s\",\"name\":", c.kind, change_word(c.change));
    sb_json_str_u(b, c.name);
    sb_puts(b, ",\"location\":");
    sb_json_str_u(b, c.location);
    sb_puts(b, ",\"iface\":");
    sb_json_str_u(b, c.iface);
    sb_putc(b, '}');
  }
  sb_putc(b, ']');
  g_change_first = g_nchanges = 0;
}

int devices_add_from_reply(const ssdp_reply *r, char *err, size_t errn) {
  return devices_take(SSDP_REPLY, r, err, errn) < 0 ? -1 : 0;
}

int devices_take(int kind, const ssdp_reply *r, char *err, size_t errn) {
  char key[DEV_UDN_CAP];
  const char *named = r->usn[0] ? r->usn : r->st;
  udn_key_of(named, key);
  // Only a UUID identifies one device; a key made from a bare type URN
  // (an ST without USN) is shared by every device of that type.
  bool by_uuid = std::strstr(named, "uuid:") != nullptr;
  if (!key[0]) {
    copy_field(err, errn, "no UDN in reply");
    return -1;
  }
  lqdmc_init();
  {
    plat_guard g(&g_lock);
    int i = find_by_reply_key(key);
    if (kind == SSDP_BYEBYE) {
      if (i < 0) return 0;
      devices_remove_at(i);
      return 1;
    }
    if (i >= 0 && kind != SSDP_UPDATE && !reread_needed(g_dev[i], r)) {
      refresh(&g_dev[i], r, devices_now_ms());
      return 0;
    }
    if (i < 0 && g_ndev >= g_cfg.device_max) {
      std::snprintf(err, errn, "device cache full (%d)", g_cfg.device_max);
      return -1;
    }
  }

  // From here until the commit no lock is held: a slow device must not
  // block other calls.
  const velkor_io *io = lqdmc_io_current();
  if (!io || !io->http_get) {
    copy_field(err, errn, "no velkor_io backend");
    return -1;
  }
  char *body = nullptr;
  char *terr = nullptr;
  long code = 0;
  int rc = io->http_get(io->ctx, r->location, &body, &code, &terr);
  if (rc != 0 || !body) {
    std::snprintf(err, errn, "description fetch failed: %s", terr ? terr : "transport error");
    io_release(io, terr);
    io_release(io, body);
    return -1;
  }
  io_release(io, terr);

  // The status is not examined: whatever body arrives is read as a
  // description, and refused there if it is none.
  device_t nd{};
  int prc = desc_parse(body, r->location, &nd, err, errn);
  io_release(io, body);
  if (prc != 0) return -1;
  udn_key_of(nd.udn, nd.udn_key);
  nd.kind = device_kind_of(nd.device_type);
  if (nd.kind == DEV_KIND_NONE) {
    std::snprintf(err, errn, "%s is %s: not a media device (Hue-style false positive dropped)",
                  nd.friendly[0] ? nd.friendly : nd.udn, nd.device_type);
    return -1;
  }
  uint64_t now = devices_now_ms();
  nd.expires_ms = r->max_age_s;
  nd.added_ms = nd.fetched_ms = now;
  nd.desc_serial = ++g_desc_serial;
  nd.desc_ok = 1;
  nd.boot_id = r->boot_id;
  nd.config_id = r->config_id;
  copy_field(nd.iface, r->iface);
  if (by_uuid) note_alias(&nd, key);

  plat_guard g(&g_lock);
  // Another call may have stored this device meanwhile, under the reply's
  // key or under the description's.  A reply whose key is not the
  // description's (an embedded device's USN, say) must still land on the
  // one entry of its device.  An empty description key (a UDN of "uuid:"
  // alone) names no device, so it never joins two records.
  int i = find_by_reply_key(key);
  if (i < 0 && nd.udn_key[0]) i = find_by_reply_key(nd.udn_key);
  if (i >= 0) {
    device_t &d = g_dev[i];
    // A description read again replaces the record; the keys its earlier
    // replies came under still lead to it.  One that another call already
    // stored meanwhile is only refreshed.
    if (kind == SSDP_UPDATE || reread_needed(d, r)) {
      for (int a = 0; a < d.nalias; a++) note_alias(&nd, d.alias_key[a]);
      if (!nd.iface[0]) copy_field(nd.iface, d.iface);
      d = nd;
      log_change(d, DEV_UPDATED);
      return 1;
    }
    refresh(&d, r, now);
    if (by_uuid) note_alias(&d, key);
    return 0;
  }
  if (g_ndev >= g_cfg.device_max) {
    std::snprintf(err, errn, "device cache full (%d)", g_cfg.device_max);
    return -1;
  }
  g_dev[g_ndev++] = nd;
  log_change(nd, DEV_ADDED);
  return 1;
}

void device_json(sbuf *b, int i) { device_json_from(b, &g_dev[i]); }

// Device descriptions: the reader that fills a device record from one
// description, the record's kind and registry key, its JSON text, and the
// clock its times are read from.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/plat.h"
#include "base/text.h"
#include "discovery/device.h"
#include "discovery/url.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "markup/xml.h"

namespace {

int64_t g_clock_offset_ms;  // moved only by tests

// What the description reader is waiting to receive from the next text
// event.  Element names are matched at any depth, so an embedded device's
// fields overwrite the root device's: each field keeps the last value in
// document order.
enum class dev_field { none, device_type, friendly, manufacturer, model_name, udn, dlna_doc };
enum class svc_field { none, type, id, control, eventsub, scpd };

struct desc_name {
  std::string_view name;
  dev_field field;
};
constexpr desc_name DEVICE_FIELDS[] = {
    {"deviceType", dev_field::device_type}, {"friendlyName", dev_field::friendly},
    {"manufacturer", dev_field::manufacturer}, {"modelName", dev_field::model_name},
    {"UDN", dev_field::udn},                   {"X_DLNADOC", dev_field::dlna_doc},
};

struct svc_name {
  std::string_view name;
  svc_field field;
};
constexpr svc_name SERVICE_FIELDS[] = {
    {"serviceType", svc_field::type},      {"serviceId", svc_field::id},
    {"controlURL", svc_field::control},    {"eventSubURL", svc_field::eventsub},
    {"SCPDURL", svc_field::scpd},
};

// The service being read.  Its id is kept at service-URL width and cut to
// the record's width when stored.
struct svc_buf {
  char type[DEV_TEXT_CAP];
  char id[DEV_SVC_URL_CAP];
  char control[DEV_SVC_URL_CAP];
  char eventsub[DEV_SVC_URL_CAP];
  char scpd[DEV_SVC_URL_CAP];
  bool type_seen;
  bool control_long;  // the control URL does not fit: the service is left out
};

// Stores one text event into a field: the first piece of the field's text
// (more false) replaces what it held, a further piece of the same run is
// added to it.  full tells whether the field's text no longer fits: it is
// cut there, and takes no further piece.  Returns full.
bool take_text(char *dst, size_t cap, bool more, bool &full, std::string_view t) {
  if (more && full) return true;
  full = false;
  append_field(dst, cap, more ? std::strlen(dst) : 0, t, &full);
  return full;
}

void take_device_text(device_t *d, dev_field f, bool more, bool &full, std::string_view t) {
  switch (f) {
    case dev_field::device_type: take_text(d->device_type, sizeof d->device_type, more, full, t); break;
    case dev_field::friendly: take_text(d->friendly, DEV_NAME_MAX + 1, more, full, t); break;
    case dev_field::manufacturer: take_text(d->manufacturer, DEV_NAME_MAX + 1, more, full, t); break;
    case dev_field::model_name: take_text(d->model_name, DEV_NAME_MAX + 1, more, full, t); break;
    case dev_field::udn: take_text(d->udn, sizeof d->udn, more, full, t); break;
    case dev_field::dlna_doc: take_text(d->dlna_doc, DEV_DOC_MAX + 1, more, full, t); break;
    case dev_field::none: break;
  }
}

void take_service_text(svc_buf *s, svc_field f, bool more, bool &full, std::string_view t) {
  switch (f) {
    case svc_field::type:
      take_text(s->type, sizeof s->type, more, full, t);
      s->type_seen = true;
      break;
    case svc_field::id: take_text(s->id, sizeof s->id, more, full, t); break;
    case svc_field::control:
      if (take_text(s->control, sizeof s->control, more, full, t)) s->control_long = true;
      break;
    case svc_field::eventsub: take_text(s->eventsub, sizeof s->eventsub, more, full, t); break;
    case svc_field::scpd: take_text(s->scpd, sizeof s->scpd, more, full, t); break;
    case svc_field::none: break;
  }
}

void store_service(device_t *d, const svc_buf &s) {
  // A control URL cut to its field would send every action elsewhere.
  if (!s.type_seen || !s.control[0] || s.control_long || d->nsvc >= DEV_SVC_CAP) return;
  device_svc &o = d->svc[d->nsvc++];
  copy_field(o.type, s.type);
  copy_field(o.id, s.id);
  copy_field(o.control, s.control);
  copy_field(o.eventsub, s.eventsub);
  copy_field(o.scpd, s.scpd);
}


}  // namespace

uint64_t devices_now_ms(void) {
  return plat_now_ms() + static_cast<uint64_t>(__atomic_load_n(&g_clock_offset_ms, __ATOMIC_RELAXED));
}

void devices_clock_shift(int64_t ms) { __atomic_add_fetch(&g_clock_offset_ms, ms, __ATOMIC_RELAXED); }

int desc_parse(const char *xml, const char *location, device_t *d, char *err, size_t errn) {
  if (!xml || !*xml) {
    copy_field(err, errn, "empty description");
    return -1;
  }
  lqdmc_init();
  size_t max;
  {
    plat_guard g(&g_lock);
    max = static_cast<size_t>(g_cfg.desc_max_bytes);
  }
  size_t len = std::strlen(xml);
  if (len > max) {
    copy_field(err, errn, "description over desc_max_bytes");
    return -1;
  }
  xmlrd *x = xml_open(xml, len, err, errn);
  if (!x) return -1;
  copy_field(d->location, location ? location : "");

  dev_field dev_wait = dev_field::none;
  bool base_wait = false;
  bool in_svc = false;
  svc_field svc_wait = svc_field::none;
  // The fields that took the last text event.  The reader hands a long run
  // of text over in pieces (and a run broken by a comment or a CDATA
  // section in several), so the text events that follow it with no tag
  // between belong to the same fields.  Each keeps whether its text no
  // longer fits.
  dev_field dev_more = dev_field::none;
  bool base_more = false;
  svc_field svc_more = svc_field::none;
  bool dev_full = false, base_full = false, svc_full = false;
  bool base_long = false;  // the URLBase text did not fit: no usable base
  svc_buf sv{};
  const char *s;
  size_t n;
  int ev;
  while ((ev = xml_next(x, &s, &n)) > 0) {
    std::string_view t(s, n);
    if (ev != XML_EV_TEXT) {
      dev_more = dev_field::none;
      base_more = false;
      svc_more = svc_field::none;
    }
    if (ev == XML_EV_START) {
      if (t == "URLBase") {
        base_wait = true;
      } else if (t == "service") {
        sv = svc_buf{};
        in_svc = true;
        svc_wait = svc_field::none;
      } else {
        bool dev_name = false;
        for (const desc_name &f : DEVICE_FIELDS)
          if (t == f.name) {
            dev_wait = f.field;
            dev_name = true;
          }
        if (!dev_name && in_svc)
          for (const svc_name &f : SERVICE_FIELDS)
            if (t == f.name) svc_wait = f.field;
      }
    } else if (ev == XML_EV_TEXT) {
      if (dev_more != dev_field::none) take_device_text(d, dev_more, true, dev_full, t);
      if (base_more && take_text(d->base, sizeof d->base, true, base_full, t)) base_long = true;
      if (svc_more != svc_field::none) take_service_text(&sv, svc_more, true, svc_full, t);
      if (dev_more != dev_field::none || base_more || svc_more != svc_field::none) continue;
      // An awaited field takes the next run of text wherever it comes from,
      // so an empty element hands its turn to what follows it.
      take_device_text(d, dev_wait, false, dev_full, t);
      bool took_base = base_wait;
      if (base_wait) {
        base_long = take_text(d->base, sizeof d->base, false, base_full, t);
        base_wait = false;
      }
      take_service_text(&sv, svc_wait, false, svc_full, t);
      dev_more = dev_wait;
      base_more = took_base;
      svc_more = svc_wait;
      dev_wait = dev_field::none;
      svc_wait = svc_field::none;
    } else if (ev == XML_EV_END && in_svc && t == "service") {
      store_service(d, sv);
      in_svc = false;
      svc_wait = svc_field::none;
    }
  }
  // A failure part-way, or an end inside the root element (a transfer cut
  // short), makes the whole description unreadable: a device must not be
  // kept with the services that happened to arrive.
  int rc = xml_finish(x, ev, "description: ", err, errn);
  xml_close(x);
  if (rc != 0) return -1;

  if (!d->udn[0]) {
    copy_field(err, errn, "description has no UDN");
    return -1;
  }
  if (!d->device_type[0]) {
    copy_field(err, errn, "description has no deviceType");
    return -1;
  }
  if (!d->base[0] || base_long) copy_field(d->base, d->location);
  int kept = 0;
  for (int i = 0; i < d->nsvc; i++) {
    device_svc &v = d->svc[i];
    if (!std::strstr(v.control, "://")) {
      // A relative control URL needs the base the description named: one
      // that did not fit its field would resolve it to another URL.
      if (base_long) continue;
      // An unresolvable control URL stays as written; the resolver leaves
      // its message in the error text, and the description is still usable.
      // A resolved URL that does not fit is left out like one written too
      // long.
      char out[URL_OUT_CAP];
      if (url_resolve_into(d->base, v.control, out, sizeof out)) {
        if (std::strlen(out) >= sizeof v.control) continue;
        copy_field(v.control, out);
      }
    }
    if (kept != i) d->svc[kept] = v;
    kept++;
  }
  d->nsvc = kept;
  return 0;
}

int device_kind_of(const char *device_type) {
  if (std::strstr(device_type, "device:MediaRenderer:")) return DEV_KIND_RENDERER;
  if (std::strstr(device_type, "device:MediaServer:")) return DEV_KIND_SERVER;
  return DEV_KIND_NONE;
}

void udn_key_of(const char *usn_or_udn, char *out) {
  out[0] = 0;
  if (!usn_or_udn) return;
  std::string_view v(usn_or_udn);
  size_t u = v.find("uuid:");
  if (u != std::string_view::npos) v.remove_prefix(u + 5);
  size_t e = v.find("::");
  if (e != std::string_view::npos) v = v.substr(0, e);
  size_t n = copy_field(out, DEV_UDN_CAP, v);
  for (size_t i = 0; i < n; i++)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
}

void device_json_from(sbuf *b, const device_t *d) {
  // Read once, so every piece of the text agrees on the time.
  uint64_t now = devices_now_ms();
  long long left = -1;
  if (d->expires_ms > 0)
    left = static_cast<long long>(static_cast<uint64_t>(d->expires_ms) * 1000 + d->added_ms - now);
  sb_puts(b, "{\"udn\":");
  sb_json_str_u(b, d->udn);
  sb_printf(b, ",\"kind\":%d,\"name\":", d->kind);
  sb_json_str_u(b, d->friendly);
  sb_puts(b, ",\"manufacturer\":");
  sb_json_str_u(b, d->manufacturer);
  sb_puts(b, ",\"model\":");
  sb_json_str_u(b, d->model_name);
  sb_puts(b, ",\"location\":");
  sb_json_str_u(b, d->location);
  sb_puts(b, ",\"device_type\":");
  sb_json_str_u(b, d->device_type);
  sb_printf(b, ",\"expires_ms\":%lld,\"services\":[", left);
  for (int i = 0; i < d->nsvc && i < DEV_SVC_CAP; i++) {
    if (i) sb_putc(b, ',');
    sb_puts(b, "{\"type\":");
    sb_json_str_u(b, d->svc[i].type);
    sb_puts(b, ",\"control\":");
    sb_json_str_u(b, d->svc[i].control);
    sb_putc(b, '}');
  }
  sb_puts(b, "]}");
}

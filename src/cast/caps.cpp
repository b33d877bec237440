// A renderer's capabilities from its service descriptions.  The documents
// are fetched once per renderer and description and read with the XML pull
// reader: the action names, and the allowed values of the three state
// variables a player steers by.
#include "cast/caps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/plat.h"
#include "base/text.h"
#include "cast/cast_media.h"
#include "cast/control.h"
#include "cast/memo.h"
#include "discovery/url.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "lqdmc.h"
#include "markup/xml.h"
#include "velkor-io.h"

namespace {

// What is remembered of one renderer: its capabilities, once read.
struct caps_memo {
  int read;  // 1 read (c holds them), -1 nothing could be read
  cast_caps c;
};

// Guarded by g_lock.
memo_table<caps_memo> g_caps;

// Bytes of one element's text that are read: every name and number of a
// description is far shorter.
constexpr size_t CAPS_TEXT_CAP = 128;

std::string_view local_of(std::string_view q) {
  size_t c = q.find(':');
  return c == std::string_view::npos ? q : q.substr(c + 1);
}

// Adds name (trimmed, not empty, at most CAPS_NAME_MAX bytes) to a list of
// names each followed by ',', unless it is there or the list is full.
template <size_t N>
void list_add(char (&list)[N], std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\n' ||
                           name.front() == '\r'))
    name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n' ||
                           name.back() == '\r'))
    name.remove_suffix(1);
  if (name.empty() || name.size() > CAPS_NAME_MAX || name.find(',') != std::string_view::npos) return;
  size_t n = std::strlen(list);
  for (const char *p = list; *p;) {
    const char *c = std::strchr(p, ',');
    if (static_cast<size_t>(c - p) == name.size() && std::memcmp(p, name.data(), name.size()) == 0)
      return;
    p = c + 1;
  }
  if (n + name.size() + 2 > N) return;
  std::memcpy(list + n, name.data(), name.size());
  list[n + name.size()] = ',';
  list[n + name.size() + 1] = 0;
}

// The state variables whose values are kept.
enum class var { other, seek_mode, play_mode, volume };

var var_of(std::string_view name) {
  if (name == "A_ARG_TYPE_SeekMode") return var::seek_mode;
  if (name == "CurrentPlayMode") return var::play_mode;
  if (name == "Volume") return var::volume;
  return var::other;
}

// One state variable being read: its values are kept until its name is
// known, as a description may give the name after them.
struct var_draft {
  char name[CAPS_TEXT_CAP];
  char values[CAPS_MODES_CAP];
  char min[CAPS_TEXT_CAP], max[CAPS_TEXT_CAP], step[CAPS_TEXT_CAP];
};

bool read_int(const char *s, int *out) {
  char *end = nullptr;
  long v = std::strtol(s, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) end++;
  if (end == s || !end || *end || v < -1000000 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

void commit_var(const var_draft &v, cast_caps *c) {
  switch (var_of(v.name)) {
    case var::seek_mode:
      for (const char *p = v.values; *p;) {
        const char *e = std::strchr(p, ',');
        list_add(c->seek_modes, std::string_view(p, static_cast<size_t>(e - p)));
        p = e + 1;
      }
      break;
    case var::play_mode:
      for (const char *p = v.values; *p;) {
        const char *e = std::strchr(p, ',');
        list_add(c->play_modes, std::string_view(p, static_cast<size_t>(e - p)));
        p = e + 1;
      }
      break;
    case var::volume: {
      int lo, hi, st = 1;
      if (read_int(v.min, &lo) && read_int(v.max, &hi) && hi > lo &&
          (!v.step[0] || (read_int(v.step, &st) && st > 0))) {
        c->vol_known = 1;
        c->vol_min = lo;
        c->vol_max = hi;
        c->vol_step = st;
      }
      break;
    }
    default:
      break;
  }
}

// Which text an element's text goes to.
enum class sink { none, action_name, var_name, value, min, max, step };

// The GET of one description: the body (the caller frees it) or NULL.
char *fetch(const char *url, size_t max_bytes) {
  const velkor_io *io = lqdmc_io_current();
  if (!io || !io->http_get || !url[0]) return nullptr;
  char *body = nullptr, *terr = nullptr;
  long code = 0;
  int rc = io->http_get(io->ctx, url, &body, &code, &terr);
  if (terr && io->free_buf) io->free_buf(io->ctx, terr);
  char *copy = nullptr;
  if (rc == 0 && body && code >= 200 && code <= 299) {
    size_t n = strnlen(body, max_bytes + 1);
    if (n <= max_bytes) {
      copy = static_cast<char *>(lq_malloc(n + 1));
      if (copy) {
        std::memcpy(copy, body, n);
        copy[n] = 0;
      }
    }
  }
  if (body && io->free_buf) io->free_buf(io->ctx, body);
  return copy;
}

void put_list(sbuf *b, const char *key, const char *list) {
  sb_printf(b, ",\"%s\":[", key);
  bool first = true;
  for (const char *p = list; *p;) {
    const char *e = std::strchr(p, ',');
    if (!first) sb_putc(b, ',');
    first = false;
    sbuf t;
    sb_init(&t);
    sb_putn(&t, p, static_cast<size_t>(e - p));
    sb_json_str(b, sb_str(&t));
    if (t.oom) b->oom = 1;
    sb_free(&t);
    p = e + 1;
  }
  sb_putc(b, ']');
}

}  // namespace

int caps_parse_scpd(const char *xml, size_t len, cast_caps *c, char *err, size_t errn) {
  xmlrd *x = xml_open(xml, len, err, errn);
  if (!x) return -1;
  // The local names of the open elements.
  char path[XML_MAX_DEPTH + 1][32];
  var_draft *v = static_cast<var_draft *>(lq_malloc(sizeof(var_draft)));
  if (!v) {
    xml_close(x);
    copy_field(err, errn, "out of memory");
    return -1;
  }
  *v = var_draft{};
  bool in_var = false;
  char text[CAPS_TEXT_CAP] = "";
  size_t textn = 0;
  sink to = sink::none;
  int ev;
  const char *name;
  size_t namelen;
  int rc = 0;
  int open = 0;  // elements open, by this loop's count
  bool seen_root = false, root_ok = false;
  // Read into a copy, so a document that fails adds nothing.
  cast_caps got = *c;
  while ((ev = xml_next(x, &name, &namelen)) > 0) {
    int depth = xml_depth(x);
    if (ev == XML_EV_TEXT) {
      if (to != sink::none && textn + namelen < sizeof text) {
        std::memcpy(text + textn, name, namelen);
        textn += namelen;
        text[textn] = 0;
      }
      continue;
    }
    std::string_view loc = local_of(std::string_view(name, namelen));
    if (ev == XML_EV_START) {
      // A self-closed element keeps its parent's depth and has no end:
      // it holds no text and opens nothing.
      bool self_closed = depth == open;
      open = depth;
      if (!seen_root) {
        seen_root = true;
        root_ok = loc == "scpd";
      }
      if (self_closed || depth < 1 || depth > XML_MAX_DEPTH) continue;
      copy_field(path[depth], loc.substr(0, sizeof path[0] - 1));
      const char *parent = depth >= 2 ? path[depth - 1] : "";
      to = sink::none;
      textn = 0;
      text[0] = 0;
      if (loc == "name" && std::strcmp(parent, "action") == 0)
        to = sink::action_name;
      else if (loc == "stateVariable") {
        in_var = true;
        *v = var_draft{};
      } else if (in_var && loc == "name" && std::strcmp(parent, "stateVariable") == 0)
        to = sink::var_name;
      else if (in_var && loc == "allowedValue")
        to = sink::value;
      else if (in_var && std::strcmp(parent, "allowedValueRange") == 0)
        to = loc == "minimum" ? sink::min : loc == "maximum" ? sink::max : loc == "step" ? sink::step
                                                                                          : sink::none;
    } else {
      open = depth;
      switch (to) {
        case sink::action_name: list_add(got.actions, text); break;
        case sink::var_name: copy_field(v->name, text); break;
        case sink::value: list_add(v->values, text); break;
        case sink::min: copy_field(v->min, text); break;
        case sink::max: copy_field(v->max, text); break;
        case sink::step: copy_field(v->step, text); break;
        default: break;
      }
      to = sink::none;
      if (in_var && loc == "stateVariable") {
        commit_var(*v, &got);
        in_var = false;
      }
    }
  }
  if (ev < 0) {
    copy_field(err, errn, x->err);
    rc = -1;
  } else if (!root_ok || open != 0) {
    // What was read of a cut or foreign document is not kept.
    copy_field(err, errn, root_ok ? "truncated service description" : "not a service description");
    rc = -1;
  }
  xml_close(x);
  std::free(v);
  if (rc == 0) *c = got;
  return rc;
}

int caps_of(const device_t &d, cast_caps *out, bool fetch_them) {
  size_t max_bytes;
  {
    plat_guard g(&g_lock);
    if (const caps_memo *m = g_caps.find(d, false)) {
      if (m->read > 0) *out = m->c;
      return m->read > 0;
    }
    max_bytes = static_cast<size_t>(g_cfg.desc_max_bytes);
  }
  if (!fetch_them) return 0;
  *out = cast_caps{};
  bool any = false, failed = false;
  for (int i = 0; i < d.nsvc && i < DEV_SVC_CAP; i++) {
    std::string_view t(d.svc[i].type);
    bool avt = t.find(":AVTransport:") != std::string_view::npos;
    bool rc = t.find(":RenderingControl:") != std::string_view::npos;
    if ((!avt && !rc) || (avt && out->avt_read) || (rc && out->rc_read)) continue;
    // The description keeps the SCPD URL as written: relative ones are
    // resolved against its base here.
    char url[URL_OUT_CAP];
    const char *scpd = d.svc[i].scpd;
    if (scpd[0] && !std::strstr(scpd, "://")) {
      if (!url_resolve_into(d.base, scpd, url, sizeof url)) {
        failed = true;
        continue;
      }
      scpd = url;
    }
    char *body = fetch(scpd, max_bytes);
    if (!body) {
      failed = true;
      continue;
    }
    char err[XML_ERR_CAP];
    if (caps_parse_scpd(body, std::strlen(body), out, err, sizeof err) == 0) {
      any = true;
      (avt ? out->avt_read : out->rc_read) = 1;
    }
    std::free(body);
  }
  // A fetch that failed is tried again next time; documents that were read
  // (or a renderer with none to read) are kept for this description.
  if (any || !failed) {
    plat_guard g(&g_lock);
    if (caps_memo *m = g_caps.find(d, true)) {
      m->read = any ? 1 : -1;
      m->c = *out;
    }
  }
  return any;
}

bool caps_list_has(const char *list, const char *name) {
  size_t n = std::strlen(name);
  for (const char *p = list; *p;) {
    const char *c = std::strchr(p, ',');
    if (static_cast<size_t>(c - p) == n && std::memcmp(p, name, n) == 0) return true;
    p = c + 1;
  }
  return false;
}

const char *cast_caps_json(const char *udn) {
  device_t d;
  if (!udn) {
    set_err("cast_caps: null udn");
    set_code(LQDMC_E_ARG);
    return "";
  }
  if (cast_dev_of(udn, &d) != 0) return "";
  cast_caps *c = static_cast<cast_caps *>(lq_malloc(sizeof(cast_caps)));
  char *sink = static_cast<char *>(lq_malloc(SINK_MIMES_CAP));
  if (!c || !sink) {
    std::free(c);
    std::free(sink);
    set_err("cast_caps: out of memory");
    set_code(LQDMC_E_NOMEM);
    return "";
  }
  int have = caps_of(d, c, true);
  bool sink_ok = cast_sink_of(d, *reinterpret_cast<char(*)[SINK_MIMES_CAP]>(sink)) == 0;
  sbuf b;
  sb_init(&b);
  sb_puts(&b, "{\"udn\":");
  sb_json_str(&b, d.udn);
  sb_printf(&b, ",\"described\":%s", have ? "true" : "false");
  if (have) {
    put_list(&b, "seek_modes", c->seek_modes);
    if (c->vol_known)
      sb_printf(&b, ",\"volume\":{\"min\":%d,\"max\":%d,\"step\":%d}", c->vol_min, c->vol_max,
                c->vol_step);
    put_list(&b, "actions", c->actions);
    sb_printf(&b, ",\"next\":%s",
              caps_list_has(c->actions, "SetNextAVTransportURI") ? "true" : "false");
    put_list(&b, "play_modes", c->play_modes);
  }
  if (sink_ok) put_list(&b, "sink", sink);
  sb_putc(&b, '}');
  std::free(c);
  std::free(sink);
  const char *out;
  {
    plat_guard g(&g_lock);
    out = result_put("cast_caps", &b, true);
  }
  sb_free(&b);
  if (!out) {
    set_code(LQDMC_E_NOMEM);
    return "";
  }
  set_code(LQDMC_OK);
  return out;
}

void caps_forget(void) {
  plat_guard g(&g_lock);
  g_caps.clear();
}

// Content browsing: DIDL-Lite parsing into the item table, the item and
// device JSON writers.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lqdmc_internal.h"

// ---- DIDL-Lite and item records ----------------------------------------------------
didl_item g_item[DIDL_MAX_ITEMS];
int g_nitem;
int g_total_matches = -1;
int g_update_id;
int g_partial;
char g_small2[SMALL2_CAP];

namespace {

// Pending attribute texts of a res element, kept until its end tag: the
// longest protocolInfo, size, duration and resolution we look at.
constexpr size_t RES_PINFO_MAX = 255;
constexpr size_t RES_SIZE_MAX = 31;
constexpr size_t RES_DURATION_MAX = 39;
constexpr size_t RES_RESOLUTION_MAX = 31;
// Element names are compared on their local part, cut to this length.
constexpr size_t DIDL_LOCAL_MAX = 63;

constexpr char FOLDER_CLASS[] = "object.container.storageFolder";

// Copies n bytes of src into a field of cap bytes, cut to cap - 1 and
// terminated.  Kept out of line and out of interprocedural analysis: once
// the compiler sees the small capacities of the callers it expands these
// copies into string instructions that are slower than the library's
// memcpy for the lengths of real names and URLs.
#if defined(__clang__)
#define LQ_OPAQUE __attribute__((noinline))
#else
#define LQ_OPAQUE __attribute__((noipa))
#endif
LQ_OPAQUE size_t cut_copy(char *dst, size_t cap, const char *src, size_t n) {
  if (n > cap - 1) n = cap - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = 0;
  return n;
}

// Copies src into dst, keeping at most max bytes (at most N - 1).
template <size_t N>
size_t put(char (&dst)[N], std::string_view src, size_t max = N - 1) {
  static_assert(N > 1);
  return cut_copy(dst, (max < N - 1 ? max : N - 1) + 1, src.data(), src.size());
}

std::string_view sv_of(const char *s) { return s ? std::string_view(s) : std::string_view(); }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The elements the parser reacts to, by local name.
enum class el { other, item, container, title, klass, date, res, caption };

el element_of(const char *name, size_t n) {
  // Element names are short: a plain loop beats a library call here.
  for (size_t k = 0; k < n; k++)
    if (name[k] == ':') {
      name += k + 1;
      n -= k + 1;
      break;
    }
  if (n > DIDL_LOCAL_MAX) n = DIDL_LOCAL_MAX;
  std::string_view v(name, n);
  switch (n) {
    case 3: return v == "res" ? el::res : el::other;
    case 4: return v == "item" ? el::item : v == "date" ? el::date : el::other;
    case 5: return v == "title" ? el::title : v == "class" ? el::klass : el::other;
    case 9: return v == "container" ? el::container : el::other;
    case 11: return v == "CaptionInfo" ? el::caption : el::other;
    case 13: return v == "CaptionInfoEx" ? el::caption : el::other;
    default: return el::other;
  }
}

// Reads a decimal count such as childCount; anything unreadable gives 0.
int read_count(const char *s) {
  if (!s) return 0;
  char *end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || v <= 0) return 0;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Reads a size attribute.  Empty, non-numeric, negative and out-of-range
// texts are no usable size and read as 0.
long long read_size(const char *s) {
  if (!s || !*s) return 0;
  // Plain digits, short enough not to overflow: nearly every server.
  constexpr int PLAIN_DIGITS_MAX = 18;
  long long v = 0;
  int k = 0;
  for (; k <= PLAIN_DIGITS_MAX && s[k] >= '0' && s[k] <= '9'; k++) v = v * 10 + (s[k] - '0');
  if (k > 0 && k <= PLAIN_DIGITS_MAX && s[k] == 0) return v;
  char *end = nullptr;
  errno = 0;
  v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || v < 0) return 0;
  return v;
}

// Splits protocolInfo (protocol:network:contentFormat:additionalInfo) into
// the protocol and the MIME text.  The MIME text keeps the network field in
// front unless it is the "*" wildcard.
void split_protocol_info(const char *pi, char (&proto)[DIDL_PROTO_MAX + 1],
                         char (&mime)[DIDL_MIME_MAX + 1]) {
  std::string_view v = sv_of(pi);
  mime[0] = 0;
  size_t c1 = v.find(':');
  size_t c2 = c1 == v.npos ? v.npos : v.find(':', c1 + 1);
  size_t c3 = c2 == v.npos ? v.npos : v.find(':', c2 + 1);
  if (c3 == v.npos) {
    put(proto, v);
    return;
  }
  put(proto, v.substr(0, c1));
  size_t n = put(mime, v.substr(c1 + 1, c3 - c1 - 1));
  if (n && mime[0] == '*') {
    const char *c = static_cast<const char *>(std::memchr(mime, ':', n));
    if (c && c + 1 < mime + n) std::memmove(mime, c + 1, static_cast<size_t>(mime + n - c));
  }
}

void add_sub(didl_item *it, std::string_view url, std::string_view mime) {
  if (it->nsub >= DIDL_MAX_SUBS) return;
  didl_sub &s = it->sub[it->nsub++];
  put(s.url, url);
  put(s.mime, mime);
}

// Offers one resource to a record.  Subtitles are collected; of the HTTP
// resources the first wins unless a later one is strictly larger, which
// picks the original over transcoded or thumbnail variants on most servers.
// Returns 1 when the resource was taken.
int add_res_to(didl_item *it, const char *pi, const char *url, const char *size_s,
               const char *dur, const char *resol, int is_sub) {
  char proto[DIDL_PROTO_MAX + 1];
  char mime[DIDL_MIME_MAX + 1];
  split_protocol_info(pi, proto, mime);
  if (is_sub) {
    if (it->nsub >= DIDL_MAX_SUBS) return 0;
    add_sub(it, sv_of(url), mime);
    return 1;
  }
  if (!str_iprefix(proto, "http-get")) return 0;
  long long size = read_size(size_s);
  if (it->res_url[0] && size <= it->res_size) return 0;
  put(it->res_url, sv_of(url));
  put(it->res_mime, mime);
  put(it->res_protocol, proto);
  put(it->res_protocol_info, sv_of(pi), DIDL_PINFO_MAX);
  it->res_size = size;
  put(it->res_duration, sv_of(dur));
  put(it->res_resolution, sv_of(resol));
  return 1;
}

// Item texts get their own table: unlike sb_json_str, backspace and form
// feed are written as \u escapes.
constexpr json_esc_table ITEM_ESC(false);

}  // namespace

// Writes s as a JSON string value; NULL gives "".  Runs of bytes that need
// no escape are appended whole.
static void json_str(sbuf *b, const char *s) {
  sb_putc(b, '"');
  if (s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *run = p;
    for (; *p; p++) {
      const char *e = ITEM_ESC.e[*p];
      if (!*e) continue;
      sb_putn(b, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
      sb_puts(b, e);
      run = p + 1;
    }
    sb_putn(b, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
  }
  sb_putc(b, '"');
}

void reset_items(void) {
  g_nitem = 0;
  g_total_matches = -1;
  g_update_id = 0;
  g_partial = 0;
}

int class_kind(const char *cls) { return contains(sv_of(cls), "object.container") ? 1 : 0; }

int add_item(const char *id, const char *parent, const char *title, const char *cls,
             const char *date, int childcount) {
  if (g_nitem >= DIDL_MAX_ITEMS) {
    g_partial = 1;
    return -1;
  }
  // Clearing the whole record would touch its eight subtitle slots, most of
  // its size, for every object; every field is set here instead, and a
  // subtitle slot only when it is filled.
  didl_item *it = &g_item[g_nitem];
  put(it->id, sv_of(id));
  put(it->parent, sv_of(parent));
  put(it->title, sv_of(title), DIDL_TITLE_MAX);
  put(it->klass, sv_of(cls), DIDL_CLASS_MAX);
  it->is_folder = class_kind(cls);
  it->childcount = childcount > 0 ? childcount : 0;
  put(it->date, sv_of(date));
  it->res_url[0] = 0;
  it->res_mime[0] = 0;
  it->res_protocol[0] = 0;
  it->res_size = -1;
  it->res_duration[0] = 0;
  it->res_resolution[0] = 0;
  it->res_protocol_info[0] = 0;
  it->nsub = 0;
  return g_nitem++;
}

namespace {

// Parse state between reader events.
struct didl_state {
  int cur = -1;  // record of the object being read, -1 outside any object
  // Which element's text is awaited; text goes to the first mode that is on,
  // in this order.
  bool title = false, klass = false, date = false, res = false, caption = false;
  // The open res element: its attributes and URL text, offered at its end.
  char pinfo[RES_PINFO_MAX + 1] = {};
  size_t pinfo_n = 0;
  char size[RES_SIZE_MAX + 1] = {};
  char duration[RES_DURATION_MAX + 1] = {};
  char resolution[RES_RESOLUTION_MAX + 1] = {};
  char url[DIDL_URL_MAX + 1] = {};

  void modes_off() { title = klass = date = res = caption = false; }
};

constexpr std::string_view OBJECT_ATTRS[] = {"id", "parentID", "childCount"};
constexpr std::string_view RES_ATTRS[] = {"protocolInfo", "size", "duration", "resolution"};
template <size_t K>
constexpr bool names_fit_slots(const std::string_view (&names)[K]) {
  for (std::string_view n : names)
    if (n.empty() || n.size() >= XML_ATTR_NAME_CAP) return false;
  return true;
}
static_assert(names_fit_slots(OBJECT_ATTRS) && names_fit_slots(RES_ATTRS));

// Looks up several attributes of the start tag just read in one pass over
// its slots; out[k] is the first value stored under names[k], or NULL.
template <size_t K>
void find_attrs(const xmlrd *x, const std::string_view (&names)[K], const char *(&out)[K]) {
  for (const char *&o : out) o = nullptr;
  for (int i = 0; i < x->nattr; i++) {
    const char *n = x->attr[i].name;
    for (size_t k = 0; k < K; k++)
      // The wanted names are shorter than a slot, so reading one byte past
      // the wanted length stays inside the slot.
      if (!out[k] && n[0] == names[k][0] && std::memcmp(n, names[k].data(), names[k].size()) == 0 &&
          n[names[k].size()] == 0) {
        out[k] = x->attr[i].val;
        break;
      }
  }
}

void on_start(didl_state &st, xmlrd *x, el e) {
  if (e == el::item || e == el::container) {
    st.modes_off();
    // A full table refuses the object (add_item gives -1), and with cur at
    // -1 everything inside it is skipped.
    const char *v[3];
    find_attrs(x, OBJECT_ATTRS, v);
    st.cur = add_item(v[0], v[1], "", e == el::container ? FOLDER_CLASS : "", "", read_count(v[2]));
    return;
  }
  if (st.cur < 0) return;
  switch (e) {
    case el::title: st.title = true; break;
    case el::klass: st.klass = true; break;
    case el::date: st.date = true; break;
    case el::caption: st.caption = true; break;
    case el::res:
      st.res = true;
      const char *v[4];
      find_attrs(x, RES_ATTRS, v);
      st.pinfo_n = put(st.pinfo, sv_of(v[0]));
      put(st.size, sv_of(v[1]));
      put(st.duration, sv_of(v[2]));
      put(st.resolution, sv_of(v[3]));
      st.url[0] = 0;
      break;
    default: break;
  }
}

void on_text(didl_state &st, std::string_view t) {
  if (st.cur < 0) return;
  didl_item *it = &g_item[st.cur];
  if (st.title)
    put(it->title, t, DIDL_TITLE_MAX);
  else if (st.klass)
    put(it->klass, t, DIDL_CLASS_MAX);
  else if (st.date)
    put(it->date, t);
  else if (st.res)
    put(st.url, t);
  else if (st.caption)
    add_sub(it, t, "text/srt");
}

bool is_subtitle(std::string_view pinfo) {
  return contains(pinfo, ":text/") || contains(pinfo, "application/smil");
}

void on_end(didl_state &st, el e) {
  switch (e) {
    case el::item:
    case el::container:
      st.cur = -1;
      st.modes_off();
      break;
    case el::title: st.title = false; break;
    case el::klass: st.klass = false; break;
    case el::date: st.date = false; break;
    case el::caption: st.caption = false; break;
    case el::res:
      if (st.cur >= 0 && st.url[0])
        add_res_to(&g_item[st.cur], st.pinfo, st.url, st.size, st.duration, st.resolution,
                   is_subtitle(std::string_view(st.pinfo, st.pinfo_n)));
      st.res = false;
      break;
    default: break;
  }
}

// Closes the reader on every way out of didl_parse.
struct xml_closer {
  xmlrd *x;
  ~xml_closer() { xml_close(x); }
};

}  // namespace

int didl_parse(const char *didl, char *err, size_t errn) {
  xmlrd *x = xml_open(didl, didl ? std::strlen(didl) : 0, err, errn);
  if (!x) return -1;
  xml_closer closer{x};
  didl_state st;
  for (;;) {
    const char *name = nullptr;
    size_t n = 0;
    int ev = xml_next(x, &name, &n);
    if (ev == XML_EV_EOF) break;
    if (ev == XML_EV_FAIL) {
      copy_field(err, errn, "didl: xml error near offset");
      return -1;
    }
    if (ev == XML_EV_TEXT)
      on_text(st, std::string_view(name, n));
    else if (ev == XML_EV_START)
      on_start(st, x, element_of(name, n));
    else if (ev == XML_EV_END)
      on_end(st, element_of(name, n));
  }
  if (g_partial) {
    copy_field(err, errn, "DIDL over the item cap");
    return -1;
  }
  return g_nitem;
}

namespace {

// Appends v in decimal; item lists write several numbers per record, and
// printf's formatting machinery would dominate them.
void put_num(sbuf *b, long long v) {
  char tmp[24];
  char *p = tmp + sizeof tmp;
  unsigned long long u = static_cast<unsigned long long>(v);
  if (v < 0) u = 0ULL - u;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  sb_putn(b, p, static_cast<size_t>(tmp + sizeof tmp - p));
}

}  // namespace

void item_json(sbuf *b, int i) {
  const didl_item *it = &g_item[i];
  sb_puts(b, "{\"i\":");
  put_num(b, i);
  sb_puts(b, ",\"id\":");
  json_str(b, it->id);
  sb_puts(b, ",\"parent\":");
  json_str(b, it->parent);
  sb_puts(b, ",\"title\":");
  json_str(b, it->title);
  sb_puts(b, ",\"class\":");
  json_str(b, it->klass);
  sb_puts(b, it->is_folder ? ",\"folder\":true" : ",\"folder\":false");
  sb_puts(b, ",\"childcount\":");
  put_num(b, it->childcount);
  sb_puts(b, ",\"date\":");
  json_str(b, it->date);
  if (it->res_url[0]) {
    sb_puts(b, ",\"res\":{\"url\":");
    json_str(b, it->res_url);
    sb_puts(b, ",\"mime\":");
    json_str(b, it->res_mime);
    sb_puts(b, ",\"size\":");
    put_num(b, it->res_size);
    if (it->res_duration[0]) {
      sb_puts(b, ",\"duration\":");
      json_str(b, it->res_duration);
    }
    if (it->res_resolution[0]) {
      sb_puts(b, ",\"resolution\":");
      json_str(b, it->res_resolution);
    }
    sb_putc(b, '}');
  } else {
    sb_puts(b, ",\"res\":null");
  }
  if (it->nsub) {
    sb_puts(b, ",\"subs\":[");
    for (int k = 0; k < it->nsub; k++) {
      if (k) sb_putc(b, ',');
      sb_puts(b, "{\"url\":");
      json_str(b, it->sub[k].url);
      sb_puts(b, ",\"mime\":");
      json_str(b, it->sub[k].mime);
      sb_putc(b, '}');
    }
    sb_putc(b, ']');
  }
  sb_putc(b, '}');
}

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

// DIDL-Lite: the parser that fills the item table from a listing, the table
// itself and the JSON text of its records.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "content/didl.h"
#include "markup/xml.h"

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
constexpr std::string_view HTTP_GET = "http-get";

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
  n = utf8_keep(src, n, cap - 1);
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

// Adds a further piece of an element's text to what dst holds (at most max
// bytes kept in all); *cut is set when some of it is left out.
template <size_t N>
size_t put_more(char (&dst)[N], std::string_view src, bool *cut, size_t max = N - 1) {
  return append_field(dst, (max < N - 1 ? max : N - 1) + 1, std::strlen(dst), src, cut);
}

// The first max bytes of v at most, cut between characters.
std::string_view keep(std::string_view v, size_t max) { return v.substr(0, utf8_keep(v.data(), v.size(), max)); }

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
  if (!s || !*s) return 0;
  // Plain digits, too few to overflow: what servers send, and most objects
  // (items) have no count at all.
  constexpr int PLAIN_DIGITS_MAX = 9;
  int plain = 0, k = 0;
  for (; k < PLAIN_DIGITS_MAX && s[k] >= '0' && s[k] <= '9'; k++) plain = plain * 10 + (s[k] - '0');
  if (k > 0 && s[k] == 0) return plain;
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
  for (; k < PLAIN_DIGITS_MAX && s[k] >= '0' && s[k] <= '9'; k++) v = v * 10 + (s[k] - '0');
  if (k > 0 && s[k] == 0) return v;
  char *end = nullptr;
  errno = 0;
  v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || v < 0) return 0;
  return v;
}

// Splits protocolInfo (protocol:network:contentFormat:additionalInfo) into
// the protocol and the MIME text.  The MIME text keeps the network field in
// front unless it is the "*" wildcard.
void split_protocol_info(std::string_view v, char (&proto)[DIDL_PROTO_MAX + 1],
                         char (&mime)[DIDL_MIME_MAX + 1]) {
  // The first three colons in one pass; protocolInfo texts are short.
  size_t colon[3];
  int found = 0;
  for (size_t k = 0; k < v.size() && found < 3; k++)
    if (v[k] == ':') colon[found++] = k;
  if (found < 3) {
    put(proto, v);
    mime[0] = 0;
    return;
  }
  put(proto, v.substr(0, colon[0]));
  // The MIME text is network:contentFormat cut to its field; after a "*"
  // network it is what follows the (second) colon, when anything does.
  // Both are cut from the protocolInfo directly rather than copied and then
  // shifted.
  std::string_view m = v.substr(colon[0] + 1, colon[2] - colon[0] - 1);
  m = keep(m, DIDL_MIME_MAX);
  size_t inner = colon[1] - colon[0] - 1;  // offset of the second colon in m
  if (!m.empty() && m[0] == '*' && inner + 1 < m.size()) m.remove_prefix(inner + 1);
  put(mime, m);
}

void add_sub(didl_item *it, std::string_view url, std::string_view mime) {
  if (it->nsub >= DIDL_MAX_SUBS) return;
  didl_sub &s = it->sub[it->nsub++];
  put(s.url, url);
  put(s.mime, mime);
}

// Makes the resource the record's own: everything the previous choice left
// is replaced.
void take_res(didl_item *it, std::string_view pi, std::string_view url, long long size,
              std::string_view dur, std::string_view resol) {
  put(it->res_url, url);
  split_protocol_info(pi, it->res_protocol, it->res_mime);
  put(it->res_protocol_info, pi, DIDL_PINFO_MAX);
  it->res_size = size;
  put(it->res_duration, dur);
  put(it->res_resolution, resol);
}

}  // namespace

void reset_items(void) {
  g_nitem = 0;
  g_total_matches = -1;
  g_update_id = 0;
  g_partial = 0;
}

int class_kind(const char *cls) { return contains(sv_of(cls), "object.container") ? 1 : 0; }

namespace {

// Appends a record with the given texts and no resource; the index, or -1
// (with g_partial set) when the table is full.  Clearing the whole record
// would touch its eight subtitle slots, most of its size, for every object;
// every field is set here instead, and a subtitle slot only when it is
// filled.
int new_record(std::string_view id, std::string_view parent, std::string_view title,
               std::string_view cls, int is_folder, std::string_view date, int childcount) {
  if (g_nitem >= DIDL_MAX_ITEMS) {
    g_partial = 1;
    return -1;
  }
  didl_item *it = &g_item[g_nitem];
  put(it->id, id);
  put(it->parent, parent);
  put(it->title, title, DIDL_TITLE_MAX);
  put(it->klass, cls, DIDL_CLASS_MAX);
  it->is_folder = is_folder;
  it->childcount = childcount > 0 ? childcount : 0;
  put(it->date, date);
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

}  // namespace

int add_item(const char *id, const char *parent, const char *title, const char *cls,
             const char *date, int childcount) {
  return new_record(sv_of(id), sv_of(parent), sv_of(title), sv_of(cls), class_kind(cls), sv_of(date),
                    childcount);
}

namespace {

// The open res element, kept from its start tag to its end tag (and
// beyond: a stray end tag offers it again).  Only what an offer reads is
// kept: a resource that is neither a subtitle nor served by http-get is
// never taken by any record, so none of its texts is copied.
struct pending_res {
  bool live = false;  // a record may take it: a subtitle or an http-get resource
  bool sub = false;   // its protocolInfo marks it as a subtitle
  long long size = 0;
  char pinfo[RES_PINFO_MAX + 1] = {};
  size_t pinfo_n = 0;
  char duration[RES_DURATION_MAX + 1] = {};
  size_t duration_n = 0;
  char resolution[RES_RESOLUTION_MAX + 1] = {};
  size_t resolution_n = 0;
  char url[DIDL_URL_MAX + 1] = {};
  size_t url_n = 0;
  bool url_long = false;  // the URL text does not fit: the resource is not usable
};

// Modes: the elements whose text is awaited.  A text goes to the first mode
// that is on in this order, which is the lowest bit set.
constexpr unsigned MODE_TITLE = 1, MODE_CLASS = 2, MODE_DATE = 4, MODE_RES = 8, MODE_CAPTION = 16;

unsigned mode_of(el e) {
  switch (e) {
    case el::title: return MODE_TITLE;
    case el::klass: return MODE_CLASS;
    case el::date: return MODE_DATE;
    case el::res: return MODE_RES;
    case el::caption: return MODE_CAPTION;
    default: return 0;
  }
}

// Parse state between reader events.
struct didl_state {
  int cur = -1;        // record of the object being read, -1 outside any object
  unsigned modes = 0;  // MODE_ bits of the elements now open
  // MODE_ bits of the open elements whose text has begun: a further text
  // event (a run longer than one event holds, a CDATA section, the text
  // after a comment) adds to it instead of replacing it.
  unsigned begun = 0;
  // MODE_ bits of the open elements whose text no longer fits: the rest of
  // it is dropped.
  unsigned full = 0;
  // The subtitle slot the open caption element's text goes to, -1 when
  // there is none (the table of subtitles was full, or the URL did not
  // fit and the slot was given up).
  int caption_slot = -1;
  pending_res pend;

  // Whether a text event now would be stored anywhere.
  bool wants_text() const { return cur >= 0 && modes; }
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
// its slots; out[k] is the first value stored under names[k] (terminated,
// as the reader keeps it), empty when there is none.  Every caller treats
// an absent attribute like an empty one.
template <size_t K>
void find_attrs(const xmlrd *x, const std::string_view (&names)[K], std::string_view (&out)[K]) {
  bool seen[K] = {};
  for (std::string_view &o : out) o = std::string_view("", 0);
  for (int i = 0; i < x->nattr; i++) {
    const char *n = x->attr[i].name;
    for (size_t k = 0; k < K; k++)
      // The wanted names are shorter than a slot, so reading one byte past
      // the wanted length stays inside the slot.
      if (!seen[k] && n[0] == names[k][0] && std::memcmp(n, names[k].data(), names[k].size()) == 0 &&
          n[names[k].size()] == 0) {
        seen[k] = true;
        out[k] = std::string_view(x->attr[i].val, x->attr_len[i]);
        break;
      }
  }
}

// A protocolInfo that names a text format (":text/", as in text/srt) or
// SMIL anywhere marks a subtitle.  Both marks hold a slash, and a
// protocolInfo holds few (one in its MIME type as a rule), so only the
// slashes are looked at.
bool is_subtitle(std::string_view pinfo) {
  constexpr std::string_view TEXT = ":text", APP = "application", SMIL = "smil";
  const char *b = pinfo.data(), *e = b + pinfo.size();
  for (const char *s = b; (s = static_cast<const char *>(std::memchr(s, '/', static_cast<size_t>(e - s))));
       s++) {
    std::string_view before(b, static_cast<size_t>(s - b)), after(s + 1, static_cast<size_t>(e - s - 1));
    if (before.ends_with(TEXT)) return true;
    if (before.ends_with(APP) && after.starts_with(SMIL)) return true;
  }
  return false;
}

// True when the text begins with "http-get" in any letter case.
bool is_http_get(std::string_view v) {
  if (v.size() < HTTP_GET.size()) return false;
  for (size_t k = 0; k < HTTP_GET.size(); k++) {
    char c = v[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != HTTP_GET[k]) return false;
  }
  return true;
}

// A res start tag: its attributes become the pending resource.
void open_res(pending_res &r, const xmlrd *x) {
  std::string_view v[4];
  find_attrs(x, RES_ATTRS, v);
  std::string_view pi = keep(v[0], RES_PINFO_MAX);
  r.url_n = 0;
  r.url[0] = 0;
  r.url_long = false;
  r.sub = is_subtitle(pi);
  // The protocol is the text before the first colon (or the whole text), so
  // it begins with "http-get" exactly when the protocolInfo does.
  r.live = r.sub || is_http_get(pi);
  if (!r.live) return;
  r.pinfo_n = put(r.pinfo, pi);
  // The size is read as kept, cut to RES_SIZE_MAX bytes; the reader's value
  // is terminated, so only a cut one needs a copy.
  if (v[1].size() <= RES_SIZE_MAX) {
    r.size = read_size(v[1].data());
  } else {
    char cut[RES_SIZE_MAX + 1];
    put(cut, v[1]);
    r.size = read_size(cut);
  }
  r.duration_n = put(r.duration, v[2]);
  r.resolution_n = put(r.resolution, v[3]);
}

// Offers the pending resource to a record, at a res end tag.  Subtitles
// are collected; of the HTTP resources the first wins unless a later one is
// strictly larger, which picks the original over transcoded or thumbnail
// variants on most servers.  Returns 1 when the resource was taken.
int add_res_to(didl_item *it, const pending_res &r) {
  // A URL cut to its field would be another, plausible but wrong URL.
  if (!r.live || !r.url_n || r.url_long) return 0;
  std::string_view pi(r.pinfo, r.pinfo_n), url(r.url, r.url_n);
  if (r.sub) {
    if (it->nsub >= DIDL_MAX_SUBS) return 0;
    char proto[DIDL_PROTO_MAX + 1];
    char mime[DIDL_MIME_MAX + 1];
    split_protocol_info(pi, proto, mime);
    add_sub(it, url, mime);
    return 1;
  }
  if (it->res_url[0] && r.size <= it->res_size) return 0;
  take_res(it, pi, url, r.size, std::string_view(r.duration, r.duration_n),
           std::string_view(r.resolution, r.resolution_n));
  return 1;
}

void on_start(didl_state &st, xmlrd *x, el e) {
  if (e == el::item || e == el::container) {
    st.modes = st.begun = st.full = 0;
    // A full table refuses the object (new_record gives -1), and with cur at
    // -1 everything inside it is skipped.
    std::string_view v[3];
    find_attrs(x, OBJECT_ATTRS, v);
    bool box = e == el::container;
    st.cur = new_record(v[0], v[1], "", box ? FOLDER_CLASS : "", box, "", read_count(v[2].data()));
    return;
  }
  if (st.cur < 0) return;
  unsigned m = mode_of(e);
  st.modes |= m;
  st.begun &= ~m;
  st.full &= ~m;
  if (e == el::res) open_res(st.pend, x);
}

// Drops subtitle slot k of a record, keeping the order of the others.
void drop_sub(didl_item *it, int k) {
  for (int j = k + 1; j < it->nsub; j++) it->sub[j - 1] = it->sub[j];
  it->nsub--;
}

void on_text(didl_state &st, std::string_view t) {
  if (st.cur < 0) return;
  didl_item *it = &g_item[st.cur];
  unsigned m = st.modes & (0u - st.modes);
  if (st.full & m) return;
  bool more = st.begun & m, cut = false;
  st.begun |= m;
  switch (m) {
    case MODE_TITLE:
      if (more) put_more(it->title, t, &cut, DIDL_TITLE_MAX);
      else put(it->title, t, DIDL_TITLE_MAX), cut = t.size() > DIDL_TITLE_MAX;
      break;
    case MODE_CLASS:
      if (more) put_more(it->klass, t, &cut, DIDL_CLASS_MAX);
      else put(it->klass, t, DIDL_CLASS_MAX), cut = t.size() > DIDL_CLASS_MAX;
      break;
    case MODE_DATE:
      if (more) put_more(it->date, t, &cut);
      else put(it->date, t), cut = t.size() > DIDL_DATE_MAX;
      break;
    case MODE_RES: {
      pending_res &r = st.pend;
      if (!r.live) break;
      if (more) r.url_n = append_field(r.url, sizeof r.url, r.url_n, t, &cut);
      else r.url_n = put(r.url, t), cut = t.size() > DIDL_URL_MAX;
      r.url_long = cut;
      break;
    }
    case MODE_CAPTION:
      if (!more) {
        st.caption_slot = -1;
        if (t.size() > DIDL_URL_MAX) {
          cut = true;
        } else if (it->nsub < DIDL_MAX_SUBS) {
          st.caption_slot = it->nsub;
          add_sub(it, t, "text/srt");
        }
      } else if (st.caption_slot >= 0) {
        put_more(it->sub[st.caption_slot].url, t, &cut);
        if (cut) {
          drop_sub(it, st.caption_slot);
          st.caption_slot = -1;
        }
      }
      break;
    default: break;
  }
  if (cut) st.full |= m;
}

void on_end(didl_state &st, el e) {
  if (e == el::item || e == el::container) {
    st.cur = -1;
    st.modes = st.begun = st.full = 0;
    return;
  }
  if (e == el::res && st.cur >= 0) add_res_to(&g_item[st.cur], st.pend);
  st.modes &= ~mode_of(e);
}

// Closes the reader on every way out of didl_parse.
struct xml_closer {
  xmlrd *x;
  ~xml_closer() { xml_close(x); }
};

}  // namespace

int didl_parse(const char *didl, char *err, size_t errn) {
  xmlrd *x = xml_open_str(didl, err, errn);
  if (!x) return -1;
  xml_closer closer{x};
  didl_state st;
  for (;;) {
    const char *name = nullptr;
    size_t n = 0;
    // Text nobody awaits (the white space between objects, the artist, genre
    // and other elements we do not keep) is only checked by the reader, not
    // copied out; on_text would drop it anyway.
    x->skip_text = st.wants_text() ? XML_TEXT_DELIVER : XML_TEXT_CHECK;
    int ev = xml_next(x, &name, &n);
    // A failure, or an end inside the root element (a transfer cut short),
    // fails the whole text; the records read before it stay.
    if (ev <= XML_EV_EOF) {
      if (xml_finish(x, ev, "didl: ", err, errn) != 0) return -1;
      break;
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
  sb_json_str_u(b, it->id);
  sb_puts(b, ",\"parent\":");
  sb_json_str_u(b, it->parent);
  sb_puts(b, ",\"title\":");
  sb_json_str_u(b, it->title);
  sb_puts(b, ",\"class\":");
  sb_json_str_u(b, it->klass);
  sb_puts(b, it->is_folder ? ",\"folder\":true" : ",\"folder\":false");
  sb_puts(b, ",\"childcount\":");
  put_num(b, it->childcount);
  sb_puts(b, ",\"date\":");
  sb_json_str_u(b, it->date);
  if (it->res_url[0]) {
    sb_puts(b, ",\"res\":{\"url\":");
    sb_json_str_u(b, it->res_url);
    sb_puts(b, ",\"mime\":");
    sb_json_str_u(b, it->res_mime);
    sb_puts(b, ",\"size\":");
    put_num(b, it->res_size);
    if (it->res_duration[0]) {
      sb_puts(b, ",\"duration\":");
      sb_json_str_u(b, it->res_duration);
    }
    if (it->res_resolution[0]) {
      sb_puts(b, ",\"resolution\":");
      sb_json_str_u(b, it->res_resolution);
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
      sb_json_str_u(b, it->sub[k].url);
      sb_puts(b, ",\"mime\":");
      sb_json_str_u(b, it->sub[k].mime);
      sb_putc(b, '}');
    }
    sb_putc(b, ']');
  }
  sb_putc(b, '}');
}

// DIDL-Lite: the parser that fills the item table from a listing, the table
// itself (compact records over a shared text store) and the JSON text of
// its records.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "content/didl.h"
#include "markup/xml.h"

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

// The first max bytes of v at most, cut between characters.
std::string_view keep(std::string_view v, size_t max) { return v.substr(0, utf8_keep(v.data(), v.size(), max)); }

std::string_view sv_of(const char *s) { return s ? std::string_view(s) : std::string_view(); }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// ---- Storage ------------------------------------------------------------
// A record's texts, in this order, lie one after another in the text
// store, each terminated; the record keeps where the first begins and the
// length of each.  Subtitles, which few objects have, are entries of a pool
// of their own.  All three stores are pages of their own (lq_pages), grow
// by doubling, are reused by the next listing and shrink after a much
// smaller one (items_filled).

enum : int { F_ID, F_PARENT, F_TITLE, F_CLASS, F_DATE, F_URL, F_MIME, F_PROTO, F_DURATION, F_RESOLUTION, F_PINFO, F_COUNT };

// Longest kept text and field size (terminator included) of each text of
// an object being read.
constexpr size_t FIELD_MAX[F_COUNT] = {DIDL_ID_MAX,   DIDL_ID_MAX,    DIDL_TITLE_MAX, DIDL_CLASS_MAX,
                                       DIDL_DATE_MAX, DIDL_URL_MAX,   DIDL_MIME_MAX,  DIDL_PROTO_MAX,
                                       DIDL_ATTR_MAX, DIDL_ATTR_MAX,  DIDL_PINFO_MAX};
constexpr size_t FIELD_CAP[F_COUNT] = {DIDL_ID_MAX + 1,    DIDL_ID_MAX + 1,   DIDL_TITLE_CAP,   DIDL_CLASS_CAP,
                                       DIDL_DATE_MAX + 1,  DIDL_URL_MAX + 1,  DIDL_MIME_MAX + 1, DIDL_PROTO_MAX + 1,
                                       DIDL_ATTR_MAX + 1,  DIDL_ATTR_MAX + 1, DIDL_PINFO_CAP};
// Texts are moved into the store CHUNK bytes at a time (see move_text).
constexpr size_t CHUNK = 16;
static_assert(DIDL_URL_MAX <= UINT16_MAX && DIDL_MIME_MAX <= UINT8_MAX);

// Where each field lies in a draft, and the draft's size.
struct field_layout {
  size_t at[F_COUNT + 1];
  constexpr field_layout() : at() {
    for (int k = 0; k < F_COUNT; k++) at[k + 1] = at[k] + FIELD_CAP[k];
  }
};
constexpr field_layout FIELDS;
constexpr size_t FIELDS_SIZE = FIELDS.at[F_COUNT];
// A field's text moved in whole chunks may read on into the fields after
// it, never past the draft's texts.
constexpr bool fields_fit_chunks() {
  for (int k = 0; k < F_COUNT; k++)
    if (FIELDS.at[k] + (FIELD_CAP[k] + CHUNK - 1) / CHUNK * CHUNK > FIELDS_SIZE) return false;
  return (DIDL_URL_MAX + 1) % CHUNK == 0 && (DIDL_MIME_MAX + 1) % CHUNK == 0;
}
static_assert(fields_fit_chunks());

}  // namespace

// A stored record: 48 bytes however much its object holds.
struct didl_item {
  long long res_size;
  uint32_t text;  // offset of its first text in the text store
  uint32_t sub;   // its first subtitle in the pool
  int32_t childcount;
  uint16_t len[F_COUNT];
  uint8_t is_folder;
  uint8_t nsub;
};

namespace {

struct sub_ref {
  uint32_t text;  // offset of the URL; the MIME text follows its terminator
  uint16_t url_n;
  uint8_t mime_n;
};

template <class T>
struct store {
  T *p = nullptr;
  size_t n = 0;    // elements in use
  size_t cap = 0;  // elements allocated
};

store<char> s_text;
store<didl_item> s_rec;
store<sub_ref> s_sub;

// What each store keeps however small the listings: a few pages of a
// typical server's objects need no allocation at all.
constexpr size_t TEXT_FLOOR = 64 * 1024;
constexpr size_t REC_FLOOR = 256;
constexpr size_t SUB_FLOOR = 64;
// A store is shrunk when it holds more than this many times what a
// listing used (and more than its floor).
constexpr size_t SHRINK_RATIO = 4;

// Makes the store hold at least `need` elements; false (the store
// unchanged) when the memory is not to be had.  Out of line: it runs a few
// times per listing, its callers once per object.
template <class T>
__attribute__((noinline)) bool grow(store<T> &s, size_t need, size_t floor) {
  size_t cap = s.cap ? s.cap : floor;
  while (cap < need) cap *= 2;
  T *p = static_cast<T *>(lq_pages_resize(s.p, s.cap * sizeof(T), cap * sizeof(T)));
  if (!p) return false;
  s.p = p;
  s.cap = cap;
  return true;
}

// Makes room for `more` elements beyond those in use.
template <class T>
inline bool reserve(store<T> &s, size_t more, size_t floor) {
  return s.n + more <= s.cap || grow(s, s.n + more, floor);
}

// Gives back what the last listing left unused, when that is most of it.
template <class T>
void shrink(store<T> &s, size_t floor) {
  if (s.cap / SHRINK_RATIO < (s.n > floor ? s.n : floor)) return;
  // Room to grow by half again before the next doubling.
  size_t keep = s.n * 2 > floor ? s.n * 2 : floor;
  s.p = static_cast<T *>(lq_pages_resize(s.p, s.cap * sizeof(T), keep * sizeof(T)));
  s.cap = keep;
}

template <class T>
void release(store<T> &s) {
  lq_pages_free(s.p, s.cap * sizeof(T));
  s = store<T>();
}

// Copies a terminated text of n bytes (n + 1 with its terminator) in whole
// chunks: the source may be read on past its field (fields_fit_chunks), and
// the store keeps CHUNK bytes of slack past the record, so the few bytes
// copied beyond the terminator land where the next text, or nothing,
// goes.  Fixed-size moves are a load and a store each, cheaper than a
// library copy of a length the branch predictor cannot know.
inline char *move_text(char *dst, const char *src, size_t n) {
  for (size_t k = 0; k <= n; k += CHUNK) std::memcpy(dst + k, src + k, CHUNK);
  return dst + n + 1;
}

struct sub_draft {
  char url[DIDL_URL_MAX + 1];
  char mime[DIDL_MIME_MAX + 1];
  uint16_t url_n;
  uint8_t mime_n;
};

// The object being read, in fixed fields until its end tag, when it is
// stored whole (commit): the stored records never hold a half-read object,
// and an object whose memory cannot be had is not stored at all.  Every
// text is always terminated at its length; sub[] entries at nsub and
// beyond hold no meaning.
struct item_draft {
  char text[FIELDS_SIZE];
  uint16_t len[F_COUNT];
  int is_folder;
  int childcount;
  long long res_size;  // -1 while no resource is chosen
  int nsub;
  sub_draft sub[DIDL_MAX_SUBS];

  char *at(int k) { return text + FIELDS.at[k]; }
  const char *at(int k) const { return text + FIELDS.at[k]; }
  bool has_res() const { return len[F_URL] != 0; }
  // Field k = v, cut to its limit.
  void set(int k, std::string_view v) {
    len[k] = static_cast<uint16_t>(cut_copy(at(k), FIELD_MAX[k] + 1, v.data(), v.size()));
  }
  // Adds to field k; *cut tells whether any of v was left out.
  void add(int k, std::string_view v, bool *cut) {
    len[k] = static_cast<uint16_t>(append_field(at(k), FIELD_MAX[k] + 1, len[k], v, cut));
  }
  void clear(int k) {
    at(k)[0] = 0;
    len[k] = 0;
  }
};

// Appends the draft to the table; false, with the table as it was, when
// the memory for it cannot be had.
bool commit(const item_draft &d) {
  // Room for the longest record the draft can hold, rather than this one's
  // length summed: a store grows a few kilobytes sooner, and no object pays
  // for a second pass over its lengths.
  size_t most = FIELDS_SIZE + static_cast<size_t>(d.nsub) * (sizeof d.sub[0].url + sizeof d.sub[0].mime) + CHUNK;
  if (!reserve(s_text, most, TEXT_FLOOR) || !reserve(s_rec, 1, REC_FLOOR) ||
      (d.nsub && !reserve(s_sub, static_cast<size_t>(d.nsub), SUB_FLOOR)))
    return false;
  didl_item &r = s_rec.p[s_rec.n];
  r.res_size = d.res_size;
  r.text = static_cast<uint32_t>(s_text.n);
  r.sub = static_cast<uint32_t>(s_sub.n);
  r.childcount = d.childcount;
  r.is_folder = static_cast<uint8_t>(d.is_folder);
  r.nsub = static_cast<uint8_t>(d.nsub);
  char *p = s_text.p + s_text.n;
  for (int k = 0; k < F_COUNT; k++) {
    r.len[k] = d.len[k];
    p = move_text(p, d.at(k), d.len[k]);
  }
  for (int k = 0; k < d.nsub; k++) {
    const sub_draft &sd = d.sub[k];
    s_sub.p[s_sub.n++] = sub_ref{static_cast<uint32_t>(p - s_text.p), sd.url_n, sd.mime_n};
    p = move_text(p, sd.url, sd.url_n);
    p = move_text(p, sd.mime, sd.mime_n);
  }
  s_text.n = static_cast<size_t>(p - s_text.p);
  s_rec.n++;
  g_nitem = static_cast<int>(s_rec.n);
  return true;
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
// the protocol and the MIME text, both cut to their limits and both pieces
// of v.  The MIME text keeps the network field in front unless it is the
// "*" wildcard.
void split_protocol_info(std::string_view v, std::string_view *proto, std::string_view *mime) {
  // The first three colons in one pass; protocolInfo texts are short.
  size_t colon[3];
  int found = 0;
  for (size_t k = 0; k < v.size() && found < 3; k++)
    if (v[k] == ':') colon[found++] = k;
  if (found < 3) {
    *proto = keep(v, DIDL_PROTO_MAX);
    *mime = std::string_view();
    return;
  }
  *proto = keep(v.substr(0, colon[0]), DIDL_PROTO_MAX);
  // The MIME text is network:contentFormat cut to its field; after a "*"
  // network it is what follows the (second) colon, when anything does.
  std::string_view m = v.substr(colon[0] + 1, colon[2] - colon[0] - 1);
  m = keep(m, DIDL_MIME_MAX);
  size_t inner = colon[1] - colon[0] - 1;  // offset of the second colon in m
  if (!m.empty() && m[0] == '*' && inner + 1 < m.size()) m.remove_prefix(inner + 1);
  *mime = m;
}

void add_sub(item_draft *it, std::string_view url, std::string_view mime) {
  if (it->nsub >= DIDL_MAX_SUBS) return;
  sub_draft &s = it->sub[it->nsub++];
  s.url_n = static_cast<uint16_t>(cut_copy(s.url, sizeof s.url, url.data(), url.size()));
  s.mime_n = static_cast<uint8_t>(cut_copy(s.mime, sizeof s.mime, mime.data(), mime.size()));
}

// Makes the resource the record's own: everything the previous choice left
// is replaced.
void take_res(item_draft *it, std::string_view pi, std::string_view url, long long size,
              std::string_view dur, std::string_view resol) {
  std::string_view proto, mime;
  split_protocol_info(pi, &proto, &mime);
  it->set(F_URL, url);
  it->set(F_PROTO, proto);
  it->set(F_MIME, mime);
  it->set(F_PINFO, pi);
  it->res_size = size;
  it->set(F_DURATION, dur);
  it->set(F_RESOLUTION, resol);
}

}  // namespace

void reset_items(void) {
  g_nitem = 0;
  s_text.n = 0;
  s_rec.n = 0;
  s_sub.n = 0;
  g_total_matches = -1;
  g_update_id = 0;
  g_partial = 0;
}

void items_filled(void) {
  shrink(s_text, TEXT_FLOOR);
  shrink(s_rec, REC_FLOOR);
  shrink(s_sub, SUB_FLOOR);
}

size_t items_storage_bytes(void) {
  return s_text.cap * sizeof(char) + s_rec.cap * sizeof(didl_item) + s_sub.cap * sizeof(sub_ref);
}

void release_items(void) {
  reset_items();
  release(s_text);
  release(s_rec);
  release(s_sub);
}

int item_count(void) { return g_nitem; }

void keep_items(int n) {
  if (n < 0 || n >= g_nitem) return;
  g_nitem = n;
  s_rec.n = static_cast<size_t>(n);
  if (!n) {
    s_text.n = s_sub.n = 0;
    return;
  }
  // What the last kept record holds ends its texts, or its subtitles.
  const didl_item &r = s_rec.p[n - 1];
  size_t end = r.text;
  for (int k = 0; k < F_COUNT; k++) end += r.len[k] + 1u;
  s_sub.n = r.sub + r.nsub;
  if (r.nsub) {
    const sub_ref &last = s_sub.p[s_sub.n - 1];
    end = last.text + last.url_n + 1u + last.mime_n + 1u;
  }
  s_text.n = end;
}

didl_record item_record(int i) {
  const didl_item &r = s_rec.p[i];
  const char *p = s_text.p + r.text;
  std::string_view t[F_COUNT];
  for (int k = 0; k < F_COUNT; k++) {
    t[k] = std::string_view(p, r.len[k]);
    p += r.len[k] + 1u;
  }
  didl_record v;
  v.id = t[F_ID];
  v.parent = t[F_PARENT];
  v.title = t[F_TITLE];
  v.klass = t[F_CLASS];
  v.date = t[F_DATE];
  v.is_folder = r.is_folder;
  v.childcount = r.childcount;
  v.res_url = t[F_URL];
  v.res_mime = t[F_MIME];
  v.res_protocol = t[F_PROTO];
  v.res_size = r.res_size;
  v.res_duration = t[F_DURATION];
  v.res_resolution = t[F_RESOLUTION];
  v.res_protocol_info = t[F_PINFO];
  v.nsub = r.nsub;
  return v;
}

didl_sub item_sub(int i, int k) {
  const sub_ref &s = s_sub.p[s_rec.p[i].sub + static_cast<unsigned>(k)];
  const char *url = s_text.p + s.text;
  return didl_sub{std::string_view(url, s.url_n), std::string_view(url + s.url_n + 1, s.mime_n)};
}

int class_kind(const char *cls) { return contains(sv_of(cls), "object.container") ? 1 : 0; }

namespace {

// Starts a draft with the given texts and no resource.  Every field is set
// here, and a subtitle slot only when it is filled, so the eight slots are
// not touched for the objects (nearly all) that have none.
void begin_draft(item_draft *d, std::string_view id, std::string_view parent, std::string_view title,
                 std::string_view cls, int is_folder, std::string_view date, int childcount) {
  d->set(F_ID, id);
  d->set(F_PARENT, parent);
  // The parser starts every object with an empty title and date, and an
  // item with an empty class: no copy for those.
  if (title.empty()) d->clear(F_TITLE);
  else d->set(F_TITLE, title);
  if (cls.empty()) d->clear(F_CLASS);
  else d->set(F_CLASS, cls);
  if (date.empty()) d->clear(F_DATE);
  else d->set(F_DATE, date);
  d->is_folder = is_folder;
  d->childcount = childcount > 0 ? childcount : 0;
  for (int k : {F_URL, F_MIME, F_PROTO, F_DURATION, F_RESOLUTION, F_PINFO}) d->clear(k);
  d->res_size = -1;
  d->nsub = 0;
}

}  // namespace

int add_item(const char *id, const char *parent, const char *title, const char *cls,
             const char *date, int childcount) {
  if (g_nitem >= DIDL_MAX_ITEMS) {
    g_partial = 1;
    return -1;
  }
  item_draft d;
  begin_draft(&d, sv_of(id), sv_of(parent), sv_of(title), sv_of(cls), class_kind(cls), sv_of(date),
              childcount);
  return commit(d) ? g_nitem - 1 : -1;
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
  bool open = false;   // an object is being read into `d`
  bool oom = false;    // an object could not be stored: the parse fails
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
  item_draft d;  // set by begin_draft before any use

  // Whether a text event now would be stored anywhere.
  bool wants_text() const { return open && modes; }
};

// Stores the object being read, if any.
void close_object(didl_state &st) {
  if (!st.open) return;
  st.open = false;
  if (!commit(st.d)) st.oom = true;
}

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
int add_res_to(item_draft *it, const pending_res &r) {
  // A URL cut to its field would be another, plausible but wrong URL.
  if (!r.live || !r.url_n || r.url_long) return 0;
  std::string_view pi(r.pinfo, r.pinfo_n), url(r.url, r.url_n);
  if (r.sub) {
    if (it->nsub >= DIDL_MAX_SUBS) return 0;
    std::string_view proto, mime;
    split_protocol_info(pi, &proto, &mime);
    add_sub(it, url, mime);
    return 1;
  }
  if (it->has_res() && r.size <= it->res_size) return 0;
  take_res(it, pi, url, r.size, std::string_view(r.duration, r.duration_n),
           std::string_view(r.resolution, r.resolution_n));
  return 1;
}

void on_start(didl_state &st, xmlrd *x, el e) {
  if (e == el::item || e == el::container) {
    st.modes = st.begun = st.full = 0;
    // An object inside another ends the outer one's reading.
    close_object(st);
    if (st.oom) return;
    // A full table refuses the object, and with no object open everything
    // inside it is skipped.
    if (g_nitem >= DIDL_MAX_ITEMS) {
      g_partial = 1;
      return;
    }
    std::string_view v[3];
    find_attrs(x, OBJECT_ATTRS, v);
    bool box = e == el::container;
    begin_draft(&st.d, v[0], v[1], "", box ? FOLDER_CLASS : "", box, "", read_count(v[2].data()));
    st.open = true;
    return;
  }
  if (!st.open) return;
  unsigned m = mode_of(e);
  st.modes |= m;
  st.begun &= ~m;
  st.full &= ~m;
  if (e == el::res) open_res(st.pend, x);
}

// Drops subtitle slot k of a record, keeping the order of the others.
void drop_sub(item_draft *it, int k) {
  for (int j = k + 1; j < it->nsub; j++) it->sub[j - 1] = it->sub[j];
  it->nsub--;
}

// Field k of the draft takes a text event: the first of its element
// replaces what it held, a further one adds to it.  True when some of the
// text was left out.
bool text_into(item_draft *it, int k, std::string_view t, bool more) {
  bool cut = false;
  if (more) {
    it->add(k, t, &cut);
  } else {
    it->set(k, t);
    cut = t.size() > FIELD_MAX[k];
  }
  return cut;
}

void on_text(didl_state &st, std::string_view t) {
  if (!st.open) return;
  item_draft *it = &st.d;
  unsigned m = st.modes & (0u - st.modes);
  if (st.full & m) return;
  bool more = st.begun & m, cut = false;
  st.begun |= m;
  switch (m) {
    case MODE_TITLE: cut = text_into(it, F_TITLE, t, more); break;
    case MODE_CLASS: cut = text_into(it, F_CLASS, t, more); break;
    case MODE_DATE: cut = text_into(it, F_DATE, t, more); break;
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
        sub_draft &s = it->sub[st.caption_slot];
        s.url_n = static_cast<uint16_t>(append_field(s.url, sizeof s.url, s.url_n, t, &cut));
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
    close_object(st);
    st.modes = st.begun = st.full = 0;
    return;
  }
  if (e == el::res && st.open) add_res_to(&st.d, st.pend);
  st.modes &= ~mode_of(e);
}

// Closes the reader on every way out of didl_parse.
struct xml_closer {
  xmlrd *x;
  ~xml_closer() { xml_close(x); }
};

constexpr char NO_MEMORY[] = "out of memory";

}  // namespace

int didl_parse(const char *didl, char *err, size_t errn) {
  xmlrd *x = xml_open_str(didl, err, errn);
  if (!x) return -1;
  xml_closer closer{x};
  // The draft is large and never cleared whole: each object sets what it
  // uses.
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
    // fails the whole text; the records read before it, the one being read
    // included, stay.
    if (ev <= XML_EV_EOF) {
      close_object(st);
      if (st.oom) break;
      if (xml_finish(x, ev, "didl: ", err, errn) != 0) return -1;
      break;
    }
    if (ev == XML_EV_TEXT)
      on_text(st, std::string_view(name, n));
    else if (ev == XML_EV_START)
      on_start(st, x, element_of(name, n));
    else if (ev == XML_EV_END)
      on_end(st, element_of(name, n));
    if (st.oom) break;
  }
  if (st.oom) {
    copy_field(err, errn, NO_MEMORY);
    return -1;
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

// The record views' texts are terminated, so the writer reads them as C
// texts.
void put_str(sbuf *b, std::string_view v) { sb_json_str_u(b, v.data()); }

}  // namespace

void item_json(sbuf *b, int i) {
  const didl_record it = item_record(i);
  sb_puts(b, "{\"i\":");
  put_num(b, i);
  sb_puts(b, ",\"id\":");
  put_str(b, it.id);
  sb_puts(b, ",\"parent\":");
  put_str(b, it.parent);
  sb_puts(b, ",\"title\":");
  put_str(b, it.title);
  sb_puts(b, ",\"class\":");
  put_str(b, it.klass);
  sb_puts(b, it.is_folder ? ",\"folder\":true" : ",\"folder\":false");
  sb_puts(b, ",\"childcount\":");
  put_num(b, it.childcount);
  sb_puts(b, ",\"date\":");
  put_str(b, it.date);
  if (!it.res_url.empty()) {
    sb_puts(b, ",\"res\":{\"url\":");
    put_str(b, it.res_url);
    sb_puts(b, ",\"mime\":");
    put_str(b, it.res_mime);
    sb_puts(b, ",\"size\":");
    put_num(b, it.res_size);
    if (!it.res_duration.empty()) {
      sb_puts(b, ",\"duration\":");
      put_str(b, it.res_duration);
    }
    if (!it.res_resolution.empty()) {
      sb_puts(b, ",\"resolution\":");
      put_str(b, it.res_resolution);
    }
    sb_putc(b, '}');
  } else {
    sb_puts(b, ",\"res\":null");
  }
  if (it.nsub) {
    sb_puts(b, ",\"subs\":[");
    for (int k = 0; k < it.nsub; k++) {
      didl_sub s = item_sub(i, k);
      if (k) sb_putc(b, ',');
      sb_puts(b, "{\"url\":");
      put_str(b, s.url);
      sb_puts(b, ",\"mime\":");
      put_str(b, s.mime);
      sb_putc(b, '}');
    }
    sb_putc(b, ']');
  }
  sb_putc(b, '}');
}

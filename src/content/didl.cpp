// DIDL-Lite: the parser that fills the item table from a listing, the table
// itself (compact records over a shared text store) and the JSON text of
// its records.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

// Longest size attribute read; longer ones are cut before reading.
constexpr size_t RES_SIZE_MAX = 31;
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

// A stored record: 64 bytes however much its object holds.  Its metadata
// values and resources lie in pools of their own, their texts in the text
// store before the record's own texts.
struct didl_item {
  long long res_size;
  uint32_t text;  // offset of its first text in the text store
  uint32_t sub;   // its first subtitle in the pool
  uint32_t meta;  // its first metadata value in the pool
  uint32_t res;   // its first resource in the pool
  int32_t childcount;
  uint16_t len[F_COUNT];
  uint8_t is_folder;
  uint8_t nsub;
  uint8_t nmeta;
  uint8_t nres;
  uint8_t res_dropped;
  uint8_t best;   // NO_BEST when no resource was chosen
  uint8_t flags;  // OBJ_ bits
};

namespace {

struct sub_ref {
  uint32_t text;  // offset of the URL; the MIME text follows its terminator
  uint16_t url_n;
  uint8_t mime_n;
};

constexpr uint8_t NO_BEST = 0xFF;
static_assert(DIDL_MAX_RES < NO_BEST && DIDL_MAX_META <= UINT8_MAX);
// Attributes of the object element, kept as bits of didl_item::flags.
constexpr uint8_t OBJ_RESTRICTED_SET = 1, OBJ_RESTRICTED = 2, OBJ_SEARCHABLE_SET = 4, OBJ_SEARCHABLE = 8,
                  OBJ_CHILDCOUNT_SET = 16;

// A metadata value: its aux text (role or profile; empty when none) at
// `text`, the value after the aux text's terminator.
struct meta_ref {
  uint32_t text;
  uint16_t n;  // the value's length
  uint8_t field;
  uint8_t aux_n;
};
static_assert(DIDL_META_LONG_MAX <= UINT16_MAX && DIDL_META_AUX_MAX <= UINT8_MAX);

// Traits of a resource read from its protocolInfo once, when it is stored.
constexpr uint8_t RT_HTTP = 1, RT_SUB = 2, RT_THUMB_PN = 4, RT_TRANSCODE = 8;
constexpr uint8_t RT_TOP_SHIFT = 4;  // the media type above these bits
enum : uint8_t { TOP_OTHER, TOP_AUDIO, TOP_VIDEO, TOP_IMAGE, TOP_TEXT };

// A resource: at `text` its duration, resolution and URL tail, each
// terminated; the protocolInfo at `pinfo` (shared by every resource of the
// listing with the same text).  The URL is the first url_shared bytes of
// the object's first resource URL, then the tail.
struct res_ref {
  long long size;  // -1 absent or unreadable
  uint32_t text;
  uint32_t pinfo;
  uint32_t bitrate;      // NUM32_NONE when absent
  uint32_t sample_rate;  // NUM32_NONE when absent
  uint16_t url_n;        // the tail's length
  uint16_t url_shared;
  uint8_t pinfo_n, dur_n, resol_n;
  uint8_t bits, channels, color_depth;  // NUM8_NONE when absent
  uint8_t traits;                       // RT_ bits and the media type
};
constexpr uint32_t NUM32_NONE = UINT32_MAX;
constexpr uint8_t NUM8_NONE = UINT8_MAX;
static_assert(DIDL_PINFO_MAX <= UINT8_MAX && DIDL_ATTR_MAX <= UINT8_MAX);

template <class T>
struct store {
  T *p = nullptr;
  size_t n = 0;    // elements in use
  size_t cap = 0;  // elements allocated
};

store<char> s_text;
store<didl_item> s_rec;
store<sub_ref> s_sub;
store<meta_ref> s_meta;
store<res_ref> s_res;

// What each store keeps however small the listings: a few pages of a
// typical server's objects need no allocation at all.
constexpr size_t TEXT_FLOOR = 64 * 1024;
constexpr size_t REC_FLOOR = 256;
constexpr size_t SUB_FLOOR = 64;
constexpr size_t META_FLOOR = 1024;
constexpr size_t RES_FLOOR = 512;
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

// The protocolInfo texts of a listing, each stored once: a server writes
// the same few dozen for all its objects (a transcoding one a dozen per
// object).  Open addressing over PINFO_SLOTS slots, PINFO_PROBES tried per
// text; a text that finds no slot is stored again, which costs only bytes.
constexpr size_t PINFO_SLOTS = 512;
constexpr size_t PINFO_PROBES = 8;
struct pinfo_slot {
  uint32_t off;   // in the text store
  uint32_t hash;  // 0: the slot is free
  uint8_t n;
  uint8_t traits;  // the text's RT_ bits (traits_of)
};
pinfo_slot s_pinfo[PINFO_SLOTS];

void forget_pinfo() { std::memset(s_pinfo, 0, sizeof s_pinfo); }

// Forgets the texts at or past `from` in the text store (an object that was
// not stored, or records that were let go).
void forget_pinfo_from(size_t from) {
  for (pinfo_slot &sl : s_pinfo)
    if (sl.hash && sl.off >= from) sl.hash = 0;
}

inline uint64_t load8(const char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A hash of a protocolInfo text from its length and five words spread over
// it: texts of one server differ in their MIME type, profile and flags,
// which these words reach, and a collision costs only a comparison.
uint32_t pinfo_hash(std::string_view v) {
  uint64_t n = v.size(), h = n * 0x9E3779B97F4A7C15ull;
  const char *p = v.data();
  if (n >= 8) {
    for (uint64_t at : {uint64_t(0), n / 4, n / 2, n * 3 / 4, n - 8}) {
      if (at > n - 8) at = n - 8;
      h = (h ^ load8(p + at)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
  } else {
    for (uint64_t k = 0; k < n; k++) h = (h ^ static_cast<unsigned char>(p[k])) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint32_t r = static_cast<uint32_t>(h);
  return r ? r : 1;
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
  // The object's metadata values and resources, already written where they
  // will stay: their texts in the text store from its end (s_text.n) up to
  // tn, their entries in the pools past the entries in use.  Nothing of
  // them counts until commit.
  size_t tn;
  int nmeta, nres, res_dropped;
  int best;  // among the draft's resources, -1 none
  uint8_t flags;

  char *at(int k) { return text + FIELDS.at[k]; }
  const char *at(int k) const { return text + FIELDS.at[k]; }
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

// Copies a piece of n bytes that need not be terminated (a field of a
// protocolInfo), in whole chunks as move_text does, and terminates it.  The
// source may be the last text of the object's tail, which the record's
// first texts follow: memmove keeps a chunk read past the piece harmless.
inline char *move_piece(char *dst, const char *src, size_t n) {
  for (size_t k = 0; k < n; k += CHUNK) std::memmove(dst + k, src + k, CHUNK);
  dst[n] = 0;
  return dst + n + 1;
}

// The chosen resource's texts as the record keeps them (fields F_URL on):
// pieces of the text store (or the URL composed in `url`), valid until the
// store grows.  Plain arrays, set by settle_best: a cleared array of views
// costs a string instruction per object.
struct best_texts {
  const char *p[F_COUNT - F_URL];
  size_t n[F_COUNT - F_URL];
  char url[DIDL_URL_MAX + 1];
  char slack[CHUNK];  // what a chunk read past the URL's end may reach
  void set(int k, std::string_view v) { p[k - F_URL] = v.data(), n[k - F_URL] = v.size(); }
};

void settle_best(item_draft &d, best_texts *b);

// Appends the draft to the table; false, with the table as it was, when
// the memory for it cannot be had.
bool commit(item_draft &d) {
  // Room for the longest record the draft can hold, rather than this one's
  // length summed: a store grows a few kilobytes sooner, and no object pays
  // for a second pass over its lengths.
  size_t most = FIELDS_SIZE + static_cast<size_t>(d.nsub) * (sizeof d.sub[0].url + sizeof d.sub[0].mime) + CHUNK;
  if (!reserve(s_text, d.tn - s_text.n + most, TEXT_FLOOR) || !reserve(s_rec, 1, REC_FLOOR) ||
      (d.nsub && !reserve(s_sub, static_cast<size_t>(d.nsub), SUB_FLOOR)))
    return false;
  // The store grows no more in here, so the views into it stay good.
  best_texts bt;
  settle_best(d, &bt);
  didl_item &r = s_rec.p[s_rec.n];
  r.res_size = d.res_size;
  r.text = static_cast<uint32_t>(d.tn);
  r.sub = static_cast<uint32_t>(s_sub.n);
  r.meta = static_cast<uint32_t>(s_meta.n);
  r.res = static_cast<uint32_t>(s_res.n);
  r.childcount = d.childcount;
  r.is_folder = static_cast<uint8_t>(d.is_folder);
  r.nsub = static_cast<uint8_t>(d.nsub);
  r.nmeta = static_cast<uint8_t>(d.nmeta);
  r.nres = static_cast<uint8_t>(d.nres);
  r.res_dropped = static_cast<uint8_t>(d.res_dropped > UINT8_MAX ? UINT8_MAX : d.res_dropped);
  r.best = d.best < 0 ? NO_BEST : static_cast<uint8_t>(d.best);
  r.flags = d.flags;
  s_meta.n += static_cast<size_t>(d.nmeta);
  s_res.n += static_cast<size_t>(d.nres);
  char *p = s_text.p + d.tn;
  for (int k = 0; k < F_URL; k++) {
    r.len[k] = d.len[k];
    p = move_text(p, d.at(k), d.len[k]);
  }
  static_assert(F_URL + 6 == F_COUNT, "the chosen resource's texts end the record's");
  for (int k = 0; k < F_COUNT - F_URL; k++) {
    r.len[F_URL + k] = static_cast<uint16_t>(bt.n[k]);
    p = move_piece(p, bt.p[k], bt.n[k]);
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

// The elements the parser reacts to, by local name; the metadata elements
// follow META_FIRST in the order of didl_field.
enum class el : int { other, item, container, title, klass, date, res, caption, meta_first };

constexpr el meta_el(didl_field f) { return static_cast<el>(static_cast<int>(el::meta_first) + static_cast<int>(f)); }
constexpr bool is_meta(el e) { return e >= el::meta_first; }
constexpr didl_field field_of(el e) {
  return static_cast<didl_field>(static_cast<int>(e) - static_cast<int>(el::meta_first));
}

// The local names of the metadata elements, by field.
constexpr std::string_view META_NAMES[] = {
    "artist",       "creator",     "author",        "actor",         "director",     "publisher",
    "album",        "genre",       "originalTrackNumber", "originalDiscNumber", "description",
    "longDescription", "rating",   "language",      "albumArtURI",   "icon",         "seriesTitle",
    "episodeSeason", "episodeNumber", "programTitle", "channelName", "channelNr"};
static_assert(std::size(META_NAMES) == static_cast<size_t>(didl_field::count));

// The metadata element of n bytes at name, or el::other.  The names are
// told apart by length and first letter before any comparison.
el meta_of(std::string_view v) {
  for (size_t k = 0; k < std::size(META_NAMES); k++)
    if (META_NAMES[k].size() == v.size() && META_NAMES[k][0] == v[0] && META_NAMES[k] == v)
      return meta_el(static_cast<didl_field>(k));
  return el::other;
}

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
    case 0: return el::other;
    case 3: return v == "res" ? el::res : el::other;
    case 4: return v == "item" ? el::item : v == "date" ? el::date : meta_of(v);
    case 5: return v == "title" ? el::title : v == "class" ? el::klass : meta_of(v);
    case 9: return v == "container" ? el::container : meta_of(v);
    case 11: return v == "CaptionInfo" ? el::caption : meta_of(v);
    case 13: return v == "CaptionInfoEx" ? el::caption : meta_of(v);
    default: return meta_of(v);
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

}  // namespace

void reset_items(void) {
  g_nitem = 0;
  s_text.n = 0;
  s_rec.n = 0;
  s_sub.n = 0;
  s_meta.n = 0;
  s_res.n = 0;
  forget_pinfo();
  g_total_matches = -1;
  g_update_id = 0;
  g_partial = 0;
}

void items_filled(void) {
  shrink(s_text, TEXT_FLOOR);
  shrink(s_rec, REC_FLOOR);
  shrink(s_sub, SUB_FLOOR);
  shrink(s_meta, META_FLOOR);
  shrink(s_res, RES_FLOOR);
}

size_t items_storage_bytes(void) {
  return s_text.cap * sizeof(char) + s_rec.cap * sizeof(didl_item) + s_sub.cap * sizeof(sub_ref) +
         s_meta.cap * sizeof(meta_ref) + s_res.cap * sizeof(res_ref) + sizeof s_pinfo;
}

size_t items_used_bytes(void) {
  return s_text.n + s_rec.n * sizeof(didl_item) + s_sub.n * sizeof(sub_ref) + s_meta.n * sizeof(meta_ref) +
         s_res.n * sizeof(res_ref);
}

void release_items(void) {
  reset_items();
  release(s_text);
  release(s_rec);
  release(s_sub);
  release(s_meta);
  release(s_res);
}

int item_count(void) { return g_nitem; }

void keep_items(int n) {
  if (n < 0 || n >= g_nitem) return;
  g_nitem = n;
  s_rec.n = static_cast<size_t>(n);
  forget_pinfo();
  if (!n) {
    s_text.n = s_sub.n = s_meta.n = s_res.n = 0;
    return;
  }
  // What the last kept record holds ends its texts, or its subtitles.
  const didl_item &r = s_rec.p[n - 1];
  size_t end = r.text;
  for (int k = 0; k < F_COUNT; k++) end += r.len[k] + 1u;
  s_sub.n = r.sub + r.nsub;
  s_meta.n = r.meta + r.nmeta;
  s_res.n = r.res + r.nres;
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
  d->tn = s_text.n;
  d->nmeta = d->nres = d->res_dropped = 0;
  d->best = -1;
  d->flags = 0;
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

// ---- Resources and metadata of the object being read -----------------------

// Makes the text store hold `need` bytes from its start.
inline bool text_room(size_t need) { return need <= s_text.cap || grow(s_text, need, TEXT_FLOOR); }

// Writes v (cut to max bytes, between characters) and its terminator at the
// draft's tail, which has room for them; returns the kept length.
size_t tail_write(item_draft &d, std::string_view v, size_t max) {
  size_t n = utf8_keep(v.data(), v.size(), max);
  if (n) std::memcpy(s_text.p + d.tn, v.data(), n);
  s_text.p[d.tn + n] = 0;
  d.tn += n + 1;
  return n;
}

// tail_write where the room is first made; -1 when the store cannot grow.
long tail_put(item_draft &d, std::string_view v, size_t max) {
  if (!text_room(d.tn + (v.size() < max ? v.size() : max) + 1 + CHUNK)) return -1;
  return static_cast<long>(tail_write(d, v, max));
}

// The most a resource writes to the tail: its protocolInfo, duration,
// resolution and URL, each terminated.
constexpr size_t RES_TAIL_MOST = (DIDL_PINFO_MAX + 1) + 2 * (DIDL_ATTR_MAX + 1) + (DIDL_URL_MAX + 1) + CHUNK;

// Adds v to the text of `have` bytes at `at`, the last text of the tail,
// keeping at most max bytes in all; returns the new length, or -1 when the
// store cannot grow.  *cut is set when some of v was left out.
long tail_add(item_draft &d, size_t at, size_t have, std::string_view v, size_t max, bool *cut) {
  if (!text_room(at + max + 1 + CHUNK)) return -1;
  size_t n = append_field(s_text.p + at, max + 1, have, v, cut);
  d.tn = at + n + 1;
  return static_cast<long>(n);
}

// Lets go of the tail from `from` on (a resource or value not kept).
void drop_tail(item_draft &d, size_t from) {
  forget_pinfo_from(from);
  d.tn = from;
}

// The four fields of a protocolInfo text; those missing are empty.
struct pinfo_parts {
  std::string_view protocol, network, format, info;
};

pinfo_parts split4(std::string_view v) {
  std::string_view part[4];
  int k = 0;
  for (; k < 3; k++) {
    size_t c = v.find(':');
    if (c == std::string_view::npos) break;
    part[k] = v.substr(0, c);
    v.remove_prefix(c + 1);
  }
  part[k] = v;
  return pinfo_parts{part[0], part[1], part[2], part[3]};
}

// The value of KEY=value in the ';'-separated fourth field, empty when
// absent.
std::string_view info_param(std::string_view info, std::string_view key) {
  while (!info.empty()) {
    size_t semi = info.find(';');
    std::string_view p = info.substr(0, semi);
    if (p.size() > key.size() && p[key.size()] == '=' && p.starts_with(key)) return p.substr(key.size() + 1);
    if (semi == std::string_view::npos) break;
    info.remove_prefix(semi + 1);
  }
  return {};
}

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); k++) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != b[k]) return false;
  }
  return true;
}

// The media type of a MIME text by its top-level type.  SubRip files, which
// gerbera and rygel offer as application/x-subrip, are text: never a
// candidate of a video's class.
uint8_t top_of(std::string_view mime) {
  if (mime.find("subrip") != std::string_view::npos) return TOP_TEXT;
  std::string_view top = mime.substr(0, mime.find('/'));
  if (same_nocase(top, "audio")) return TOP_AUDIO;
  if (same_nocase(top, "video")) return TOP_VIDEO;
  if (same_nocase(top, "image")) return TOP_IMAGE;
  if (same_nocase(top, "text")) return TOP_TEXT;
  return TOP_OTHER;
}

// The media class of an object by its class text.
uint8_t media_of_class(std::string_view klass) {
  if (klass.starts_with("object.item.audioItem")) return TOP_AUDIO;
  if (klass.starts_with("object.item.videoItem")) return TOP_VIDEO;
  if (klass.starts_with("object.item.imageItem")) return TOP_IMAGE;
  return TOP_OTHER;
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

uint8_t traits_of(std::string_view pi) {
  pinfo_parts p = split4(pi);
  uint8_t t = static_cast<uint8_t>(top_of(p.format) << RT_TOP_SHIFT);
  if (is_http_get(pi)) t |= RT_HTTP;
  if (is_subtitle(pi)) t |= RT_SUB;
  std::string_view pn = info_param(p.info, "DLNA.ORG_PN");
  if (pn.ends_with("_TN") || pn.ends_with("_SM")) t |= RT_THUMB_PN;
  if (info_param(p.info, "DLNA.ORG_CI") == "1") t |= RT_TRANSCODE;
  return t;
}

res_rank rank_of(uint8_t cls, uint8_t t) {
  if (!(t & RT_HTTP) || (t & RT_SUB)) return res_rank::other;
  uint8_t top = static_cast<uint8_t>(t >> RT_TOP_SHIFT);
  // A thumbnail profile is never what an audio or video object (or one of
  // no media class) plays; an image object may fall back on it.
  if ((t & RT_THUMB_PN) && cls != TOP_IMAGE) return res_rank::thumbnail;
  if ((cls == TOP_AUDIO || cls == TOP_VIDEO) && top == TOP_IMAGE) return res_rank::thumbnail;
  // An object of no media class (a plain object.item, a container) has no
  // candidates: the fallback picks among all.
  if (cls == TOP_OTHER) return res_rank::off_class;
  if (top == cls || top == TOP_OTHER) return res_rank::candidate;
  return res_rank::off_class;
}

// The playable resource among n: of the candidates, a full-size one before
// a thumbnail profile (image objects), an original before a transcode, then
// the strictly larger; with no candidate, the first non-thumbnail HTTP
// resource unless a later one is strictly larger.  -1 when there is none.
int choose_best(const res_ref *rs, int n, uint8_t cls) {
  int best = -1, best_pri = -1;
  long long best_size = 0;
  for (int k = 0; k < n; k++) {
    if (rank_of(cls, rs[k].traits) != res_rank::candidate) continue;
    int pri = ((rs[k].traits & RT_THUMB_PN) ? 0 : 2) + ((rs[k].traits & RT_TRANSCODE) ? 0 : 1);
    long long size = rs[k].size > 0 ? rs[k].size : 0;
    if (best < 0 || pri > best_pri || (pri == best_pri && size > best_size)) best = k, best_pri = pri, best_size = size;
  }
  if (best >= 0) return best;
  for (int k = 0; k < n; k++) {
    if (rank_of(cls, rs[k].traits) != res_rank::off_class) continue;
    long long size = rs[k].size > 0 ? rs[k].size : 0;
    if (best < 0 || size > best_size) best = k, best_size = size;
  }
  return best;
}

// The views of a stored resource; `first` is its object's first resource.
didl_res res_of(const res_ref &e, const res_ref &first) {
  const char *p = s_text.p + e.text;
  const char *head = s_text.p + first.text + first.dur_n + 1 + first.resol_n + 1;
  didl_res r;
  r.duration = std::string_view(p, e.dur_n);
  r.resolution = std::string_view(p + e.dur_n + 1, e.resol_n);
  r.url_tail = std::string_view(p + e.dur_n + 1 + e.resol_n + 1, e.url_n);
  r.url_head = std::string_view(head, e.url_shared);
  r.protocol_info = std::string_view(s_text.p + e.pinfo, e.pinfo_n);
  r.size = e.size;
  r.bitrate = e.bitrate == NUM32_NONE ? -1LL : static_cast<long long>(e.bitrate);
  r.sample_rate = e.sample_rate == NUM32_NONE ? -1LL : static_cast<long long>(e.sample_rate);
  r.bits = e.bits == NUM8_NONE ? -1 : static_cast<int>(e.bits);
  r.channels = e.channels == NUM8_NONE ? -1 : static_cast<int>(e.channels);
  r.color_depth = e.color_depth == NUM8_NONE ? -1 : static_cast<int>(e.color_depth);
  r.subtitle = e.traits & RT_SUB;
  return r;
}

// Settles the draft's playable resource among those read and the texts the
// record keeps of it (all empty when there is none).
void settle_best(item_draft &d, best_texts *b) {
  for (int k = F_URL; k < F_COUNT; k++) b->set(k, std::string_view("", 0));
  const res_ref *rs = s_res.p + s_res.n;
  d.best = d.nres ? choose_best(rs, d.nres, media_of_class(std::string_view(d.at(F_CLASS), d.len[F_CLASS]))) : -1;
  if (d.best < 0) return;
  const res_ref &e = rs[d.best];
  didl_res r = res_of(e, rs[0]);
  d.res_size = r.size > 0 ? r.size : 0;
  // The URL is whole in the store unless it shares its head.
  b->set(F_URL, r.url_head.empty() ? r.url_tail : didl_res_url(r, b->url));
  std::string_view proto, mime;
  split_protocol_info(r.protocol_info, &proto, &mime);
  b->set(F_PROTO, proto);
  b->set(F_MIME, mime);
  b->set(F_PINFO, r.protocol_info);
  b->set(F_DURATION, r.duration);
  b->set(F_RESOLUTION, r.resolution);
}

// A plain decimal number attribute (bitrate, channels, ...); anything else,
// or a value over `most`, reads as `none`.
template <class T>
T read_plain(std::string_view v, T most, T none) {
  if (v.empty() || v.size() > 19) return none;
  unsigned long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return none;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > static_cast<unsigned long long>(most) ? none : static_cast<T>(n);
}

// "1"/"true" and "0"/"false" (in any letter case), else -1.
int read_bool(std::string_view v) {
  if (v == "1" || same_nocase(v, "true")) return 1;
  if (v == "0" || same_nocase(v, "false")) return 0;
  return -1;
}

// Stores a protocolInfo text once per listing (the tail has room for it):
// the offset of the stored text; *traits gets its traits_of, read once per
// distinct text.
size_t intern_pinfo(item_draft &d, std::string_view pi, uint8_t *traits) {
  uint32_t h = pinfo_hash(pi);
  pinfo_slot *free_slot = nullptr;
  for (size_t k = 0; k < PINFO_PROBES; k++) {
    pinfo_slot &sl = s_pinfo[(h + k) & (PINFO_SLOTS - 1)];
    if (!sl.hash) {
      if (!free_slot) free_slot = &sl;
    } else if (sl.hash == h && sl.n == pi.size() && std::memcmp(s_text.p + sl.off, pi.data(), pi.size()) == 0) {
      *traits = sl.traits;
      return sl.off;
    }
  }
  *traits = traits_of(pi);
  size_t at = d.tn;
  tail_write(d, pi, DIDL_PINFO_MAX);
  if (free_slot) *free_slot = pinfo_slot{static_cast<uint32_t>(at), h, static_cast<uint8_t>(pi.size()), *traits};
  return at;
}

// The open res element, kept from its start tag to its end tag.  Its texts
// are written to the draft's tail as they come; its entry goes to the pool
// at the end tag, when it is known to be kept.
struct pending_res {
  bool open = false;
  bool url_long = false;  // the URL text does not fit: the resource is not usable
  size_t start = 0;       // where its texts begin in the text store
  size_t url_at = 0;      // where its URL text begins
  size_t url_n = 0;
  res_ref ref = {};
};

// The open metadata element.
struct pending_meta {
  bool open = false;
  size_t value_at = 0;  // where its value text begins
  meta_ref ref = {};
};

// Modes: the elements whose text is awaited.  A text goes to the first mode
// that is on in this order, which is the lowest bit set.
constexpr unsigned MODE_TITLE = 1, MODE_CLASS = 2, MODE_DATE = 4, MODE_RES = 8, MODE_CAPTION = 16, MODE_META = 32;

unsigned mode_of(el e) {
  switch (e) {
    case el::title: return MODE_TITLE;
    case el::klass: return MODE_CLASS;
    case el::date: return MODE_DATE;
    case el::res: return MODE_RES;
    case el::caption: return MODE_CAPTION;
    default: return is_meta(e) ? MODE_META : 0;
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
  pending_meta meta;
  item_draft d;  // set by begin_draft before any use

  // Whether a text event now would be stored anywhere.
  bool wants_text() const { return open && modes; }
};

void add_sub(item_draft *it, std::string_view url, std::string_view mime) {
  if (it->nsub >= DIDL_MAX_SUBS) return;
  sub_draft &s = it->sub[it->nsub++];
  s.url_n = static_cast<uint16_t>(cut_copy(s.url, sizeof s.url, url.data(), url.size()));
  s.mime_n = static_cast<uint8_t>(cut_copy(s.mime, sizeof s.mime, mime.data(), mime.size()));
}


// Stores the object being read, if any.
void close_object(didl_state &st) {
  if (!st.open) return;
  st.open = false;
  if (st.pend.open) drop_tail(st.d, st.pend.start);
  if (st.meta.open) drop_tail(st.d, st.meta.ref.text);
  st.pend.open = st.meta.open = false;
  if (!commit(st.d)) st.oom = true;
}

constexpr std::string_view OBJECT_ATTRS[] = {"id", "parentID", "childCount", "restricted", "searchable"};
constexpr std::string_view RES_ATTRS[] = {"protocolInfo", "size",          "duration",       "resolution", "bitrate",
                                          "sampleFrequency", "bitsPerSample", "nrAudioChannels", "colorDepth"};
template <size_t K>
constexpr bool names_fit_slots(const std::string_view (&names)[K]) {
  for (std::string_view n : names)
    if (n.empty() || n.size() >= XML_ATTR_NAME_CAP) return false;
  return true;
}
static_assert(names_fit_slots(OBJECT_ATTRS) && names_fit_slots(RES_ATTRS));

// The values find_attrs found.  Plain arrays, left unset until it fills
// them: a cleared array of views costs a string instruction per start tag.
template <size_t K>
struct attr_vals {
  const char *p[K];
  unsigned short n[K];
  std::string_view operator[](size_t k) const { return std::string_view(p[k], n[k]); }
};

// Looks up several attributes of the start tag just read in one pass over
// its slots; out[k] is the first value stored under names[k] (terminated,
// as the reader keeps it), empty when there is none.  Every caller treats
// an absent attribute like an empty one.
template <size_t K>
void find_attrs(const xmlrd *x, const std::string_view (&names)[K], attr_vals<K> &out) {
  bool seen[K] = {};
  for (size_t k = 0; k < K; k++) out.p[k] = "", out.n[k] = 0;
  for (int i = 0; i < x->nattr; i++) {
    const char *n = x->attr[i].name;
    for (size_t k = 0; k < K; k++)
      // The wanted names are shorter than a slot, so reading one byte past
      // the wanted length stays inside the slot.
      if (!seen[k] && n[0] == names[k][0] && std::memcmp(n, names[k].data(), names[k].size()) == 0 &&
          n[names[k].size()] == 0) {
        seen[k] = true;
        out.p[k] = x->attr[i].val;
        out.n[k] = x->attr_len[i];
        break;
      }
  }
}

// The value of the first attribute whose local name (after any prefix) is
// `local`, empty when there is none: dlna:profileID, whatever prefix the
// server bound to the DLNA namespace.
std::string_view local_attr(const xmlrd *x, std::string_view local) {
  for (int i = 0; i < x->nattr; i++) {
    std::string_view n(x->attr[i].name);
    size_t colon = n.find(':');
    if (colon != std::string_view::npos) n.remove_prefix(colon + 1);
    if (n == local) return std::string_view(x->attr[i].val, x->attr_len[i]);
  }
  return {};
}

// A res start tag: its attributes go to the tail and the pending entry.
void open_res(didl_state &st, const xmlrd *x) {
  item_draft &d = st.d;
  pending_res &r = st.pend;
  // A res inside a res lets the outer one go; so does one inside a
  // metadata value.
  if (r.open) drop_tail(d, r.start);
  if (st.meta.open) drop_tail(d, st.meta.ref.text), st.meta.open = false;
  attr_vals<std::size(RES_ATTRS)> v;
  find_attrs(x, RES_ATTRS, v);
  std::string_view pi = keep(v[0], DIDL_PINFO_MAX);
  // Room for everything the resource may write, made once.
  if (!text_room(d.tn + RES_TAIL_MOST)) {
    st.oom = true;
    return;
  }
  r.open = true;
  r.url_long = false;
  r.url_n = 0;
  r.start = d.tn;
  res_ref &e = r.ref;
  // The size is read as kept, cut to RES_SIZE_MAX bytes; the reader's value
  // is terminated, so only a cut one needs a copy.
  if (v[1].empty()) {
    e.size = -1;
  } else if (v[1].size() <= RES_SIZE_MAX) {
    e.size = read_size(v[1].data());
  } else {
    char cut[RES_SIZE_MAX + 1];
    put(cut, v[1]);
    e.size = read_size(cut);
  }
  e.bitrate = read_plain<uint32_t>(v[4], NUM32_NONE - 1, NUM32_NONE);
  e.sample_rate = read_plain<uint32_t>(v[5], NUM32_NONE - 1, NUM32_NONE);
  e.bits = read_plain<uint8_t>(v[6], NUM8_NONE - 1, NUM8_NONE);
  e.channels = read_plain<uint8_t>(v[7], NUM8_NONE - 1, NUM8_NONE);
  e.color_depth = read_plain<uint8_t>(v[8], NUM8_NONE - 1, NUM8_NONE);
  size_t pat = intern_pinfo(d, pi, &e.traits);
  e.text = static_cast<uint32_t>(d.tn);
  size_t dn = tail_write(d, v[2], DIDL_ATTR_MAX);
  size_t rn = tail_write(d, v[3], DIDL_ATTR_MAX);
  r.url_at = d.tn;
  tail_write(d, "", 0);
  e.pinfo = static_cast<uint32_t>(pat);
  e.pinfo_n = static_cast<uint8_t>(pi.size());
  e.dur_n = static_cast<uint8_t>(dn);
  e.resol_n = static_cast<uint8_t>(rn);
}

// A res end tag: a subtitle is collected; a usable resource is kept (its
// URL sharing what it can with the object's first resource) up to
// DIDL_MAX_RES, and counted beyond.
void close_res(didl_state &st) {
  pending_res &r = st.pend;
  if (!r.open) return;
  r.open = false;
  item_draft &d = st.d;
  // A URL cut to its field would be another, plausible but wrong URL.
  bool usable = r.url_n && !r.url_long;
  std::string_view url(s_text.p + r.url_at, r.url_n);
  if (usable && (r.ref.traits & RT_SUB) && d.nsub < DIDL_MAX_SUBS) {
    std::string_view proto, mime;
    split_protocol_info(std::string_view(s_text.p + r.ref.pinfo, r.ref.pinfo_n), &proto, &mime);
    add_sub(&d, url, mime);
  }
  if (!usable || d.nres >= DIDL_MAX_RES) {
    if (usable) d.res_dropped++;
    drop_tail(d, r.start);
    return;
  }
  res_ref &e = r.ref;
  e.url_shared = 0;
  if (d.nres) {
    const res_ref &first = s_res.p[s_res.n];
    const char *head = s_text.p + first.text + first.dur_n + 1 + first.resol_n + 1;
    size_t m = 0, most = first.url_n < r.url_n ? first.url_n : r.url_n;
    while (m + 8 <= most && load8(head + m) == load8(url.data() + m)) m += 8;
    while (m < most && head[m] == url[m]) m++;
    if (m) {
      std::memmove(s_text.p + r.url_at, s_text.p + r.url_at + m, r.url_n - m + 1);
      r.url_n -= m;
      d.tn -= m;
    }
    e.url_shared = static_cast<uint16_t>(m);
  }
  e.url_n = static_cast<uint16_t>(r.url_n);
  if (!reserve(s_res, static_cast<size_t>(d.nres) + 1, RES_FLOOR)) {
    st.oom = true;
    return;
  }
  s_res.p[s_res.n + static_cast<size_t>(d.nres++)] = e;
}

constexpr bool multi_valued(didl_field f) {
  switch (f) {
    case didl_field::artist:
    case didl_field::creator:
    case didl_field::author:
    case didl_field::actor:
    case didl_field::director:
    case didl_field::publisher:
    case didl_field::genre:
    case didl_field::album_art: return true;
    default: return false;
  }
}

constexpr size_t meta_max(didl_field f) {
  return f == didl_field::long_description || f == didl_field::album_art || f == didl_field::icon
             ? DIDL_META_LONG_MAX
             : DIDL_META_MAX;
}

// A metadata start tag: the value's aux text goes to the tail, its text
// follows as it comes.  A single-valued field keeps its first value.
void open_meta(didl_state &st, const xmlrd *x, didl_field f) {
  item_draft &d = st.d;
  pending_meta &m = st.meta;
  if (m.open) drop_tail(d, m.ref.text);
  m.open = false;
  if (st.pend.open || d.nmeta >= DIDL_MAX_META) return;
  const meta_ref *have = s_meta.p + s_meta.n;
  if (!multi_valued(f))
    for (int k = 0; k < d.nmeta; k++)
      if (have[k].field == static_cast<uint8_t>(f)) return;
  std::string_view aux;
  if (f == didl_field::artist || f == didl_field::author || f == didl_field::actor) aux = local_attr(x, "role");
  else if (f == didl_field::album_art) aux = local_attr(x, "profileID");
  m.ref.text = static_cast<uint32_t>(d.tn);
  m.ref.field = static_cast<uint8_t>(f);
  m.ref.n = 0;
  long an = tail_put(d, aux, DIDL_META_AUX_MAX);
  m.value_at = d.tn;
  if (an < 0 || tail_put(d, "", 0) < 0) {
    st.oom = true;
    return;
  }
  m.ref.aux_n = static_cast<uint8_t>(an);
  m.open = true;
}

void close_meta(didl_state &st) {
  pending_meta &m = st.meta;
  if (!m.open) return;
  m.open = false;
  item_draft &d = st.d;
  if (!m.ref.n) {
    drop_tail(d, m.ref.text);
    return;
  }
  if (!reserve(s_meta, static_cast<size_t>(d.nmeta) + 1, META_FLOOR)) {
    st.oom = true;
    return;
  }
  s_meta.p[s_meta.n + static_cast<size_t>(d.nmeta++)] = m.ref;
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
    attr_vals<std::size(OBJECT_ATTRS)> v;
    find_attrs(x, OBJECT_ATTRS, v);
    bool box = e == el::container;
    begin_draft(&st.d, v[0], v[1], "", box ? FOLDER_CLASS : "", box, "", read_count(v[2].data()));
    int restricted = read_bool(v[3]), searchable = box ? read_bool(v[4]) : -1;
    uint8_t f = v[2].empty() ? 0 : OBJ_CHILDCOUNT_SET;
    if (restricted >= 0) f |= static_cast<uint8_t>(OBJ_RESTRICTED_SET | (restricted ? OBJ_RESTRICTED : 0));
    if (searchable >= 0) f |= static_cast<uint8_t>(OBJ_SEARCHABLE_SET | (searchable ? OBJ_SEARCHABLE : 0));
    st.d.flags = f;
    st.open = true;
    return;
  }
  if (!st.open) return;
  unsigned m = mode_of(e);
  st.modes |= m;
  st.begun &= ~m;
  st.full &= ~m;
  if (e == el::res) open_res(st, x);
  else if (is_meta(e)) open_meta(st, x, field_of(e));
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
      if (!r.open) break;
      long n = tail_add(*it, r.url_at, more ? r.url_n : 0, t, DIDL_URL_MAX, &cut);
      if (n < 0) {
        st.oom = true;
        break;
      }
      r.url_n = static_cast<size_t>(n);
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
    case MODE_META: {
      pending_meta &mt = st.meta;
      if (!mt.open) break;
      didl_field f = static_cast<didl_field>(mt.ref.field);
      long n = tail_add(*it, mt.value_at, more ? mt.ref.n : 0, t, meta_max(f), &cut);
      if (n < 0) {
        st.oom = true;
        break;
      }
      mt.ref.n = static_cast<uint16_t>(n);
      break;
    }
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
  if (st.open) {
    if (e == el::res) close_res(st);
    else if (is_meta(e)) close_meta(st);
  }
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
    // The texts of the object that could not be stored are not the store's.
    forget_pinfo_from(s_text.n);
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

// The "subs" array of record i, absent when it has none.
void put_subs(sbuf *b, int i, int nsub) {
  if (!nsub) return;
  sb_puts(b, ",\"subs\":[");
  for (int k = 0; k < nsub; k++) {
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
  put_subs(b, i, it.nsub);
  sb_putc(b, '}');
}

// ---- Metadata ---------------------------------------------------------------

didl_extra item_extra(int i) {
  const didl_item &r = s_rec.p[i];
  didl_extra e;
  e.restricted = (r.flags & OBJ_RESTRICTED_SET) ? (r.flags & OBJ_RESTRICTED ? 1 : 0) : -1;
  e.searchable = (r.flags & OBJ_SEARCHABLE_SET) ? (r.flags & OBJ_SEARCHABLE ? 1 : 0) : -1;
  e.has_childcount = r.flags & OBJ_CHILDCOUNT_SET;
  e.nmeta = r.nmeta;
  e.nres = r.nres;
  e.res_dropped = r.res_dropped;
  e.best = r.best == NO_BEST ? -1 : r.best;
  return e;
}

didl_meta item_meta(int i, int k) {
  const meta_ref &m = s_meta.p[s_rec.p[i].meta + static_cast<unsigned>(k)];
  const char *p = s_text.p + m.text;
  return didl_meta{static_cast<didl_field>(m.field), std::string_view(p + m.aux_n + 1, m.n),
                   std::string_view(p, m.aux_n)};
}

didl_res item_res(int i, int k) {
  const didl_item &r = s_rec.p[i];
  return res_of(s_res.p[r.res + static_cast<unsigned>(k)], s_res.p[r.res]);
}

std::string_view didl_res_url(const didl_res &r, char (&out)[DIDL_URL_MAX + 1]) {
  size_t n = append_field(out, sizeof out, 0, r.url_head);
  n = append_field(out, sizeof out, n, r.url_tail);
  return std::string_view(out, n);
}

res_rank rank_res(std::string_view klass, const didl_res &r) {
  return rank_of(media_of_class(klass), traits_of(r.protocol_info));
}

const char *didl_field_key(didl_field f) {
  static constexpr const char *KEYS[] = {
      "artists", "creator",  "authors",     "actors",      "directors", "publisher",    "album",  "genres",
      "track",   "disc",     "description", "long_description", "rating", "language", "album_art", "icon",
      "series",  "season",   "episode",     "program",     "channel_name", "channel_nr"};
  static_assert(std::size(KEYS) == static_cast<size_t>(didl_field::count));
  return f < didl_field::count ? KEYS[static_cast<int>(f)] : "";
}

const char *didl_field_element(didl_field f) {
  static constexpr const char *PREFIX[] = {"upnp:", "dc:", "upnp:", "upnp:", "upnp:", "dc:", "upnp:", "upnp:",
                                           "upnp:", "upnp:", "dc:", "upnp:", "upnp:", "dc:", "upnp:", "upnp:",
                                           "upnp:", "upnp:", "upnp:", "upnp:", "upnp:", "upnp:"};
  static_assert(std::size(PREFIX) == static_cast<size_t>(didl_field::count));
  // Built once: the prefix and the local name the parser knows the field by.
  static char names[static_cast<int>(didl_field::count)][32];
  static bool built = [] {
    for (size_t k = 0; k < std::size(PREFIX); k++)
      std::snprintf(names[k], sizeof names[k], "%s%.*s", PREFIX[k], static_cast<int>(META_NAMES[k].size()),
                    META_NAMES[k].data());
    return true;
  }();
  (void)built;
  return f < didl_field::count ? names[static_cast<int>(f)] : "";
}

namespace {

// Fields written as a JSON array of values, and those written as a number
// when their text is one.
constexpr bool is_number_field(didl_field f) {
  return f == didl_field::track || f == didl_field::disc || f == didl_field::season || f == didl_field::episode ||
         f == didl_field::channel_nr;
}

// A text of plain digits (at most 18) as a number, else -1.
long long plain_number(std::string_view v) { return read_plain<long long>(v, 999999999999999999LL, -1); }

// A duration text (H+:MM:SS[.F+], the form res durations take) in seconds;
// -1 when unreadable.
double duration_seconds(std::string_view v) {
  double parts[3] = {0, 0, 0};
  int np = 0;
  size_t k = 0;
  while (np < 3) {
    size_t start = k;
    double whole = 0;
    while (k < v.size() && v[k] >= '0' && v[k] <= '9') whole = whole * 10 + (v[k++] - '0');
    if (k == start) return -1;
    parts[np++] = whole;
    if (k < v.size() && v[k] == ':' && np < 3) {
      k++;
      continue;
    }
    break;
  }
  double frac = 0, scale = 0.1;
  if (k < v.size() && v[k] == '.') {
    k++;
    for (; k < v.size() && v[k] >= '0' && v[k] <= '9'; k++, scale /= 10) frac += (v[k] - '0') * scale;
  }
  if (k != v.size()) return -1;
  double s = 0;
  for (int j = 0; j < np; j++) s = s * 60 + parts[j];
  return s + frac;
}

void put_key(sbuf *b, const char *key) {
  sb_putc(b, ',');
  sb_putc(b, '"');
  sb_puts(b, key);
  sb_puts(b, "\":");
}

void put_text_key(sbuf *b, const char *key, std::string_view v) {
  if (v.empty()) return;
  put_key(b, key);
  put_str(b, v);
}

void put_num_key(sbuf *b, const char *key, long long v) {
  if (v < 0) return;
  put_key(b, key);
  put_num(b, v);
}

// A view that is not terminated (a piece of a protocolInfo) as a JSON string.
void put_piece(sbuf *b, std::string_view v) {
  char tmp[DIDL_PINFO_MAX + 1];
  copy_field(tmp, v);
  sb_json_str_u(b, tmp);
}

void put_res_json(sbuf *b, const didl_res &r, bool best) {
  char url[DIDL_URL_MAX + 1];
  sb_puts(b, "{\"url\":");
  put_str(b, didl_res_url(r, url));
  pinfo_parts p = split4(r.protocol_info);
  sb_puts(b, ",\"protocol\":");
  put_piece(b, p.protocol);
  if (!p.network.empty()) put_key(b, "network"), put_piece(b, p.network);
  if (!p.format.empty()) put_key(b, "mime"), put_piece(b, p.format);
  if (!p.info.empty()) put_key(b, "info"), put_piece(b, p.info);
  std::string_view pn = info_param(p.info, "DLNA.ORG_PN"), op = info_param(p.info, "DLNA.ORG_OP"),
                   ci = info_param(p.info, "DLNA.ORG_CI"), flags = info_param(p.info, "DLNA.ORG_FLAGS");
  if (!pn.empty()) put_key(b, "pn"), put_piece(b, pn);
  if (op.size() == 2) {
    sb_puts(b, op[0] == '1' ? ",\"op_time\":true" : ",\"op_time\":false");
    sb_puts(b, op[1] == '1' ? ",\"op_range\":true" : ",\"op_range\":false");
  }
  if (!ci.empty()) sb_puts(b, ci == "1" ? ",\"converted\":true" : ",\"converted\":false");
  if (!flags.empty()) put_key(b, "flags"), put_piece(b, flags);
  put_num_key(b, "size", r.size);
  if (!r.duration.empty()) {
    put_text_key(b, "duration", r.duration);
    double s = duration_seconds(r.duration);
    if (s >= 0) {
      char tmp[40];
      std::snprintf(tmp, sizeof tmp, "%.3f", s);
      // Trailing zeros of the fraction say nothing.
      size_t n = std::strlen(tmp);
      while (n > 0 && tmp[n - 1] == '0') n--;
      if (n > 0 && tmp[n - 1] == '.') n--;
      put_key(b, "duration_s");
      sb_putn(b, tmp, n);
    }
  }
  put_num_key(b, "bitrate", r.bitrate);
  put_num_key(b, "sample_rate", r.sample_rate);
  put_num_key(b, "bits", r.bits);
  put_num_key(b, "channels", r.channels);
  put_text_key(b, "resolution", r.resolution);
  put_num_key(b, "color_depth", r.color_depth);
  sb_puts(b, best ? ",\"best\":true}" : ",\"best\":false}");
}

// Writes every value of field f of record i: an array for the multi-valued
// fields (objects with a name and role for the people that have one, with
// a URL and profile for album art), else the first value.
void put_field(sbuf *b, int i, const didl_extra &x, didl_field f) {
  bool any = false;
  for (int k = 0; k < x.nmeta; k++) {
    didl_meta m = item_meta(i, k);
    if (m.field != f) continue;
    if (!multi_valued(f)) {
      long long num = is_number_field(f) ? plain_number(m.text) : -1;
      put_key(b, didl_field_key(f));
      if (num >= 0) put_num(b, num);
      else put_str(b, m.text);
      return;
    }
    if (!any) put_key(b, didl_field_key(f)), sb_putc(b, '[');
    else sb_putc(b, ',');
    any = true;
    if (f == didl_field::album_art) {
      sb_puts(b, "{\"url\":");
      put_str(b, m.text);
      put_text_key(b, "profile", m.aux);
      sb_putc(b, '}');
    } else if (f == didl_field::artist || f == didl_field::author || f == didl_field::actor) {
      sb_puts(b, "{\"name\":");
      put_str(b, m.text);
      put_text_key(b, "role", m.aux);
      sb_putc(b, '}');
    } else {
      put_str(b, m.text);
    }
  }
  if (any) sb_putc(b, ']');
}

}  // namespace

void item_meta_json(sbuf *b, int i) {
  const didl_record it = item_record(i);
  const didl_extra x = item_extra(i);
  sb_puts(b, "{\"id\":");
  put_str(b, it.id);
  sb_puts(b, ",\"parent\":");
  put_str(b, it.parent);
  put_text_key(b, "title", it.title);
  put_text_key(b, "class", it.klass);
  put_text_key(b, "date", it.date);
  if (x.restricted >= 0) sb_puts(b, x.restricted ? ",\"restricted\":true" : ",\"restricted\":false");
  if (x.has_childcount) put_key(b, "childcount"), put_num(b, it.childcount);
  if (x.searchable >= 0) sb_puts(b, x.searchable ? ",\"searchable\":true" : ",\"searchable\":false");
  for (int f = 0; f < static_cast<int>(didl_field::count); f++) put_field(b, i, x, static_cast<didl_field>(f));
  if (x.nres) {
    sb_puts(b, ",\"res\":[");
    for (int k = 0; k < x.nres; k++) {
      if (k) sb_putc(b, ',');
      put_res_json(b, item_res(i, k), k == x.best);
    }
    sb_putc(b, ']');
  }
  if (x.res_dropped) put_key(b, "res_dropped"), put_num(b, x.res_dropped);
  put_subs(b, i, it.nsub);
  sb_putc(b, '}');
}

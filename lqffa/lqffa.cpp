// The folder-access library: a registry of untrusted folder backends, the
// one open backend, a paged listing with validated deep copies, lookups,
// locators and the JSON view of the current result.
//
// All state is process-wide and unguarded: callers serialise every call.
// The one exception is the cancel flag, which lqffa_cancel may raise from
// another thread while a listing runs.

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <inttypes.h>

#include "lq_rapidjson.h"
#include "base/text.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

// ===== registry and error slot ===========================================

struct reg_entry {
  lqffa_backend b;  // normalised copy: v1 size, own id, no stat without CAP_STAT
  char *id;         // heap copy of the identifier, owned by the entry
};

constexpr uint32_t CAP_ALL = CAP_BIT0 | CAP_STAT | CAP_TITLES | CAP_IDS | CAP_BIT4;
constexpr uint32_t F_ALL = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;
constexpr int CODE_MAX = LQFFA_E_OOM;

reg_entry s_reg[LQFFA_REG_CAP];
int s_reg_n = 0;

char s_err[LQFFA_ERR_CAP];
int s_err_code = 0;
// Bumped by every stored message, so an operation can tell whether the
// backend it just called stored one of its own.
unsigned long s_err_seq = 0;

constexpr const char *k_code_names[CODE_MAX + 1] = {
    "ok",          "no_backend", "not_open",  "not_found",  "access",      "transport",
    "unsupported", "cancelled",  "bad_config", "invalid_arg", "oom"};

int find_index(const char *id) {
  if (!id) return -1;
  for (int i = 0; i < s_reg_n; i++)
    if (std::strcmp(s_reg[i].id, id) == 0) return i;
  return -1;
}

bool id_well_formed(const char *id) {
  if (!id) return false;
  size_t n = strnlen(id, LQFFA_ID_MAX + 1);
  if (n < 1 || n > LQFFA_ID_MAX) return false;
  auto lower_or_digit = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!lower_or_digit(static_cast<unsigned char>(id[0]))) return false;
  for (size_t i = 1; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (!lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

// Confines a backend's return code to the library's set.
int map_rc(int rc, const char *op) {
  if (rc < 0 || rc > CODE_MAX)
    return lqffa__fail(LQFFA_E_TRANSPORT, "backend %s returned out-of-taxonomy code %d", op, rc);
  return rc;
}

// True when a message with `code` was stored since the sequence mark: the
// backend's own wording (or map_rc's) then stands over the library's.
bool own_message_since(unsigned long mark, int code) {
  return s_err_seq != mark && s_err_code == code;
}

// ===== result kinds ======================================================

enum res_kind { RES_LISTING = 0, RES_GOT = 1, RES_OWNED = 2 };

res_kind s_res_kind = RES_LISTING;
char *s_res_owned = nullptr;
char *s_res_built = nullptr;

// ===== listing state =====================================================

int s_open = -1;
int s_page_size = LQFFA_PAGE_DEFAULT;
// Written by lqffa_cancel from any thread; every access is atomic.
alignas(std::atomic_ref<int>::required_alignment) int s_cancel = 0;
int s_listing = 0;
char *s_list_path = nullptr;
// A copy rather than a pointer into the registry, so it can never dangle.
char s_listing_backend[LQFFA_ID_MAX + 1] = "";
lqffa_item *s_items = nullptr;
size_t s_count = 0;
size_t s_cap = 0;
int s_rejected = 0;
int s_more = 0;
char *s_cursor = nullptr;
// Bumped whenever the listing is dropped, so a page whose backend dropped
// the listing from inside its own call is not copied into the next one.
unsigned long s_listing_gen = 0;

lqffa_item s_got;
int s_have_got = 0;

char s_locator[LQFFA_LOCATOR_CAP];
char s_join[LQFFA_PATH_MAX + 1];

// Entry counts are reported as int.
constexpr size_t LISTING_MAX = INT_MAX;

// Planted as the name of every slot past the page capacity and compared by
// address: a backend cannot produce this pointer by accident.
constexpr char k_guard_name[] = "\x01guard";

bool cancel_raised() {
  return std::atomic_ref<int>(s_cancel).load(std::memory_order_acquire) != 0;
}
void cancel_clear() { std::atomic_ref<int>(s_cancel).store(0, std::memory_order_release); }

// ===== items =============================================================

void item_init(lqffa_item *it) {
  std::memset(it, 0, sizeof *it);
  it->struct_size = sizeof(lqffa_item);
  it->size = -1;
  it->mtime_ms = -1;
}

void item_free(lqffa_item *it) {
  std::free(const_cast<char *>(it->name));
  std::free(const_cast<char *>(it->path));
  std::free(const_cast<char *>(it->title));
  std::free(const_cast<char *>(it->backend_id));
  std::free(const_cast<char *>(it->locator));
  std::memset(it, 0, sizeof *it);
}

// Deep copy keeping only the defined field bits and the texts they qualify.
int item_copy(lqffa_item *dst, const lqffa_item *src) {
  item_init(dst);
  uint32_t f = src->fields & F_ALL;
  dst->fields = f;
  dst->is_folder = src->is_folder;
  if (f & F_SIZE) dst->size = src->size;
  if (f & F_MTIME) dst->mtime_ms = src->mtime_ms;
  if (f & F_YEAR) dst->year = src->year;
  dst->name = lqffa__strdup(src->name);
  dst->path = lqffa__strdup(src->path);
  if (f & F_TITLE) dst->title = lqffa__strdup(src->title);
  if (f & F_ID) dst->backend_id = lqffa__strdup(src->backend_id);
  if (f & F_LOCATOR) dst->locator = lqffa__strdup(src->locator);
  bool ok = dst->name && dst->path && (!(f & F_TITLE) || dst->title) &&
            (!(f & F_ID) || dst->backend_id) && (!(f & F_LOCATOR) || dst->locator);
  if (!ok) {
    item_free(dst);
    return LQFFA_E_OOM;
  }
  return 0;
}

// Equality of two paths up to their trailing slashes.
bool path_eq(const char *a, const char *b) {
  if (!a || !b) return false;
  size_t na = std::strlen(a), nb = std::strlen(b);
  while (na && a[na - 1] == '/') na--;
  while (nb && b[nb - 1] == '/') nb--;
  return na == nb && std::memcmp(a, b, na) == 0;
}

bool is_dot_name(const char *s) {
  return (s[0] == '.' && s[1] == 0) || (s[0] == '.' && s[1] == '.' && s[2] == 0);
}

// ===== listing ===========================================================

void listing_clear() {
  for (size_t i = 0; i < s_count; i++) item_free(&s_items[i]);
  std::free(s_items);
  s_items = nullptr;
  s_count = 0;
  s_cap = 0;
  s_rejected = 0;
  s_more = 0;
  std::free(s_list_path);
  s_list_path = nullptr;
  std::free(s_cursor);
  s_cursor = nullptr;
  s_listing = 0;
  s_listing_backend[0] = 0;
  s_listing_gen++;
}

void got_clear() {
  if (s_have_got) item_free(&s_got);
  std::memset(&s_got, 0, sizeof s_got);
  s_have_got = 0;
}

// Room for one more entry; geometric growth keeps a listing O(n).
int listing_reserve() {
  if (s_count < s_cap) return 0;
  if (s_count >= LISTING_MAX) return LQFFA_E_OOM;
  size_t cap = s_cap ? s_cap : LQFFA_LISTING_FIRST_CAP;
  while (cap < s_count + 1) cap *= 2;
  if (cap > LISTING_MAX) cap = LISTING_MAX;
  void *p = lq_realloc(s_items, cap * sizeof(lqffa_item));
  if (!p) return LQFFA_E_OOM;
  s_items = static_cast<lqffa_item *>(p);
  s_cap = cap;
  return 0;
}

// Validates one entry and keeps a copy of it, or counts it as rejected.
// Only exhausted memory fails (10), leaving the entries as they were.
int listing_take(const lqffa_item *src, const char *listed_path) {
  const char *why = nullptr;
  if (!lqffa__validate(src, listed_path, 0, &why)) {
    if (s_rejected < INT_MAX) s_rejected++;
    lqffa__fail(LQFFA_OK, "rejected entry: %s", why ? why : "?");
    return 0;
  }
  if (listing_reserve() != 0) return LQFFA_E_OOM;
  if (item_copy(&s_items[s_count], src) != 0) return LQFFA_E_OOM;
  s_count++;
  return 0;
}

// Drops the entries a page added, so a page lands whole or not at all.
void listing_rollback(size_t count0, int rejected0) {
  while (s_count > count0) item_free(&s_items[--s_count]);
  s_rejected = rejected0;
}

// Owns a page buffer for the span of one fetch.
struct page_buf {
  lqffa_item *p = nullptr;
  ~page_buf() { std::free(p); }
};

int fetch_page() {
  if (cancel_raised()) return lqffa__fail(LQFFA_E_CANCELLED, "cancelled");
  const size_t cap = static_cast<size_t>(s_page_size);
  page_buf buf;
  buf.p = static_cast<lqffa_item *>(lq_malloc((cap + LQFFA_PAGE_GUARD) * sizeof(lqffa_item)));
  if (!buf.p)
    return lqffa__fail(LQFFA_E_OOM, "out of memory (page of %lu)", static_cast<unsigned long>(cap));
  for (size_t i = 0; i < cap + LQFFA_PAGE_GUARD; i++) item_init(&buf.p[i]);
  for (size_t i = cap; i < cap + LQFFA_PAGE_GUARD; i++) buf.p[i].name = k_guard_name;

  lqffa_page page;
  std::memset(&page, 0, sizeof page);
  page.struct_size = sizeof page;
  page.cursor = s_cursor;
  page.items = buf.p;
  page.cap = cap;
  page.count = 0;
  page.more = 0;
  page.next_cursor = nullptr;
  page.cancel = &s_cancel;

  // The backend may change the registry during its call; keep what we need.
  const reg_entry &e = s_reg[s_open];
  void *ctx = e.b.ctx;
  auto list = e.b.list;
  const unsigned long gen = s_listing_gen;
  const unsigned long mark = s_err_seq;
  int rc = map_rc(list(ctx, s_list_path, &page), "list");
  if (s_listing_gen != gen || s_open < 0)
    return lqffa__fail(LQFFA_E_NOT_OPEN, "no open backend");
  if (rc == LQFFA_E_CANCELLED) return lqffa__fail(LQFFA_E_CANCELLED, "cancelled (backend)");
  if (rc != 0) {
    if (own_message_since(mark, rc)) return rc;
    return lqffa__fail(rc, "list '%s': %s", s_list_path, lqffa_strerror(rc));
  }
  if (cancel_raised()) return lqffa__fail(LQFFA_E_CANCELLED, "cancelled during page");

  // The whole guard slot must be as planted: an overrun can hit any field.
  lqffa_item guard;
  item_init(&guard);
  guard.name = k_guard_name;
  for (size_t i = cap; i < cap + LQFFA_PAGE_GUARD; i++)
    if (std::memcmp(&buf.p[i], &guard, sizeof guard) != 0)
      return lqffa__fail(LQFFA_E_TRANSPORT, "backend wrote past cap %lu",
                         static_cast<unsigned long>(cap));
  if (page.count > cap)
    return lqffa__fail(LQFFA_E_TRANSPORT, "backend returned %lu entries for cap %lu",
                       static_cast<unsigned long>(page.count), static_cast<unsigned long>(cap));
  char *next = nullptr;
  if (page.more) {
    if (!page.next_cursor || !page.next_cursor[0])
      return lqffa__fail(LQFFA_E_TRANSPORT, "backend set more without next_cursor");
    next = lqffa__strdup(page.next_cursor);
    if (!next) return lqffa__fail(LQFFA_E_OOM, "out of memory");
  }

  const size_t count0 = s_count;
  const int rejected0 = s_rejected;
  for (size_t i = 0; i < page.count; i++) {
    if (cancel_raised()) {
      listing_rollback(count0, rejected0);
      std::free(next);
      return lqffa__fail(LQFFA_E_CANCELLED, "cancelled during copy");
    }
    if (listing_take(&buf.p[i], s_list_path) != 0) {
      // The cursor stays on this page so it can be asked for again; keeping
      // half of it would then list its first entries twice.
      listing_rollback(count0, rejected0);
      std::free(next);
      return lqffa__fail(LQFFA_E_OOM, "out of memory copying entries");
    }
  }
  std::free(s_cursor);
  s_cursor = next;
  s_more = page.more ? 1 : 0;
  return 0;
}

// ===== JSON ==============================================================

constexpr unsigned k_parse_flags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// Strict parsing of a terminated text.  RapidJSON's own UTF-8 validation
// reads the continuation bytes of a sequence cut short by the terminator
// past the end of the text, so the whole text is checked here first; strict
// JSON must be valid UTF-8 anyway, and so must the strings its escapes make.  The iterative parser keeps deep nesting
// off the call stack.
bool parse_strict(rapidjson::Document &d, const char *text) {
  if (!lqffa__utf8_valid(text) || !lqffa__json_escapes_valid(text)) return false;
  d.Parse<k_parse_flags>(text);
  return !d.HasParseError();
}

// Output stream for the JSON writer: a growable heap text whose allocation
// failure is sticky and checked once at the end.
struct json_out {
  typedef char Ch;
  char *p = nullptr;
  size_t n = 0;
  size_t cap = 0;
  bool oom = false;
  ~json_out() { std::free(p); }
  void Put(char c) {
    if (n + 1 >= cap && !grow()) return;
    p[n++] = c;
  }
  void Flush() {}
  bool grow() {
    if (oom) return false;
    size_t ncap = cap ? cap * 2 : 256;
    void *q = lq_realloc(p, ncap);
    if (!q) {
      oom = true;
      return false;
    }
    p = static_cast<char *>(q);
    cap = ncap;
    return true;
  }
  // Hands the terminated text over to the caller (who frees it).
  char *take() {
    if (oom || !p) return nullptr;
    p[n] = 0;
    char *t = p;
    p = nullptr;
    return t;
  }
};

// The writer's nesting stack lives in this arena: results are at most three
// levels deep, so writing needs no allocation besides the output text.
class arena_alloc {
 public:
  [[maybe_unused]] static constexpr bool kNeedFree = false;
  void *Malloc(size_t size) {
    if (size == 0) return nullptr;
    if (used_ || size > sizeof buf_) return nullptr;
    used_ = true;
    return buf_;
  }
  void *Realloc(void *orig, size_t, size_t new_size) {
    if (orig && orig != buf_) return nullptr;
    if (new_size > sizeof buf_) return nullptr;
    used_ = true;
    return buf_;
  }
  static void Free(void *) {}

 private:
  alignas(std::max_align_t) char buf_[1024];
  bool used_ = false;
};

typedef rapidjson::Writer<json_out, rapidjson::UTF8<>, rapidjson::UTF8<>, arena_alloc,
                          rapidjson::kWriteValidateEncodingFlag>
    json_writer;

// Enough writer levels for root object, "items" array and one item object.
constexpr size_t JSON_LEVELS = 4;

// Every text is checked before the writer sees it: the writer's own check
// would read past the end of a text whose last sequence is cut short.
bool put_str(json_writer &w, const char *s) {
  if (!s) s = "";
  return lqffa__utf8_valid(s) && w.String(s);
}

bool item_to_json(json_writer &w, const lqffa_item *it) {
  bool ok = w.StartObject();
  ok = ok && w.Key("name") && put_str(w, it->name);
  ok = ok && w.Key("path") && put_str(w, it->path);
  ok = ok && w.Key("folder") && w.Bool(it->is_folder != 0);
  ok = ok && w.Key("size") && w.Int64((it->fields & F_SIZE) ? it->size : -1);
  ok = ok && w.Key("mtime_ms") && w.Int64((it->fields & F_MTIME) ? it->mtime_ms : -1);
  if (ok && (it->fields & F_TITLE) && it->title) ok = w.Key("title") && put_str(w, it->title);
  if (ok && (it->fields & F_YEAR)) ok = w.Key("year") && w.Int(it->year);
  if (ok && (it->fields & F_ID) && it->backend_id) ok = w.Key("id") && put_str(w, it->backend_id);
  if (ok && (it->fields & F_LOCATOR) && it->locator)
    ok = w.Key("locator") && put_str(w, it->locator);
  return ok && w.EndObject();
}

bool build_result(json_writer &w) {
  if (s_res_kind == RES_GOT) {
    bool ok = w.StartObject() && w.Key("backend") &&
              put_str(w, s_open >= 0 ? s_reg[s_open].id : "") && w.Key("item");
    if (ok) ok = s_have_got ? item_to_json(w, &s_got) : w.Null();
    return ok && w.EndObject();
  }
  bool ok = w.StartObject();
  ok = ok && w.Key("backend") && put_str(w, s_listing_backend);
  ok = ok && w.Key("path") && put_str(w, s_list_path);
  ok = ok && w.Key("count") && w.Uint64(s_count);
  ok = ok && w.Key("more") && w.Bool(s_more != 0);
  ok = ok && w.Key("rejected") && w.Int(s_rejected);
  ok = ok && w.Key("items") && w.StartArray();
  for (size_t i = 0; ok && i < s_count; i++) ok = item_to_json(w, &s_items[i]);
  return ok && w.EndArray() && w.EndObject();
}

// A JSON string without an embedded U+0000, which a C text would silently
// cut short.
bool json_str(const rapidjson::Value &v, const char **out) {
  if (!v.IsString()) return false;
  if (std::strlen(v.GetString()) != v.GetStringLength()) return false;
  *out = v.GetString();
  return true;
}

// "size" and "mtime_ms": 0 to 2^63-1 present, -1 or null absent.
bool json_int(const rapidjson::Value &v, bool *present, int64_t *out) {
  *present = false;
  if (v.IsNull()) return true;
  if (!v.IsInt64()) return false;
  int64_t x = v.GetInt64();
  if (x == -1) return true;
  if (x < 0) return false;
  *present = true;
  *out = x;
  return true;
}

// Fills a fresh item from one entry object; false for a bad shape.  Texts
// point into the document.
bool decode_item(const rapidjson::Value &o, lqffa_item *it) {
  if (!o.IsObject()) return false;
  // Members are looked up by name so that the first of two equal keys wins.
  auto get = [&o](const char *key) -> const rapidjson::Value * {
    auto m = o.FindMember(key);
    return m == o.MemberEnd() ? nullptr : &m->value;
  };
  const rapidjson::Value *v;
  const char *text_keys[] = {"name", "path", "title", "id", "locator"};
  const char **text_dst[] = {&it->name, &it->path, &it->title, &it->backend_id, &it->locator};
  const uint32_t text_bits[] = {0, 0, F_TITLE, F_ID, F_LOCATOR};
  for (size_t k = 0; k < 5; k++) {
    if (!(v = get(text_keys[k])) || v->IsNull()) continue;
    if (!json_str(*v, text_dst[k])) return false;
    it->fields |= text_bits[k];
  }
  if ((v = get("folder"))) {
    if (!v->IsBool()) return false;
    it->is_folder = v->GetBool() ? 1 : 0;
  }
  bool present;
  int64_t x = 0;
  if ((v = get("size"))) {
    if (!json_int(*v, &present, &x)) return false;
    if (present) {
      it->size = x;
      it->fields |= F_SIZE;
    }
  }
  if ((v = get("mtime_ms"))) {
    if (!json_int(*v, &present, &x)) return false;
    if (present) {
      it->mtime_ms = x;
      it->fields |= F_MTIME;
    }
  }
  if ((v = get("year")) && !v->IsNull()) {
    if (!v->IsInt() || v->GetInt() == INT_MIN) return false;
    it->year = v->GetInt();
    it->fields |= F_YEAR;
  }
  return true;
}

}  // namespace

// ===== registry and error model ==========================================

int lqffa__fail(int code, const char *fmt, ...) {
  // Formatted aside first: a backend may pass lqffa_last_error() as an
  // argument.
  char tmp[LQFFA_ERR_CAP];
  va_list ap;
  va_start(ap, fmt);
  tmp[0] = 0;
  if (fmt && std::vsnprintf(tmp, sizeof tmp, fmt, ap) < 0) tmp[0] = 0;
  va_end(ap);
  std::memcpy(s_err, tmp, sizeof s_err);
  s_err_code = code;
  s_err_seq++;
  return code;
}

void lqffa__clear_error(void) {
  s_err[0] = 0;
  s_err_code = 0;
}

const lqffa_backend *lqffa__find(const char *id) {
  int i = find_index(id);
  return i < 0 ? nullptr : &s_reg[i].b;
}

char *lqffa__strdup(const char *s) {
  if (!s) return nullptr;
  return lq_strndup(s, std::strlen(s));
}

int lqffa_register(const lqffa_backend *b) {
  if (!b) return lqffa__fail(LQFFA_E_INVALID_ARG, "register: NULL backend");
  if (b->struct_size < LQFFA_BACKEND_V1_SIZE)
    return lqffa__fail(LQFFA_E_INVALID_ARG, "register: struct_size %u < v1 size %u",
                       static_cast<unsigned>(b->struct_size),
                       static_cast<unsigned>(LQFFA_BACKEND_V1_SIZE));
  if (!id_well_formed(b->id))
    return lqffa__fail(LQFFA_E_INVALID_ARG, "register: id must match [a-z0-9][a-z0-9-]{0,31}");
  if (!b->open || !b->list || !b->locator || !b->close)
    return lqffa__fail(LQFFA_E_INVALID_ARG, "register '%s': open/list/locator/close required",
                       b->id);
  if (b->capabilities & ~CAP_ALL)
    return lqffa__fail(LQFFA_E_INVALID_ARG, "register '%s': unknown capability bits 0x%x", b->id,
                       static_cast<unsigned>(b->capabilities & ~CAP_ALL));
  if ((b->capabilities & CAP_STAT) && !b->stat)
    return lqffa__fail(LQFFA_E_INVALID_ARG, "register '%s': CAP_STAT without stat()", b->id);
  if (find_index(b->id) >= 0)
    return lqffa__fail(LQFFA_E_INVALID_ARG, "register: id '%s' already registered", b->id);
  if (s_reg_n >= LQFFA_REG_CAP)
    return lqffa__fail(LQFFA_E_OOM, "register: registry full (%d)", LQFFA_REG_CAP);

  reg_entry &e = s_reg[s_reg_n];
  std::memset(&e, 0, sizeof e);
  std::memcpy(&e.b, b, LQFFA_BACKEND_V1_SIZE);
  e.b.struct_size = LQFFA_BACKEND_V1_SIZE;
  e.id = lqffa__strdup(b->id);
  if (!e.id) {
    std::memset(&e, 0, sizeof e);
    return lqffa__fail(LQFFA_E_OOM, "out of memory");
  }
  e.b.id = e.id;
  if (!(e.b.capabilities & CAP_STAT)) e.b.stat = nullptr;
  s_reg_n++;
  lqffa__clear_error();
  return 0;
}

int lqffa__unregister(const char *id) {
  int i = find_index(id);
  if (i < 0) return 1;
  if (i == s_open) {
    lqffa_close();
    // The backend's close may itself have changed the registry.
    i = find_index(id);
    if (i < 0) return 0;
  } else if (s_open > i) {
    s_open--;
  }
  std::free(s_reg[i].id);
  std::memmove(&s_reg[i], &s_reg[i + 1], static_cast<size_t>(s_reg_n - i - 1) * sizeof(reg_entry));
  s_reg_n--;
  std::memset(&s_reg[s_reg_n], 0, sizeof(reg_entry));
  return 0;
}

int lqffa_backend_count(void) { return s_reg_n; }

const char *lqffa_backend_id(int i) { return (i < 0 || i >= s_reg_n) ? "" : s_reg[i].id; }

int lqffa_backend_caps(int i) {
  return (i < 0 || i >= s_reg_n) ? -1 : static_cast<int>(s_reg[i].b.capabilities);
}

void lqffa_reset(void) {
  lqffa_close();
  for (int i = 0; i < s_reg_n; i++) std::free(s_reg[i].id);
  std::memset(s_reg, 0, sizeof s_reg);
  s_reg_n = 0;
  s_page_size = LQFFA_PAGE_DEFAULT;
  std::free(s_res_owned);
  s_res_owned = nullptr;
  std::free(s_res_built);
  s_res_built = nullptr;
  s_res_kind = RES_LISTING;
  lqffa__clear_error();
}

const char *lqffa_last_error(void) { return s_err; }

int lqffa_last_code(void) { return s_err_code; }

const char *lqffa_strerror(int code) {
  if (code == INT_MIN) return "unknown";
  int m = code < 0 ? -code : code;
  return m <= CODE_MAX ? k_code_names[m] : "unknown";
}

const char *lqffa_version(void) { return "1.0.0"; }

// ===== entries and validation ============================================

int lqffa__utf8_valid(const char *str) {
  if (!str) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
  while (*p) {
    unsigned c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    int need;
    unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // A terminator is never a continuation byte, so the scan stops there.
    if (p[1] < lo || p[1] > hi) return 0;
    for (int k = 2; k <= need; k++)
      if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    p += need + 1;
  }
  return 1;
}

namespace {

// Four hex digits at p.  The first other byte (the terminator included)
// ends the read, so a scan never passes the end of the text.
bool hex4(const char *p, unsigned *out) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

constexpr bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

int lqffa__json_escapes_valid(const char *json) {
  if (!json) return 0;
  // Outside strings a quote can only open one, so this walk finds the
  // strings of any text that parses; malformed escapes are the parser's.
  bool in_string = false;
  for (const char *p = json; *p; p++) {
    if (!in_string) {
      in_string = *p == '"';
      continue;
    }
    if (*p == '"') {
      in_string = false;
      continue;
    }
    if (*p != '\\') continue;
    if (*++p == 0) break;
    unsigned u;
    if (*p != 'u' || !hex4(p + 1, &u)) continue;
    p += 4;
    if (is_low_surrogate(u)) return 0;
    if (!is_high_surrogate(u)) continue;
    unsigned lo;
    if (p[1] != '\\' || p[2] != 'u' || !hex4(p + 3, &lo) || !is_low_surrogate(lo)) return 0;
    p += 6;
  }
  return 1;
}

int lqffa__validate(const lqffa_item *it, const char *listed_path, int stat_mode,
                    const char **why) {
  const char *r = nullptr;
  if (!it) r = "null item";
  else if (!it->name) r = "name is NULL";
  else if (!stat_mode && !it->name[0]) r = "empty name";
  else if (is_dot_name(it->name)) r = "name is '.' or '..' (cycle)";
  else if (std::strchr(it->name, '/')) r = "name contains '/'";
  else if (!lqffa__utf8_valid(it->name)) r = "name is not valid UTF-8";
  else if (!it->path || !it->path[0]) r = "path is empty";
  else if (!lqffa__utf8_valid(it->path)) r = "path is not valid UTF-8";
  else if (listed_path && !stat_mode && path_eq(it->path, listed_path))
    r = "path equals the listed folder (self-loop)";
  else if (it->is_folder != 0 && it->is_folder != 1) r = "is_folder not 0/1";
  else if ((it->fields & F_SIZE) && it->size < 0) r = "F_SIZE with negative size";
  else if ((it->fields & F_MTIME) && it->mtime_ms < 0) r = "F_MTIME with negative mtime";
  else if ((it->fields & F_YEAR) && (it->year < 1800 || it->year > 9999))
    r = "F_YEAR outside 1800..9999";
  else if ((it->fields & F_TITLE) && !it->title) r = "F_TITLE with NULL title";
  else if ((it->fields & F_TITLE) && !lqffa__utf8_valid(it->title)) r = "title is not valid UTF-8";
  else if ((it->fields & F_ID) && !it->backend_id) r = "F_ID with NULL id";
  else if ((it->fields & F_ID) && !lqffa__utf8_valid(it->backend_id)) r = "id is not valid UTF-8";
  else if ((it->fields & F_LOCATOR) && !it->locator) r = "F_LOCATOR with NULL locator";
  else if ((it->fields & F_LOCATOR) && !lqffa__utf8_valid(it->locator))
    r = "locator is not valid UTF-8";
  if (!r) return 1;
  if (why) *why = r;
  return 0;
}

int lqffa_validate_item(const lqffa_item *it, const char *listed_path) {
  const char *why = nullptr;
  if (lqffa__validate(it, listed_path, 0, &why)) return 0;
  return lqffa__fail(LQFFA_E_INVALID_ARG, "item rejected: %s", why ? why : "?");
}

const char *lqffa_item_name(const lqffa_item *it) { return it && it->name ? it->name : ""; }
const char *lqffa_item_path(const lqffa_item *it) { return it && it->path ? it->path : ""; }
int lqffa_item_is_folder(const lqffa_item *it) { return it ? it->is_folder : 0; }
long long lqffa_item_size(const lqffa_item *it) {
  return it && (it->fields & F_SIZE) ? it->size : -1;
}
long long lqffa_item_mtime_ms(const lqffa_item *it) {
  return it && (it->fields & F_MTIME) ? it->mtime_ms : -1;
}
int lqffa_item_has(const lqffa_item *it, unsigned field) {
  return it && field && (it->fields & field) == field ? 1 : 0;
}
unsigned lqffa_item_fields(const lqffa_item *it) { return it ? it->fields : 0; }
const char *lqffa_item_title(const lqffa_item *it) {
  return it && (it->fields & F_TITLE) && it->title ? it->title : "";
}
int lqffa_item_year(const lqffa_item *it) { return it && (it->fields & F_YEAR) ? it->year : 0; }
const char *lqffa_item_backend_id(const lqffa_item *it) {
  return it && (it->fields & F_ID) && it->backend_id ? it->backend_id : "";
}
const char *lqffa_item_locator(const lqffa_item *it) {
  return it && (it->fields & F_LOCATOR) && it->locator ? it->locator : "";
}

// ===== open, list, get, locator, join ====================================

int lqffa_open(const char *backend_id, const char *config_json) {
  lqffa_close();
  cancel_clear();
  int i = find_index(backend_id);
  if (i < 0)
    return lqffa__fail(LQFFA_E_NO_BACKEND, "no backend '%s'", backend_id ? backend_id : "(null)");
  const char *cfg = config_json ? config_json : "{}";
  {
    rapidjson::Document d;
    if (!parse_strict(d, cfg) || !d.IsObject())
      return lqffa__fail(LQFFA_E_BAD_CONFIG, "config must be a JSON object");
  }
  const reg_entry &e = s_reg[i];
  void *ctx = e.b.ctx;
  auto open = e.b.open;
  char id[LQFFA_ID_MAX + 1];
  copy_field(id, e.id);
  const unsigned long mark = s_err_seq;
  int rc = map_rc(open(ctx, cfg), "open");
  if (rc == 0) {
    // The backend may have changed the registry from inside its open.
    i = find_index(id);
    if (i < 0) return lqffa__fail(LQFFA_E_NO_BACKEND, "no backend '%s'", id);
    s_open = i;
    lqffa__clear_error();
    return 0;
  }
  if (own_message_since(mark, rc)) return rc;
  return lqffa__fail(rc, "open '%s': %s", id, lqffa_strerror(rc));
}

void lqffa_close(void) {
  if (s_open >= 0) {
    void *ctx = s_reg[s_open].b.ctx;
    auto close = s_reg[s_open].b.close;
    s_open = -1;
    close(ctx);
  }
  listing_clear();
  got_clear();
  s_res_kind = RES_LISTING;
}

int lqffa_set_page_size(int n) {
  if (n < 1 || n > LQFFA_PAGE_MAX)
    return lqffa__fail(LQFFA_E_INVALID_ARG, "page size must be 1..%d", LQFFA_PAGE_MAX);
  s_page_size = n;
  return 0;
}

void lqffa_cancel(void) { std::atomic_ref<int>(s_cancel).store(1, std::memory_order_release); }

int lqffa_list(const char *path) {
  listing_clear();
  s_res_kind = RES_LISTING;
  cancel_clear();
  if (s_open < 0) return lqffa__fail(LQFFA_E_NOT_OPEN, "no open backend");
  if (!path) return lqffa__fail(LQFFA_E_INVALID_ARG, "path is NULL");
  size_t n = strnlen(path, LQFFA_PATH_MAX + 1);
  if (n > LQFFA_PATH_MAX) return lqffa__fail(LQFFA_E_INVALID_ARG, "path too long");
  char *copy = lq_strndup(path, n);
  if (!copy) return lqffa__fail(LQFFA_E_OOM, "out of memory");
  s_list_path = copy;
  s_listing = 1;
  copy_field(s_listing_backend, s_reg[s_open].id);
  lqffa__clear_error();
  int rc = fetch_page();
  if (rc != 0) {
    s_more = 0;
    return rc;
  }
  return 0;
}

int lqffa_list_next(void) {
  if (s_open < 0) return -lqffa__fail(LQFFA_E_NOT_OPEN, "no open backend");
  if (!s_listing || !s_more) return 0;
  int rc = fetch_page();
  return rc != 0 ? -rc : s_more;
}

int lqffa_list_all(const char *path) {
  int rc = lqffa_list(path);
  if (rc != 0) return rc;
  for (;;) {
    if (s_open < 0) return lqffa__fail(LQFFA_E_NOT_OPEN, "no open backend");
    if (!s_listing || !s_more) return 0;
    rc = fetch_page();
    if (rc != 0) return rc;
  }
}

int lqffa_more(void) { return s_more; }

int lqffa_count(void) { return static_cast<int>(s_count); }

const lqffa_item *lqffa_item_at(int i) {
  if (i < 0 || static_cast<size_t>(i) >= s_count) return nullptr;
  return &s_items[i];
}

int lqffa_rejected(void) { return s_rejected; }

int lqffa_get(const char *path, lqffa_item *out) {
  got_clear();
  s_res_kind = RES_GOT;
  cancel_clear();
  if (s_open < 0) return lqffa__fail(LQFFA_E_NOT_OPEN, "no open backend");
  if (!path) return lqffa__fail(LQFFA_E_INVALID_ARG, "path is NULL");
  const reg_entry &e = s_reg[s_open];
  if (!(e.b.capabilities & CAP_STAT) || !e.b.stat)
    return lqffa__fail(LQFFA_E_UNSUPPORTED, "backend '%s' cannot stat", e.id);
  lqffa_item it;
  item_init(&it);
  void *ctx = e.b.ctx;
  auto stat = e.b.stat;
  const unsigned long mark = s_err_seq;
  int rc = map_rc(stat(ctx, path, &it), "stat");
  if (rc != 0) {
    if (own_message_since(mark, rc)) return rc;
    return lqffa__fail(rc, "stat '%s': %s", path, lqffa_strerror(rc));
  }
  const char *why = nullptr;
  if (!lqffa__validate(&it, nullptr, 1, &why))
    return lqffa__fail(LQFFA_E_TRANSPORT, "stat returned an invalid item: %s", why ? why : "?");
  if (item_copy(&s_got, &it) != 0) return lqffa__fail(LQFFA_E_OOM, "out of memory");
  s_have_got = 1;
  if (out) {
    size_t n = out->struct_size;
    if (n == 0 || n > sizeof(lqffa_item)) n = sizeof(lqffa_item);
    // Never less than the struct_size field itself, which is written below.
    if (n < sizeof out->struct_size) n = sizeof out->struct_size;
    std::memcpy(out, &s_got, n);
    out->struct_size = static_cast<uint32_t>(n);
  }
  lqffa__clear_error();
  return 0;
}

const lqffa_item *lqffa_got(void) { return s_have_got ? &s_got : nullptr; }

const char *lqffa_locator(const char *path) {
  s_locator[0] = 0;
  if (s_open < 0) {
    lqffa__fail(LQFFA_E_NOT_OPEN, "no open backend");
    return nullptr;
  }
  if (!path) {
    lqffa__fail(LQFFA_E_INVALID_ARG, "path is NULL");
    return nullptr;
  }
  const reg_entry &e = s_reg[s_open];
  void *ctx = e.b.ctx;
  auto locator = e.b.locator;
  const unsigned long mark = s_err_seq;
  int rc = map_rc(locator(ctx, path, s_locator, sizeof s_locator), "locator");
  s_locator[sizeof s_locator - 1] = 0;
  if (rc != 0) {
    if (!own_message_since(mark, rc))
      lqffa__fail(rc, "locator '%s': %s", path, lqffa_strerror(rc));
    s_locator[0] = 0;
    return nullptr;
  }
  if (!s_locator[0] || !lqffa__utf8_valid(s_locator)) {
    lqffa__fail(LQFFA_E_TRANSPORT, "backend returned an empty or non-UTF-8 locator");
    s_locator[0] = 0;
    return nullptr;
  }
  lqffa__clear_error();
  return s_locator;
}

const char *lqffa_path_join(const char *parent, const char *name) {
  if (!parent || !name) {
    lqffa__fail(LQFFA_E_INVALID_ARG, "join: NULL argument");
    return nullptr;
  }
  if (!name[0] || is_dot_name(name) || std::strchr(name, '/')) {
    lqffa__fail(LQFFA_E_INVALID_ARG, "join: name must be one segment, not '.', '..' or empty");
    return nullptr;
  }
  if (!lqffa__utf8_valid(name) || !lqffa__utf8_valid(parent)) {
    lqffa__fail(LQFFA_E_INVALID_ARG, "join: not valid UTF-8");
    return nullptr;
  }
  size_t np = std::strlen(parent), nn = std::strlen(name);
  while (np && parent[np - 1] == '/') np--;
  if (np + 1 + nn > LQFFA_PATH_MAX) {
    lqffa__fail(LQFFA_E_INVALID_ARG, "join: result longer than %d",
                static_cast<int>(LQFFA_PATH_MAX));
    return nullptr;
  }
  std::memcpy(s_join, parent, np);
  s_join[np] = '/';
  std::memcpy(s_join + np + 1, name, nn);
  s_join[np + 1 + nn] = 0;
  return s_join;
}

// ===== JSON interchange ==================================================

void lqffa__set_result_owned(char *json) {
  std::free(s_res_owned);
  s_res_owned = json;
  s_res_kind = RES_OWNED;
}

const char *lqffa_result_json(void) {
  if (s_res_kind == RES_OWNED && s_res_owned) return s_res_owned;
  std::free(s_res_built);
  s_res_built = nullptr;
  json_out out;
  arena_alloc arena;
  json_writer w(out, &arena, JSON_LEVELS);
  if (!build_result(w) || !w.IsComplete()) return "{}";
  s_res_built = out.take();
  return s_res_built ? s_res_built : "{}";
}

int lqffa_decode(const char *json) {
  listing_clear();
  s_res_kind = RES_LISTING;
  if (!json) return lqffa__fail(LQFFA_E_INVALID_ARG, "decode: NULL");
  rapidjson::Document doc;
  if (!parse_strict(doc, json)) return lqffa__fail(LQFFA_E_INVALID_ARG, "decode: not JSON");
  const rapidjson::Value &d = doc;
  const rapidjson::Value *items = nullptr;
  const char *listed = nullptr;
  if (d.IsArray()) {
    items = &d;
  } else if (d.IsObject()) {
    auto m = d.FindMember("items");
    if (m != d.MemberEnd() && m->value.IsArray()) items = &m->value;
    auto p = d.FindMember("path");
    if (p != d.MemberEnd()) json_str(p->value, &listed);
  }
  if (!items) return lqffa__fail(LQFFA_E_INVALID_ARG, "decode: expected an items array");
  s_list_path = lqffa__strdup(listed ? listed : "");
  // A bare array is written back with the path "", so "" must name no
  // folder either, or entries at "/" would turn into self-loops on the way
  // back in.
  if (listed && !listed[0]) listed = nullptr;
  copy_field(s_listing_backend, "decoded");
  rapidjson::SizeType n = items->Size();
  for (rapidjson::SizeType i = 0; i < n; i++) {
    lqffa_item it;
    item_init(&it);
    if (!decode_item((*items)[i], &it)) {
      if (s_rejected < INT_MAX) s_rejected++;
      lqffa__fail(LQFFA_OK, "rejected entry %lu: bad JSON shape", static_cast<unsigned long>(i));
      continue;
    }
    if (listing_take(&it, listed) != 0) return lqffa__fail(LQFFA_E_OOM, "out of memory");
  }
  return 0;
}

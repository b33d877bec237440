// lqffa_fake.cpp - the in-memory tree backend "fake": a folder tree loaded
// from a JSON text (or generated), served through the backend contract with
// offset cursors, a path index, fault injection and call counters.
//
// The loader deliberately accepts nodes the library will reject when they are
// listed (bad names, negative sizes, odd is_folder values), so that every
// rejection can be produced from a tree text.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "lqffa.h"
#include "lqffa_internal.h"
#include "lq_rapidjson.h"

namespace {

// The depth limit also bounds the loader's recursion; the generator limit
// allows a million-entry folder.
constexpr int FAKE_MAX_DEPTH = LQFFA_FAKE_MAX_DEPTH;
constexpr long long FAKE_MAX_GENERATE = LQFFA_FAKE_MAX_GENERATE;
// First capacities of the growing arrays (then doubling).
constexpr size_t FAKE_NODES_FIRST = 256;
constexpr size_t FAKE_KIDS_FIRST = 8;
constexpr size_t FAKE_HASH_FIRST = 1024;
// Room for the decimal text of any 64-bit offset.
constexpr size_t FAKE_CURSOR_CAP = 32;
// A cursor value above this refuses its next digit, so parsing never wraps.
constexpr uint64_t FAKE_CURSOR_MAX_BEFORE_DIGIT = 1844674407370955151ULL;
// Slots of the fault and counter tables, indexed by operation number.
constexpr int FAKE_OPS = 8;
// Capability bits a word may carry (CAP_BIT0 to CAP_BIT4).
constexpr unsigned FAKE_CAPS_KNOWN = 0x1Fu;
// Capabilities until lqffa_fake_set_caps changes them.
constexpr uint32_t FAKE_CAPS_DEFAULT = CAP_BIT0 | CAP_STAT | CAP_TITLES | CAP_IDS;
// FNV-1a style path hash.
constexpr uint64_t FAKE_HASH_START = 1469598103ULL;
constexpr uint64_t FAKE_HASH_MUL = 16777619ULL;

constexpr const char *FAKE_ID = "fake";
constexpr const char *FAKE_LOCATOR_PREFIX = "fake://";
constexpr size_t FAKE_LOCATOR_PREFIX_LEN = 7;

enum fake_op {
  OP_CLEAR = 0,
  OP_OPEN = 1,
  OP_LIST_FIRST = 2,
  OP_LIST_LATER = 3,
  OP_STAT = 4,
  OP_LOCATOR = 5,
  OP_CANCEL = 6,
};

struct fnode {
  char *name;
  char *path;
  char *title;
  char *id;
  int is_folder;
  int year;
  uint32_t fields;
  int64_t size;
  int64_t mtime;
  int *kids;  // indexes into s_nodes, in load order
  size_t nkids;
  size_t capkids;
};

fnode *s_nodes = nullptr;  // index 0 is the root
size_t s_nn = 0;
size_t s_ncap = 0;
int *s_hash = nullptr;  // node index + 1 per slot, 0 = empty
size_t s_hcap = 0;      // a power of two, or 0 without an index
uint32_t s_caps = FAKE_CAPS_DEFAULT;
int s_fault[FAKE_OPS];
int s_calls[FAKE_OPS];
int s_is_open = 0;
size_t s_page_limit = 0;  // 0: the library's page size alone decides
char s_norm[LQFFA_PATH_MAX + 2];
char s_cursor_buf[FAKE_CURSOR_CAP];

using json_value = rapidjson::Value;

// ---- texts ------------------------------------------------------------------

char *dup_text(const char *s) { return lq_strndup(s, std::strlen(s)); }

// The child path: the parent's path, '/', and the name; a parent of exactly
// "/" adds nothing before the slash, so children of the root read "/name".
char *join_raw(const char *parent, const char *name) {
  size_t pl = std::strcmp(parent, "/") == 0 ? 0 : std::strlen(parent);
  size_t nl = std::strlen(name);
  char *p = static_cast<char *>(lq_malloc(pl + nl + 2));
  if (!p) return nullptr;
  std::memcpy(p, parent, pl);
  p[pl] = '/';
  std::memcpy(p + pl + 1, name, nl);
  p[pl + 1 + nl] = 0;
  return p;
}

// Normalises a lookup path into s_norm: trailing '/' dropped, nothing left
// becomes "/".  Returns the length, or -1 for NULL or a path longer than
// LQFFA_PATH_MAX (cutting it would find a different node).
long norm_path(const char *path) {
  if (!path) return -1;
  size_t n = std::strlen(path);
  while (n > 0 && path[n - 1] == '/') n--;
  if (n == 0) {
    s_norm[0] = '/';
    s_norm[1] = 0;
    return 1;
  }
  if (n > LQFFA_PATH_MAX) return -1;
  std::memcpy(s_norm, path, n);
  s_norm[n] = 0;
  return static_cast<long>(n);
}

// ---- path index ---------------------------------------------------------------

uint64_t hash_str(const char *s) {
  uint64_t h = FAKE_HASH_START;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    h ^= *p;
    h *= FAKE_HASH_MUL;
  }
  return h;
}

// Puts idx into table (of cap slots) unless a node with the same path is
// already there: the first node loaded with a path is the one lookups find.
void hash_place(int *table, size_t cap, int idx) {
  size_t mask = cap - 1;
  const char *path = s_nodes[idx].path;
  for (size_t h = hash_str(path) & mask;; h = (h + 1) & mask) {
    int slot = table[h];
    if (slot == 0) {
      table[h] = idx + 1;
      return;
    }
    if (std::strcmp(s_nodes[slot - 1].path, path) == 0) return;
  }
}

// Keeps the index at most about half full, so probes stay short.
int hash_insert(int idx) {
  if (s_hcap < 2 * s_nn + 2) {
    size_t cap = s_hcap ? s_hcap * 2 : FAKE_HASH_FIRST;
    while (cap < 2 * s_nn + 2) cap *= 2;
    int *table = static_cast<int *>(lq_calloc(cap, sizeof(int)));
    if (!table) return LQFFA_E_OOM;
    for (size_t i = 0; i < s_hcap; i++)
      if (s_hash[i]) hash_place(table, cap, s_hash[i] - 1);
    std::free(s_hash);
    s_hash = table;
    s_hcap = cap;
  }
  hash_place(s_hash, s_hcap, idx);
  return 0;
}

int find_node(const char *path) {
  if (!s_hcap || norm_path(path) < 0) return -1;
  size_t mask = s_hcap - 1;
  for (size_t h = hash_str(s_norm) & mask;; h = (h + 1) & mask) {
    int slot = s_hash[h];
    if (slot == 0) return -1;
    if (std::strcmp(s_nodes[slot - 1].path, s_norm) == 0) return slot - 1;
  }
}

// ---- nodes ------------------------------------------------------------------

void tree_free() {
  for (size_t i = 0; i < s_nn; i++) {
    fnode &n = s_nodes[i];
    std::free(n.name);
    std::free(n.path);
    std::free(n.title);
    std::free(n.id);
    std::free(n.kids);
  }
  std::free(s_nodes);
  std::free(s_hash);
  s_nodes = nullptr;
  s_nn = s_ncap = 0;
  s_hash = nullptr;
  s_hcap = 0;
}

// Appends an empty node; its index, or -1 when memory (or the index range of
// the path index) is exhausted.
int new_node() {
  if (s_nn >= static_cast<size_t>(INT_MAX) - 1) return -1;
  if (s_nn == s_ncap) {
    size_t cap = s_ncap ? s_ncap * 2 : FAKE_NODES_FIRST;
    void *p = lq_realloc(s_nodes, cap * sizeof(fnode));
    if (!p) return -1;
    s_nodes = static_cast<fnode *>(p);
    s_ncap = cap;
  }
  fnode &n = s_nodes[s_nn];
  n = fnode{};
  n.size = -1;
  n.mtime = -1;
  return static_cast<int>(s_nn++);
}

int add_kid(int parent, int kid) {
  fnode &p = s_nodes[parent];
  if (p.nkids == p.capkids) {
    size_t cap = p.capkids ? p.capkids * 2 : FAKE_KIDS_FIRST;
    void *k = lq_realloc(p.kids, cap * sizeof(int));
    if (!k) return LQFFA_E_OOM;
    p.kids = static_cast<int *>(k);
    p.capkids = cap;
  }
  p.kids[p.nkids++] = kid;
  return 0;
}

int fail_oom() { return lqffa__fail(LQFFA_E_OOM, "%s", "out of memory"); }

// ---- reading the tree text ---------------------------------------------------

// The first member named key, or NULL; o must be an object.  Members are
// stored in document order, so a repeated key finds its first occurrence.
const json_value *member(const json_value &o, const char *key) {
  const auto *m = o.MemberBegin().operator->();
  size_t n = o.MemberCount(), kl = std::strlen(key);
  for (size_t i = 0; i < n; i++)
    if (m[i].name.GetStringLength() == kl && std::memcmp(m[i].name.GetString(), key, kl) == 0)
      return &m[i].value;
  return nullptr;
}

const json_value *string_member(const json_value &o, const char *key) {
  const json_value *v = member(o, key);
  return v && v->IsString() ? v : nullptr;
}

// An integer member that fits int64_t; a real number, another type or an
// integer beyond int64_t reads as absent.
bool int64_member(const json_value &o, const char *key, int64_t *out) {
  const json_value *v = member(o, key);
  if (!v || !v->IsInt64()) return false;
  *out = v->GetInt64();
  return true;
}

bool is_integer(const json_value &v) { return v.IsInt64() || v.IsUint64(); }

// The low 32 bits of any integer, as a signed value.
int low32(const json_value &v) {
  uint64_t u = v.IsInt64() ? static_cast<uint64_t>(v.GetInt64()) : v.GetUint64();
  return static_cast<int>(static_cast<uint32_t>(u));
}

// An integer clamped into int, so a value that cannot be stored unchanged
// still reads as something other than 0 or 1.
int clamp_int(const json_value &v) {
  if (!v.IsInt64()) return INT_MAX;
  int64_t x = v.GetInt64();
  if (x > INT_MAX) return INT_MAX;
  if (x < INT_MIN) return INT_MIN;
  return static_cast<int>(x);
}

int load_node(const json_value &o, int parent, int depth) {
  if (depth > FAKE_MAX_DEPTH)
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "fake tree deeper than %d", FAKE_MAX_DEPTH);
  if (!o.IsObject())
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "%s", "fake tree: node is not an object");
  const json_value *name = string_member(o, "name");
  if (!name)
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "%s", "fake tree: node without string name");

  int idx = new_node();
  if (idx < 0) return fail_oom();
  const json_value *children = member(o, "children");
  {
    // s_nodes may move while children load, so this reference lives only here.
    fnode &n = s_nodes[idx];
    n.name = dup_text(name->GetString());
    if (!n.name) return fail_oom();
    if (const json_value *p = string_member(o, "path"))
      n.path = dup_text(p->GetString());
    else if (parent < 0)
      n.path = dup_text("/");
    else
      n.path = join_raw(s_nodes[parent].path, n.name);
    if (!n.path) return fail_oom();

    n.is_folder = (parent < 0 || children) ? 1 : 0;
    if (const json_value *f = member(o, "folder")) {
      if (f->IsTrue()) n.is_folder = 1;
      else if (is_integer(*f)) n.is_folder = clamp_int(*f);
    }
    int64_t v;
    if (int64_member(o, "size", &v)) {
      n.size = v;
      if (v >= 0 || member(o, "raw_size")) n.fields |= F_SIZE;
    }
    if (int64_member(o, "mtime_ms", &v) && v >= 0) {
      n.mtime = v;
      n.fields |= F_MTIME;
    }
    if (const json_value *t = string_member(o, "title")) {
      n.title = dup_text(t->GetString());
      if (!n.title) return fail_oom();
      n.fields |= F_TITLE;
    }
    if (const json_value *y = member(o, "year"); y && is_integer(*y)) {
      n.year = low32(*y);
      n.fields |= F_YEAR;
    }
    if (const json_value *i = string_member(o, "id")) {
      n.id = dup_text(i->GetString());
      if (!n.id) return fail_oom();
      n.fields |= F_ID;
    }
  }
  if (hash_insert(idx)) return fail_oom();
  if (parent >= 0 && add_kid(parent, idx)) return fail_oom();

  if (!children) return 0;
  if (!children->IsArray())
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "%s", "fake tree: children is not an array");
  for (const json_value &c : children->GetArray()) {
    int rc = load_node(c, idx, depth + 1);
    if (rc) return rc;
  }
  return 0;
}

// Creates the folder at a path that does not exist yet, one level below an
// existing parent.  Its index, or -1 after storing the failure.
int make_folder(const char *path, int *rc) {
  if (norm_path(path) < 0) {
    *rc = lqffa__fail(LQFFA_E_BAD_CONFIG, "fake generate: parent of '%s' missing", path);
    return -1;
  }
  char *norm = dup_text(s_norm);
  if (!norm) {
    *rc = fail_oom();
    return -1;
  }
  const char *slash = std::strrchr(norm, '/');
  int parent = 0;
  if (slash && slash != norm) {
    char *ppath = lq_strndup(norm, static_cast<size_t>(slash - norm));
    if (!ppath) {
      std::free(norm);
      *rc = fail_oom();
      return -1;
    }
    parent = find_node(ppath);
    std::free(ppath);
    if (parent < 0) {
      *rc = lqffa__fail(LQFFA_E_BAD_CONFIG, "fake generate: parent of '%s' missing", norm);
      std::free(norm);
      return -1;
    }
  }
  int idx = new_node();
  if (idx < 0) {
    std::free(norm);
    *rc = fail_oom();
    return -1;
  }
  fnode &n = s_nodes[idx];
  n.path = norm;
  n.name = dup_text(slash ? slash + 1 : norm);
  n.is_folder = 1;
  if (!n.name || hash_insert(idx) || add_kid(parent, idx)) {
    *rc = fail_oom();
    return -1;
  }
  return idx;
}

int generate_one(const json_value &g) {
  if (!g.IsObject() || g.MemberCount() == 0)
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "%s", "fake generate: need path + count");
  const json_value *path = string_member(g, "path");
  const json_value *count = member(g, "count");
  if (!path || !count || !is_integer(*count))
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "%s", "fake generate: need path + count");
  if (!count->IsInt64() || count->GetInt64() < 0 || count->GetInt64() > FAKE_MAX_GENERATE)
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "fake generate: count 0..%d",
                       static_cast<int>(FAKE_MAX_GENERATE));
  long long n = count->GetInt64();
  long long folders = 0;
  if (const json_value *f = member(g, "folders"); f && is_integer(*f))
    folders = f->IsInt64() ? f->GetInt64() : n;
  int64_t size = -1;
  int64_member(g, "size", &size);

  int dir = find_node(path->GetString());
  if (dir >= 0 && !s_nodes[dir].is_folder)
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "%s", "fake generate: not a folder");
  if (dir < 0) {
    int rc = 0;
    dir = make_folder(path->GetString(), &rc);
    if (dir < 0) return rc;
  }
  char name[24];
  for (long long i = 0; i < n; i++) {
    bool folder = i < folders;
    std::snprintf(name, sizeof name, folder ? "d%06lld" : "f%06lld.bin", i);
    int idx = new_node();
    if (idx < 0) return fail_oom();
    fnode &c = s_nodes[idx];
    c.name = dup_text(name);
    c.path = c.name ? join_raw(s_nodes[dir].path, name) : nullptr;
    if (!c.path) return fail_oom();
    c.is_folder = folder ? 1 : 0;
    if (!folder && size >= 0) {
      c.size = size;
      c.fields |= F_SIZE;
    }
    if (hash_insert(idx) || add_kid(dir, idx)) return fail_oom();
  }
  return 0;
}

int generate(const json_value &root) {
  const json_value *g = member(root, "generate");
  if (!g) return 0;
  if (!g->IsArray())
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "%s", "fake generate: not an array");
  for (const json_value &e : g->GetArray()) {
    int rc = generate_one(e);
    if (rc) return rc;
  }
  return 0;
}

// The tree an open gets when none was loaded: an empty root folder.
int default_tree() {
  int idx = new_node();
  if (idx < 0) return LQFFA_E_OOM;
  fnode &n = s_nodes[idx];
  n.name = dup_text("");
  n.path = dup_text("/");
  n.is_folder = 1;
  if (!n.name || !n.path || hash_insert(idx)) {
    tree_free();
    return LQFFA_E_OOM;
  }
  return 0;
}

// ---- backend operations ------------------------------------------------------

// A cursor is the decimal offset of the next child; none (or empty) is 0.
bool parse_cursor(const char *c, uint64_t *off) {
  uint64_t v = 0;
  if (c) {
    for (const char *p = c; *p; p++) {
      if (*p < '0' || *p > '9') return false;
      if (v > FAKE_CURSOR_MAX_BEFORE_DIGIT) return false;
      v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  *off = v;
  return true;
}

bool cancel_raised(const lqffa_page *page) {
  return page->cancel && __atomic_load_n(page->cancel, __ATOMIC_RELAXED) != 0;
}

// Points the item at the node's own texts; the capability word decides which
// optional fields are reported.
void fill_item(lqffa_item *it, const fnode &n) {
  uint32_t fields = n.fields;
  if (!(s_caps & CAP_TITLES)) fields &= ~(F_TITLE | F_YEAR);
  if (!(s_caps & CAP_IDS)) fields &= ~F_ID;
  it->fields = fields;
  it->name = n.name;
  it->path = n.path;
  it->size = n.size;
  it->mtime_ms = n.mtime;
  it->is_folder = n.is_folder;
  it->year = n.year;
  it->title = n.title;
  it->backend_id = n.id;
  it->locator = nullptr;
}

int fake_open(void *, const char *cfg) {
  s_calls[OP_OPEN]++;
  if (s_fault[OP_OPEN]) return s_fault[OP_OPEN];
  // Checked here as well as by the library: RapidJSON's own UTF-8 check
  // reads past a sequence cut short by the terminator.
  if (!cfg || !lqffa__utf8_valid(cfg) || !lqffa__json_escapes_valid(cfg))
    return LQFFA_E_BAD_CONFIG;
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(cfg);
  if (d.HasParseError()) return LQFFA_E_BAD_CONFIG;
  s_page_limit = 0;
  if (d.IsObject()) {
    if (const json_value *ps = member(d, "page_size")) {
      if (!ps->IsUint64() || ps->GetUint64() == 0) return LQFFA_E_BAD_CONFIG;
      s_page_limit = static_cast<size_t>(ps->GetUint64());
    }
  }
  if (s_nn == 0 && default_tree()) return LQFFA_E_OOM;
  s_is_open = 1;
  return 0;
}

int fake_list(void *, const char *path, lqffa_page *page) {
  s_calls[OP_LIST_FIRST]++;
  if (!s_is_open) return LQFFA_E_NOT_OPEN;
  if (!page || !page->items || !path || page->cap == 0) return LQFFA_E_INVALID_ARG;
  uint64_t off;
  if (!parse_cursor(page->cursor, &off)) return LQFFA_E_INVALID_ARG;
  if (off == 0) {
    if (s_fault[OP_LIST_FIRST]) return s_fault[OP_LIST_FIRST];
  } else {
    s_calls[OP_LIST_LATER]++;
    if (s_fault[OP_LIST_LATER]) return s_fault[OP_LIST_LATER];
  }
  int dir = find_node(path);
  if (dir < 0) return LQFFA_E_NOT_FOUND;
  const fnode &d = s_nodes[dir];
  if (!d.is_folder || off > d.nkids) return LQFFA_E_INVALID_ARG;

  size_t cap = page->cap;
  if (s_page_limit && s_page_limit < cap) cap = s_page_limit;
  size_t i = static_cast<size_t>(off);
  size_t count = 0;
  bool more = false;
  while (i < d.nkids) {
    if (count == cap) {
      more = true;
      break;
    }
    if (s_fault[OP_CANCEL] > 0 && static_cast<size_t>(s_fault[OP_CANCEL]) == count) {
      s_fault[OP_CANCEL] = 0;
      lqffa_cancel();
    }
    if (cancel_raised(page)) return LQFFA_E_CANCELLED;
    fill_item(&page->items[count], s_nodes[d.kids[i]]);
    count++;
    i++;
  }
  if (cancel_raised(page)) return LQFFA_E_CANCELLED;
  page->count = count;
  page->more = more ? 1 : 0;
  if (more) {
    std::snprintf(s_cursor_buf, sizeof s_cursor_buf, "%zu", i);
    page->next_cursor = s_cursor_buf;
  } else {
    page->next_cursor = nullptr;
  }
  return 0;
}

int fake_stat(void *, const char *path, lqffa_item *out) {
  s_calls[OP_STAT]++;
  if (!s_is_open) return LQFFA_E_NOT_OPEN;
  if (s_fault[OP_STAT]) return s_fault[OP_STAT];
  if (!(s_caps & CAP_STAT)) return LQFFA_E_UNSUPPORTED;
  if (!path || !out) return LQFFA_E_INVALID_ARG;
  int idx = find_node(path);
  if (idx < 0) return LQFFA_E_NOT_FOUND;
  fill_item(out, s_nodes[idx]);
  return 0;
}

int fake_locator(void *, const char *path, char *out, size_t n) {
  s_calls[OP_LOCATOR]++;
  if (!s_is_open) return LQFFA_E_NOT_OPEN;
  if (s_fault[OP_LOCATOR]) return s_fault[OP_LOCATOR];
  if (!path || !out) return LQFFA_E_INVALID_ARG;
  int idx = find_node(path);
  if (idx < 0) return LQFFA_E_NOT_FOUND;
  const fnode &node = s_nodes[idx];
  if (node.is_folder) return LQFFA_E_INVALID_ARG;
  size_t len = std::strlen(node.path);
  if (n < len + FAKE_LOCATOR_PREFIX_LEN + 1) return LQFFA_E_INVALID_ARG;
  std::memcpy(out, FAKE_LOCATOR_PREFIX, FAKE_LOCATOR_PREFIX_LEN);
  std::memcpy(out + FAKE_LOCATOR_PREFIX_LEN, node.path, len + 1);
  return 0;
}

void fake_close(void *) { s_is_open = 0; }

}  // namespace

// ---- public functions ----------------------------------------------------------

int lqffa_fake_load_tree(const char *json) {
  if (!json) return lqffa__fail(LQFFA_E_INVALID_ARG, "%s", "fake tree: NULL");
  // Names that are not UTF-8 must load so that the library's rejection of
  // them can be shown; the text is otherwise strict JSON, and an escape must
  // still stand for a character.  Iterative parsing
  // keeps deeply nested input off the stack.
  rapidjson::Document d;
  bool parsed = lqffa__json_escapes_valid(json) &&
                !d.Parse<rapidjson::kParseIterativeFlag>(json).HasParseError();
  if (!parsed)
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "%s", "fake tree: not JSON");
  tree_free();
  int rc = load_node(d, -1, 0);
  if (!rc) rc = generate(d);
  if (rc) {
    tree_free();
    return rc;
  }
  lqffa__clear_error();
  return 0;
}

int lqffa_fake_register(void) {
  if (lqffa__find(FAKE_ID)) lqffa__unregister(FAKE_ID);
  lqffa_backend b{};
  b.struct_size = sizeof(lqffa_backend);
  b.id = FAKE_ID;
  b.capabilities = s_caps;
  b.ctx = nullptr;
  b.open = fake_open;
  b.list = fake_list;
  b.stat = fake_stat;
  b.locator = fake_locator;
  b.close = fake_close;
  return lqffa_register(&b);
}

int lqffa_fake_set_caps(unsigned caps) {
  if (caps & ~FAKE_CAPS_KNOWN)
    return lqffa__fail(LQFFA_E_INVALID_ARG, "%s", "unknown capability bits");
  s_caps = caps;
  return lqffa__find(FAKE_ID) ? lqffa_fake_register() : 0;
}

int lqffa_fake_set_fault(int op, int err) {
  if (op == OP_CLEAR) {
    std::memset(s_fault, 0, sizeof s_fault);
    std::memset(s_calls, 0, sizeof s_calls);
    return 0;
  }
  if (op < OP_OPEN || op > OP_CANCEL)
    return lqffa__fail(LQFFA_E_INVALID_ARG, "unknown fault op %d", op);
  s_fault[op] = err;
  return 0;
}

int lqffa_fake_calls(int op) {
  if (op < OP_OPEN || op > OP_CANCEL) return -1;
  return s_calls[op];
}

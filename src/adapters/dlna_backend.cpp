// The "dlna" folder-access backend.  Every listing and locator browses the
// container again and reads the item table; the page cache spares the
// network for a container that fits one browse page.
#include "adapters/dlna_backend.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/adapters.h"
#include "base/plat.h"
#include "base/text.h"
#include "content/browse.h"
#include "frame/frame.h"
#include "lq_rapidjson.h"
#include "lqdmc.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

// The UDN of the server, at most 79 bytes like an id of the item table.
constexpr size_t UDN_CAP = 80;
// Holds any page index in decimal.
constexpr size_t CURSOR_CAP = 32;
constexpr uint32_t DLNA_CAPABILITIES = CAP_BIT0 | CAP_BIT4;

// The backend's context, made at registration and kept for every open.
struct dlna_ctx {
  char udn[UDN_CAP];  // empty until opened
  // Copies of the texts of the entries handed out by the last listing.  The
  // entries must not point into the item table: another host thread's
  // browse may refill it before the library has copied them.  Kept until
  // the next listing or the close.
  char *texts;
  size_t texts_cap;
};

// The text of the last next_cursor handed out: a decimal record index.
char g_cursor[CURSOR_CAP];

// A decimal index read from the start of s, clamped to [0, INT_MAX]; text
// that does not start with digits reads as 0.
int read_index(const char *s) {
  if (!s) return 0;
  errno = 0;
  long v = std::strtol(s, nullptr, 10);
  if (v < 0) return 0;
  if (v > INT_MAX || errno == ERANGE) return INT_MAX;
  return static_cast<int>(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The record a child selector names, or -1.  Caller holds g_lock.
int select_child(const char *sel) {
  const int n = item_count();
  if (is_digit(sel[0])) {
    int i = read_index(sel);
    return i < n ? i : -1;
  }
  for (int i = 0; i < n; i++)
    if (std::strcmp(item_at(i).title, sel) == 0) return i;
  return -1;
}

// Makes room for n bytes of entry texts; false when memory is exhausted.
bool reserve_texts(dlna_ctx *c, size_t n) {
  if (n <= c->texts_cap) return true;
  void *p = lq_realloc(c->texts, n);
  if (!p) return false;
  c->texts = static_cast<char *>(p);
  c->texts_cap = n;
  return true;
}

char *put_text(char **at, const char *s) {
  size_t n = std::strlen(s) + 1;
  char *t = *at;
  std::memcpy(t, s, n);
  *at += n;
  return t;
}

const char *entry_name(const item_view &r) { return r.title[0] ? r.title : r.id; }

// Fills items[0..count) from records first.. with texts of the context's
// own.  Caller holds g_lock.  0, or LQFFA_E_OOM.
int fill_entries(dlna_ctx *c, int first, size_t count, lqffa_item *items) {
  size_t need = 0;
  for (size_t k = 0; k < count; k++) {
    item_view r = item_at(first + static_cast<int>(k));
    need += std::strlen(entry_name(r)) + std::strlen(r.id) + std::strlen(r.res_url) + 3;
  }
  if (!reserve_texts(c, need)) return lqffa__fail(LQFFA_E_OOM, "out of memory");
  char *at = c->texts;
  for (size_t k = 0; k < count; k++) {
    item_view r = item_at(first + static_cast<int>(k));
    lqffa_item &it = items[k];
    it.name = put_text(&at, entry_name(r));
    // path and backend_id are both the object id: one copy serves both.
    it.path = put_text(&at, r.id);
    it.backend_id = it.path;
    it.is_folder = r.is_folder;
    it.size = r.res_size;
    it.fields = F_ID;
    if (r.res_size >= 0) it.fields |= F_SIZE;
    if (r.res_url[0]) {
      it.locator = put_text(&at, r.res_url);
      it.fields |= F_LOCATOR;
    } else {
      it.locator = nullptr;
    }
  }
  return 0;
}

int dlna_open(void *ctx, const char *config_json) {
  dlna_ctx *c = static_cast<dlna_ctx *>(ctx);
  if (!c) return LQFFA_E_INVALID_ARG;
  rapidjson::Document d;
  if (!json_object_parse(d, config_json))
    return lqffa__fail(LQFFA_E_BAD_CONFIG, "config_json is not a JSON object");
  std::string_view udn = json_text_member(d, "udn");
  if (udn.empty()) return lqffa__fail(LQFFA_E_BAD_CONFIG, "config needs udn");
  copy_field(c->udn, udn);
  return 0;
}

// One page of a listing, filled from the browse's own records while the
// table still holds them (another host thread's browse may replace the
// table as soon as g_lock is released).
struct page_filling {
  dlna_ctx *c;
  const dlna_path *p;
  lqffa_page *inout;
  int rc;
};

void fill_page(void *ctx) {
  page_filling *f = static_cast<page_filling *>(ctx);
  lqffa_page *inout = f->inout;
  if (f->p->child[0]) {
    int i = select_child(f->p->child);
    if (i < 0) {
      f->rc = LQFFA_E_NOT_FOUND;
      return;
    }
    f->rc = fill_entries(f->c, i, 1, inout->items);
    if (f->rc) return;
    inout->count = 1;
    inout->more = 0;
    inout->next_cursor = nullptr;
    return;
  }
  const int n = item_count();
  const int first = read_index(inout->cursor);
  size_t count = 0;
  if (first < n) {
    count = static_cast<size_t>(n - first);
    if (count > inout->cap) count = inout->cap;
  }
  f->rc = fill_entries(f->c, first, count, inout->items);
  if (f->rc) return;
  const long long next = static_cast<long long>(first) + static_cast<long long>(count);
  inout->count = count;
  inout->more = next < n ? 1 : 0;
  std::snprintf(g_cursor, sizeof g_cursor, "%lld", next);
  inout->next_cursor = inout->more ? g_cursor : nullptr;
}

int dlna_list(void *ctx, const char *path, lqffa_page *inout) {
  dlna_ctx *c = static_cast<dlna_ctx *>(ctx);
  if (!c || !inout || !inout->items || inout->cap == 0) return LQFFA_E_INVALID_ARG;
  dlna_path p;
  if (!split_path(path, &p)) return LQFFA_E_NOT_FOUND;
  char msg[MSG_CAP];
  page_filling f{c, &p, inout, 0};
  if (browse_invoke_use(c->udn, p.container, 0, 0, 0, fill_page, &f, msg, sizeof msg) < 0)
    return LQFFA_E_TRANSPORT;
  return f.rc;
}

// The resource URL of the record a path names, copied out of the browse's
// own records; found stays false when there is none.
struct locator_finding {
  const dlna_path *p;
  char *out;
  size_t n;
  bool found;
};

void find_locator(void *ctx) {
  locator_finding *f = static_cast<locator_finding *>(ctx);
  const dlna_path &p = *f->p;
  const int count = item_count();
  int found = -1;
  if (!p.child[0]) {
    for (int i = 0; i < count && found < 0; i++)
      if (std::strcmp(item_at(i).id, p.container) == 0) found = i;
  } else if (is_digit(p.child[0])) {
    int i = read_index(p.child);
    if (i < count) found = i;
  }
  // A selector by title is not looked up here: titles need not be unique,
  // and a locator must name one object.
  if (found >= 0 && item_at(found).res_url[0]) {
    copy_field(f->out, f->n, item_at(found).res_url);
    f->found = true;
  }
}

int dlna_locator(void *ctx, const char *path, char *out, size_t n) {
  dlna_ctx *c = static_cast<dlna_ctx *>(ctx);
  if (!c || !out || n == 0) return LQFFA_E_INVALID_ARG;
  dlna_path p;
  if (!split_path(path, &p)) return lqffa__fail(LQFFA_E_NOT_FOUND, "empty path");
  // A bare object id is resolved from the object's own metadata: a server
  // never lists an object among its own children.
  const int metadata = p.child[0] ? 0 : 1;
  char msg[MSG_CAP];
  locator_finding f{&p, out, n, false};
  if (browse_invoke_use(c->udn, p.container, 0, 0, metadata, find_locator, &f, msg, sizeof msg) < 0)
    return lqffa__fail(LQFFA_E_TRANSPORT, "%s", msg);
  if (f.found) return 0;
  return lqffa__fail(LQFFA_E_NOT_FOUND, "no locator for this path");
}

void dlna_close(void *ctx) {
  // The context belongs to the registration and serves every later open;
  // only what the open state used goes.
  dlna_ctx *c = static_cast<dlna_ctx *>(ctx);
  if (!c) return;
  std::free(c->texts);
  c->texts = nullptr;
  c->texts_cap = 0;
  c->udn[0] = 0;
}

lqffa_backend g_lqffa = {
    static_cast<uint32_t>(LQFFA_BACKEND_V1_SIZE),
    "dlna",
    DLNA_CAPABILITIES,
    nullptr,
    dlna_open,
    dlna_list,
    nullptr,
    dlna_locator,
    dlna_close,
};

void ctx_free(dlna_ctx *c) {
  if (!c) return;
  std::free(c->texts);
  std::free(c);
}

}  // namespace

bool split_path(const char *path, dlna_path *out) {
  out->container[0] = 0;
  out->child[0] = 0;
  if (!path) return false;
  std::string_view s(path);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    copy_field(out->container, s);
  } else {
    copy_field(out->container, s.substr(0, slash));
    copy_field(out->child, s.substr(slash + 1));
  }
  return out->container[0] != 0;
}

int lqdmc_lqffa_register_impl(void) {
  lqdmc_init();
  dlna_ctx *c = static_cast<dlna_ctx *>(lq_calloc(1, sizeof(dlna_ctx)));
  if (!c) {
    set_err("out of memory");
    return LQDMC_E_NOMEM;
  }
  plat_guard g(&g_lock);
  dlna_ctx *prev = static_cast<dlna_ctx *>(g_lqffa.ctx);
  g_lqffa.ctx = c;
  if (lqffa_register(&g_lqffa) != 0) {
    // The registration in force (if any) keeps its context.
    g_lqffa.ctx = prev;
    ctx_free(c);
    set_err("lqffa_register failed");
    return LQDMC_E_LIMIT;
  }
  // Had the earlier context still been registered, this registration would
  // have been refused as a duplicate: it is no longer in use.
  ctx_free(prev);
  return 0;
}

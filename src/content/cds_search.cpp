// ContentDirectory Search and the servers' search and sort capabilities:
// the capabilities kept per server and description, sort keys held to what
// the server lists, criteria written from plain words, and the Search
// listing itself, paged as a folder is.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/plat.h"
#include "base/text.h"
#include "content/browse.h"
#include "content/cds_search.h"
#include "content/soap_client.h"
#include "discovery/device.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

// UPnP's "Invalid Action" and "Optional Action Not Implemented": the
// server has no such action.
constexpr int UPNP_ERR_INVALID_ACTION = 401;

// One server's kept capabilities, for the description it was read with.
struct caps_entry {
  char ukey[DEV_UDN_CAP];
  char location[DEV_URL_CAP];
  uint64_t fetched_ms;  // the description's fetch: a new description reads them again
  cd_caps caps;
};

// Guarded by g_lock; the oldest goes first.
caps_entry g_caps[CAPS_CACHE_CAP];
// Entries 0 to g_ncaps - 1 are in use, in the order they were first added, so index 0 is the one
// dropped when the array is full.
int g_ncaps;

// Call with g_lock held, and copy the entry before releasing it: caps_keep may overwrite or shift
// the slots. A server whose description was fetched again or moved to another location does not
// match here, so its capabilities are read anew.
caps_entry *caps_find(const device_t &d) {
  for (int k = 0; k < g_ncaps; k++)
    if (std::strcmp(g_caps[k].ukey, d.udn_key) == 0 && std::strcmp(g_caps[k].location, d.location) == 0 &&
        g_caps[k].fetched_ms == d.fetched_ms)
      return &g_caps[k];
  return nullptr;
}

// Takes g_lock itself. The entry is looked up by UDN key alone, unlike in caps_find, so a server
// never holds two slots: a new description overwrites the stale entry where it stands. Overwriting
// does not move the entry, so its turn to be dropped still follows from when it was first added.
void caps_keep(const device_t &d, const cd_caps &caps) {
  plat_guard g(&g_lock);
  caps_entry *e = nullptr;
  for (int k = 0; k < g_ncaps && !e; k++)
    if (std::strcmp(g_caps[k].ukey, d.udn_key) == 0) e = &g_caps[k];
  if (!e) {
    if (g_ncaps == CAPS_CACHE_CAP) {
      // The ranges overlap, hence memmove. It drops index 0 and frees the last slot for the new
      // entry.
      std::memmove(&g_caps[0], &g_caps[1], sizeof(caps_entry) * (CAPS_CACHE_CAP - 1));
      g_ncaps--;
    }
    e = &g_caps[g_ncaps++];
  }
  copy_field(e->ukey, d.udn_key);
  copy_field(e->location, d.location);
  e->fetched_ms = d.fetched_ms;
  e->caps = caps;
}

// One capabilities action into out; a UPnP error from the device is an
// empty list (*refused set).
int read_caps(const device_t &d, const char *cd, const char *action, const char *want, char *out, bool *refused,
              char *err, size_t errn) {
  int upnp = 0, unfit = SOAP_FITS;
  *refused = false;
  if (soap_action_whole(&d, cd, action, "", want, out, CAPS_TEXT_CAP, &upnp, &unfit, err, errn) == 0) return 0;
  // Only a UPnP error whose reply fitted counts as the server's answer. Other failures return -1,
  // so caps_get keeps nothing and the next call asks again.
  if (upnp != 0 && unfit == SOAP_FITS) {
    out[0] = 0;
    *refused = true;
    return 0;
  }
  return -1;
}

// Calls f(key) for each comma-separated entry of list, spaces around it
// dropped, empty entries skipped; stops when f returns true.
template <typename F>
bool each_entry(std::string_view list, F f) {
  // For "dc:title, ,upnp:artist" f is called twice, since the middle entry is empty once its space
  // is dropped.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view e = list.substr(0, comma);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (!e.empty() && f(e)) return true;
    // Needed after the last entry: npos + 1 wraps to 0, which would remove nothing and repeat that
    // entry forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A "*" counts wherever it stands in the list, not only when it is the whole text.
bool is_all(const char *list) {
  std::string_view v(list);
  return each_entry(v, [](std::string_view e) { return e == "*"; });
}

// Writes the string "*" when everything is allowed, otherwise an array; an empty list gives [].
void list_json(sbuf *b, const char *list) {
  if (is_all(list)) {
    sb_puts(b, "\"*\"");
    return;
  }
  sb_putc(b, '[');
  bool first = true;
  each_entry(list, [&](std::string_view e) {
    if (!first) sb_putc(b, ',');
    first = false;
    // The view points into the list and has no terminator of its own, so the entry is copied to
    // get a C string for sb_json_str.
    sbuf t;
    sb_init(&t);
    sb_putn(&t, e.data(), e.size());
    sb_json_str(b, sb_str(&t));
    if (t.oom) b->oom = 1;
    sb_free(&t);
    return false;
  });
  sb_putc(b, ']');
}

// A criteria text's quoted string: '"' and '\' escaped with '\'.
void put_quoted(sbuf *b, const char *text) {
  sb_putc(b, '"');
  for (const char *p = text; *p; p++) {
    // The text a"b becomes "a\"b", so a quote typed by the user cannot end the string early.
    if (*p == '"' || *p == '\\') sb_putc(b, '\\');
    sb_putc(b, *p);
  }
  sb_putc(b, '"');
}

int unsupported(char *err, size_t errn) {
  copy_field(err, errn, "server does not support Search");
  set_code(LQDMC_E_UNKNOWN);
  return -1;
}

// The sort actually sent for sort on udn: the keys the server lists, read
// from its capabilities (fetched once).  *caps receives them.
int sort_for(const char *udn, const char *sort, cd_caps *caps, sbuf *sent, char *err, size_t errn) {
  if (caps_get(udn, caps, err, errn) != 0) return -1;
  // Keys the server does not list are dropped without an error. If none remain, the empty text
  // asks for the server's own order.
  caps_sort_filter(sent, sort ? sort : "", caps->sort);
  if (sent->oom) {
    copy_field(err, errn, "search: out of memory");
    set_code(LQDMC_E_NOMEM);
    return -1;
  }
  return 0;
}

// Frees the buffer on every return path. Not to be copied, as both copies would free the same
// storage.
struct sbuf_guard {
  sbuf b;
  sbuf_guard() { sb_init(&b); }
  ~sbuf_guard() { sb_free(&b); }
};

// Keeps the capability texts off the stack. The allocation can fail, so each user checks c before
// using it.
struct caps_guard {
  cd_caps *c = static_cast<cd_caps *>(lq_malloc(sizeof(cd_caps)));
  ~caps_guard() { std::free(c); }
};

int no_memory(char *err, size_t errn) {
  copy_field(err, errn, "search: out of memory");
  set_code(LQDMC_E_NOMEM);
  return -1;
}

}  // namespace

// The lock is held for the cache lookup but not across the two exchanges, so two threads may both
// miss and both ask the server; the later caps_keep then overwrites the earlier. On -1 the
// contents of out are not to be used.
int caps_get(const char *udn, cd_caps *out, char *err, size_t errn) {
  device_t *d = static_cast<device_t *>(lq_malloc(sizeof(device_t)));
  if (!d) return no_memory(err, errn);
  struct free_dev {
    device_t *d;
    ~free_dev() { std::free(d); }
  } fd{d};
  if (cd_device_lookup(udn, d, err, errn) != 0) return -1;
  {
    plat_guard g(&g_lock);
    if (const caps_entry *e = caps_find(*d)) {
      *out = e->caps;
      set_code(LQDMC_OK);
      return 0;
    }
  }
  const char *cd = cd_fragment_of(d);
  bool search_refused = false, sort_refused = false;
  if (read_caps(*d, cd, "GetSearchCapabilities", "SearchCaps", out->search, &search_refused, err, errn) != 0 ||
      read_caps(*d, cd, "GetSortCapabilities", "SortCaps", out->sort, &sort_refused, err, errn) != 0)
    return -1;
  // An empty list is the server's way to say it searches on nothing.
  out->search_supported = !search_refused && each_entry(out->search, [](std::string_view) { return true; });
  // Must follow the line that sets search_supported, because the whole struct is copied into the
  // cache. Refused actions are kept too, as empty lists.
  caps_keep(*d, *out);
  set_code(LQDMC_OK);
  return 0;
}

void caps_json(sbuf *b, const cd_caps *caps) {
  sb_puts(b, "{\"search\":");
  list_json(b, caps->search);
  sb_puts(b, ",\"sort\":");
  list_json(b, caps->sort);
  sb_puts(b, caps->search_supported ? ",\"search_supported\":true}" : ",\"search_supported\":false}");
}

// Names are compared whole and case-sensitively; an empty list has nothing.
bool caps_has(const char *list, const char *property) {
  std::string_view want(property);
  return each_entry(list, [&](std::string_view e) { return e == "*" || e == want; });
}

// With sort "+dc:title,-x:y,-dc:date" and list "dc:title,dc:date", out gets "+dc:title,-dc:date":
// the sign is ignored for the comparison but sent with the key.
void caps_sort_filter(sbuf *out, const char *sort, const char *list) {
  bool first = true;
  each_entry(sort, [&](std::string_view key) {
    std::string_view prop = key;
    // front() is valid because each_entry never passes an empty entry.
    if (prop.front() == '+' || prop.front() == '-') prop.remove_prefix(1);
    sbuf p;
    sb_init(&p);
    sb_putn(&p, prop.data(), prop.size());
    bool listed = !p.oom && caps_has(list, sb_str(&p));
    if (p.oom) out->oom = 1;
    sb_free(&p);
    if (listed) {
      if (!first) sb_putc(out, ',');
      first = false;
      sb_putn(out, key.data(), key.size());
    }
    return false;
  });
}

int caps_criteria(sbuf *out, const char *caps, const char *text, int what, char *err, size_t errn) {
  if (what == 0) what = LQDMC_FIND_TITLE | LQDMC_FIND_ARTIST | LQDMC_FIND_ALBUM;
  // Only the album flag alone searches for album containers. Combined with other flags it matches
  // items by their upnp:album.
  bool albums = what == LQDMC_FIND_ALBUM;  // album containers by their title
  bool by_class = caps_has(caps, "upnp:class");
  if (albums && (!by_class || !caps_has(caps, "dc:title"))) {
    copy_field(err, errn, "this server cannot search for albums (it lists no upnp:class or dc:title)");
    set_code(LQDMC_E_ARG);
    return -1;
  }
  const char *props[3];
  int n = 0;
  if (albums) {
    props[n++] = "dc:title";
  } else {
    if ((what & LQDMC_FIND_TITLE) && caps_has(caps, "dc:title")) props[n++] = "dc:title";
    // dc:creator is used for the artist only when upnp:artist is not listed, so at most three
    // properties are collected.
    if ((what & LQDMC_FIND_ARTIST) && caps_has(caps, "upnp:artist")) props[n++] = "upnp:artist";
    else if ((what & LQDMC_FIND_ARTIST) && caps_has(caps, "dc:creator")) props[n++] = "dc:creator";
    if ((what & LQDMC_FIND_ALBUM) && caps_has(caps, "upnp:album")) props[n++] = "upnp:album";
  }
  if (n == 0) {
    std::snprintf(err, errn, "this server cannot search by %s (it searches on: %s)",
                  what == LQDMC_FIND_TITLE ? "title" : what == LQDMC_FIND_ARTIST ? "artist" : "title, artist or album",
                  *caps ? caps : "nothing");
    set_code(LQDMC_E_ARG);
    return -1;
  }
  // Without upnp:class in the list the class test is left out, and containers may match as well.
  if (by_class)
    sb_puts(out, albums ? "upnp:class derivedfrom \"object.container.album\" and "
                        : "upnp:class derivedfrom \"object.item\" and ");
  // In search criteria "and" binds tighter than "or", so without the parentheses the class test
  // would cover only the first property. Title and artist for Blue give: upnp:class derivedfrom
  // "object.item" and (dc:title contains "Blue" or upnp:artist contains "Blue").
  if (n > 1) sb_putc(out, '(');
  for (int k = 0; k < n; k++) {
    if (k) sb_puts(out, " or ");
    sb_printf(out, "%s contains ", props[k]);
    put_quoted(out, text);
  }
  if (n > 1) sb_putc(out, ')');
  if (out->oom) return no_memory(err, errn);
  // Checked on the finished text, since escaping and repeating the words per property make it
  // longer than what was typed.
  return cd_text_check("search criteria", sb_str(out), err, errn);
}

int cds_search(const char *udn, const char *container_id, const char *criteria, const char *sort, int start,
               int count, char *err, size_t errn) {
  lqdmc_init();
  if (cd_text_check("search criteria", criteria, err, errn) != 0 ||
      cd_text_check("sort criteria", sort, err, errn) != 0)
    return -1;
  caps_guard caps;
  if (!caps.c) return no_memory(err, errn);
  sbuf_guard sent;
  // Runs even without a sort, because it also fills the capabilities that the next check reads.
  if (sort_for(udn, sort, caps.c, &sent.b, err, errn) != 0) return -1;
  if (!caps.c->search_supported) return unsupported(err, errn);
  // q points into the buffer of sent, which must outlive the listing.
  cd_listing q{true, container_id ? container_id : "0", criteria, sb_str(&sent.b)};
  int rc = browse_list(udn, q, start, count, nullptr, nullptr, err, errn);
  if (rc < 0 && q.upnp == UPNP_ERR_INVALID_ACTION) {
    // Asked once: the next search fails from the capabilities.
    caps.c->search_supported = false;
    // The record is looked up again because caps_keep needs its key, location and fetch time. The
    // lookup's message goes to a scratch buffer, so err still holds the listing's own.
    device_t *d = static_cast<device_t *>(lq_malloc(sizeof(device_t)));
    char ignored[MSG_CAP];
    if (d && cd_device_lookup(udn, d, ignored, sizeof ignored) == 0) caps_keep(*d, *caps.c);
    std::free(d);
  }
  return rc;
}

int cds_browse_sorted(const char *udn, const char *object_id, const char *sort, int start, int count, int flag,
                      char *err, size_t errn) {
  lqdmc_init();
  if (cd_text_check("sort criteria", sort, err, errn) != 0) return -1;
  // A metadata read or a listing without sort keys needs no capabilities, so it goes straight to
  // browse_invoke.
  if (flag == 1 || !sort || !*sort) return browse_invoke(udn, object_id, start, count, flag, err, errn);
  caps_guard caps;
  if (!caps.c) return no_memory(err, errn);
  sbuf_guard sent;
  if (sort_for(udn, sort, caps.c, &sent.b, err, errn) != 0) return -1;
  cd_listing q{false, object_id, nullptr, sb_str(&sent.b)};
  return browse_list(udn, q, start, count, nullptr, nullptr, err, errn);
}

int cds_caps_json(const char *udn, sbuf *out, char *err, size_t errn) {
  caps_guard caps;
  if (!caps.c) return no_memory(err, errn);
  if (caps_get(udn, caps.c, err, errn) != 0) return -1;
  caps_json(out, caps.c);
  return 0;
}

// Only builds the criteria text; the search itself is a separate call to cds_search.
int cds_search_text(const char *udn, const char *text, int what, sbuf *out, char *err, size_t errn) {
  caps_guard caps;
  if (!caps.c) return no_memory(err, errn);
  if (caps_get(udn, caps.c, err, errn) != 0) return -1;
  if (!caps.c->search_supported) return unsupported(err, errn);
  return caps_criteria(out, caps.c->search, text, what, err, errn);
}

void caps_clear(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  // Resetting the count is enough, as lookups never read past it.
  g_ncaps = 0;
}

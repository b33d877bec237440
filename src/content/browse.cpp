// Browse and the page cache: Browse actions through the SOAP client, page
// after page, into the item table, and a small cache of one-page folders so
// that the adapters' repeated listings cost no exchange.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/plat.h"
#include "base/text.h"
#include "content/browse.h"
#include "content/didl.h"
#include "content/soap_client.h"
#include "discovery/device.h"
#include "discovery/registry.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "lqdmc.h"
#include "markup/xml.h"

namespace {

// ContentDirectory versions keep version 1's Browse (a later version only
// adds actions and arguments), so a server that lists only a later one is
// browsed through it: version 1 when listed, else the lowest listed.
constexpr const char *CD_FRAGS[] = {"ContentDirectory:1", "ContentDirectory:2", "ContentDirectory:3",
                                    "ContentDirectory:4"};

// The fragment a browse of d sends to; version 1 when d lists none, so
// that the SOAP client reports the missing service under its usual name.
const char *cd_fragment(const device_t *d) {
  char url[8];
  for (const char *f : CD_FRAGS)
    if (cast_service_url(d, f, url, sizeof url) == 0) return f;
  return CD_FRAGS[0];
}

// ContentDirectory's own error codes (701 is the missing object): the
// object, not the exchange, is at fault, so the browse reports "unknown".
constexpr int CD_ERR_FIRST = 701;
constexpr int CD_ERR_LAST = 710;

// One cached listing, as stored by cache_put.
struct bcent {
  char udn[BROWSE_KEY_CAP];
  char oid[BROWSE_KEY_CAP];
  char sort[CD_TEXT_CAP];  // the SortCriteria the listing was asked with
  int start;
  unsigned long long at;
  char didl[BROWSE_CACHE_TEXT_CAP];
  int total;
  int uid;
  int returned;
};

// The cache, guarded by g_lock; entries 0 .. g_nbc-1 in storing order.
bcent g_bc[BROWSE_CACHE_CAP];
int g_nbc;

// Servers whose pages of the configured size came back too large to read,
// with the page size that then fit: their next listings start there rather
// than send the refused page again (rygel's pages of 256 rich objects are
// just over what the reader takes).  Learned for one browse_page value;
// guarded by g_lock; the oldest goes first; emptied with the cache.
constexpr int PAGE_FIT_CAP = 16;
struct page_fit {
  char udn[BROWSE_KEY_CAP];
  int configured;  // browse_page when it was learned
  int fits;        // the page size that was read whole
};
page_fit g_fit[PAGE_FIT_CAP];
int g_nfit;

int fitting_page(const char *ukey, int page_size) {
  plat_guard g(&g_lock);
  for (int k = 0; k < g_nfit; k++)
    if (g_fit[k].configured == page_size && std::strcmp(g_fit[k].udn, ukey) == 0)
      return g_fit[k].fits < page_size ? g_fit[k].fits : page_size;
  return page_size;
}

void remember_fit(const char *ukey, int page_size, int fits) {
  plat_guard g(&g_lock);
  int k = 0;
  while (k < g_nfit && std::strcmp(g_fit[k].udn, ukey) != 0) k++;
  if (k == g_nfit) {
    if (g_nfit == PAGE_FIT_CAP) {
      std::memmove(&g_fit[0], &g_fit[1], sizeof(page_fit) * (PAGE_FIT_CAP - 1));
      k = --g_nfit;
    }
    g_nfit++;
    copy_field(g_fit[k].udn, ukey);
  }
  g_fit[k].configured = page_size;
  g_fit[k].fits = fits;
}

// The large working storage of one browse, on the heap: a host thread (a
// player's, on a phone) may have a small stack.
struct browse_work {
  device_t dev;
  const char *cd;  // the ContentDirectory fragment of dev
  char result[BROWSE_META_CAP];  // a metadata Result; a page's is kept in its own text
  char returned[BROWSE_NUM_CAP];
  char total[BROWSE_NUM_CAP];
  char update[BROWSE_NUM_CAP];
};

struct work_guard {
  browse_work *w;
  ~work_guard() { std::free(w); }
};

// The pages of one listing, kept in the call's own memory until the table
// is written in one hold of g_lock, so that another thread's listing never
// lands between two of them.
struct page {
  char *didl;
  int total;
  int update;
};

struct page_list {
  page *p = nullptr;
  int n = 0;
  int cap = 0;
  ~page_list() {
    for (int k = 0; k < n; k++) std::free(p[k].didl);
    std::free(p);
  }
  // Takes over the text of *text (which is left empty); false when out of
  // memory, and the text is then freed.
  bool add(sbuf *text, int total, int update) {
    if (n == cap) {
      int ncap = cap ? cap * 2 : 16;
      page *np = static_cast<page *>(lq_realloc(p, sizeof(page) * static_cast<size_t>(ncap)));
      if (!np) {
        sb_free(text);
        return false;
      }
      p = np;
      cap = ncap;
    }
    p[n++] = {text->p, total, update};  // NULL for an empty text
    sb_init(text);
    return true;
  }
};

// The caller's reader of a listing, run under the table's write hold.
struct reader {
  browse_use use;
  void *ctx;
  void operator()() const {
    if (use) use(ctx);
  }
};

bool is_cd_error(int upnp) { return upnp >= CD_ERR_FIRST && upnp <= CD_ERR_LAST; }

// A server's count text as an int in 0 .. limit; anything unreadable or
// negative is 0.
int read_count(const char *s, long limit) {
  long v = std::strtol(s, nullptr, 10);
  if (v < 0) return 0;
  return static_cast<int>(v > limit ? limit : v);
}

// The six arguments of a Browse or a Search.  The text grows as needed, so
// an object id is never cut inside one of its escapes; criteria and sort
// go as the host wrote them, escaped for XML once.
void list_args(sbuf *b, const cd_listing &q, bool metadata, int index, int count) {
  bool search = q.search;
  sb_puts(b, search ? "<ContainerID>" : "<ObjectID>");
  sb_xml(b, q.id);
  if (search) {
    sb_puts(b, "</ContainerID><SearchCriteria>");
    sb_xml(b, q.criteria && *q.criteria ? q.criteria : "*");
    sb_puts(b, "</SearchCriteria>");
  } else {
    sb_puts(b, metadata ? "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
                        : "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>");
  }
  sb_printf(b, "<Filter>*</Filter><StartingIndex>%d</StartingIndex><RequestedCount>%d</RequestedCount>"
               "<SortCriteria>",
            index, count);
  sb_xml(b, q.sort ? q.sort : "");
  sb_puts(b, "</SortCriteria>");
}

const char *action_of(const cd_listing &q) { return q.search ? "Search" : "Browse"; }

// Out of memory before or between exchanges.
int no_memory(char *err, size_t errn) {
  copy_field(err, errn, "browse: out of memory");
  set_code(LQDMC_E_NOMEM);
  return -1;
}

// A cache hit fills the table and returns its record count; a miss (an
// expired entry is removed on the way) returns -1.
// count > 0 keeps only the first count records of a hit.
int cache_lookup(const char *ukey, const char *okey, const char *sort, int ttl_ms, int count,
                 const reader &read) {
  plat_guard g(&g_lock);
  unsigned long long now = plat_now_ms();
  for (int k = 0; k < g_nbc; k++) {
    bcent &e = g_bc[k];
    if (e.start != 0 || std::strcmp(e.udn, ukey) != 0 || std::strcmp(e.oid, okey) != 0 ||
        std::strcmp(e.sort, sort) != 0)
      continue;
    if (now - e.at <= static_cast<unsigned long long>(ttl_ms)) {
      reset_items();
      char perr[MSG_CAP];
      didl_parse(e.didl, perr, sizeof perr);  // a text we wrote ourselves
      if (count > 0) keep_items(count);
      items_filled();
      g_total_matches = e.total;
      g_update_id = e.uid;
      set_code(LQDMC_OK);
      read();
      return g_nitem;
    }
    g_nbc--;
    if (k != g_nbc) g_bc[k] = g_bc[g_nbc];
    return -1;
  }
  return -1;
}

// Writes a piece (a view that need not be terminated) XML-escaped.
void sb_xml_piece(sbuf *b, std::string_view v) {
  char tmp[DIDL_URL_MAX + 1];
  copy_field(tmp, v);
  sb_xml(b, tmp);
}

// The metadata values and every kept resource of record i, as elements a
// later read gives back the same record from (the same values, resources
// and choice).
void compact_meta(sbuf *b, int i, const didl_record &it) {
  if (!it.date.empty()) {
    sb_puts(b, "<dc:date>");
    sb_xml(b, it.date.data());
    sb_puts(b, "</dc:date>");
  }
  didl_extra x = item_extra(i);
  for (int k = 0; k < x.nmeta; k++) {
    didl_meta m = item_meta(i, k);
    const char *el = didl_field_element(m.field);
    sb_printf(b, "<%s", el);
    if (!m.aux.empty()) {
      sb_puts(b, m.field == didl_field::album_art ? " dlna:profileID=\"" : " role=\"");
      sb_xml_piece(b, m.aux);
      sb_putc(b, '"');
    }
    sb_putc(b, '>');
    sb_xml_piece(b, m.text);
    sb_printf(b, "</%s>", el);
  }
  for (int k = 0; k < x.nres; k++) {
    didl_res r = item_res(i, k);
    char url[DIDL_URL_MAX + 1];
    sb_puts(b, "<res protocolInfo=\"");
    sb_xml_piece(b, r.protocol_info);
    if (r.size >= 0) sb_printf(b, "\" size=\"%lld", r.size);
    struct {
      const char *name;
      long long v;
    } nums[] = {{"bitrate", r.bitrate}, {"sampleFrequency", r.sample_rate}, {"bitsPerSample", r.bits},
                {"nrAudioChannels", r.channels}, {"colorDepth", r.color_depth}};
    for (const auto &n : nums)
      if (n.v >= 0) sb_printf(b, "\" %s=\"%lld", n.name, n.v);
    if (!r.duration.empty()) sb_puts(b, "\" duration=\""), sb_xml_piece(b, r.duration);
    if (!r.resolution.empty()) sb_puts(b, "\" resolution=\""), sb_xml_piece(b, r.resolution);
    sb_puts(b, "\">");
    sb_xml_piece(b, didl_res_url(r, url));
    sb_puts(b, "</res>");
  }
}

// The compact DIDL-Lite text of the item table: what a later hit reads back.
void compact_didl(sbuf *b) {
  sb_puts(b, "<DIDL-Lite>");
  for (int i = 0; i < g_nitem && !b->oom; i++) {
    const didl_record it = item_record(i);
    const char *el = it.is_folder == 1 ? "container" : "item";
    sb_printf(b, "<%s id=\"", el);
    sb_xml(b, it.id.data());
    sb_puts(b, "\" parentID=\"");
    sb_xml(b, it.parent.data());
    didl_extra x = item_extra(i);
    if (x.has_childcount) sb_printf(b, "\" childCount=\"%d", it.childcount);
    if (x.restricted >= 0) sb_printf(b, "\" restricted=\"%d", x.restricted);
    if (x.searchable >= 0) sb_printf(b, "\" searchable=\"%d", x.searchable);
    sb_puts(b, "\"><dc:title>");
    sb_xml(b, it.title.data());
    sb_puts(b, "</dc:title><upnp:class>");
    sb_xml(b, it.klass.data());
    sb_puts(b, "</upnp:class>");
    compact_meta(b, i, it);
    sb_printf(b, "</%s>", el);
  }
  sb_puts(b, "</DIDL-Lite>");
}

// Stores the item table as the listing of (ukey, okey, sort) from index 0.  The
// caller holds g_lock.  A text that does not fit an entry is not stored: a
// cut text would be served as a shorter listing.
void cache_put(const char *ukey, const char *okey, const char *sort) {
  sbuf b;
  sb_init(&b);
  compact_didl(&b);
  if (b.oom || b.n > BROWSE_CACHE_TEXT_CAP - 1) {
    sb_free(&b);
    return;
  }
  if (g_nbc == BROWSE_CACHE_CAP) {
    std::memmove(&g_bc[0], &g_bc[1], sizeof(bcent) * (BROWSE_CACHE_CAP - 1));
    g_nbc--;
  }
  bcent &e = g_bc[g_nbc++];
  copy_field(e.udn, ukey);
  copy_field(e.oid, okey);
  copy_field(e.sort, sort);
  e.start = 0;
  e.at = plat_now_ms();
  std::memcpy(e.didl, b.p, b.n + 1);
  e.total = g_total_matches;
  e.uid = g_update_id;
  e.returned = g_nitem;
  sb_free(&b);
}

// The fetch of one page: four exchanges wanting Result, NumberReturned,
// TotalMatches and UpdateID.  *unfit tells a page too large for the limits
// from every other failure.
// *result receives the page's Result (the caller frees it, whatever the
// outcome).
int fetch_page(browse_work *w, const cd_listing &q, int index, int count, sbuf *result, int *upnp, int *unfit,
               char *err, size_t errn) {
  sbuf args;
  sb_init(&args);
  list_args(&args, q, false, index, count);
  *unfit = SOAP_FITS;
  sb_init(result);
  if (args.oom) {
    sb_free(&args);
    return no_memory(err, errn);
  }
  *upnp = 0;
  const char *a = sb_str(&args);
  const char *act = action_of(q);
  int rc = soap_action_text(&w->dev, w->cd, act, a, "Result", BROWSE_RESULT_CAP - 1, result, upnp, unfit, err,
                            errn);
  if (rc == 0)
    rc = soap_action_arg(&w->dev, w->cd, act, a, "NumberReturned", w->returned, sizeof w->returned, upnp, err,
                         errn);
  if (rc == 0)
    rc = soap_action_arg(&w->dev, w->cd, act, a, "TotalMatches", w->total, sizeof w->total, upnp, err, errn);
  if (rc == 0) rc = soap_action_arg(&w->dev, w->cd, act, a, "UpdateID", w->update, sizeof w->update, upnp, err, errn);
  sb_free(&args);
  return rc == 0 ? 0 : -1;
}

// ContentDirectory errors that name what the host wrote rather than the
// object: the criteria of a Search, the sort of either action.
constexpr int CD_ERR_BAD_CRITERIA = 708;
constexpr int CD_ERR_BAD_SORT = 709;
// UPnP's "Invalid Action": the server has no such action.
constexpr int UPNP_ERR_INVALID_ACTION = 401;

// A failed exchange as the browse reports it: ContentDirectory's own
// errors are about the object (-4); every other keeps the client's code.
// Criteria and sort a server refuses are the host's to mend, not a
// missing object (the client's message names them in the codes' words);
// a server without Search says so.
int soap_failed(int upnp, const cd_listing *q = nullptr, char *err = nullptr, size_t errn = 0) {
  bool asked = q && (q->search || (q->sort && *q->sort));
  if (asked && (upnp == CD_ERR_BAD_CRITERIA || upnp == CD_ERR_BAD_SORT)) {
    set_code_upnp(LQDMC_E_UPNP, upnp);
    return -1;
  }
  if (q && q->search && upnp == UPNP_ERR_INVALID_ACTION) {
    char why[MSG_CAP];
    copy_field(why, err);
    std::snprintf(err, errn, "server does not support Search (%s)", why);
    set_code_upnp(LQDMC_E_UNKNOWN, upnp);
    return -1;
  }
  if (is_cd_error(upnp)) set_code_upnp(LQDMC_E_UNKNOWN, upnp);
  return -1;
}

int browse_metadata(browse_work *w, const char *oid, const reader &read, char *err, size_t errn) {
  sbuf args;
  sb_init(&args);
  const cd_listing q{false, oid, nullptr, ""};
  list_args(&args, q, true, 0, 1);
  if (args.oom) {
    sb_free(&args);
    return no_memory(err, errn);
  }
  int upnp = 0, unfit = SOAP_FITS;
  // One object's metadata is small; a longer text is refused rather than
  // read cut.
  int rc = soap_action_whole(&w->dev, w->cd, "Browse", sb_str(&args), "Result", w->result, BROWSE_META_CAP,
                             &upnp, &unfit, err, errn);
  sb_free(&args);
  if (rc != 0) return soap_failed(upnp);
  plat_guard g(&g_lock);
  reset_items();
  int parsed = didl_parse(w->result, err, errn);
  items_filled();
  if (parsed < 0) {
    set_code(LQDMC_E_DATA);
    return -1;
  }
  g_total_matches = g_nitem;
  set_code(LQDMC_OK);
  read();
  return g_nitem;
}

// What a listing's fetch loop ended with.
struct listing_end {
  int failed = 0;     // an exchange or the memory failed; err holds why
  int fail_code = 0;  // the last code of that failure
  int fail_upnp = 0;  // and the device's UPnP code with it
  int partial = 0;    // the cap stopped the listing
};

// How many objects a bounded listing (count > 0) takes, and whether
// reaching that many is a partial listing: count itself is a whole answer,
// but the item table's size and the cap cut a listing short.  The cap is
// compared with the running index, so a host that lists a folder in bounded
// calls, each from where the one before ended, is held to browse_max_items
// over the whole folder (the call that reaches it ends with -8).
struct bound {
  int want = 0;  // 0: no bound, the listing runs to the end or the cap
  int partial_at_want = 0;
  int none = 0;  // the listing starts at or beyond the cap: no page at all
};

bound bound_of(int count, int cap, int start) {
  bound b;
  if (count <= 0) return b;
  b.want = count;
  if (b.want > DIDL_MAX_ITEMS) {
    b.want = DIDL_MAX_ITEMS;
    b.partial_at_want = 1;
  }
  if (start >= cap) {
    b.none = 1;
    b.partial_at_want = 1;
  } else if (cap - start < b.want) {
    b.want = cap - start;
    b.partial_at_want = 1;
  }
  return b;
}

// The ids one listing has brought, as 64-bit hashes in an open-addressed
// table: a page that brings none the listing has not seen ends it, so a
// server that sends the same objects again, whatever it says of their
// number, is read once.  The table grows in the call's own memory.
struct seen_ids {
  uint64_t *slot = nullptr;  // 0: empty
  size_t cap = 0;
  size_t n = 0;
  ~seen_ids() { std::free(slot); }
  static uint64_t hash(const char *s) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (; *s; s++) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ULL;
    return h ? h : 1;
  }
  bool grow() {
    size_t ncap = cap ? cap * 2 : 1024;
    uint64_t *ns = static_cast<uint64_t *>(lq_malloc(sizeof(uint64_t) * ncap));
    if (!ns) return false;
    std::memset(ns, 0, sizeof(uint64_t) * ncap);
    for (size_t k = 0; k < cap; k++)
      if (slot[k]) place(ns, ncap, slot[k]);
    std::free(slot);
    slot = ns;
    cap = ncap;
    return true;
  }
  static bool place(uint64_t *t, size_t tcap, uint64_t h) {
    for (size_t k = h & (tcap - 1);; k = (k + 1) & (tcap - 1)) {
      if (t[k] == h) return false;
      if (!t[k]) {
        t[k] = h;
        return true;
      }
    }
  }
  // 1 when the id is new, 0 when seen, -1 out of memory.
  int add(const char *id) {
    if ((n + 1) * 2 > cap && !grow()) return -1;
    if (!place(slot, cap, hash(id))) return 0;
    n++;
    return 1;
  }
};

// How many objects of a page's DIDL-Lite the listing has not seen (each
// then counts as seen); -1 when the text cannot be read (the table's write
// reports why) or memory ran out (*oom).
int new_objects(const char *didl, seen_ids *seen, bool *oom) {
  char xerr[XML_ERR_CAP];
  xmlrd *x = xml_open_str(didl ? didl : "", xerr, sizeof xerr);
  if (!x) return -1;
  x->skip_text = XML_TEXT_PASS;
  int fresh = 0, ev;
  const char *name;
  size_t len;
  while ((ev = xml_next(x, &name, &len)) > 0) {
    if (ev != XML_EV_START) continue;
    std::string_view local(name, len);
    size_t colon = local.rfind(':');
    if (colon != std::string_view::npos) local.remove_prefix(colon + 1);
    if (local != "item" && local != "container") continue;
    const char *id = xml_attr(x, "id");
    int r = seen->add(id ? id : "");
    if (r < 0) {
      *oom = true;
      break;
    }
    fresh += r;
  }
  xml_close(x);
  return ev < 0 || *oom ? -1 : fresh;
}

int browse_children(browse_work *w, const char *ukey, cd_listing &q, int start, int count, int page_size,
                    int cap, const reader &read, char *err, size_t errn) {
  page_list pages;
  listing_end end;
  seen_ids seen;
  size_t kept = 0;  // bytes of page text held for the table's write
  const bound bd = bound_of(count, cap, start);
  int n = fitting_page(ukey, page_size);  // objects asked for per page; halved for pages too large
  bool halved = false;  // a full page was too large in this listing
  int learned = 0;      // the smaller page size a full page was then read at
  int i = start;
  long fetched = 0;
  int folder_ended = 0;  // the server said the folder has no more objects
  bool answered = false;  // a page came back; its counts are the listing's
  int last_total = 0, last_update = 0;
  if (bd.none) {
    end.partial = 1;
    std::snprintf(err, errn, "browse cap %d hit", cap);
  }
  while (!bd.none) {
    int upnp = 0, unfit = SOAP_FITS;
    sbuf result;
    int ask = bd.want && bd.want - fetched < n ? static_cast<int>(bd.want - fetched) : n;
    int frc = fetch_page(w, q, i, ask, &result, &upnp, &unfit, err, errn);
    if (frc != 0) sb_free(&result);
    if (frc != 0) {
      if (unfit != SOAP_FITS && ask > 1) {
        // Rich metadata makes some servers' pages larger than we read; the
        // same objects in smaller pages fit.
        if (ask == n) halved = true;
        n = ask / 2;
        continue;
      }
      if (unfit != SOAP_FITS) {
        char why[MSG_CAP];
        copy_field(why, err);
        std::snprintf(err, errn, "browse: object %d of %s too large to read: %s", i, q.id, why);
        set_code(LQDMC_E_DATA);
      } else {
        soap_failed(upnp, &q, err, errn);
      }
      q.upnp = upnp;
      end.failed = 1;
      end.fail_code = get_code();
      end.fail_upnp = get_upnp_code();
      break;
    }
    int returned = read_count(w->returned, INT_MAX - static_cast<long>(i));
    int total = read_count(w->total, INT_MAX);
    int update = static_cast<int>(static_cast<uint32_t>(std::strtoul(w->update, nullptr, 10)));
    answered = true;
    last_total = total;
    last_update = update;
    bool oom = false;
    int fresh = returned > 0 ? new_objects(result.p, &seen, &oom) : 0;
    if (oom) {
      sb_free(&result);
      no_memory(err, errn);
      end.failed = 1;
      end.fail_code = LQDMC_E_NOMEM;
      break;
    }
    if (fresh == 0) {
      // Nothing this listing has not had already (or nothing at all): the
      // server has no more to give, whatever its counts say.
      sb_free(&result);
      folder_ended = 1;
      break;
    }
    if (result.n > LISTING_TEXT_MAX - kept) {
      sb_free(&result);
      std::snprintf(err, errn, "browse: listing over %zu bytes at object %d of %s", LISTING_TEXT_MAX, i, q.id);
      end.failed = 1;
      end.fail_code = LQDMC_E_LIMIT;
      break;
    }
    kept += result.n;
    if (!pages.add(&result, total, update)) {
      no_memory(err, errn);
      end.failed = 1;
      end.fail_code = LQDMC_E_NOMEM;
      break;
    }
    if (halved && ask == n) learned = n;
    fetched += returned;
    i += returned;
    // A server that reports no TotalMatches is read until a page comes
    // back empty; a count that does not move on ends the listing too; so
    // does a page that cannot be read (the table's write says why).
    if ((total > 0 && i >= total) || returned <= 0 || fresh < 0) {
      folder_ended = 1;
      break;
    }
    if (bd.want) {
      // A bounded listing counts the cap from its own start, so a host can
      // page through a folder larger than the item table.
      if (fetched >= bd.want) {
        if (bd.partial_at_want) {
          end.partial = 1;
          std::snprintf(err, errn, "browse cap %d hit", start + bd.want < cap ? bd.want : cap);
        }
        break;
      }
      continue;
    }
    if (i >= cap) {
      end.partial = 1;
      std::snprintf(err, errn, "browse cap %d hit", cap);
      break;
    }
    // The table cannot hold more: its write below fails with the parser's
    // message at the page that crossed, as it would have page by page.
    if (fetched > DIDL_MAX_ITEMS) break;
  }

  if (learned) remember_fit(ukey, page_size, learned);
  plat_guard g(&g_lock);
  // A listing that failed at its first page leaves the table as it was.
  if (pages.n > 0 || !end.failed) reset_items();
  if (answered) {
    g_total_matches = last_total;
    g_update_id = last_update;
  } else if (bd.none) {
    g_total_matches = -1;
    g_update_id = 0;
  }
  for (int k = 0; k < pages.n; k++) {
    char perr[MSG_CAP];
    if (didl_parse(pages.p[k].didl ? pages.p[k].didl : "", perr, sizeof perr) < 0) {
      items_filled();
      copy_field(err, errn, perr);
      set_code(LQDMC_E_DATA);
      return -1;
    }
  }
  // A server that sends more than was asked for adds nothing beyond the bound.
  if (bd.want) keep_items(bd.want);
  items_filled();
  if (end.failed) {
    set_code_upnp(end.fail_code, end.fail_upnp);
    return -1;
  }
  if (end.partial) {
    g_partial = 1;
    set_code(LQDMC_E_LIMIT);
    read();
    return g_nitem;
  }
  set_code(LQDMC_OK);
  // Only the whole folder is stored: a listing that count stopped is not;
  // search results never are.
  bool whole = !bd.want || folder_ended;
  if (!q.search && whole && start == 0 && g_nitem <= page_size && fetched <= page_size)
    cache_put(ukey, q.id, q.sort ? q.sort : "");
  read();
  return g_nitem;
}

}  // namespace

int cd_device_lookup(const char *udn, device_t *out, char *err, size_t errn) {
  char key[DEV_UDN_CAP];
  udn_key_of(udn, key);
  plat_guard g(&g_lock);
  const device_t *d = device_find(key);
  if (!d) {
    std::snprintf(err, errn, "unknown device %s", udn);
    set_code(LQDMC_E_UNKNOWN);
    return -1;
  }
  *out = *d;
  return 0;
}

namespace {

// The working storage of one listing with the server's record copied in;
// NULL (message and code set) when memory or the device is missing.
browse_work *open_work(const char *udn, char *err, size_t errn) {
  browse_work *w = static_cast<browse_work *>(lq_malloc(sizeof(browse_work)));
  if (!w) {
    no_memory(err, errn);
    return nullptr;
  }
  if (cd_device_lookup(udn, &w->dev, err, errn) != 0) {
    std::free(w);
    return nullptr;
  }
  w->cd = cd_fragment(&w->dev);
  return w;
}

}  // namespace

int browse_invoke(const char *udn, const char *object_id, int start, int count, int flag, char *err,
                  size_t errn) {
  return browse_invoke_use(udn, object_id, start, count, flag, nullptr, nullptr, err, errn);
}

int browse_invoke_use(const char *udn, const char *object_id, int start, int count, int flag,
                      browse_use use, void *ctx, char *err, size_t errn) {
  if (flag == 1) {
    lqdmc_init();
    work_guard wg{open_work(udn, err, errn)};
    return wg.w ? browse_metadata(wg.w, object_id, reader{use, ctx}, err, errn) : -1;
  }
  cd_listing q{false, object_id};
  return browse_list(udn, q, start, count, use, ctx, err, errn);
}

int cd_text_check(const char *what, const char *text, char *err, size_t errn) {
  if (text && std::strlen(text) > CD_TEXT_MAX) {
    std::snprintf(err, errn, "%s over %zu bytes", what, CD_TEXT_MAX);
    set_code(LQDMC_E_ARG);
    return -1;
  }
  return 0;
}

int browse_list(const char *udn, cd_listing &q, int start, int count, browse_use use, void *ctx, char *err,
                size_t errn) {
  lqdmc_init();
  q.upnp = 0;
  if ((q.search && cd_text_check("search criteria", q.criteria, err, errn) != 0) ||
      cd_text_check("sort criteria", q.sort, err, errn) != 0)
    return -1;
  const reader read{use, ctx};
  work_guard wg{open_work(udn, err, errn)};
  browse_work *w = wg.w;
  if (!w) return -1;

  int page_size, cap, ttl;
  {
    plat_guard g(&g_lock);
    page_size = g_cfg.browse_page > 0 ? g_cfg.browse_page : BROWSE_PAGE_DEFAULT;
    cap = g_cfg.browse_max_items;
    ttl = g_cfg.browse_cache_ms;
  }
  char ukey[BROWSE_KEY_CAP], okey[BROWSE_KEY_CAP];
  copy_field(ukey, udn);
  copy_field(okey, q.id ? q.id : "");
  cd_listing sent = q;
  sent.id = okey;
  if (!sent.sort) sent.sort = "";
  if (!q.search && start == 0 && ttl > 0) {
    int hit = cache_lookup(ukey, okey, sent.sort, ttl, count, read);
    if (hit >= 0) return hit;
  }
  int rc = browse_children(w, ukey, sent, start, count, page_size, cap, read, err, errn);
  q.upnp = sent.upnp;
  return rc;
}

const char *cd_fragment_of(const device_t *d) { return cd_fragment(d); }

void browse_cache_clear(void) {
  lqdmc_init();
  plat_guard g(&g_lock);
  g_nbc = 0;
  g_nfit = 0;
}

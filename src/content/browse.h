// Browse: lists a ContentDirectory folder (or one object's metadata) into
// the item table, page by page, with a short-lived cache of small folders.
#pragma once

#include <cstddef>

// Objects asked for per page when browse_page is 0 or less.
constexpr int BROWSE_PAGE_DEFAULT = 256;
// Largest DIDL-Lite text one page's Result may hold (the XML reader reads
// no larger body), terminator included; a metadata Result, one object.
constexpr size_t BROWSE_RESULT_CAP = 262144;
constexpr size_t BROWSE_META_CAP = 16384;
// NumberReturned, TotalMatches and UpdateID texts.
constexpr size_t BROWSE_NUM_CAP = 32;
// The UDN and object id kept as the cache key and sent for a listing.
constexpr size_t BROWSE_KEY_CAP = 80;
// Cached folders, and the compact DIDL-Lite text of each, terminator
// included.  A listing whose text does not fit is not cached.
constexpr int BROWSE_CACHE_CAP = 8;
constexpr size_t BROWSE_CACHE_TEXT_CAP = 32768;

// Lists the children of object_id on the server udn from index start
// (flag != 1), or reads the object's own metadata (flag == 1), into the
// item table.  count 0 lists to the end of the folder or until the running
// index reaches the cap (browse_max_items).  count > 0 bounds the listing
// to at most count objects from start (each page asks for no more than
// remain), counting the cap from start: reaching the cap or the item
// table's size before count is a partial listing.  Returns the number of records (also
// for a listing stopped by the cap, with the last code -8), or -1 with a
// message in err and the last code set.  Takes g_lock only around the
// lookups and the one write of the table; never across an exchange.
int browse_invoke(const char *udn, const char *object_id, int start, int count, int flag, char *err,
                  size_t errn);

// Called with g_lock held, right after a browse wrote its listing into the
// item table, to read that very listing before another thread's browse can
// replace it.  It runs library code only: never a host callback, and it
// neither takes g_lock nor writes the table.
typedef void (*browse_use)(void *ctx);

// browse_invoke, and for every listing it returns (a whole one, a cache
// hit, an object's metadata, or one stopped by the cap with -8) use(ctx)
// runs before g_lock is released after the table's write.  A failed
// browse never calls it.  use NULL is browse_invoke.
int browse_invoke_use(const char *udn, const char *object_id, int start, int count, int flag,
                      browse_use use, void *ctx, char *err, size_t errn);

// Longest criteria or sort text a listing sends; a longer one is refused
// before any exchange (no server takes criteria of that size, and each
// page's four requests carry it).
constexpr size_t CD_TEXT_MAX = 4096;
constexpr size_t CD_TEXT_CAP = CD_TEXT_MAX + 1;
// The page text one listing keeps for the table's write: a multiple of
// what the 4,096-record table can use, so a server whose pages are huge
// for the objects they hold cannot make a listing hold gigabytes; past it
// the listing fails ("listing over N bytes") with the table written from
// the pages read.
constexpr size_t LISTING_TEXT_MAX = 64u << 20;

// What one listing asks a ContentDirectory: the children of a folder
// (Browse), or what a criteria text finds under a container (Search), in
// the order a SortCriteria names ("" for the server's own).
struct cd_listing {
  bool search = false;
  const char *id = "";             // the folder, or the container searched
  const char *criteria = nullptr;  // Search: as the host wrote it; NULL or "" is "*"
  const char *sort = "";           // NULL is ""
  int upnp = 0;                    // out: the UPnP error that failed the listing, else 0
};

// The listing of q on udn, paged as browse_invoke pages a folder (the
// page size learned per server, halving for pages too large, the bound
// of count, browse_max_items at the running index, the table's 4,096
// records with -8, the ContentDirectory version rule, TotalMatches and
// UpdateID).  A page that brings no object the listing has not had ends
// it.  Browse listings are cached keyed on the sort too; Search listings
// never are.  Criteria or sort over CD_TEXT_MAX bytes: -1 (LQDMC_E_ARG)
// before any exchange.  A Search or sorted listing refused with 708 or
// 709 says "unsupported or invalid search (sort) criteria"; a Search
// answered 401 (no such action) says "server does not support Search"
// (LQDMC_E_UNKNOWN).  use and ctx as for browse_invoke_use.
int browse_list(const char *udn, cd_listing &q, int start, int count, browse_use use, void *ctx, char *err,
                size_t errn);

// -1 with "<what> over 4096 bytes" (LQDMC_E_ARG) for a text over
// CD_TEXT_MAX bytes; NULL and shorter texts give 0.
int cd_text_check(const char *what, const char *text, char *err, size_t errn);

struct device_t;
// A copy of the record of udn, taken under g_lock; -1 with "unknown
// device <udn>" (LQDMC_E_UNKNOWN) when the registry has none.
int cd_device_lookup(const char *udn, device_t *out, char *err, size_t errn);
// The ContentDirectory service fragment a listing of d is sent to: version
// 1 when listed, else the lowest later version listed.
const char *cd_fragment_of(const device_t *d);

// Empties the page cache and the page sizes learned from pages too large
// to read.  Takes g_lock.
void browse_cache_clear(void);

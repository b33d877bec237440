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

// Empties the page cache and the page sizes learned from pages too large
// to read.  Takes g_lock.
void browse_cache_clear(void);

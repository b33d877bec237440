// ContentDirectory Search and what a server can search and sort on: the
// capabilities read once per server and description, the Search listing
// (paged by browse_list), sorted browsing with the keys the server lists,
// and a criteria text written for a host from plain words.
#pragma once

#include <cstddef>

#include "base/text.h"

// A capabilities text as the server sends it (a comma-separated property
// list, or "*"); longer answers are refused rather than cut, as a cut
// list would name a property that is not there.
constexpr size_t CAPS_TEXT_CAP = 2048;
// Servers whose capabilities are kept: as many as the registry holds.
constexpr int CAPS_CACHE_CAP = 64;

// One server's capabilities.
struct cd_caps {
  char search[CAPS_TEXT_CAP];  // as sent, "" when none
  char sort[CAPS_TEXT_CAP];
  bool search_supported;       // false: no Search action, or no property to search on
};

// The capabilities of the server udn: from the cache, or read with
// GetSearchCapabilities and GetSortCapabilities (two exchanges, no lock
// held) and kept for that server and description.  An action the server
// refuses with a UPnP error counts as an empty list (GetSearchCapabilities
// then makes search_supported false); any other failure returns -1 with
// the message in err and the last code set, and nothing is kept.
int caps_get(const char *udn, cd_caps *out, char *err, size_t errn);

// The JSON text of caps: {"search":[..]|"*"|[],"sort":[..]|"*"|[],
// "search_supported":true|false}.
void caps_json(sbuf *b, const cd_caps *caps);

// Whether a property is in a capabilities list ("*" holds every one).
bool caps_has(const char *list, const char *property);

// Writes sort without the keys the list does not name (each key "+p", "-p"
// or "p"); the order of the others is kept.
void caps_sort_filter(sbuf *out, const char *sort, const char *list);

// The criteria that find text on a server with the search list caps (what as lqdmc_search_text takes it).  0, or -1 with the message in err (the last
// code set) when nothing of what can be searched there.
int caps_criteria(sbuf *out, const char *caps, const char *text, int what, char *err, size_t errn);

// lqdmc_search: the Search listing of criteria under container_id, sorted
// by the keys of sort the server lists.  Returns the record count (with -8
// as the last code when a limit cut it), or -1 with the message in err.
int cds_search(const char *udn, const char *container_id, const char *criteria, const char *sort, int start,
               int count, char *err, size_t errn);

// lqdmc_browse_sorted: browse_invoke with the keys of sort the server
// lists (none: the listing lqdmc_browse makes, cache included).
int cds_browse_sorted(const char *udn, const char *object_id, const char *sort, int start, int count, int flag,
                      char *err, size_t errn);

// lqdmc_server_caps: the JSON text of udn's capabilities into out (read
// if not known).  0, or -1 with the message in err and the last code set.
int cds_caps_json(const char *udn, sbuf *out, char *err, size_t errn);

// lqdmc_search_text: the criteria finding text on udn into out.  0, or -1
// ("server does not support Search", or as caps_criteria and caps_get).
int cds_search_text(const char *udn, const char *text, int what, sbuf *out, char *err, size_t errn);

// Forgets every server's capabilities.  Takes g_lock.
void caps_clear(void);

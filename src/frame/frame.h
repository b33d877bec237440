// The library frame: the one-time initialisation, the two locks, the error
// text and code, and the result slot the exports hand texts back through.
#pragma once

#include <cstddef>

#include "base/plat.h"
#include "base/text.h"

constexpr size_t ERR_CAP = 1024;    // error text, terminator included
constexpr size_t SMALL_CAP = 2048;  // small result text, terminator included

extern plat_mutex g_lock;
extern plat_mutex g_io_lock;
extern char g_err[ERR_CAP];
extern char g_small[SMALL_CAP];
extern char *g_result;

// The one-time initialisation every export that touches shared state runs
// first: both locks, then the configuration defaults, each exactly once.
void lqdmc_init(void);

void set_err(const char *fmt, ...) LQ_PRINTF(1, 2);
// The last code, and with it the UPnP error code of the failure it records
// (0 for any other outcome): set_code records a code with no UPnP error,
// set_code_upnp one with the device's code.  The pair is written and read
// as one, so a reader never sees one call's code with another's UPnP code.
void set_code(int code);
void set_code_upnp(int code, int upnp);
int get_code(void);
int get_upnp_code(void);

// Result slot.  The caller holds g_lock.
// Single-object texts: a text that fits the small result text goes there;
// a longer one is stored whole as the heap result text.  With drop_heap the
// previous heap text is released first, so lqdmc_last_json returns this
// text.  Returns the text handed to the host, or NULL when a long text could
// not be stored (out of memory; the message is then set).
const char *result_put(const char *who, const sbuf *b, bool drop_heap);
// Replaces the heap result text with a copy of s (n bytes).  On allocation
// failure the heap text stays NULL and 0 is returned.
int result_heap_set(const char *s, size_t n);

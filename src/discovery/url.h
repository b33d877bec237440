// Resolution of the URLs a device description names against its base.
#pragma once

#include <cstddef>

// Working capacities of one URL resolution, terminator included.
constexpr size_t URL_SCHEME_CAP = 16;
constexpr size_t URL_HOST_CAP = 256;  // a DNS name is at most 253 characters
constexpr size_t URL_PATH_CAP = 1024;
// Largest resolved URL plus terminator; the export's buffer has this size.
constexpr size_t URL_OUT_CAP = 1280;

// Splits base URL u into scheme, host, port and path (query and fragment
// stay in the path; "/" when there is none), each into a caller buffer of
// the given capacity.  Returns 0, or -1 when u has no "://" or a part does
// not fit its buffer.
int split_url(const char *u, char *scheme, size_t sn, char *host, size_t hn, int *port,
              char *path, size_t pn);
// Resolves ref against base into the caller's buffer out of cap bytes
// (cap >= 1), cut to min(cap, URL_OUT_CAP) - 1 characters.  Returns out,
// or NULL with the message in the error text ("resolve: null url",
// "resolve: bad base url"); records no code and takes no lock.  This is
// what lqdmc_resolve_url runs on its own buffer; library code calls this
// form so it never overwrites the text the host last received.
const char *url_resolve_into(const char *base, const char *ref, char *out, size_t cap);

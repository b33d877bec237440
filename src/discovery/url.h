// Resolution of the URLs a device description names against its base.
#pragma once

#include <cstddef>
#include <string_view>

// Working capacities of one URL resolution, terminator included.
constexpr size_t URL_SCHEME_CAP = 16;
constexpr size_t URL_HOST_CAP = 256;  // a DNS name is at most 253 characters
constexpr size_t URL_PATH_CAP = 1024;
// Largest resolved URL plus terminator; the export's buffer has this size.
constexpr size_t URL_OUT_CAP = 1280;

// The pieces of an absolute URL "scheme://[userinfo@]host[:port]path?query#fragment",
// as views into the text.  host keeps the brackets of an IPv6 literal
// ("[::1]"); path, query and fragment are empty when absent, query and
// fragment without their "?" and "#".
struct url_view {
  std::string_view scheme;
  std::string_view userinfo;
  bool has_userinfo;
  std::string_view host;
  bool has_port;
  int port;  // explicit, or the scheme's default (80, or 443 for "https")
  std::string_view path;
  std::string_view query;
  bool has_query;
  std::string_view fragment;
  bool has_fragment;
};

// Splits u at its first "://".  The authority ends at the first "/", "?" or
// "#"; userinfo is what comes before its last "@"; an IPv6 literal is
// bracketed and the port follows its "]".  The port is read like strtol
// and not range-checked.  Returns 0, or -1 when u has no "://" or an IPv6
// literal is not closed.
int url_parse(std::string_view u, url_view *v);
// Whether ref starts with a scheme (a letter, then letters, digits, "+",
// "-" or ".", then ":"), which makes it an absolute URL.
bool url_has_scheme(std::string_view ref);

// Splits base URL u into scheme, host (userinfo left out, an IPv6 literal
// with its brackets), port and path (query and fragment stay in the path;
// "/" when the path is empty), each into a caller buffer of the given
// capacity.  Returns 0, or -1 when u has no "://" or a part does not fit
// its buffer.
int split_url(const char *u, char *scheme, size_t sn, char *host, size_t hn, int *port,
              char *path, size_t pn);
// Resolves ref against base into the caller's buffer out of cap bytes
// (cap >= 1), cut to min(cap, URL_OUT_CAP) - 1 characters.  Returns out,
// or NULL with the message in the error text ("resolve: null url",
// "resolve: bad base url"); records no code and takes no lock.  This is
// what lqdmc_resolve_url runs on its own buffer; library code calls this
// form so it never overwrites the text the host last received.
const char *url_resolve_into(const char *base, const char *ref, char *out, size_t cap);

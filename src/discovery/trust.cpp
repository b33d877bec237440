// The URL policy.  A device on the network names the URLs the library
// fetches (its LOCATION, then the URLBase and control URLs of its
// description) and posts to; without a rule any device could make a player
// fetch or post to any host it can reach (the cloud metadata address, a
// router's admin page, another host on the internet: the CallStranger
// kind of abuse).  The rules, by policy:
//  - every policy: the URL parses, and holds no control character;
//  - strict: a LOCATION is http:// on the address the reply came from; the
//    URLs inside a description are on the description's host and scheme; a
//    redirect stays on its host and scheme; no userinfo anywhere;
//    loopback, link-local, multicast and unspecified addresses only where
//    the device itself answered from that address;
//  - lan: as strict, but the URLs may also name other hosts in the private
//    ranges (10/8, 172.16/12, 192.168/16, fc00::/7), and https;
//  - open: nothing more.
// Host names are refused under strict and lan wherever an address is
// required: a name can be made to resolve anywhere.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/plat.h"
#include "base/text.h"
#include "discovery/trust.h"
#include "discovery/url.h"
#include "frame/frame.h"

namespace {

// A URL quoted in a refusal is cut here, so the reason around it still fits
// a message buffer.
constexpr size_t SHOWN_URL_CAP = 160;

// Refusals: a count and the last message, behind a lock of their own
// (refusals are noted from fetches running on many threads, some with
// g_lock held, some without).
plat_mutex g_refusal_mu = PTHREAD_MUTEX_INITIALIZER;
int g_refused;
char g_last_refusal[MSG_CAP];

// An address literal in binary: 4 or 16 bytes.
struct addr {
  int len = 0;
  unsigned char b[16] = {};
};

// Parses "1.2.3.4", "[::1]" or "::1".  Returns false for a name.
bool addr_of(std::string_view host, addr *a) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char buf[64];
  if (host.empty() || host.size() >= sizeof buf) return false;
  copy_field(buf, host);
  if (inet_pton(AF_INET, buf, a->b) == 1) {
    a->len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, buf, a->b) == 1) {
    a->len = 16;
    // An IPv4-mapped address is the IPv4 address it carries.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a->b, mapped, 12) == 0) {
      std::memmove(a->b, a->b + 12, 4);
      a->len = 4;
    }
    return true;
  }
  return false;
}

host_class class_of(const addr &a) {
  const unsigned char *b = a.b;
  if (a.len == 4) {
    if (b[0] == 0) return HOST_UNSPEC;
    if (b[0] == 127) return HOST_LOOPBACK;
    if (b[0] == 169 && b[1] == 254) return HOST_LINKLOCAL;
    if (b[0] >= 224 && b[0] <= 239) return HOST_MULTICAST;
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168))
      return HOST_PRIVATE;
    return HOST_PUBLIC;
  }
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return HOST_UNSPEC;
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return HOST_LOOPBACK;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return HOST_LINKLOCAL;
  if (b[0] == 0xff) return HOST_MULTICAST;
  if ((b[0] & 0xfe) == 0xfc) return HOST_PRIVATE;
  return HOST_PUBLIC;
}

bool same_addr(const addr &a, const addr &b) { return a.len == b.len && std::memcmp(a.b, b.b, a.len) == 0; }

bool same_host(std::string_view a, std::string_view b) {
  addr x, y;
  if (addr_of(a, &x) && addr_of(b, &y)) return same_addr(x, y);
  return a.size() == b.size() && str_nieq(a.data(), b.data(), a.size());
}

bool scheme_is(std::string_view s, const char *want) {
  return s.size() == std::strlen(want) && str_nieq(s.data(), want, s.size());
}

bool same_scheme(std::string_view a, std::string_view b) {
  return a.size() == b.size() && str_nieq(a.data(), b.data(), a.size());
}

bool web_scheme(std::string_view s) { return scheme_is(s, "http") || scheme_is(s, "https"); }

// The address words of a class, for messages.
const char *class_words(host_class c) {
  switch (c) {
    case HOST_LOOPBACK: return "a loopback address";
    case HOST_LINKLOCAL: return "a link-local address";
    case HOST_MULTICAST: return "a multicast address";
    case HOST_UNSPEC: return "an unspecified address";
    default: return "an address";
  }
}

bool special(host_class c) {
  return c == HOST_LOOPBACK || c == HOST_LINKLOCAL || c == HOST_MULTICAST || c == HOST_UNSPEC;
}

// Checks shared by every URL a device names: it parses and holds no
// control character.  Fills v.
int well_formed(const char *url, url_view *v, const char *what, char *err, size_t errn) {
  if (!url || !*url) {
    std::snprintf(err, errn, "%s is empty", what);
    return -1;
  }
  if (has_ctl(url)) {
    std::snprintf(err, errn, "%s holds a control character", what);
    return -1;
  }
  if (url_parse(url, v) != 0 || v->host.empty()) {
    std::snprintf(err, errn, "%s %s is not an absolute URL", what, url);
    return -1;
  }
  return 0;
}

// The rules strict and lan share for a URL whose host is not the one it
// must be on (target): under lan a private address literal will do.
bool other_host_allowed(int policy, std::string_view host) {
  if (policy != URL_POLICY_LAN) return false;
  addr a;
  return addr_of(host, &a) && class_of(a) == HOST_PRIVATE;
}

}  // namespace

host_class host_class_of(std::string_view host) {
  addr a;
  return addr_of(host, &a) ? class_of(a) : HOST_NAME;
}

bool has_ctl(std::string_view t) {
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

int trust_location(int policy, const char *location, const char *sender, char *err, size_t errn) {
  url_view v;
  char why[MSG_CAP];
  if (well_formed(location, &v, "LOCATION", why, sizeof why) != 0) {
    std::snprintf(err, errn, "LOCATION refused: %s", why);
    return -1;
  }
  if (policy == URL_POLICY_OPEN) return 0;
  char loc[SHOWN_URL_CAP];
  copy_field(loc, location);
  if (!(scheme_is(v.scheme, "http") || (policy == URL_POLICY_LAN && scheme_is(v.scheme, "https")))) {
    std::snprintf(err, errn, "LOCATION refused: %s is not http://", loc);
    return -1;
  }
  if (v.has_userinfo) {
    std::snprintf(err, errn, "LOCATION refused: %s carries a user name", loc);
    return -1;
  }
  // An injected reply that names no sender came from the host program
  // itself (a device named by its URL, a name included): its LOCATION's
  // address stands in.
  addr from;
  bool from_known = sender && *sender && addr_of(sender, &from);
  addr host;
  if (!addr_of(v.host, &host)) {
    if (!from_known) return 0;
    std::snprintf(err, errn, "LOCATION refused: %s names a host, not the address the reply came from", loc);
    return -1;
  }
  host_class c = class_of(host);
  if (!from_known) {
    if (c == HOST_MULTICAST || c == HOST_UNSPEC) {
      std::snprintf(err, errn, "LOCATION refused: %s is on %s", loc, class_words(c));
      return -1;
    }
    return 0;
  }
  // A datagram with an unspecified source was sent by this machine itself
  // (multicast over the loopback leaves it so): its devices are local.
  if (class_of(from) == HOST_UNSPEC) {
    if (c == HOST_LOOPBACK) return 0;
    std::snprintf(err, errn, "LOCATION refused: %s is not on this machine, where the reply came from", loc);
    return -1;
  }
  if (same_addr(host, from)) {
    if (c == HOST_MULTICAST || c == HOST_UNSPEC) {
      std::snprintf(err, errn, "LOCATION refused: %s is on %s", loc, class_words(c));
      return -1;
    }
    return 0;
  }
  if (special(c)) {
    std::snprintf(err, errn, "LOCATION refused: %s is on %s, and the reply came from %s", loc,
                  class_words(c), sender);
    return -1;
  }
  if (other_host_allowed(policy, v.host)) return 0;
  std::snprintf(err, errn, "LOCATION refused: %s is not on %s, the address the reply came from", loc, sender);
  return -1;
}

int trust_device_url(int policy, const char *what, const char *url, const char *desc_url, char *err,
                     size_t errn) {
  url_view v;
  char why[MSG_CAP];
  if (well_formed(url, &v, what, why, sizeof why) != 0) {
    std::snprintf(err, errn, "description refused: %s", why);
    return -1;
  }
  if (policy == URL_POLICY_OPEN) return 0;
  url_view d;
  if (url_parse(desc_url ? desc_url : "", &d) != 0) {
    std::snprintf(err, errn, "description refused: its own URL does not parse");
    return -1;
  }
  char shown[SHOWN_URL_CAP];
  copy_field(shown, url);
  char dhost[URL_HOST_CAP];
  copy_field(dhost, d.host);
  if (v.has_userinfo) {
    std::snprintf(err, errn, "description refused: %s %s carries a user name", what, shown);
    return -1;
  }
  bool same = same_host(v.host, d.host);
  if (same && same_scheme(v.scheme, d.scheme)) return 0;
  if (same && policy == URL_POLICY_LAN && web_scheme(v.scheme)) return 0;
  if (!same && other_host_allowed(policy, v.host) && web_scheme(v.scheme)) return 0;
  if (same)
    std::snprintf(err, errn, "description refused: %s %s is not on the scheme of %s", what, shown, dhost);
  else
    std::snprintf(err, errn, "description refused: %s %s is not on %s", what, shown, dhost);
  return -1;
}

int trust_redirect(int policy, const char *from, const char *to, char *err, size_t errn) {
  url_view v;
  char why[MSG_CAP];
  if (well_formed(to, &v, "redirect", why, sizeof why) != 0) {
    std::snprintf(err, errn, "%s", why);
    return -1;
  }
  if (!web_scheme(v.scheme)) {
    std::snprintf(err, errn, "redirect to %s is not http or https", to);
    return -1;
  }
  if (policy == URL_POLICY_OPEN) return 0;
  url_view f;
  if (url_parse(from ? from : "", &f) != 0 || v.has_userinfo) {
    std::snprintf(err, errn, "redirect to %s refused", to);
    return -1;
  }
  bool same = same_host(v.host, f.host) && same_scheme(v.scheme, f.scheme);
  if (same || other_host_allowed(policy, v.host)) return 0;
  char fhost[URL_HOST_CAP];
  copy_field(fhost, f.host);
  std::snprintf(err, errn, "redirect to %s refused: not on %s", to, fhost);
  return -1;
}

bool trust_media_url(const char *url) {
  url_view v;
  if (!url || has_ctl(url) || url_parse(url, &v) != 0 || v.host.empty()) return false;
  return web_scheme(v.scheme) && !v.has_userinfo;
}

void trust_note_refusal(const char *msg) {
  plat_guard g(&g_refusal_mu);
  g_refused++;
  copy_field(g_last_refusal, msg ? msg : "");
}

int trust_refusals(char *last, size_t lastn) {
  plat_guard g(&g_refusal_mu);
  if (last && lastn) copy_field(last, lastn, g_last_refusal);
  return g_refused;
}

void trust_refusals_clear(void) {
  plat_guard g(&g_refusal_mu);
  g_refused = 0;
  g_last_refusal[0] = 0;
}

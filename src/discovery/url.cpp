// Resolution of the URLs a device description names against its base.
//
// The result always carries the port, and "./" and "../" segments stay as
// written (devices send plain relative paths, and the result is checked by
// the URL policy whatever it says).  Otherwise references resolve as RFC
// 3986 has them: userinfo never reaches a result, an IPv6 literal keeps its
// brackets, a base's query and fragment are not part of its directory, and
// a network-path reference ("//host/x") names another host under the base's
// scheme.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "discovery/url.h"
#include "frame/frame.h"

namespace {

// The scheme test is deliberately loose and case-sensitive: "https" (and
// anything shaped h???s...) defaults to 443, everything else to 80.
int default_port(std::string_view scheme) {
  return (scheme.size() >= 5 && scheme[0] == 'h' && scheme[4] == 's') ? 443 : 80;
}

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Reads an authority ("[userinfo@]host[:port]") into v.  Returns 0 or -1
// for an IPv6 literal that is not closed.
int parse_authority(std::string_view a, url_view *v) {
  size_t at = a.rfind('@');
  v->has_userinfo = at != std::string_view::npos;
  if (v->has_userinfo) {
    v->userinfo = a.substr(0, at);
    a.remove_prefix(at + 1);
  }
  size_t host_end;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return -1;
    host_end = close + 1;
  } else {
    host_end = a.find(':');
    if (host_end == std::string_view::npos) host_end = a.size();
  }
  v->host = a.substr(0, host_end);
  v->port = default_port(v->scheme);
  std::string_view rest = a.substr(host_end);
  v->has_port = !rest.empty() && rest[0] == ':';
  if (v->has_port) {
    // Read like strtol (a sign is accepted, reading stops at the first
    // non-digit, no digits give 0) and narrowed to an int.
    char digits[24];
    copy_field(digits, rest.substr(1));
    long p = std::strtol(digits, nullptr, 10);
    v->port = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(p)));
  }
  return 0;
}

// Splits what follows an authority into path, query and fragment.
void parse_tail(std::string_view t, url_view *v) {
  size_t hash = t.find('#');
  v->has_fragment = hash != std::string_view::npos;
  if (v->has_fragment) {
    v->fragment = t.substr(hash + 1);
    t = t.substr(0, hash);
  }
  size_t q = t.find('?');
  v->has_query = q != std::string_view::npos;
  if (v->has_query) {
    v->query = t.substr(q + 1);
    t = t.substr(0, q);
  }
  v->path = t;
}

// The result being written into the caller's buffer, cut where it fills.
struct url_out {
  char *p;
  size_t cap;
  size_t n = 0;
  bool full = false;  // once cut, nothing more is added
  url_out &add(std::string_view t) {
    if (!full) n = append_field(p, cap, n, t, &full);
    return *this;
  }
  // "scheme://host:port"
  url_out &origin(std::string_view scheme, std::string_view host, int port) {
    char num[16];
    std::snprintf(num, sizeof num, "%d", port);
    return add(scheme).add("://").add(host).add(":").add(num);
  }
};

}  // namespace

bool url_has_scheme(std::string_view ref) {
  size_t colon = ref.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; i++)
    if (!scheme_char(ref[i], i == 0)) return false;
  return true;
}

int url_parse(std::string_view u, url_view *v) {
  *v = url_view{};
  size_t sep = u.find("://");
  if (sep == std::string_view::npos) return -1;
  v->scheme = u.substr(0, sep);
  std::string_view rest = u.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) end = rest.size();
  if (parse_authority(rest.substr(0, end), v) != 0) return -1;
  parse_tail(rest.substr(end), v);
  return 0;
}

int split_url(const char *u, char *scheme, size_t sn, char *host, size_t hn, int *port,
              char *path, size_t pn) {
  if (!u || !scheme || !host || !port || !path) return -1;
  url_view v;
  if (url_parse(u, &v) != 0) return -1;
  // The path with its query and fragment, "/" in front when the path is
  // empty.
  std::string_view u_all(u);
  size_t tail_at = v.path.empty() ? (v.has_query   ? static_cast<size_t>(v.query.data() - u) - 1
                                     : v.has_fragment ? static_cast<size_t>(v.fragment.data() - u) - 1
                                                      : u_all.size())
                                  : static_cast<size_t>(v.path.data() - u);
  std::string_view tail = u_all.substr(tail_at);
  bool slash = v.path.empty();
  if (v.scheme.size() >= sn || v.host.size() >= hn || tail.size() + slash >= pn) return -1;
  copy_field(scheme, sn, v.scheme);
  copy_field(host, hn, v.host);
  *port = v.port;
  size_t n = slash ? append_field(path, pn, 0, "/") : 0;
  append_field(path, pn, n, tail);
  return 0;
}

const char *url_resolve_into(const char *base, const char *ref, char *out, size_t cap) {
  if (!base || !ref || !*base || !out || !cap) {
    set_err("resolve: null url");
    return nullptr;
  }
  size_t lim = cap < URL_OUT_CAP ? cap : URL_OUT_CAP;
  // An absolute reference is taken as it stands; the URL policy judges it.
  if (url_has_scheme(ref)) {
    copy_field(out, lim, ref);
    return out;
  }
  char scheme[URL_SCHEME_CAP] = {};
  char host[URL_HOST_CAP] = {};
  char path[URL_PATH_CAP] = {};
  int port = 0;
  if (split_url(base, scheme, sizeof scheme, host, sizeof host, &port, path, sizeof path) != 0) {
    set_err("resolve: bad base url");
    return nullptr;
  }
  url_out r{out, lim};
  std::string_view rv(ref);
  if (rv.substr(0, 2) == "//") {
    // A network-path reference keeps the base's scheme and names its own
    // host; its userinfo is left out like a base's.
    char with_scheme[URL_OUT_CAP];
    url_out w{with_scheme, sizeof with_scheme};
    w.add(scheme).add(":").add(rv);
    url_view v;
    if (url_parse(std::string_view(with_scheme, w.n), &v) != 0) {
      set_err("resolve: bad reference");
      return nullptr;
    }
    r.origin(scheme, v.host, v.port).add(v.path.empty() ? "/" : v.path);
    if (v.has_query) r.add("?").add(v.query);
    if (v.has_fragment) r.add("#").add(v.fragment);
    return out;
  }
  // The port is always written, default or not, so every resolved URL of a
  // device has the same shape.
  r.origin(scheme, host, port);
  std::string_view p(path);
  std::string_view bare = p.substr(0, p.find_first_of("?#"));
  if (rv.empty() || rv[0] != '/') {
    if (!rv.empty() && rv[0] == '?') {
      // A query alone replaces the base's query.
      r.add(bare);
    } else if (!rv.empty() && rv[0] == '#') {
      r.add(p.substr(0, p.find('#')));
    } else {
      // Relative paths, "./" and "../" included, are appended to the
      // base's directory as written.
      size_t last = bare.rfind('/');
      r.add(bare.substr(0, last == std::string_view::npos ? 0 : last + 1));
    }
  }
  r.add(rv);
  return out;
}

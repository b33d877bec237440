// Resolution of the URLs a device description names against its base.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "discovery/url.h"
#include "frame/frame.h"

int split_url(const char *u, char *scheme, size_t sn, char *host, size_t hn, int *port,
              char *path, size_t pn) {
  if (!u || !scheme || !host || !port || !path) return -1;
  const char *sep = std::strstr(u, "://");
  if (!sep) return -1;
  size_t scheme_len = static_cast<size_t>(sep - u);
  if (scheme_len >= sn) return -1;
  const char *h = sep + 3;
  // Only ":" and "/" end the host: a base such as "http://h?x" keeps the
  // query in its host, which nothing in a description relies on.
  size_t host_len = std::strcspn(h, ":/");
  if (host_len >= hn) return -1;
  const char *q = h + host_len;
  // The scheme test is deliberately loose and case-sensitive: "https" (and
  // anything shaped h???s...) defaults to 443, everything else to 80.
  int pt = (scheme_len >= 5 && u[0] == 'h' && u[4] == 's') ? 443 : 80;
  if (*q == ':') {
    long v = std::strtol(q + 1, nullptr, 10);
    pt = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
    const char *slash = std::strchr(q, '/');
    q = slash ? slash : q + std::strlen(q);
  }
  const char *p = "/";
  size_t path_len = 1;
  if (*q == '/') {
    p = q;
    path_len = std::strlen(q);
  }
  if (path_len >= pn) return -1;
  copy_field(scheme, sn, std::string_view(u, scheme_len));
  copy_field(host, hn, std::string_view(h, host_len));
  *port = pt;
  copy_field(path, pn, std::string_view(p, path_len));
  return 0;
}

const char *url_resolve_into(const char *base, const char *ref, char *out, size_t cap) {
  if (!base || !ref || !*base || !out || !cap) {
    set_err("resolve: null url");
    return nullptr;
  }
  size_t lim = cap < URL_OUT_CAP ? cap : URL_OUT_CAP;
  // An absolute reference is taken as it stands, wherever its "://" is.
  if (std::strstr(ref, "://")) {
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
  // The port is always written, default or not, so every resolved URL of a
  // device has the same shape.
  if (ref[0] == '/') {
    std::snprintf(out, lim, "%s://%s:%d%s", scheme, host, port, ref);
    return out;
  }
  // Relative references, "./" and "../" included, are appended to the
  // base's directory as written; servers send plain relative paths.
  char dir[URL_PATH_CAP] = {};
  const char *last = std::strrchr(path, '/');
  copy_field(dir, std::string_view(path, last ? static_cast<size_t>(last - path) + 1 : 0));
  std::snprintf(out, lim, "%s://%s:%d%s%s", scheme, host, port, dir, ref);
  return out;
}

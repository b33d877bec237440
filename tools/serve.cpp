// The embedded file server, on libmicrohttpd.  Every request is answered
// by looking its raw path up among the files added: the path is never
// decoded or joined to a directory, so "..", encoded slashes and any other
// spelling of another file simply match nothing and get 404.
#include "serve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <microhttpd.h>

#include "base/media.h"
#include "base/text.h"

namespace {

// Bytes of random token in each file's path: 128 bits cannot be guessed.
constexpr size_t TOKEN_BYTES = 16;
// Memory libmicrohttpd gives one connection for its request line and
// headers; a longer request is refused (431) before it reaches the handler.
// Renderers send well under 2 KiB.
constexpr size_t CONNECTION_MEMORY = 32 * 1024;
// Connections at once: a renderer opens a few (a probe, the stream, a
// seek); far more means something other than a renderer is talking.
constexpr unsigned MAX_CONNECTIONS = 64;

constexpr const char SERVER_HEADER[] = "lqdmc DLNADOC/1.50 UPnP/1.0";
constexpr const char NOT_FOUND[] = "not found\n";
constexpr const char NOT_ALLOWED[] = "only GET and HEAD\n";
constexpr const char NOT_SATISFIABLE[] = "range not satisfiable (one byte range within the file)\n";
constexpr const char SERVER_ERROR[] = "the file cannot be read\n";

std::string random_token() {
  unsigned char b[TOKEN_BYTES];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  // getrandom cannot fail on a kernel that has it; the identifier hash of
  // the time and address is the fall-back, not a secret but unique.
  if (got < sizeof b) {
    char hex[ID_HEX_CAP];
    uint64_t h = fnv1a64(reinterpret_cast<const char *>(&b), sizeof b, FNV1A64_BASIS);
    id_hex(h ^ (uint64_t)time(nullptr), hex);
    return std::string(hex) + hex;
  }
  static const char HEX[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t += HEX[c >> 4];
    t += HEX[c & 15];
  }
  return t;
}

// The last part of a path, with only characters that need no escaping in
// a URL: renderers that look at the name see the extension.
std::string url_name(const std::string &local) {
  std::string base = local.substr(local.rfind('/') + 1), out;
  for (char c : base) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_';
    out += keep ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") out = "file";
  return out;
}

int mclass_of_mime(const std::string &mime) {
  if (mime.compare(0, 6, "video/") == 0) return MC_VIDEO;
  if (mime.compare(0, 6, "audio/") == 0) return MC_AUDIO;
  if (mime.compare(0, 6, "image/") == 0) return MC_IMAGE;
  if (mime.compare(0, 5, "text/") == 0) return MC_SUB;
  return MC_NONE;
}

// libmicrohttpd decodes %XX in the path by default; the server compares
// raw paths, so the decoder leaves it as it came.
size_t keep_raw(void *, struct MHD_Connection *, char *uri) { return strlen(uri); }

}  // namespace

struct FileServer::Daemon {
  MHD_Daemon *mhd = nullptr;
};

FileServer::FileServer() = default;

FileServer::~FileServer() {
  stop();
  for (ServeFile &f : files_)
    if (f.fd >= 0) close(f.fd);
}

int FileServer::add(const std::string &local, const std::string &mime, std::string &err) {
  struct stat st;
  if (stat(local.c_str(), &st) != 0) {
    err = local + ": " + (errno == ENOENT ? "no such file" : strerror(errno));
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    err = local + " is a directory; name a file in it";
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    err = local + " is not a regular file";
    return -1;
  }
  ServeFile f;
  f.local = local;
  f.name = url_name(local);
  if (!mime.empty()) {
    f.mime = mime;
    const mime_ent *m = mime_lookup(local.c_str());
    f.mclass = m && m->mime == mime ? m->mclass : mclass_of_mime(mime);
  } else if (const mime_ent *m = mime_lookup(local.c_str())) {
    f.mime = m->mime;
    f.mclass = m->mclass;
  } else {
    err = local + ": the type of this file is not known from its name (known: " + known_extensions() +
          "); give one with --mime TYPE, e.g. --mime application/octet-stream";
    return -1;
  }
  f.fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    err = local + " cannot be read: " + strerror(errno);
    return -1;
  }
  f.mtime = st.st_mtime;
  f.path = "/" + random_token() + "/" + f.name;
  files_.push_back(f);
  counts_.push_back(0);
  return (int)files_.size() - 1;
}

void FileServer::set_subtitle(int video, int sub) { files_[video].subtitle = sub; }

void FileServer::on_request(std::function<void(const ServeRequest &)> fn) { log_ = std::move(fn); }

std::string FileServer::url(int i) const {
  return "http://" + addr_ + ":" + std::to_string(port_) + files_[i].path;
}

int FileServer::requests(int i) const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_[i];
}

FileServer::Answer FileServer::answer(const std::string &method, const std::string &path,
                                      const char *range) const {
  Answer a;
  for (size_t i = 0; i < files_.size() && a.file < 0; i++)
    if (files_[i].path == path) a.file = (int)i;
  if (a.file < 0) return a;  // 404
  const ServeFile &f = files_[a.file];
  auto put = [&a](const char *k, const std::string &v) { a.headers.emplace_back(k, v); };
  put("Server", SERVER_HEADER);
  if (method != "GET" && method != "HEAD") {
    a.status = 405;
    put("Allow", "GET, HEAD");
    return a;
  }
  struct stat st;
  if (fstat(f.fd, &st) != 0) {
    a.status = 500;
    return a;
  }
  long long size = st.st_size;
  put("Accept-Ranges", "bytes");
  if (range) {
    long long x = 0, y = 0;
    // A range that is malformed, or a list of several, is refused like
    // one that lies beyond the end: this server sends single ranges only.
    if (range_parse(range, size, &x, &y) != 0) {
      a.status = 416;
      put("Content-Range", "bytes */" + std::to_string(size));
      return a;
    }
    a.status = 206;
    a.first = x;
    a.last = y;
    put("Content-Range", "bytes " + std::to_string(x) + "-" + std::to_string(y) + "/" + std::to_string(size));
  } else {
    a.status = 200;
    if (size > 0) a.first = 0, a.last = size - 1;
  }
  put("Content-Type", f.mime);
  char date[HTTP_DATE_CAP];
  http_date(f.mtime, date);
  put("Last-Modified", date);
  // Images are fetched whole for showing; everything else is streamed.
  put("transferMode.dlna.org", f.mclass == MC_IMAGE || f.mclass == MC_SUB ? "Interactive" : "Streaming");
  if (f.mclass == MC_VIDEO || f.mclass == MC_AUDIO || f.mclass == MC_IMAGE)
    put("contentFeatures.dlna.org", dlna_4th(f.mclass));
  if (f.subtitle >= 0) put("CaptionInfo.sec", url(f.subtitle));
  return a;
}

// The request handler, with access to the server's parts.
struct ServeHandler {
  static MHD_Result handle(void *cls, MHD_Connection *c, const char *url, const char *method,
                           const char *, const char *, size_t *upload_size, void **ctx) {
    FileServer *s = static_cast<FileServer *>(cls);
    // GET and HEAD are answered once the whole request is in, so that the
    // connection can stay open for the next one (a response queued earlier
    // makes libmicrohttpd close it).  Any other method is refused at once,
    // without reading what it sends.
    static int seen;
    bool read_method = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
    if (read_method && !*ctx) {
      *ctx = &seen;
      return MHD_YES;
    }
    if (read_method && *upload_size) {
      *upload_size = 0;
      return MHD_YES;
    }
    const char *range = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
    FileServer::Answer a = s->answer(method, url, range);

    MHD_Response *r = nullptr;
    if (a.status == 200 || a.status == 206) {
      const ServeFile &f = s->files_[a.file];
      long long len = a.first < 0 ? 0 : a.last - a.first + 1;
      int fd = len > 0 ? dup(f.fd) : -1;
      if (len > 0 && fd < 0) {
        a.status = 500;
      } else if (len > 0) {
        r = MHD_create_response_from_fd_at_offset64((uint64_t)len, fd, (uint64_t)a.first);
        if (!r) close(fd);
      } else {
        r = MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
      }
    }
    if (!r) {
      const char *body = a.status == 404   ? NOT_FOUND
                         : a.status == 405 ? NOT_ALLOWED
                         : a.status == 416 ? NOT_SATISFIABLE
                                           : SERVER_ERROR;
      if (a.status == 200 || a.status == 206) a.status = 500;
      r = MHD_create_response_from_buffer(strlen(body), (void *)body, MHD_RESPMEM_PERSISTENT);
      if (!r) return MHD_NO;
      MHD_add_response_header(r, "Content-Type", "text/plain");
    }
    for (auto &h : a.headers) {
      if (a.status >= 400 && h.first == "Content-Type") continue;
      MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
    }
    MHD_Result q = MHD_queue_response(c, (unsigned)a.status, r);
    MHD_destroy_response(r);

    ServeRequest e;
    e.file = a.file;
    e.method = method;
    e.path = url;
    e.range = range ? range : "";
    const char *ua = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_USER_AGENT);
    e.agent = ua ? ua : "";
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (ci && ci->client_addr && ci->client_addr->sa_family == AF_INET) {
      char ip[INET_ADDRSTRLEN];
      const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(ci->client_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip)) e.peer = ip;
    }
    e.status = a.status;
    if ((a.status == 200 || a.status == 206) && e.method == "GET") e.first = a.first, e.last = a.last;
    if (a.file >= 0) {
      std::lock_guard<std::mutex> g(s->mu_);
      s->counts_[a.file]++;
    }
    if (s->log_) s->log_(e);
    return q;
  }
};

bool FileServer::start(const std::string &addr, int port, std::string &err) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    err = "'" + addr + "' is not an IPv4 address to listen on";
    return false;
  }
  // A port that is taken fails here with the system's reason; the probe
  // binds the same address the daemon will.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    int one = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      err = "cannot listen on " + addr + ":" + std::to_string(port) + ": " + strerror(errno);
      close(probe);
      return false;
    }
    close(probe);
  }
  auto d = std::make_unique<Daemon>();
  d->mhd = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, (uint16_t)port, nullptr, nullptr, &ServeHandler::handle, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&sa), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      (size_t)CONNECTION_MEMORY, MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS, MHD_OPTION_UNESCAPE_CALLBACK,
      &keep_raw, nullptr, MHD_OPTION_END);
  if (!d->mhd) {
    err = "cannot listen on " + addr + ":" + std::to_string(port);
    return false;
  }
  const MHD_DaemonInfo *info = MHD_get_daemon_info(d->mhd, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : port;
  addr_ = addr;
  d_ = std::move(d);
  return true;
}

void FileServer::stop() {
  if (d_ && d_->mhd) MHD_stop_daemon(d_->mhd);
  d_.reset();
}

std::string local_address_for(const std::string &host, std::string &err) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  int g = getaddrinfo(host.c_str(), "9", &hints, &res);
  if (g != 0 || !res) {
    err = "cannot find an IPv4 address for '" + host + "': " + gai_strerror(g);
    return "";
  }
  std::string out;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  // Connecting a datagram socket only picks the route: nothing is sent.
  if (s < 0 || connect(s, res->ai_addr, res->ai_addrlen) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&me), &len) != 0) {
    err = "no route to " + host + ": " + strerror(errno);
  } else {
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &me.sin_addr, ip, sizeof ip)) out = ip;
  }
  if (s >= 0) close(s);
  freeaddrinfo(res);
  return out;
}

std::string url_host(const std::string &url) {
  size_t p = url.find("://");
  p = p == std::string::npos ? 0 : p + 3;
  size_t at = url.find('@', p), slash = url.find('/', p);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) p = at + 1;
  if (p < url.size() && url[p] == '[') {
    size_t e = url.find(']', p);
    return url.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
  }
  size_t e = url.find_first_of(":/?#", p);
  return url.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

std::string known_extensions() {
  std::string out;
  for (const mime_ent &m : MIMES) out += (out.empty() ? "" : ", ") + std::string(m.ext);
  return out;
}

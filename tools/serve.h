// A small HTTP server for files on this computer, so that a renderer can
// fetch them: GET and HEAD, single byte ranges, and the DLNA headers
// renderers look for.  Only the files added to it are reachable, each
// under a path of its own that starts with a random token; every other
// request is answered 404 without touching the file system.
//
// The types, protocolInfo fields, byte ranges and dates come from the
// library's media utilities (src/base/media.h), linked into the program
// from the static library.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One request the server answered, for the program's log.
struct ServeRequest {
  int file = -1;  // index of the file asked for, -1 for none
  std::string method, path, range, agent, peer;
  int status = 0;
  long long first = -1, last = -1;  // bytes sent (inclusive), -1 for none
};

// A file being served.
struct ServeFile {
  std::string local;     // path on disk, as given
  std::string name;      // the file name part of its URL
  std::string path;      // URL path: /TOKEN/NAME
  std::string mime;      // Content-Type and the type sent in a cast
  int mclass = -1;       // MC_VIDEO, MC_AUDIO, MC_IMAGE or MC_SUB
  int fd = -1;           // kept open for the life of the server
  int64_t mtime = 0;     // seconds since 1970, for Last-Modified
  int subtitle = -1;     // index of the subtitle served with it, -1 none
};

class FileServer {
 public:
  FileServer();
  ~FileServer();
  FileServer(const FileServer &) = delete;
  FileServer &operator=(const FileServer &) = delete;

  // Opens a file to serve (before start): a regular file that can be read
  // whose extension the media table knows, or any regular file when mime
  // is given.  Its index, or -1 with a sentence in err.
  int add(const std::string &local, const std::string &mime, std::string &err);
  // Announces file sub (a subtitle) with the video video.
  void set_subtitle(int video, int sub);
  // Called on the server's thread for every request answered (set before
  // start).
  void on_request(std::function<void(const ServeRequest &)> fn);

  // Listens on addr (dotted IPv4) and port (0: a free one).  False with a
  // sentence in err.
  bool start(const std::string &addr, int port, std::string &err);
  // Stops listening and ends every connection; idempotent.
  void stop();

  int port() const { return port_; }
  size_t count() const { return files_.size(); }
  const ServeFile &file(int i) const { return files_[i]; }
  // http://ADDR:PORT/TOKEN/NAME of file i (after start).
  std::string url(int i) const;
  // Requests for file i answered so far (any status).
  int requests(int i) const;

  // The answer to one request (range: its Range header, NULL for none),
  // without a connection: what the request handler sends.
  struct Answer {
    int status = 404;
    int file = -1;
    std::vector<std::pair<std::string, std::string>> headers;
    long long first = -1, last = -1;  // range of the file sent, -1: none
  };
  Answer answer(const std::string &method, const std::string &path, const char *range) const;

 private:
  struct Daemon;
  std::vector<ServeFile> files_;
  std::unique_ptr<Daemon> d_;
  std::string addr_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> counts_;
  std::function<void(const ServeRequest &)> log_;
  friend struct ServeHandler;
};

// The local IPv4 address from which packets to host go out (the route to
// a renderer's LOCATION host); "" with a sentence in err.  host is a
// dotted address or a name; no packet is sent.
std::string local_address_for(const std::string &host, std::string &err);

// The host part of an http:// URL ("192.0.2.7" of "http://192.0.2.7:8200/x").
std::string url_host(const std::string &url);

// The extensions the media table knows, for messages: "mp4, m4v, ...".
std::string known_extensions();

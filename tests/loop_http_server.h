// A small HTTP/1.1 server on 127.0.0.1 for transport tests: keep-alive
// connections, one thread per connection, every request recorded with the
// connection it came on, answers chosen by the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

// Accepts loopback connections and answers each request with what the test's handler returns. The
// accept thread gives every connection its own thread, which cuts requests out of a byte buffer,
// logs a copy, calls the handler, sends the reply and loops for the next request on that
// connection. Handlers can run on several threads at once, so state they share with the test needs
// its own locking. Waits are cut into short slices that recheck the stop flag, which lets the
// destructor join the threads.
struct LoopRequest {
  int conn = 0;  // 1 for the first connection accepted, 2 for the next...
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent

  // The value of the first header with this name (any letter case), or
  // "(none)".
  std::string header(const char *name) const {
    for (auto &h : headers)
      if (strcasecmp(h.first.c_str(), name) == 0) return h.second;
    // Keeps an absent header distinct from one sent with an empty value.
    return "(none)";
  }
};

struct LoopReply {
  int status = 200;
  std::string body;
  int delay_ms = 0;      // wait before answering
  bool chunked = false;  // chunked transfer instead of Content-Length
  std::string location;  // a Location header, for redirects ("" for none)
};

class LoopServer {
 public:
  using Handler = std::function<LoopReply(const LoopRequest &)>;

  explicit LoopServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    a.sin_port = 0;
    // On failure no thread starts and port() stays 0.
    if (bind(fd_, (sockaddr *)&a, sizeof a) != 0 || listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }

  ~LoopServer() {
    stop_ = true;
    // Joined first, because this thread appends to conns_ and the loop below must not run over a
    // growing vector.
    if (accept_.joinable()) accept_.join();
    for (auto &t : conns_) t.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A copy taken under the lock. Requests are logged before they are answered, so a client holding
  // its reply finds its request here.
  std::vector<LoopRequest> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  int connections() const { return nconn_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long a stop goes unnoticed on an idle listener.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int id = ++nconn_;
      conns_.emplace_back([this, c, id] { serve(c, id); });
    }
  }

  // Waits for more bytes; false once the peer closed or the server stops.
  bool read_more(int c, std::string &buf) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char tmp[65536];
      ssize_t n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, (size_t)n);
      return true;
    }
    return false;
  }

  void serve(int c, int id) {
    std::string buf;
    for (;;) {
      size_t end;
      // The buffer is searched before reading, since it may already hold the next request.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(c, buf)) return close(c), void();
      LoopRequest r;
      r.conn = id;
      std::string head = buf.substr(0, end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      r.method = first.substr(0, first.find(' '));
      // For "GET /a HTTP/1.1" t0 is 4 and the next space is at 6, giving "/a".
      size_t t0 = first.find(' ') + 1;
      r.target = first.substr(t0, first.find(' ', t0) - t0);
      size_t length = 0;
      // p stands on the CRLF before a header, hence p + 2; the last header has no CRLF after it,
      // so q becomes npos and ends the loop.
      for (size_t p = line_end; p != std::string::npos && p < head.size();) {
        size_t q = head.find("\r\n", p + 2);
        std::string line = head.substr(p + 2, (q == std::string::npos ? head.size() : q) - p - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v[0] == ' ') v.erase(0, 1);
          r.headers.emplace_back(line.substr(0, colon), v);
          if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0)
            length = std::stoul(v);
        }
        p = q;
      }
      buf.erase(0, end + 4);
      while (buf.size() < length)
        if (!read_more(c, buf)) return close(c), void();
      r.body = buf.substr(0, length);
      // Removes this body alone; bytes of a following request stay buffered.
      buf.erase(0, length);
      {
        // The lock ends with this block, so a handler may itself call requests().
        std::lock_guard<std::mutex> g(mu_);
        log_.push_back(r);
      }
      LoopReply rep = handler_(r);
      // Sleeps in 10 ms slices, rounding up: a delay of 25 takes three.
      for (int waited = 0; waited < rep.delay_ms && !stop_; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " Status\r\n";
      out += "Content-Type: text/xml\r\n";
      if (!rep.location.empty()) out += "Location: " + rep.location + "\r\n";
      if (rep.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // A body of 2500 bytes goes out as chunks sized 3e8, 3e8 and 1f4 in hex; an empty one
        // sends just the closing zero chunk.
        for (size_t p = 0; p < rep.body.size(); p += 1000) {
          std::string piece = rep.body.substr(p, 1000);
          char size[16];
          snprintf(size, sizeof size, "%zx\r\n", piece.size());
          out += size + piece + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n" + rep.body;
      }
      if (!send_all(c, out)) return close(c), void();
    }
  }

  static bool send_all(int c, const std::string &s) {
    for (size_t off = 0; off < s.size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> nconn_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched only by the accept thread and the destructor
  std::mutex mu_;
  std::vector<LoopRequest> log_;
};

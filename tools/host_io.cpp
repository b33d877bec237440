/*
 * Puts a layer between the library and the transport that does the real exchanges. The library
 * calls g_top: a GET is first looked up among the texts stored in advance, and otherwise, like a
 * POST, goes to pass(), which calls g_bottom, times the exchange, logs it when recording is on and
 * tells the watcher. io_use_curl or io_use must run before the first exchange, since install()
 * fills g_bottom and hands g_top to the library. The log, the stored texts and the watcher are
 * shared between threads under g_mu.
 */
#include "host_io.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <map>
#include <mutex>

#include "lib.h"
#include "lqdmc_http.h"
#include "output.h"
#include "record.h"

namespace {

velkor_io g_bottom{};  // curl or a replay
velkor_io g_curl{};
velkor_io g_top{};     // what the library holds
std::mutex g_mu;       // guards the three below: callbacks run on any thread
std::vector<Exchange> g_log;
std::map<std::string, std::string> g_ahead;
std::function<void(const Exchange &)> g_watch;

// Texts handed to the library are the stack's own copies, so that one
// free_buf (free) releases them whichever transport is at the bottom.
char *dup_text(const std::string &s) {
  char *p = (char *)malloc(s.size() + 1);
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A null body means GET. *code is always written, but *out_body and *out_err only when there is
// something to hand over, so the caller must set both to null first.
int pass(const char *url, const char *body, const char *ct, char **out_body, long *code,
         char **out_err) {
  Exchange e;
  e.method = body ? "POST" : "GET";
  e.url = url ? url : "";
  if (body) {
    e.headers = ct_lines(ct);
    e.request = body;
  }
  char *b = nullptr, *err = nullptr;
  long status = 0;
  auto t0 = std::chrono::steady_clock::now();
  e.rc = body ? g_bottom.http_post(g_bottom.ctx, url, body, ct, &b, &status, &err)
              : g_bottom.http_get(g_bottom.ctx, url, &b, &status, &err);
  // Under a replay the clock would measure only the replay itself, so the duration comes from the
  // replay instead.
  e.ms = g_opt.replay ? replay_last_ms()
                      : (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0).count();
  e.status = status;
  if (b) e.body = b;
  if (err) e.error = err;
  // These buffers belong to the bottom transport and go back through its own free_buf; e already
  // holds copies.
  if (b) g_bottom.free_buf(g_bottom.ctx, b);
  if (err) g_bottom.free_buf(g_bottom.ctx, err);

  *code = status;
  if (e.rc == 0 && b) {
    *out_body = dup_text(e.body);
    if (!*out_body) {
      *out_err = dup_text("out of memory");
      return -1;
    }
  } else if (err) {
    *out_err = dup_text(e.error);
  }
  // Copied under the lock but called outside it, so that a watcher may call io_watch or make an
  // exchange without blocking on g_mu.
  std::function<void(const Exchange &)> watch;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_opt.record.empty()) g_log.push_back(e);
    watch = g_watch;
  }
  if (watch) watch(e);
  return e.rc;
}

int top_get(void *, const char *url, char **out_body, long *code, char **out_err) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = url ? g_ahead.find(url) : g_ahead.end();
    if (it != g_ahead.end()) {
      *out_body = dup_text(it->second);
      *code = 200;
      // A stored text answers one GET only. It never reaches pass(), so it is neither logged nor
      // watched.
      g_ahead.erase(it);
      return *out_body ? 0 : -1;
    }
  }
  return pass(url, nullptr, nullptr, out_body, code, out_err);
}

int top_post(void *, const char *url, const char *body, const char *ct, char **out_body,
             long *code, char **out_err) {
  // A null body becomes "" because pass() would otherwise send a GET.
  return pass(url, body ? body : "", ct, out_body, code, out_err);
}

void top_free(void *, void *p) { free(p); }

void install(const velkor_io &bottom) {
  g_bottom = bottom;
  g_top = velkor_io{nullptr, top_get, top_post, top_free};
  lq::set_io(&g_top);
}

}  // namespace

void io_use_curl() {
  lqdmc_http_opts o{};
  o.connect_ms = g_opt.connect_ms;
  o.total_ms = g_opt.total_ms;
  // A named variable, because o.user_agent points into it while the transport is opened.
  std::string ua = std::string("lqdmc/") + lq::version() + " UPnP/1.0 DLNADOC/1.50";
  o.user_agent = ua.c_str();
  o.no_reuse = g_opt.no_reuse;
  o.coalesce_ms = g_opt.no_coalesce ? -1 : 0;
  // Redirects are followed under the library's url_policy.
  o.redirect_ok = lq::check_redirect();
  if (lqdmc_http_open(&g_curl, &o) != 0) fail("cannot initialise libcurl");
  install(g_curl);
}

void io_use(const velkor_io &bottom) { install(bottom); }

const velkor_io *io_record() { return &g_top; }

// Calls pass() directly, so stored texts are not used. True says nothing about the HTTP status: a
// 404 with a body is true as well, and the caller must look at status.
bool io_get(const std::string &url, std::string &body, long &status, std::string &err) {
  char *b = nullptr, *e = nullptr;
  int rc = pass(url.c_str(), nullptr, nullptr, &b, &status, &e);
  body = b ? b : "";
  err = e ? e : "";
  free(b);
  free(e);
  if (rc == 0 && !b) err = "no body";
  return rc == 0 && b;
}

void io_fetched_ahead(const std::string &url, const std::string &body) {
  std::lock_guard<std::mutex> g(g_mu);
  g_ahead[url] = body;
}

void io_watch(std::function<void(const Exchange &)> fn) {
  std::lock_guard<std::mutex> g(g_mu);
  g_watch = std::move(fn);
}

std::vector<Exchange> io_exchanges() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_log;
}

unsigned long io_connects() { return lqdmc_http_connects(&g_curl); }

bool io_counts(lqdmc_http_counts *out) {
  lqdmc_http_get_counts(&g_curl, out);
  return g_curl.ctx != nullptr;
}

// "text/xml\r\nSOAPACTION: x" gives "Content-Type: text/xml" and "SOAPACTION: x"; null gives the
// single line "Content-Type: ".
std::vector<std::string> ct_lines(const char *ct) {
  std::vector<std::string> out;
  std::string s = ct ? ct : "";
  size_t p = 0;
  for (bool first = true;; first = false) {
    size_t q = s.find("\r\n", p);
    std::string line = s.substr(p, q == std::string::npos ? std::string::npos : q - p);
    out.push_back(first ? "Content-Type: " + line : line);
    if (q == std::string::npos) break;
    p = q + 2;
  }
  return out;
}

std::string soap_action(const std::vector<std::string> &headers) {
  for (const std::string &h : headers) {
    if (strncasecmp(h.c_str(), "SOAPACTION:", 11) != 0) continue;
    // "SOAPACTION:" is 11 characters; the blanks and quotes around the value go too, so that
    // callers can compare its end with "#Browse".
    std::string v = h.substr(11);
    while (!v.empty() && (v[0] == ' ' || v[0] == '"')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.pop_back();
    return v;
  }
  return "";
}

// A host transport of the tests' own, as a player would install it with
// lqdmc_set_io: it answers by URL (and, for POSTs, by SOAP action), can hand
// dynamic answers from a callback, records every request, and keeps an
// account of every text it hands out, so a test can assert that the library
// released each body and error text exactly once.
//
//   host_transport h;
//   h.route_action("http://10.0.0.9/cd", "Browse", host_answer::ok(body));
//   velkor_io io = h.io();
//   lqdmc_set_io(&io);
//   ...
//   EXPECT_TRUE(h.all_released_once()) << h.account();
//
// Routes are set up before the library calls that use them; the record and
// the account are guarded, so several host threads may call at once.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lqdmc.h"
#include "velkor-io.h"

// One request as the transport saw it.
struct host_request {
  int n = 0;            // 0-based order among all requests of this transport
  std::string method;   // "GET" or "POST"
  std::string url;
  std::string ct;       // content type as passed, SOAPACTION line included
  std::string body;     // POST body ("" for a GET)
  std::string action;   // the SOAP action name after '#', "" when none

  // The text of the first <name>...</name> in the body, "" when absent
  // (for arguments such as StartingIndex; escaped text is not decoded).
  std::string arg(const std::string &name) const {
    std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t a = body.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = body.find(close, a);
    return b == std::string::npos ? "" : body.substr(a, b - a);
  }
  long arg_long(const std::string &name) const { return std::atol(arg(name).c_str()); }
};

// What the transport does with one request.
struct host_answer {
  int rc = 0;                       // return of the callback; non-zero is a failure
  long code = 200;                  // HTTP status
  std::optional<std::string> body;  // nullopt: hand out no body
  std::optional<std::string> err;   // nullopt: hand out no error text

  static host_answer ok(std::string b, long status = 200) {
    host_answer a;
    a.code = status;
    a.body = std::move(b);
    return a;
  }
  // A failed exchange (non-zero return), with or without an error text.
  static host_answer fail(std::optional<std::string> e = std::nullopt, int r = -1) {
    host_answer a;
    a.rc = r;
    a.code = 0;
    a.err = std::move(e);
    return a;
  }
};

// The SOAP action named in a content-type text: the value after "#" of the
// SOAPACTION line that follows the CR LF, without its quotes.
inline std::string host_soap_action(const std::string &ct) {
  size_t line = ct.find("\r\nSOAPACTION: ");
  if (line == std::string::npos) return "";
  std::string v = ct.substr(line + 14);
  if (!v.empty() && v.front() == '"') v.erase(0, 1);
  if (!v.empty() && v.back() == '"') v.pop_back();
  size_t hash = v.find('#');
  return hash == std::string::npos ? "" : v.substr(hash + 1);
}

class host_transport {
 public:
  // A dynamic answer: fills *a and returns true to answer, or returns false
  // to let the fixed routes answer.
  using dynamic_route = std::function<bool(const host_request &, host_answer *)>;

  host_transport() = default;
  host_transport(const host_transport &) = delete;
  host_transport &operator=(const host_transport &) = delete;
  ~host_transport() {
    for (auto &e : live_) std::free(e.first);
  }

  // The record to install.  ctx is this object, so it must outlive every
  // library call that may use the record.
  velkor_io io() { return velkor_io{this, &host_transport::get_cb, &host_transport::post_cb, &host_transport::free_cb}; }
  // The same record without a POST callback (or without a GET callback).
  velkor_io io_without_post() { return velkor_io{this, &host_transport::get_cb, nullptr, &host_transport::free_cb}; }
  velkor_io io_without_get() { return velkor_io{this, nullptr, &host_transport::post_cb, &host_transport::free_cb}; }

  // Answers GETs and POSTs of url (any action) with a.
  void route(const std::string &url, host_answer a) { routes_[{url, ""}] = std::move(a); }
  // Answers POSTs of url whose SOAP action is action; wins over route(url).
  void route_action(const std::string &url, const std::string &action, host_answer a) {
    routes_[{url, action}] = std::move(a);
  }
  // Asked first for every request.  Called without the transport's own lock
  // held, so it may run on several threads at once.
  void on_request(dynamic_route f) { dynamic_ = std::move(f); }
  // What requests without any route get (default: a failure "no route").
  void fallback(host_answer a) { fallback_ = std::move(a); }
  void clear_routes() {
    routes_.clear();
    dynamic_ = nullptr;
  }

  // The record of requests.
  std::vector<host_request> requests() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_.size();
  }
  // Requests of one SOAP action ("" counts GETs and action-less POSTs).
  size_t count_action(const std::string &action) const {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto &r : requests_) n += r.action == action;
    return n;
  }
  void forget_requests() {
    std::lock_guard<std::mutex> g(m_);
    requests_.clear();
  }

  // The account of handed-out texts.
  size_t handed_out() const {
    std::lock_guard<std::mutex> g(m_);
    return texts_.size();
  }
  // Texts not released yet.
  size_t outstanding() const {
    std::lock_guard<std::mutex> g(m_);
    return live_.size();
  }
  // free_buf calls with a pointer this transport did not hand out or had
  // already taken back (the second release of a text counts here).
  size_t stray_frees() const {
    std::lock_guard<std::mutex> g(m_);
    return stray_;
  }
  // Every text handed out so far came back exactly once, and nothing else.
  bool all_released_once() const {
    std::lock_guard<std::mutex> g(m_);
    if (stray_ || !live_.empty()) return false;
    for (auto &t : texts_)
      if (t.frees != 1) return false;
    return true;
  }
  // A line per text that was not released exactly once, for a failure note.
  std::string account() const {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    for (auto &t : texts_)
      if (t.frees != 1)
        s += "request " + std::to_string(t.request) + " " + (t.is_err ? "error text" : "body") +
             " released " + std::to_string(t.frees) + " times\n";
    if (stray_) s += std::to_string(stray_) + " stray free_buf calls\n";
    return s;
  }

  // Counts of out-parameters that were not reset before a call (the
  // library sets the body and error text to NULL and the status to 0).
  size_t dirty_calls() const {
    std::lock_guard<std::mutex> g(m_);
    return dirty_;
  }

 private:
  struct text_rec {
    int request;
    bool is_err;
    int frees;
  };

  using key = std::pair<std::string, std::string>;

  host_answer answer_for(const host_request &r) const {
    host_answer a;
    if (dynamic_ && dynamic_(r, &a)) return a;
    auto it = routes_.find({r.url, r.action});
    if (it == routes_.end() && !r.action.empty()) it = routes_.find({r.url, ""});
    if (it != routes_.end()) return it->second;
    if (fallback_) return *fallback_;
    return host_answer::fail(std::string("no route for ") + r.url);
  }

  char *hand_out(const std::string &s, int request, bool is_err) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    std::lock_guard<std::mutex> g(m_);
    live_[p] = texts_.size();
    texts_.push_back({request, is_err, 0});
    return p;
  }

  int serve(host_request r, char **out_body, long *code, char **out_err) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (*out_body || *out_err || *code) dirty_++;
      r.n = static_cast<int>(requests_.size());
      requests_.push_back(r);
    }
    host_answer a = answer_for(r);
    if (a.body) *out_body = hand_out(*a.body, r.n, false);
    if (a.err) *out_err = hand_out(*a.err, r.n, true);
    *code = a.code;
    return a.rc;
  }

  static int get_cb(void *ctx, const char *url, char **out_body, long *code, char **out_err) {
    host_request r;
    r.method = "GET";
    r.url = url ? url : "";
    return static_cast<host_transport *>(ctx)->serve(std::move(r), out_body, code, out_err);
  }

  static int post_cb(void *ctx, const char *url, const char *body, const char *ct, char **out_body,
                     long *code, char **out_err) {
    host_request r;
    r.method = "POST";
    r.url = url ? url : "";
    r.body = body ? body : "";
    r.ct = ct ? ct : "";
    r.action = host_soap_action(r.ct);
    return static_cast<host_transport *>(ctx)->serve(std::move(r), out_body, code, out_err);
  }

  static void free_cb(void *ctx, void *p) {
    host_transport *h = static_cast<host_transport *>(ctx);
    std::lock_guard<std::mutex> g(h->m_);
    auto it = h->live_.find(p);
    if (it == h->live_.end()) {
      h->stray_++;
      return;
    }
    h->texts_[it->second].frees++;
    h->live_.erase(it);
    std::free(p);
  }

  std::map<key, host_answer> routes_;
  dynamic_route dynamic_;
  std::optional<host_answer> fallback_;

  mutable std::mutex m_;
  std::vector<host_request> requests_;
  std::vector<text_rec> texts_;
  std::unordered_map<void *, size_t> live_;  // handed-out text -> index in texts_
  size_t stray_ = 0;
  size_t dirty_ = 0;
};

// ---- Devices served by a host transport ---------------------------------

// One service of a test device: the type suffix ("ContentDirectory:1") and
// its absolute control URL.
struct host_service {
  std::string type;  // e.g. "ContentDirectory:1", "AVTransport:2"
  std::string control;
};

// A device description with the given services (types get the prefix
// "urn:schemas-upnp-org:service:").  kind_type is the device type suffix
// ("MediaServer:1" or "MediaRenderer:1").
inline std::string host_device_xml(const std::string &udn, const std::string &kind_type,
                                   const std::vector<host_service> &svcs,
                                   const std::string &name = "Test device") {
  std::string s =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
      "<deviceType>urn:schemas-upnp-org:device:" + kind_type + "</deviceType>"
      "<friendlyName>" + name + "</friendlyName><UDN>" + udn + "</UDN><serviceList>";
  int i = 0;
  for (auto &sv : svcs) {
    std::string id = sv.type.substr(0, sv.type.find(':'));
    s += "<service><serviceType>urn:schemas-upnp-org:service:" + sv.type +
         "</serviceType><serviceId>urn:upnp-org:serviceId:" + id + std::to_string(i++) +
         "</serviceId><controlURL>" + sv.control + "</controlURL><eventSubURL>" + sv.control +
         "/ev</eventSubURL><SCPDURL>" + sv.control + "/scpd.xml</SCPDURL></service>";
  }
  return s + "</serviceList></device></root>";
}

// Puts a device into the registry as a search reply would: the transport
// serves its description at location, and the reply is injected.  The
// transport must be installed.  Returns lqdmc_fake_ssdp's result.
inline int host_add_device(host_transport &h, const std::string &udn, const std::string &location,
                           const std::string &description) {
  h.route(location, host_answer::ok(description));
  std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\nUSN: " +
                      udn + "::upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n";
  // No sender named: the LOCATION's own address stands in for it, as
  // for a device the host names by URL.
  return lqdmc_fake_ssdp(reply.c_str(), nullptr);
}

// A media server with one ContentDirectory:1 service at control.
inline int host_add_server(host_transport &h, const std::string &udn, const std::string &location,
                           const std::string &control) {
  return host_add_device(h, udn, location,
                         host_device_xml(udn, "MediaServer:1", {{"ContentDirectory:1", control}}));
}

// ---- SOAP response bodies ------------------------------------------------

// A SOAP 1.1 envelope around inner (placed in s:Body).
inline std::string host_soap_envelope(const std::string &inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// Escapes a text for XML content (&, <, >).
inline std::string host_xml_escape(const std::string &s) {
  std::string o;
  o.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else o += c;
  }
  return o;
}

// A BrowseResponse as servers send it: the DIDL-Lite escaped into Result.
inline std::string host_browse_response(const std::string &didl, int returned, int total,
                                        unsigned update_id = 1) {
  return host_soap_envelope(
      "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" +
      host_xml_escape(didl) + "</Result><NumberReturned>" + std::to_string(returned) +
      "</NumberReturned><TotalMatches>" + std::to_string(total) + "</TotalMatches><UpdateID>" +
      std::to_string(update_id) + "</UpdateID></u:BrowseResponse>");
}

// A UPnP error as a 2xx (or 500) Fault; desc empty leaves errorDescription out.
inline std::string host_upnp_fault(int code, const std::string &desc) {
  std::string d = desc.empty() ? "" : "<errorDescription>" + desc + "</errorDescription>";
  return host_soap_envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode>" + d + "</UPnPError></detail></s:Fault>");
}

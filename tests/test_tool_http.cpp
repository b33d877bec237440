// The host program's HTTP transport (tools/lqdmc_http.c) against a server
// of the test's own on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop_http_server.h"
#include "lqdmc.h"
#include "lqdmc_http.h"

namespace {

// Sends real requests through the io table and checks both ends: what the caller got back and what
// the server counted or recorded. run() performs one exchange and copies out its result; Transport
// owns an opened io and closes it at scope end. LoopServer answers through a handler, while
// SilentCloser drops kept connections in a chosen way. The content-type strings do more than fill
// a header: the action after '#' decides whether a repeat may reuse the previous answer and
// whether a lost request may be sent again. Servers are declared before the transport that talks
// to them, so the transport closes first.
const char SOAP_CT[] =
    "text/xml; charset=\"utf-8\"\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";
// Play changes the device's state, so the tests expect it to reach the server on every call, and
// not to be sent again once the server may have read it.
const char PLAY_CT[] =
    "text/xml; charset=\"utf-8\"\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Play\"";
const char POSITION_CT[] =
    "text/xml; charset=\"utf-8\"\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetPositionInfo\"";
// Starts with "Get" but goes on in lower case, so a check of the first three letters alone would
// take it for a read. It has to be treated like Play.
const char GETAWAY_CT[] =
    "text/xml; charset=\"utf-8\"\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Getaway\"";
// A read that is still not coalesced. Tests that count connections use it because each call then
// really goes out.
const char STATE_CT[] =
    "text/xml; charset=\"utf-8\"\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"";

// One exchange's outcome, with the texts copied out and handed back.
struct Outcome {
  int rc = 0;
  long code = 0;
  // Kept apart from the text because a std::string cannot tell a null body from an empty one: a
  // 204 must give a non-null body, a failed exchange none.
  bool has_body = false;
  std::string body, err;
};

// A null post_body selects a GET, and ct is then ignored. The default ct is a Browse, so two equal
// POSTs in a row may be coalesced unless the caller passes another action or turns that off.
Outcome run(velkor_io &io, const std::string &url, const char *post_body = nullptr,
            const char *ct = SOAP_CT) {
  Outcome o;
  // Both start null, and code starts at 0, so whatever a failed exchange leaves unset reads as
  // absent.
  char *body = nullptr, *err = nullptr;
  o.rc = post_body ? io.http_post(io.ctx, url.c_str(), post_body, ct, &body, &o.code, &err)
                   : io.http_get(io.ctx, url.c_str(), &body, &o.code, &err);
  o.has_body = body != nullptr;
  if (body) o.body = body;
  if (err) o.err = err;
  // Both pointers go back through the transport's own free_buf, null or not, and only after their
  // texts have been copied.
  io.free_buf(io.ctx, body);
  io.free_buf(io.ctx, err);
  return o;
}

struct Transport {
  velkor_io io{};
  // A constructor cannot use ASSERT, so a failed open is recorded and the test runs on. Without an
  // argument the options are all zero, which selects the defaults.
  explicit Transport(lqdmc_http_opts o = {}) { EXPECT_EQ(lqdmc_http_open(&io, &o), 0); }
  ~Transport() { lqdmc_http_close(&io); }
};

TEST(HttpTransport, DeliversBodyAndStatusOfEveryAnswer) {
  struct Case {
    int status;
    const char *body;
  } cases[] = {{200, "<root/>"}, {204, ""}, {401, "denied"}, {404, "not here"}, {500, "<Fault/>"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    // A new server and transport for each status keep the request list at exactly one entry. The
    // handler holds c by reference, which outlives the server within the iteration.
    LoopServer srv([&](const LoopRequest &) { return LoopReply{c.status, c.body}; });
    lqdmc_http_opts o{};
    o.user_agent = "lqdmc-test/1";
    Transport t(o);
    Outcome got = run(t.io, srv.url("/desc.xml"));
    // An HTTP error status is not a transport failure: a 401 or 500 still returns 0, and only code
    // tells them apart from a 200.
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.code, c.status);
    EXPECT_TRUE(got.has_body);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.err, "");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/desc.xml");
    EXPECT_EQ(reqs[0].header("User-Agent"), "lqdmc-test/1");
  }
}

TEST(HttpTransport, SendsTheEmbeddedSoapActionLineAsItsOwnHeader) {
  LoopServer srv([](const LoopRequest &) { return LoopReply{200, "<ok/>"}; });
  Transport t;
  std::string body(3000, 'x');  // long enough that curl would ask for 100-continue
  Outcome got = run(t.io, srv.url("/ctl/cds"), body.c_str());
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.body, "<ok/>");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/xml; charset=\"utf-8\"");
  // The one content-type argument has to arrive as two headers, split at the CRLF, with the quotes
  // kept as part of the SOAPACTION value.
  EXPECT_EQ(reqs[0].header("SOAPACTION"),
            "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
  // With an Expect header the client would hold the body back until an interim answer or a
  // time-out, delaying every large POST.
  EXPECT_EQ(reqs[0].header("Expect"), "(none)");
  EXPECT_EQ(reqs[0].body, body);
}

TEST(HttpTransport, RefusesContentTypesThatWouldRewriteTheRequest) {
  LoopServer srv([](const LoopRequest &) { return LoopReply{200, "<ok/>"}; });
  Transport t;
  const char *cases[] = {
      "text/xml\r\n",                   // an empty line would end the headers
      "text/xml\nX-Injected: 1",        // a bare line feed
      "text/xml\r\nX-Bad: 1\rX-Two: 2", // a bare carriage return
      "text/xml\r\nno colon here",      // not a header line
  };
  for (const char *ct : cases) {
    SCOPED_TRACE(ct);
    Outcome got = run(t.io, srv.url("/ctl"), "<x/>", ct);
    EXPECT_NE(got.rc, 0);
    EXPECT_FALSE(got.has_body);
    EXPECT_EQ(got.err, "content type holds a malformed header line");
  }
  // Counted after all four cases: the refusal has to come before anything is sent, not after an
  // answer was received and dropped.
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(HttpTransport, ConsecutiveExchangesOfAThreadShareOneConnection) {
  LoopServer srv([](const LoopRequest &) { return LoopReply{200, "<StateResponse/>"}; });
  {
    Transport t;
    // The four requests are identical, but the action is not a Browse, so none is answered from
    // the previous answer. Each needs a connection, which makes the count of 1 mean reuse.
    for (int i = 0; i < 4; i++) EXPECT_EQ(run(t.io, srv.url("/ctl/avt"), "<State/>", STATE_CT).rc, 0);
    EXPECT_EQ(srv.connections(), 1);
    // The transport's own count of connections made has to agree with what the server accepted.
    EXPECT_EQ(lqdmc_http_connects(&t.io), 1u);
    // A second thread has a handle, and so a connection, of its own.
    std::thread other([&] {
      // Two requests over one new connection bring the totals to six requests and two connections.
      for (int i = 0; i < 2; i++) EXPECT_EQ(run(t.io, srv.url("/ctl/avt"), "<State/>", STATE_CT).rc, 0);
    });
    other.join();
    EXPECT_EQ(srv.connections(), 2);
    EXPECT_EQ(lqdmc_http_connects(&t.io), 2u);
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 6u);
  // The second thread starts only after the first four exchanges have finished, so the first four
  // entries are surely this thread's.
  for (int i = 0; i < 4; i++) EXPECT_EQ(reqs[i].conn, 1);

  LoopServer fresh([](const LoopRequest &) { return LoopReply{200, "<BrowseResponse/>"}; });
  lqdmc_http_opts o{};
  // With reuse off, the same four requests cost four connections instead of one.
  o.no_reuse = 1;
  Transport t(o);
  for (int i = 0; i < 4; i++) EXPECT_EQ(run(t.io, fresh.url("/ctl/avt"), "<State/>", STATE_CT).rc, 0);
  EXPECT_EQ(fresh.connections(), 4);
  EXPECT_EQ(lqdmc_http_connects(&t.io), 4u);
}

// One step of a coalescing case: a request, and whether the server must
// see it.
struct Step {
  const char *path;      // nullptr: a GET of /desc.xml
  const char *body;
  const char *ct;
  // When false, the server's request count must stay as it was and the body must equal that of the
  // step before.
  bool reaches_server;
  int other_device = 0;  // 1: sent to the second server instead
  int pause_ms = 0;      // waited before the step
};

TEST(HttpTransport, CoalescesOnlyAnIdenticalBrowseThatFollowsAtOnce) {
  struct Case {
    const char *name;
    // Here 0 leaves coalescing on with its default window, a positive value sets the window in
    // milliseconds, and -1 turns it off.
    long coalesce_ms;
    int status;
    std::vector<Step> steps;
  } cases[] = {
      {"a page's four identical POSTs: one exchange", 0, 200,
       {{"/ctl/cds", "<p1/>", SOAP_CT, true}, {"/ctl/cds", "<p1/>", SOAP_CT, false},
        {"/ctl/cds", "<p1/>", SOAP_CT, false}, {"/ctl/cds", "<p1/>", SOAP_CT, false}}},
      {"another body, URL or action text is another request", 0, 200,
       {{"/ctl/cds", "<p1/>", SOAP_CT, true}, {"/ctl/cds", "<p2/>", SOAP_CT, true},
        {"/ctl/cds2", "<p2/>", SOAP_CT, true},
        {"/ctl/cds2", "<p2/>", "text/xml\r\nSOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", true}}},
      {"any request to the device between ends the reuse", 0, 200,
       {{"/ctl/cds", "<p1/>", SOAP_CT, true}, {nullptr, nullptr, nullptr, true},
        {"/ctl/cds", "<p1/>", SOAP_CT, true}, {"/ctl/avt", "<play/>", PLAY_CT, true},
        {"/ctl/cds", "<p1/>", SOAP_CT, true}, {"/ctl/cds", "<p1/>", SOAP_CT, false}}},
      {"a request to another device does not", 0, 200,
       {{"/ctl/cds", "<p1/>", SOAP_CT, true}, {"/ctl/avt", "<play/>", PLAY_CT, true, 1},
        {"/ctl/cds", "<p1/>", SOAP_CT, false}}},
      {"other actions always go to the network", 0, 200,
       {{"/ctl/avt", "<play/>", PLAY_CT, true}, {"/ctl/avt", "<play/>", PLAY_CT, true},
        {"/ctl/avt", "<s/>", STATE_CT, true}, {"/ctl/avt", "<s/>", STATE_CT, true},
        {nullptr, nullptr, nullptr, true}, {nullptr, nullptr, nullptr, true}}},
      {"an answer other than 200 is not reused", 0, 500,
       {{"/ctl/cds", "<p1/>", SOAP_CT, true}, {"/ctl/cds", "<p1/>", SOAP_CT, true}}},
      {"past the window the server is asked again", 30, 200,
       {{"/ctl/cds", "<p1/>", SOAP_CT, true}, {"/ctl/cds", "<p1/>", SOAP_CT, false},
        {"/ctl/cds", "<p1/>", SOAP_CT, true, 0, 120}}},
      {"coalescing off", -1, 200,
       {{"/ctl/cds", "<p1/>", SOAP_CT, true}, {"/ctl/cds", "<p1/>", SOAP_CT, true}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Numbers the answers, so a reused one can be told from a fresh one even when the request
    // bodies are equal. In the case with requests in between, the six steps yield n = 1, 2, 3, 4,
    // 5 and 5 again: only the last Browse directly follows its twin.
    int served = 0;
    LoopServer srv([&](const LoopRequest &r) {
      return LoopReply{c.status, "<answer n=\"" + std::to_string(++served) + "\">" + r.body + "</answer>"};
    });
    LoopServer other([](const LoopRequest &) { return LoopReply{200, "<other/>"}; });
    lqdmc_http_opts o{};
    o.coalesce_ms = c.coalesce_ms;
    Transport t(o);
    size_t want = 0;
    unsigned long coalesced = 0;
    std::string last;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step &st = c.steps[i];
      SCOPED_TRACE(i);
      // The 120 ms pause is four times the 30 ms window, so the stored answer has surely expired
      // when the request goes out.
      if (st.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(st.pause_ms));
      LoopServer &to = st.other_device ? other : srv;
      Outcome got = st.path ? run(t.io, to.url(st.path), st.body, st.ct) : run(t.io, to.url("/desc.xml"));
      EXPECT_EQ(got.rc, 0) << got.err;
      EXPECT_EQ(got.code, st.other_device ? 200 : c.status);
      // Steps sent to the second server leave want and last alone: they must neither add a request
      // to the first server nor end the reuse of its last answer.
      if (!st.other_device) {
        if (st.reaches_server) want++;
        else EXPECT_EQ(got.body, last) << "a coalesced answer is the one before, byte for byte";
        coalesced += !st.reaches_server;
        last = got.body;
      }
      // Checked after each step, not just at the end, so a request wrongly sent or withheld is
      // reported with its step number.
      EXPECT_EQ(srv.requests().size(), want);
    }
    lqdmc_http_counts n;
    lqdmc_http_get_counts(&t.io, &n);
    EXPECT_EQ(n.coalesced, coalesced);
    // Exchanges counts every call, coalesced or not and to either server; sent counts only those
    // that went out. The page of four identical POSTs gives 4 exchanges, 3 coalesced and 1 sent.
    EXPECT_EQ(n.exchanges, c.steps.size());
    EXPECT_EQ(n.sent, c.steps.size() - coalesced);
  }
}

// A server that, like some real ones, closes a kept connection without
// saying so: right after each answer; when the next request arrives (which
// then meets a reset and is never read); or after reading the next request
// without answering it (as a server that fails while acting would).
class SilentCloser {
 public:
  enum Mode { AFTER_ANSWER, ON_NEXT_REQUEST, READ_NEXT_THEN_CLOSE };
  // Binds to port 0, so the kernel picks a free port, which getsockname then reads back for url().
  // The socket is listening before the constructor returns, so a client can connect even before
  // the thread first accepts.
  explicit SilentCloser(Mode m) : mode_(m) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (sockaddr *)&a, sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    // Started in the body and last: the loop uses fd_, and also mu_ and served_, which are
    // declared after thread_ and would not exist yet if the initialiser list started it.
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the loop notices stop_ within about one 20 ms poll, and the socket is
  // closed only after the join, so the thread never polls a descriptor that is closed or already
  // used for something else.
  ~SilentCloser() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(const char *path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The requests read, as "METHOD body".
  std::vector<std::string> served() {
    std::lock_guard<std::mutex> g(mu_);
    return served_;
  }

 private:
  // Waits in slices of 20 ms so that stop_ can end it. It also returns true when the peer has hung
  // up; the recv that follows then reports the end.
  bool wait_readable(int c) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Reads one request; false when the connection ended first.
  bool read_request(int c, std::string &out) {
    std::string buf;
    size_t end, length = 0;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[4096];
      if (!wait_readable(c)) return false;
      ssize_t n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, (size_t)n);
    }
    // The match must lie before the blank line, so the same words in a body do not count. The 16
    // is the length of the searched text; a request without the header, such as a GET, has length
    // 0.
    size_t cl = buf.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(buf.substr(cl + 16));
    // The 4 covers the blank line's CRLF CRLF. Reading goes on until the whole body is there,
    // because headers and body may arrive in separate pieces.
    while (buf.size() < end + 4 + length) {
      char tmp[4096];
      if (!wait_readable(c)) return false;
      ssize_t n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, (size_t)n);
    }
    // Keeps the first word of the request line and the body, so a Play is recorded as "POST
    // <play/>" and a GET as "GET " with nothing after the space.
    out = buf.substr(0, buf.find(' ')) + " " + buf.substr(end + 4, length);
    return true;
  }
  // Handles one connection at a time and answers at most one request on each. A client's new
  // connection waits in the listen queue until the current one is closed.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      if (read_request(c, req)) {
        {
          std::lock_guard<std::mutex> g(mu_);
          served_.push_back(req);
        }
        // n is the number of requests read so far, this one included, so an answer tells which
        // reading produced it. served() takes mu_ itself, so the lock above must be released
        // first.
        std::string body = "<ok n=\"" + std::to_string(served().size()) + "\"/>";
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        // The answer carries no Connection header, which in HTTP/1.1 means the connection stays
        // open; that is why the client keeps it. MSG_NOSIGNAL stops a vanished client from killing
        // the process with SIGPIPE.
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
        // The next request arrives on a socket about to close unread:
        // the client meets a reset.
        if (mode_ == ON_NEXT_REQUEST) wait_readable(c);
        // Recorded before the close below, so a client that has seen the connection end finds the
        // request in served(). No answer follows.
        if (mode_ == READ_NEXT_THEN_CLOSE && read_request(c, req)) {
          std::lock_guard<std::mutex> g(mu_);
          served_.push_back(req);
        }
      }
      close(c);
    }
  }
  Mode mode_;
  int fd_ = -1, port_ = 0;
  // Atomic because the destroying thread sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> served_;
};

TEST(HttpTransport, SurvivesAServerThatClosesSilentlyAfterEachAnswer) {
  SilentCloser srv(SilentCloser::AFTER_ANSWER);
  Transport t;
  // Null stands for a GET. No two neighbours are alike, so coalescing cannot hide an exchange.
  const char *bodies[] = {nullptr, "<b1/>", "<play/>", nullptr, "<b2/>", "<play/>"};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    const char *b = bodies[i];
    // The second character tells the bodies apart: the 'p' of "<play/>" selects Play, the 'b' of
    // "<b1/>" a Browse.
    Outcome got = b ? run(t.io, srv.url("/ctl"), b, b[1] == 'p' ? PLAY_CT : SOAP_CT) : run(t.io, srv.url("/desc.xml"));
    EXPECT_EQ(got.rc, 0) << got.err;
    // Request i must get answer i + 1: a reused answer would repeat a number, and a request read
    // twice would skip one.
    EXPECT_EQ(got.body, "<ok n=\"" + std::to_string(i + 1) + "\"/>");
  }
  // Every request was read once; each closed connection was seen closed
  // before it was used again.
  auto served = srv.served();
  EXPECT_EQ(served.size(), 6u);
  // The first closed connection is seen closed before it is used again,
  // or, when the close is still on its way, met by a Browse that is sent
  // again (on a loaded machine the close may be seen both ways); from then
  // on every request gets a fresh connection, so the Plays never meet a
  // closed one.
  lqdmc_http_counts n;
  lqdmc_http_get_counts(&t.io, &n);
  EXPECT_GE(n.stale + n.resent, 1u);
  EXPECT_LE(n.stale + n.resent, 2u);
  // Whether a closed connection is noticed early or met by a request that is then resent, the
  // answer needs one new connection, so six answers take six.
  EXPECT_EQ(n.connects, 6u);
}

TEST(HttpTransport, ResendsOnlyWhatCannotTakeEffectTwice) {
  // The second request of each case goes out on a kept connection that the
  // server closes under it.
  using M = SilentCloser;
  struct Case {
    const char *name;
    M::Mode mode;
    const char *body;  // nullptr: a GET
    const char *ct;
    bool resent;
    // Includes the GET that sets up the kept connection. Unread and resent gives 2: setup and
    // resend. Read and resent gives 3: setup, the unanswered reading and the resend. Read and not
    // resent gives 2.
    size_t served;  // requests the server read
  } cases[] = {
      // Closed unread, which the client meets as a reset: nothing can have
      // taken effect, everything is resent.
      {"a GET, unread", M::ON_NEXT_REQUEST, nullptr, nullptr, true, 2},
      {"a Browse, unread", M::ON_NEXT_REQUEST, "<b/>", SOAP_CT, true, 2},
      {"an AVTransport action, unread", M::ON_NEXT_REQUEST, "<play/>", PLAY_CT, true, 2},
      // Read, then closed without an answer: only reads are resent.
      {"a GET, read", M::READ_NEXT_THEN_CLOSE, nullptr, nullptr, true, 3},
      {"a Browse, read", M::READ_NEXT_THEN_CLOSE, "<b/>", SOAP_CT, true, 3},
      {"an AVTransport action, read", M::READ_NEXT_THEN_CLOSE, "<play/>", PLAY_CT, false, 2},
      // A Get action only reads, like Browse.
      {"GetPositionInfo, read", M::READ_NEXT_THEN_CLOSE, "<pos/>", POSITION_CT, true, 3},
      {"a Get-like name that is not one, read", M::READ_NEXT_THEN_CLOSE, "<play/>", GETAWAY_CT, false, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SilentCloser srv(c.mode);
    lqdmc_http_opts o{};
    o.coalesce_ms = -1;
    Transport t(o);
    // Sets up the kept connection that the second request will use. Asserted, because without it
    // the case would test nothing.
    ASSERT_EQ(run(t.io, srv.url("/desc.xml")).rc, 0);
    Outcome got = c.body ? run(t.io, srv.url("/ctl"), c.body, c.ct) : run(t.io, srv.url("/desc.xml"));
    auto served = srv.served();
    EXPECT_EQ(served.size(), c.served);
    if (c.resent) {
      EXPECT_EQ(got.rc, 0) << got.err;
      // The answer must come from the last reading: n="3" when the second was read and dropped,
      // n="2" when it was never read.
      EXPECT_EQ(got.body, "<ok n=\"" + std::to_string(c.served) + "\"/>");
      EXPECT_EQ(lqdmc_http_connects(&t.io), 2u);
    } else {
      EXPECT_NE(got.rc, 0);
      EXPECT_FALSE(got.has_body);
      // The text has to tell the caller that the outcome is unknown, so that the action is not
      // simply repeated.
      EXPECT_EQ(got.err, "the server closed the connection without answering; the request was not sent "
                         "again, as the action may have taken effect");
      EXPECT_LE(std::count(served.begin(), served.end(), "POST <play/>"), 1) << "never read twice";
    }
  }
}

TEST(HttpTransport, ASlowAnswerFailsAtTheTotalTimeOut) {
  LoopServer srv([](const LoopRequest &) { return LoopReply{200, "late", 3000}; });
  lqdmc_http_opts o{};
  o.total_ms = 200;
  Transport t(o);
  auto t0 = std::chrono::steady_clock::now();
  Outcome got = run(t.io, srv.url("/desc.xml"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(got.rc, 0);
  EXPECT_FALSE(got.has_body);
  EXPECT_NE(got.err.find("timed out"), std::string::npos) << got.err;
  // The bound lies well above the 200 ms limit to allow for a loaded machine, yet below the 3000
  // ms delay, so a client that waited for the answer would still fail here.
  EXPECT_LT(ms, 2500);
}

TEST(HttpTransport, ARefusedConnectionFailsWithATextNamingIt) {
  int port;
  {
    LoopServer gone([](const LoopRequest &) { return LoopReply{}; });
    // The server exists only to find a port; once its scope ends nothing listens there, and the
    // connection is refused.
    port = gone.port();
  }
  Transport t;
  Outcome got = run(t.io, "http://127.0.0.1:" + std::to_string(port) + "/desc.xml");
  EXPECT_NE(got.rc, 0);
  EXPECT_FALSE(got.has_body);
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_NE(got.err.find("onnect"), std::string::npos) << got.err;
}

TEST(HttpTransport, ABodyOverTheCapFailsCleanly) {
  struct Case {
    // The cap is inclusive: 1000 bytes pass and 1001 fail. A chunked answer does not announce its
    // length, so there the limit has to act while the data arrives; with a length it can act
    // earlier.
    size_t size;
    bool chunked;
    bool passes;
  } cases[] = {{1000, false, true}, {1000, true, true}, {1001, false, false},
               {5000, false, false}, {5000, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.chunked ? " chunked" : " with length"));
    std::string big(c.size, 'b');
    LoopServer srv([&](const LoopRequest &) { return LoopReply{200, big, 0, c.chunked}; });
    lqdmc_http_opts o{};
    o.max_body = 1000;
    Transport t(o);
    Outcome got = run(t.io, srv.url("/big"));
    if (c.passes) {
      EXPECT_EQ(got.rc, 0);
      EXPECT_EQ(got.body.size(), c.size);
    } else {
      EXPECT_NE(got.rc, 0);
      EXPECT_FALSE(got.has_body);
      EXPECT_EQ(got.err, "response body over the 1000-byte cap");
    }
  }
}

// A GET's redirects are followed under the host's rule (the library's
// lqdmc_check_redirect for lqdmc), or to the same origin without one; a
// POST's never.
TEST(HttpTransport, RedirectsFollowOnlyTheRule) {
  // The other origin is the same server under another port text's host
  // (localhost), so a request that got there would be seen.
  LoopServer srv([&](const LoopRequest &r) {
    LoopReply a;
    // The last field is the redirect's target. A path stays on this origin, while the localhost
    // URL names another host but leads to this same server.
    if (r.target == "/same") a = {302, "", 0, false, "/d.xml"};
    else if (r.target == "/other") a = {302, "", 0, false, "http://localhost:" + std::to_string(srv.port()) + "/d.xml"};
    else if (r.target == "/loop") a = {302, "", 0, false, "/loop"};
    else if (r.target == "/file") a = {302, "", 0, false, "file:///etc/passwd"};
    else a = {200, "<root/>"};
    return a;
  });
  struct c {
    const char *path;
    bool with_rule;  // the library's rule, under url_policy strict
    const char *post_ct;
    int rc;
    long code;
    // A fragment to be found in the error text, not the whole of it.
    const char *err;
  } cases[] = {
      {"/same", false, nullptr, 0, 200, ""},
      {"/other", false, nullptr, -1, 0, "redirect from"},
      {"/same", true, nullptr, 0, 200, ""},
      {"/other", true, nullptr, -1, 0, "refused"},
      {"/loop", false, nullptr, -1, 0, "more than 5 redirects"},
      {"/file", false, nullptr, -1, 0, "refused"},
      {"/same", false, SOAP_CT, 0, 302, ""},  // a POST's redirect is the answer
  };
  // This setting belongs to the library, not to one transport, so it holds for every row; the rows
  // with the rule depend on it.
  ASSERT_EQ(lqdmc_config("url_policy", nullptr), 0);
  for (const c &k : cases) {
    SCOPED_TRACE(std::string(k.path) + (k.with_rule ? " with the rule" : "") + (k.post_ct ? " POST" : ""));
    lqdmc_http_opts o{};
    if (k.with_rule) o.redirect_ok = lqdmc_check_redirect;
    Transport t(o);
    // All rows share one server, so only the requests from here on belong to this row.
    size_t before = srv.requests().size();
    Outcome got = run(t.io, srv.url(k.path), k.post_ct ? "<x/>" : nullptr, k.post_ct ? k.post_ct : SOAP_CT);
    EXPECT_EQ(got.rc, k.rc) << got.err;
    // A refused redirect reports code 0, not the 302 that the server did send.
    EXPECT_EQ(got.code, k.code);
    EXPECT_NE(got.err.find(k.err), std::string::npos) << got.err;
    auto reqs = srv.requests();
    // Fails only when the Host header begins with localhost, which would mean that a request
    // reached the other origin.
    for (size_t i = before; i < reqs.size(); i++) EXPECT_NE(reqs[i].header("Host").find("localhost"), 0u);
  }
}

TEST(HttpTransport, ThePoolRunsWorkOnItsThreadsUntilNothingIsLeft) {
  // Static, so the lambda below can use them without capturing; only a lambda without captures
  // converts to a plain function pointer.
  static std::atomic<int> left{40}, done{0};
  auto work = []() -> int {
    int n = left.fetch_sub(1);
    // fetch_sub returns the value before the subtraction, so the forty jobs see 40 down to 1. A
    // call that sees 0 or less puts its take back and reports that nothing is left.
    if (n <= 0) {
      left.fetch_add(1);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done++;
    return 1;
  };
  lqdmc_http_pool *p = lqdmc_http_pool_start(6, work);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(lqdmc_http_pool_stop(p, -1), 0);
  // Read right after the stop, so stopping with -1 must let the threads finish all forty jobs
  // before it returns.
  EXPECT_EQ(done.load(), 40);
  // No work function means no pool, and stopping a null pool succeeds.
  EXPECT_EQ(lqdmc_http_pool_start(4, nullptr), nullptr);
  EXPECT_EQ(lqdmc_http_pool_stop(nullptr, 0), 0);
}

TEST(HttpTransport, TheLibraryFetchesADescriptionThroughIt) {
  const std::string desc =
      "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
      "<friendlyName>Loop NAS</friendlyName><UDN>uuid:100p-0001</UDN></device></root>";
  LoopServer srv([&](const LoopRequest &r) {
    return r.target == "/desc.xml" ? LoopReply{200, desc} : LoopReply{404, ""};
  });
  Transport t;
  ASSERT_EQ(lqdmc_set_io(&t.io), 0);
  std::string reply = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
                      "USN: uuid:100p-0001::urn:schemas-upnp-org:device:MediaServer:1\r\n"
                      "LOCATION: " + srv.url("/desc.xml") + "\r\n\r\n";
  // The fetch happens inside this call, which is why the device can be looked up right after it
  // and why the dead address below shows up in the return value.
  EXPECT_EQ(lqdmc_fake_ssdp(reply.c_str(), nullptr), 0) << lqdmc_last_error();
  EXPECT_GE(lqdmc_find_device("uuid:100p-0001"), 0);
  // Nothing answers here: the library quotes the transport's text.
  std::string dead = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
                     "USN: uuid:100p-0002::urn:schemas-upnp-org:device:MediaServer:1\r\n"
                     "LOCATION: http://127.0.0.1:1/desc.xml\r\n\r\n";
  EXPECT_EQ(lqdmc_fake_ssdp(dead.c_str(), nullptr), LQDMC_E_DATA);
  EXPECT_NE(std::string(lqdmc_last_error()).find("description fetch failed: "), std::string::npos);
  // Detaches the library before t's destructor closes the transport. The devices are cleared as
  // well, since the table outlives this test.
  lqdmc_set_io(nullptr);
  lqdmc_devices_clear();
}

}  // namespace

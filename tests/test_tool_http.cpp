// The host program's HTTP transport (tools/lqdmc_http.c) against a server
// of the test's own on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "loop_http_server.h"
#include "lqdmc.h"
#include "lqdmc_http.h"

namespace {

const char SOAP_CT[] =
    "text/xml; charset=\"utf-8\"\r\n"
    "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";

// One exchange's outcome, with the texts copied out and handed back.
struct Outcome {
  int rc = 0;
  long code = 0;
  bool has_body = false;
  std::string body, err;
};

Outcome run(velkor_io &io, const std::string &url, const char *post_body = nullptr,
            const char *ct = SOAP_CT) {
  Outcome o;
  char *body = nullptr, *err = nullptr;
  o.rc = post_body ? io.http_post(io.ctx, url.c_str(), post_body, ct, &body, &o.code, &err)
                   : io.http_get(io.ctx, url.c_str(), &body, &o.code, &err);
  o.has_body = body != nullptr;
  if (body) o.body = body;
  if (err) o.err = err;
  io.free_buf(io.ctx, body);
  io.free_buf(io.ctx, err);
  return o;
}

struct Transport {
  velkor_io io{};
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
    LoopServer srv([&](const LoopRequest &) { return LoopReply{c.status, c.body}; });
    lqdmc_http_opts o{};
    o.user_agent = "lqdmc-test/1";
    Transport t(o);
    Outcome got = run(t.io, srv.url("/desc.xml"));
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
  EXPECT_EQ(reqs[0].header("SOAPACTION"),
            "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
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
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(HttpTransport, ConsecutiveExchangesOfAThreadShareOneConnection) {
  LoopServer srv([](const LoopRequest &) { return LoopReply{200, "<BrowseResponse/>"}; });
  {
    Transport t;
    for (int i = 0; i < 4; i++) EXPECT_EQ(run(t.io, srv.url("/ctl/cds"), "<Browse/>").rc, 0);
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_EQ(lqdmc_http_connects(&t.io), 1u);
    // A second thread has a handle, and so a connection, of its own.
    std::thread other([&] {
      for (int i = 0; i < 2; i++) EXPECT_EQ(run(t.io, srv.url("/ctl/cds"), "<Browse/>").rc, 0);
    });
    other.join();
    EXPECT_EQ(srv.connections(), 2);
    EXPECT_EQ(lqdmc_http_connects(&t.io), 2u);
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(reqs[i].conn, 1);

  LoopServer fresh([](const LoopRequest &) { return LoopReply{200, "<BrowseResponse/>"}; });
  lqdmc_http_opts o{};
  o.no_reuse = 1;
  Transport t(o);
  for (int i = 0; i < 4; i++) EXPECT_EQ(run(t.io, fresh.url("/ctl/cds"), "<Browse/>").rc, 0);
  EXPECT_EQ(fresh.connections(), 4);
  EXPECT_EQ(lqdmc_http_connects(&t.io), 4u);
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
  EXPECT_LT(ms, 2500);
}

TEST(HttpTransport, ARefusedConnectionFailsWithATextNamingIt) {
  int port;
  {
    LoopServer gone([](const LoopRequest &) { return LoopReply{}; });
    port = gone.port();
  }
  Transport t;
  Outcome got = run(t.io, "http://127.0.0.1:" + std::to_string(port) + "/desc.xml");
  EXPECT_NE(got.rc, 0);
  EXPECT_FALSE(got.has_body);
  EXPECT_NE(got.err.find("onnect"), std::string::npos) << got.err;
}

TEST(HttpTransport, ABodyOverTheCapFailsCleanly) {
  struct Case {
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
  EXPECT_EQ(lqdmc_fake_ssdp(reply.c_str(), nullptr), 0) << lqdmc_last_error();
  EXPECT_GE(lqdmc_find_device("uuid:100p-0001"), 0);
  // Nothing answers here: the library quotes the transport's text.
  std::string dead = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
                     "USN: uuid:100p-0002::urn:schemas-upnp-org:device:MediaServer:1\r\n"
                     "LOCATION: http://127.0.0.1:1/desc.xml\r\n\r\n";
  EXPECT_EQ(lqdmc_fake_ssdp(dead.c_str(), nullptr), LQDMC_E_DATA);
  EXPECT_NE(std::string(lqdmc_last_error()).find("description fetch failed: "), std::string::npos);
  lqdmc_set_io(nullptr);
  lqdmc_devices_clear();
}

}  // namespace

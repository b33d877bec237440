// The scripted transport: GET and POST routes, their counts, failing routes,
// allocation failures, and SSDP injection outcomes that belong to it.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "io/io_fake.h"
#include "lqdmc.h"

namespace {

// One answer of the scripted transport, its texts copied out and handed
// back through free_buf as the library does.
struct answer {
  // A null text and an empty one both become an empty string in body and err, so these flags
  // record which it was.
  int rc;
  long code;
  bool has_body, has_err;
  std::string body, err;
};

// Copies both texts before handing them back, as the pointers are dead afterwards. Null pointers
// are handed back too, since a successful answer has no error text and a failed one no body.
answer take(int rc, long code, char *body, char *err) {
  const velkor_io *io = lqdmc_io_fake();
  answer a{rc, code, body != nullptr, err != nullptr, body ? body : "", err ? err : ""};
  io->free_buf(io->ctx, body);
  io->free_buf(io->ctx, err);
  return a;
}

answer get(const char *url) {
  const velkor_io *io = lqdmc_io_fake();
  // The outputs start as values the transport must overwrite, so one that it left alone cannot
  // pass for a null it set; post starts from null and does not check this.
  char *body = reinterpret_cast<char *>(1), *err = reinterpret_cast<char *>(1);
  long code = -1;
  int rc = io->http_get(io->ctx, url, &body, &code, &err);
  return take(rc, code, body, err);
}

answer post(const char *url, const char *body_text) {
  const velkor_io *io = lqdmc_io_fake();
  char *body = nullptr, *err = nullptr;
  long code = -1;
  int rc = io->http_post(io->ctx, url, body_text, "text/xml", &body, &code, &err);
  return take(rc, code, body, err);
}

class Fake : public ::testing::Test {
 protected:
  // Routes, counts, the transport in use and the device registry are library-wide, so each test
  // starts by putting them in a known state.
  void SetUp() override {
    lqdmc_fake_reset();
    lqdmc_use_fake();
    lqdmc_devices_clear();
  }
  void TearDown() override {
    // Ends an allocation failure that is still armed, which matters when an ASSERT left the test
    // before its own call to do so.
    lq_alloc_fail(0, 0);
    lqdmc_fake_reset();
  }
};

TEST_F(Fake, AnswersOnlyTheExactUrl) {
  ASSERT_EQ(lqdmc_fake_set("http://h:1/a", 200, "A"), 0);
  answer a = get("http://h:1/a");
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "A");
  EXPECT_FALSE(a.has_err);
  for (const char *url : {"http://H:1/a", "http://h:1/A", "http://h:1/a/", "http://h:1/"}) {
    SCOPED_TRACE(url);
    answer m = get(url);
    EXPECT_EQ(m.rc, -1);
    EXPECT_FALSE(m.has_body);
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.err, "fake: no route for this URL");
  }
  answer n = get(nullptr);
  EXPECT_EQ(n.err, "fake: no route for this URL");
  // Requests without a route are not counted.
  EXPECT_EQ(lqdmc_fake_calls(nullptr), 1);
}

TEST_F(Fake, SettingAgainReplacesTheAnswerAndKeepsTheCount) {
  ASSERT_EQ(lqdmc_fake_set("u", 200, "first"), 0);
  get("u");
  ASSERT_EQ(lqdmc_fake_set("u", 404, "second"), 0);
  answer a = get("u");
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.body, "second");
  EXPECT_EQ(lqdmc_fake_calls("u"), 2);
  // An unknown URL counts 0 rather than giving an error.
  EXPECT_EQ(lqdmc_fake_calls("never set"), 0);
}

TEST_F(Fake, FailingRoutes) {
  ASSERT_EQ(lqdmc_fake_set("u", 200, "body"), 0);
  ASSERT_EQ(lqdmc_fake_fail("u", "connection refused"), 0);
  answer a = get("u");
  EXPECT_EQ(a.rc, -1);
  EXPECT_FALSE(a.has_body);
  EXPECT_EQ(a.err, "connection refused");
  ASSERT_EQ(lqdmc_fake_fail("u", nullptr), 0);
  EXPECT_EQ(get("u").err, "fake: transport failure");
  // Failed answers count as well: two requests, two calls.
  EXPECT_EQ(lqdmc_fake_calls("u"), 2);
  // Setting a body again clears the failure: a route has one or the other.
  ASSERT_EQ(lqdmc_fake_set("u", 201, "back"), 0);
  answer b = get("u");
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.body, "back");
  EXPECT_FALSE(b.has_err);
}

TEST_F(Fake, TotalCountsGetAndPostAnswersUntilReset) {
  ASSERT_EQ(lqdmc_fake_set("a", 200, "A"), 0);
  ASSERT_EQ(lqdmc_fake_fail("b", "down"), 0);
  ASSERT_EQ(lqdmc_fake_set_post("c", "Browse", 200, "<r/>"), 0);
  get("a");
  get("a");
  get("b");
  post("c", "<u:Browse/>");
  EXPECT_EQ(lqdmc_fake_calls("a"), 2);
  EXPECT_EQ(lqdmc_fake_calls("b"), 1);
  // Two for a, one for the failing b and one for the POST to c make 4, whether asked for with a
  // null URL or as the total.
  EXPECT_EQ(lqdmc_fake_calls(nullptr), 4);
  EXPECT_EQ(lqdmc_fake_total(), 4u);
  lqdmc_fake_reset();
  EXPECT_EQ(lqdmc_fake_calls(nullptr), 0);
  EXPECT_EQ(lqdmc_fake_calls("a"), 0);
  EXPECT_EQ(get("a").err, "fake: no route for this URL");
}

TEST_F(Fake, PostRoutesMatchUrlAndBodyText) {
  ASSERT_EQ(lqdmc_fake_set_post("ctl", "Browse", 200, "first"), 0);
  ASSERT_EQ(lqdmc_fake_set_post("ctl", "BrowseDirectChildren", 500, "second"), 0);
  ASSERT_EQ(lqdmc_fake_set("ctl", 200, "get answer"), 0);
  // Both texts occur: the route created first wins.
  answer a = post("ctl", "<BrowseFlag>BrowseDirectChildren</BrowseFlag>");
  // Browse is also found inside BrowseDirectChildren, so a narrower route has to be created before
  // a broader one to be reached.
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "first");
  // Setting the same pair again replaces its answer.
  ASSERT_EQ(lqdmc_fake_set_post("ctl", "Browse", 206, "replaced"), 0);
  EXPECT_EQ(post("ctl", "Browse").body, "replaced");
  // The text is matched case-sensitively; without a match the GET route
  // answers and counts the request.
  answer g = post("ctl", "browse");
  EXPECT_EQ(g.body, "get answer");
  // The two requests that a POST route answered are not in this figure: the count by URL covers
  // the GET route, which has answered once so far.
  EXPECT_EQ(lqdmc_fake_calls("ctl"), 1);
  answer n = post("ctl", nullptr);
  EXPECT_EQ(n.body, "get answer");
  EXPECT_EQ(post("other", "Browse").err, "fake: no route for this URL");
}

TEST_F(Fake, NullArguments) {
  // Lambdas without captures convert to plain function pointers, so one table can hold calls to
  // functions with different parameters.
  struct c {
    int (*call)();
    const char *msg;
  };
  const c cases[] = {
      {[] { return lqdmc_fake_set(nullptr, 200, "b"); }, "fake_set: null arg"},
      {[] { return lqdmc_fake_set("u", 200, nullptr); }, "fake_set: null arg"},
      {[] { return lqdmc_fake_fail(nullptr, "e"); }, "fake_fail: null arg"},
      {[] { return lqdmc_fake_set_post(nullptr, "x", 200, "r"); }, "fake_set_post: null arg"},
      {[] { return lqdmc_fake_set_post("u", nullptr, 200, "r"); }, "fake_set_post: null arg"},
      {[] { return lqdmc_fake_set_post("u", "x", 200, nullptr); }, "fake_set_post: null arg"},
      {[] { return lqdmc_fake_ssdp(nullptr, "10.0.0.1"); }, "fake_ssdp: null packet"},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.msg);
    EXPECT_EQ(k.call(), LQDMC_E_ARG);
    EXPECT_STREQ(lqdmc_last_error(), k.msg);
  }
  EXPECT_EQ(lqdmc_fake_calls(nullptr), 0);
}

TEST_F(Fake, OutOfMemoryLeavesRoutesAsTheyWere) {
  ASSERT_EQ(lqdmc_fake_set("u", 200, "old"), 0);
  ASSERT_EQ(lqdmc_fake_set_post("p", "x", 200, "old post"), 0);
  // The second argument is how many allocations fail; -1 keeps them failing until the call with
  // (0, 0), so each of the five setter calls meets the failure.
  lq_alloc_fail(0, -1);
  EXPECT_EQ(lqdmc_fake_set("u", 500, "new"), LQDMC_E_NOMEM);
  EXPECT_STREQ(lqdmc_last_error(), "out of memory");
  EXPECT_EQ(lqdmc_fake_fail("u", "e"), LQDMC_E_NOMEM);
  EXPECT_EQ(lqdmc_fake_set("new route", 200, "b"), LQDMC_E_NOMEM);
  EXPECT_EQ(lqdmc_fake_set_post("p", "x", 500, "new post"), LQDMC_E_NOMEM);
  EXPECT_EQ(lqdmc_fake_set_post("q", "x", 500, "r"), LQDMC_E_NOMEM);
  // Answering allocates copies as well, so the failures must be off before the routes are read
  // back.
  lq_alloc_fail(0, 0);
  answer a = get("u");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "old");
  EXPECT_EQ(post("p", "x").body, "old post");
  EXPECT_EQ(get("new route").err, "fake: no route for this URL");
  EXPECT_EQ(post("q", "x").err, "fake: no route for this URL");
  // Every partial copy was released again (the leak check of the sanitizer
  // build sees the rest).
}

TEST_F(Fake, OutOfMemoryWhileAnswering) {
  ASSERT_EQ(lqdmc_fake_set("u", 200, "body"), 0);
  ASSERT_EQ(lqdmc_fake_set_post("p", "x", 200, "resp"), 0);
  lq_alloc_fail(0, 1);  // the body copy fails, the error text's does not
  answer a = get("u");
  EXPECT_EQ(a.rc, -1);
  EXPECT_FALSE(a.has_body);
  EXPECT_EQ(a.err, "fake: oom");
  // Armed again, because the GET used up the single failure.
  lq_alloc_fail(0, 1);
  answer b = post("p", "x");
  EXPECT_EQ(b.rc, -1);
  EXPECT_FALSE(b.has_body);
  EXPECT_EQ(b.err, "fake: oom");
}

TEST_F(Fake, GrowsPastItsFirstCapacities) {
  // Each URL gets a GET and a POST route with different codes, 207 and 307 for i = 7, so a
  // mixed-up lookup shows. The string u dies with each round, so the routes must hold their own
  // copies.
  for (int i = 0; i < 40; i++) {
    std::string u = "http://h/" + std::to_string(i);
    ASSERT_EQ(lqdmc_fake_set(u.c_str(), 200 + i, u.c_str()), 0);
    ASSERT_EQ(lqdmc_fake_set_post(u.c_str(), "x", 300 + i, u.c_str()), 0);
  }
  for (int i = 0; i < 40; i++) {
    std::string u = "http://h/" + std::to_string(i);
    EXPECT_EQ(get(u.c_str()).code, 200 + i);
    EXPECT_EQ(post(u.c_str(), "x").code, 300 + i);
  }
}

TEST_F(Fake, SentPacketsAreNeverRecorded) {
  lqdmc_fake_store_packet("M-SEARCH * HTTP/1.1\r\n\r\n", "10.0.0.1");
  // The packet is accepted, yet indexes below, at and past the start give null.
  for (int i : {-1, 0, 1, 1000}) EXPECT_EQ(lqdmc_fake_ssdp_sent(i), nullptr);
}

TEST_F(Fake, InjectionOutcomes) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\n"
      "USN: uuid:abc::upnp:rootdevice\r\nLOCATION: http://10.0.0.9:80/d.xml\r\n\r\n";
  // The reply itself is accepted; the injection then fetches LOCATION within the same call, which
  // fails because no route was set, and the transport's text ends up in the message.
  EXPECT_EQ(lqdmc_fake_ssdp(reply.c_str(), "10.0.0.9"), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "description fetch failed: fake: no route for this URL");

  // The number in brackets tells the two refusals apart: 0 for a search request, -1 for a reply
  // that has neither USN nor LOCATION.
  EXPECT_EQ(lqdmc_fake_ssdp("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", nullptr), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "fake_ssdp: not a reply or alive NOTIFY (0)");
  EXPECT_EQ(lqdmc_fake_ssdp("HTTP/1.1 200 OK\r\nST: x\r\n\r\n", nullptr), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "fake_ssdp: not a reply or alive NOTIFY (-1)");

  const char *bye =
      "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\n"
      "USN: uuid:nobody::upnp:rootdevice\r\n\r\n";
  // A byebye from a device that is not in the registry is no error. The count of 0 also shows that
  // the failed reply above registered nothing.
  EXPECT_EQ(lqdmc_fake_ssdp(bye, nullptr), 0);
  EXPECT_EQ(lqdmc_device_count(), 0);
}

}  // namespace

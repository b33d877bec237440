// The host program's recordings: what --record writes reads back byte for
// byte, and a replay answers requests the way the recorded devices did.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "record.h"

namespace {

// Sets neither headers nor rc and error. A test that needs a failed transfer edits the returned
// copy.
Exchange get(const std::string &url, const std::string &body, long status = 200) {
  Exchange e;
  e.method = "GET";
  e.url = url;
  e.status = status;
  e.body = body;
  return e;
}

// The action is passed bare and quoted here, the way it stands in a SOAPACTION header. The status
// is fixed at 200, since the tests use this only for answered requests.
Exchange post(const std::string &url, const std::string &action, const std::string &request,
              const std::string &body) {
  Exchange e;
  e.method = "POST";
  e.url = url;
  e.headers = {"Content-Type: text/xml; charset=\"utf-8\"", "SOAPACTION: \"" + action + "\""};
  e.request = request;
  e.status = 200;
  e.body = body;
  return e;
}

// The space goes in before the Browse element and again before its arguments. Passing " "
// therefore gives a body with different bytes but the same action and arguments, which the replay
// tests use to tell matching by meaning from matching by exact text.
std::string browse_request(const std::string &args, const char *space = "") {
  return std::string("<?xml version=\"1.0\"?><s:Envelope><s:Body>") + space +
         "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + space + args +
         "</u:Browse></s:Body></s:Envelope>";
}

TEST(ToolRecord, RoundTripKeepsEveryByte) {
  Recording r;
  r.library = "1.0.0";
  // The UTF-8 bytes of a non-ASCII argument must come back unchanged.
  r.command = {"ls", "Caf\xC3\xA9", "4"};
  r.settings = {{"browse_page", "10"}};
  r.devices = {{"http://192.0.2.10:8200/desc.xml", "uuid:1", "urn:schemas-upnp-org:device:MediaServer:1"}};
  // The three bodies cover different paths: quotes, a newline and a tab that JSON has to escape;
  // \xE9 bytes that are not valid UTF-8 and so cannot stand in a JSON string; and an empty body on
  // a POST that has headers and a request.
  r.exchanges = {get("http://192.0.2.10:8200/desc.xml", "<root>\"quoted\"\n\ttabbed</root>"),
                 get("http://192.0.2.10:8200/latin1", "titre \xE9t\xE9 \x01", 404),
                 post("http://192.0.2.10:8200/ctl", "urn:x#Browse", "<Browse/>", "")};
  // A transfer that got no HTTP answer: nonzero rc, status 0 and an error text in place of a body.
  Exchange failed = get("http://192.0.2.10:8200/gone", "");
  failed.rc = -1;
  failed.status = 0;
  failed.error = "Failed to connect";
  failed.ms = 3001;
  r.exchanges.push_back(failed);

  std::string text = recording_json(r);
  EXPECT_NE(text.find("\"body_base64\""), std::string::npos);  // the Latin-1 body
  Recording back;
  std::string err;
  ASSERT_TRUE(recording_parse(text, back, err)) << err;
  EXPECT_EQ(back.library, r.library);
  EXPECT_EQ(back.command, r.command);
  EXPECT_EQ(back.settings, r.settings);
  ASSERT_EQ(back.devices.size(), 1u);
  EXPECT_EQ(back.devices[0].udn, "uuid:1");
  // Asserted, not just expected, because the loop below indexes both lists by the same i.
  ASSERT_EQ(back.exchanges.size(), r.exchanges.size());
  for (size_t i = 0; i < r.exchanges.size(); i++) {
    SCOPED_TRACE(i);
    const Exchange &a = r.exchanges[i], &b = back.exchanges[i];
    EXPECT_EQ(b.method, a.method);
    EXPECT_EQ(b.url, a.url);
    EXPECT_EQ(b.headers, a.headers);
    EXPECT_EQ(b.request, a.request);
    // Only zero or nonzero is compared, so the format need not keep the exact rc.
    EXPECT_EQ(b.rc != 0, a.rc != 0);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.body, a.body);
    EXPECT_EQ(b.error, a.error);
    EXPECT_EQ(b.ms, a.ms);
  }
}

TEST(ToolRecord, RefusesWhatIsNotARecording) {
  // In order: no text, text that is not JSON, a root that is not an object, an object without the
  // lqdmc_recording key, a raw \xE9 byte that is not UTF-8, and a body_base64 holding a character
  // outside the base64 alphabet.
  const char *cases[] = {"", "not json", "[]", "{}", "{\"lqdmc_recording\":1,\"x\":\"\xE9\"}",
                         "{\"lqdmc_recording\":1,\"exchanges\":[{\"body_base64\":\"*\"}]}"};
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    Recording r;
    std::string err;
    EXPECT_FALSE(recording_parse(c, r, err));
    EXPECT_FALSE(err.empty());
  }
}

// Writes all the opening texts, then all the closing ones: 3 levels of "[" and "]" give "[[[]]]".
// Nothing is put in the middle, so with "{\"a\":" the innermost member has no value.
std::string nested(size_t levels, const std::string &open, const std::string &close) {
  std::string s;
  for (size_t i = 0; i < levels; i++) s += open;
  for (size_t i = 0; i < levels; i++) s += close;
  return s;
}

// Nesting is read without recursion and refused past 64 levels (the root
// object is the first), wherever it is and however deep it goes.
TEST(ToolRecord, NestingBeyondTheLimitIsAClearError) {
  // The brace here is level 1, so nested(63) reaches exactly 64 levels and nested(64) is the first
  // to go over.
  const std::string head = "{\"lqdmc_recording\":1,\"x\":";
  // The error offset is that of the bracket opening level 65. After head, 63 one-byte brackets
  // precede it, or 63 * 5 = 315 bytes when each level opens with the five bytes {"a":. In the
  // object case that must read, the closing brace at 315 becomes "1}" to give the innermost member
  // a value. In the last case 63 opening and 63 closing brackets take 126 bytes, the comma
  // follows, and the error is at the brace after it.
  struct Case {
    const char *name;
    std::string text;
    std::string err;  // "" when it reads
  } cases[] = {
      {"64 levels", head + nested(63, "[", "]") + "}", ""},
      {"64 levels of objects", head + nested(63, "{\"a\":", "}").replace(63 * 5, 1, "1}") + "}", ""},
      {"65 levels", head + nested(64, "[", "]") + "}",
       "not JSON: nested deeper than 64 levels at offset " + std::to_string(head.size() + 63)},
      {"140,000 arrays", head + nested(140000, "[", "]") + "}",
       "not JSON: nested deeper than 64 levels at offset " + std::to_string(head.size() + 63)},
      {"140,000 objects", head + nested(140000, "{\"a\":", "}") + "}",
       "not JSON: nested deeper than 64 levels at offset " + std::to_string(head.size() + 63 * 5)},
      {"140,000 unclosed", head + std::string(140000, '['),
       "not JSON: nested deeper than 64 levels at offset " + std::to_string(head.size() + 63)},
      {"64 levels, then bad", head + nested(63, "[", "]") + ",}", "not JSON: Missing a name for object member. at offset " +
       std::to_string(head.size() + 126 + 1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    std::string err;
    EXPECT_EQ(recording_parse(c.text, r, err), c.err.empty());
    // Compared on success too, so a recording that reads must leave err empty.
    EXPECT_EQ(err, c.err);
  }
}

// One callback's results, copied into strings that stay valid after the transport's buffers are
// released.
struct Answer {
  int rc;
  long code = 0;
  std::string body, err;
};

// A body selects http_post, a null one http_get, so an empty string would still be a POST. Both
// texts are copied before they are released, and both pointers go back through free_buf even when
// the callback left them null.
Answer ask(velkor_io &io, const char *url, const char *body = nullptr, const char *ct = nullptr) {
  Answer a;
  char *b = nullptr, *e = nullptr;
  a.rc = body ? io.http_post(io.ctx, url, body, ct, &b, &a.code, &e) : io.http_get(io.ctx, url, &b, &a.code, &e);
  // A std::string must not be built from a null pointer, and a failed request may leave no body.
  if (b) a.body = b;
  if (e) a.err = e;
  io.free_buf(io.ctx, b);
  io.free_buf(io.ctx, e);
  return a;
}

TEST(ToolReplay, AnswersInRecordedOrderThenRepeatsTheLast) {
  Recording r;
  r.exchanges = {get("http://d/state", "STOPPED"), get("http://d/state", "PLAYING"), get("http://d/desc", "<root/>", 203)};
  Exchange failed = get("http://d/gone", "");
  failed.rc = -1;
  failed.error = "Operation timed out after 15000 milliseconds";
  r.exchanges.push_back(failed);
  // The replay is given a pointer to the recording, so r is filled beforehand and outlives io.
  velkor_io io = replay_io(&r);
  EXPECT_EQ(ask(io, "http://d/state").body, "STOPPED");
  EXPECT_EQ(ask(io, "http://d/state").body, "PLAYING");
  EXPECT_EQ(ask(io, "http://d/state").body, "PLAYING");
  Answer desc = ask(io, "http://d/desc");
  // The recorded HTTP status is passed through as the code; rc stays 0 because the transfer itself
  // worked.
  EXPECT_EQ(desc.rc, 0);
  EXPECT_EQ(desc.code, 203);
  Answer gone = ask(io, "http://d/gone");
  EXPECT_NE(gone.rc, 0);
  EXPECT_EQ(gone.err, "Operation timed out after 15000 milliseconds");
  Answer none = ask(io, "http://d/other");
  // An unrecorded URL fails with a message naming method and URL instead of borrowing another
  // exchange's answer.
  EXPECT_NE(none.rc, 0);
  EXPECT_EQ(none.err, "replay: nothing recorded for GET http://d/other");
  replay_close(io);
}

TEST(ToolReplay, MatchesASoapRequestByActionAndArguments) {
  // The callback has one string for headers, so SOAPACTION follows the content type after a CRLF.
  const char *ct = "text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";
  std::string args = "<ObjectID>4</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><SortCriteria></SortCriteria>";
  Recording r;
  r.exchanges = {post("http://d/ctl", "urn:schemas-upnp-org:service:ContentDirectory:1#Browse", browse_request(args),
                      "<page4/>")};
  velkor_io io = replay_io(&r);
  // One exchange is recorded, and the second case is still answered because the last match
  // repeats. The third changes only ObjectID and the fourth only the service in the action, so
  // each shows that this part alone prevents a match.
  struct Case {
    std::string request;
    const char *ct;
    bool answered;
  } cases[] = {
      {browse_request(args), ct, true},
      // The same action and arguments in another envelope form.
      {browse_request("<ObjectID>4</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><SortCriteria/>", " "), ct,
       true},
      {browse_request("<ObjectID>5</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><SortCriteria/>"), ct, false},
      {browse_request(args), "text/xml\r\nSOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Browse\"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    Answer a = ask(io, "http://d/ctl", c.request.c_str(), c.ct);
    EXPECT_EQ(a.rc == 0, c.answered) << a.err;
    if (c.answered) {
      EXPECT_EQ(a.body, "<page4/>");
    }
  }
  replay_close(io);
}

// A long recording is indexed once; every request still gets the first
// unused exchange of its kind, in recorded order, then the last one again,
// and an exchange taken by its arguments is not given out again for its
// exact body.
TEST(ToolReplay, SixteenThousandExchangesAnswerInRecordedOrder) {
  const char *action = "urn:schemas-upnp-org:service:ContentDirectory:1#Browse";
  const std::string ct = std::string("text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"") + action + "\"";
  // 4096 * 4 = 16384 POST exchanges, and the GET added after them makes 16385.
  const int pages = 4096, per_page = 4;
  auto args = [](int page) {
    return "<ObjectID>4</ObjectID><StartingIndex>" + std::to_string(page) + "</StartingIndex><SortCriteria></SortCriteria>";
  };
  Recording r;
  for (int p = 0; p < pages; p++)
    for (int k = 0; k < per_page; k++)
      r.exchanges.push_back(post("http://d/ctl", action, browse_request(args(p)),
                                 "<page " + std::to_string(p) + "." + std::to_string(k) + "/>"));
  r.exchanges.push_back(get("http://d/desc", "<root/>"));
  ASSERT_EQ(r.exchanges.size(), 16385u);
  velkor_io io = replay_io(&r);
  // Pages asked from the last to the first; every third in another form of
  // the same arguments first.
  for (int p = pages - 1; p >= 0; p--) {
    SCOPED_TRACE(p);
    const std::string page = "<page " + std::to_string(p) + ".";
    std::string exact = browse_request(args(p));
    std::string other = browse_request(
        "<ObjectID>4</ObjectID><StartingIndex>" + std::to_string(p) + "</StartingIndex><SortCriteria/>", " ");
    // One request more than was recorded: k = 4 is past the last exchange, and min(4, 3) expects
    // the body numbered 3 again.
    for (int k = 0; k <= per_page; k++) {
      // For p = 3 the first request has the other form and takes "<page 3.0/>". The next one has
      // the exact recorded body and must get "<page 3.1/>", which fails if the two ways of
      // matching do not share what is used up.
      const std::string &req = p % 3 == 0 && k == 0 ? other : exact;
      Answer a = ask(io, "http://d/ctl", req.c_str(), ct.c_str());
      // Asserted so that the first wrong answer ends the test, not one report for each of 20480
      // requests.
      ASSERT_EQ(a.rc, 0) << a.err;
      ASSERT_EQ(a.body, page + std::to_string(std::min(k, per_page - 1)) + "/>");
    }
  }
  EXPECT_EQ(ask(io, "http://d/desc").body, "<root/>");
  EXPECT_EQ(ask(io, "http://d/desc").body, "<root/>");
  EXPECT_NE(ask(io, "http://d/ctl").rc, 0);  // a GET of the control URL was never recorded
  replay_close(io);
}

}  // namespace

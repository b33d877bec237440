// The host program's file server over loopback: what each request gets
// (status, Content-Range, body, the DLNA headers), byte ranges of every
// form, a sparse 5 GiB file's last bytes, and 404 for every path that is
// not exactly one served, however it is spelled.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "serve.h"

namespace {

// A status of 0 means that no response head was read.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // Ignores case, as HTTP header names do, and returns the first match. An absent header gives
  // "(none)", which a test can tell from a header with an empty value.
  std::string header(const char *name) const {
    for (auto &h : headers)
      if (strcasecmp(h.first.c_str(), name) == 0) return h.second;
    return "(none)";
  }
};

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool send_all(int s, const std::string &t) {
  for (size_t off = 0; off < t.size();) {
    // send may take only part of the text, so the loop goes on from off. MSG_NOSIGNAL turns a
    // connection the server has already closed into a failed call; without it SIGPIPE would end
    // the whole test program.
    ssize_t n = send(s, t.data() + off, t.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

// Reads one response: head, then Content-Length bytes of body unless the
// request was a HEAD.
bool read_reply(int s, bool head, Reply &r, std::string &buf) {
  // Appends whatever has arrived to buf. The 5 second limit makes a server that never answers fail
  // the test instead of hanging it, and a closed connection counts as failure too.
  auto more = [&]() {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char b[65536];
    ssize_t n = recv(s, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, (size_t)n);
    return true;
  };
  // buf belongs to the caller and may already hold the start of this response, so it is searched
  // before anything is read.
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return false;
  std::string h = buf.substr(0, end);
  buf.erase(0, end + 4);
  r = Reply{};
  // The number after the first space: 206 in "HTTP/1.1 206 Partial Content".
  r.status = atoi(h.c_str() + h.find(' ') + 1);
  // p stands on the CRLF before each header line. The last line has none after it, as the head was
  // cut before its blank line, so q is npos there and ends the loop.
  for (size_t p = h.find("\r\n"); p != std::string::npos;) {
    size_t q = h.find("\r\n", p + 2);
    std::string line = h.substr(p + 2, q == std::string::npos ? std::string::npos : q - p - 2);
    size_t c = line.find(':');
    // Skips the colon and one space, so it relies on the server writing "Name: value".
    r.headers.emplace_back(line.substr(0, c), line.substr(c + 2));
    p = q;
  }
  // A HEAD response states the length of a body that is not sent; waiting for it would run into
  // the time limit. A response without Content-Length is taken to have an empty body.
  size_t len = head || r.header("Content-Length") == "(none)" ? 0 : strtoull(r.header("Content-Length").c_str(), nullptr, 10);
  while (buf.size() < len)
    if (!more()) return false;
  r.body = buf.substr(0, len);
  // Bytes past this body stay in buf for the next response on a kept connection.
  buf.erase(0, len);
  return true;
}

// Opens a new connection for each request and asks for it to be closed. The target goes out
// exactly as given, so malformed paths reach the server unaltered. Each line in extra must bring
// its own CRLF, because only the final blank line is added here. If connecting or sending fails,
// the Reply keeps status 0.
Reply request(int port, const std::string &method, const std::string &target, const char *range,
              const std::string &extra = "") {
  Reply r;
  int s = connect_to(port);
  if (s < 0) return r;
  std::string t = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (range) t += std::string("Range: ") + range + "\r\n";
  t += extra + "\r\n";
  std::string buf;
  if (send_all(s, t)) read_reply(s, method == "HEAD", r, buf);
  close(s);
  return r;
}

// The byte at offset i of the small files: every offset tells itself apart.
char byte_at(long long i) { return (char)('A' + (i * 7 + i / 251) % 26); }

// Each test gets its own temporary directory, with small files of known content, and its own
// running server.
class Serve : public ::testing::Test {
 protected:
  static constexpr long long BIG = 5LL << 30;  // 5 GiB, past every 32-bit offset
  // 15 characters without the terminating NUL, which is the suffix length the 5 GiB test asks for.
  static constexpr const char BIG_TAIL[] = "end of a 5 GiB!";
  static constexpr time_t MTIME = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

  std::string dir;
  FileServer srv;
  // Indexes handed out by srv.add, used to ask the server for a file's path, URL and request
  // count. big stays -1 when the sparse file could not be made.
  int mp3 = -1, mp4 = -1, srt = -1, jpg = -1, big = -1;
  bool have_big = false;

  // Fills the file from byte_at, so a test can compute the expected bytes of a range without
  // reading the file.
  void write_file(const std::string &name, long long n) {
    std::string s;
    for (long long i = 0; i < n; i++) s += byte_at(i);
    int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, s.data(), s.size()), (ssize_t)s.size());
    close(fd);
    // Access and modification time are both set, which makes Last-Modified a constant the header
    // test can compare.
    timeval tv[2] = {{MTIME, 0}, {MTIME, 0}};
    utimes((dir + "/" + name).c_str(), tv);
  }

  int add(const std::string &name) {
    std::string err;
    // The empty type leaves the server to choose one from the file name's extension.
    int i = srv.add(dir + "/" + name, "", err);
    EXPECT_GE(i, 0) << err;
    return i;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/lqdmc_serve_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    write_file("song.mp3", 1000);
    write_file("movie.mp4", 500);
    write_file("movie.srt", 40);
    write_file("photo.jpg", 64);
    // A sparse file: its size on disk is the last block.
    int fd = open((dir + "/big.mkv").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    size_t tail = sizeof BIG_TAIL - 1;
    // ftruncate sets the length and pwrite fills only the last 15 bytes, leaving a hole before
    // them. Where the file system refuses this, have_big stays false and only the test that needs
    // the file is skipped.
    have_big = ftruncate(fd, BIG) == 0 && pwrite(fd, BIG_TAIL, tail, BIG - (long long)tail) == (ssize_t)tail;
    close(fd);
    mp3 = add("song.mp3");
    mp4 = add("movie.mp4");
    srt = add("movie.srt");
    jpg = add("photo.jpg");
    if (have_big) big = add("big.mkv");
    // Takes indexes, so both files must have been added first.
    srv.set_subtitle(mp4, srt);
    std::string err;
    // Port 0 lets the system pick a free one, and srv.port() then tells which.
    ASSERT_TRUE(srv.start("127.0.0.1", 0, err)) << err;
    ASSERT_GT(srv.port(), 0);
  }

  void TearDown() override {
    // Stopped before the directory is removed, so files do not vanish under a running server.
    srv.stop();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }

  // The path to request, a token directory followed by the file name, not where the file lies on
  // disk.
  std::string path(int i) { return srv.file(i).path; }
};

TEST_F(Serve, RangesOfEveryFormGetTheBytesAskedForOrARefusal) {
  // first and last are the offsets of the expected body, both included. They are -1 for HEAD,
  // which has a length but no body, and for refusals.
  struct Case {
    const char *what, *method, *range;
    int status;
    const char *content_range;  // "" for none
    long long first, last;      // body expected, -1: none
  } cases[] = {
      {"HEAD", "HEAD", nullptr, 200, "", -1, -1},
      {"GET whole", "GET", nullptr, 200, "", 0, 999},
      {"first bytes", "GET", "bytes=0-99", 206, "bytes 0-99/1000", 0, 99},
      {"middle", "GET", "bytes=400-499", 206, "bytes 400-499/1000", 400, 499},
      {"last byte", "GET", "bytes=999-999", 206, "bytes 999-999/1000", 999, 999},
      {"suffix", "GET", "bytes=-100", 206, "bytes 900-999/1000", 900, 999},
      {"suffix longer than the file", "GET", "bytes=-5000", 206, "bytes 0-999/1000", 0, 999},
      {"open", "GET", "bytes=500-", 206, "bytes 500-999/1000", 500, 999},
      {"end past the file", "GET", "bytes=900-5000", 206, "bytes 900-999/1000", 900, 999},
      {"HEAD of a range", "HEAD", "bytes=10-19", 206, "bytes 10-19/1000", -1, -1},
      {"start at the end", "GET", "bytes=1000-", 416, "bytes */1000", -1, -1},
      {"start past the end", "GET", "bytes=4000-4100", 416, "bytes */1000", -1, -1},
      {"empty suffix", "GET", "bytes=-0", 416, "bytes */1000", -1, -1},
      {"multiple ranges", "GET", "bytes=0-1,5-6", 416, "bytes */1000", -1, -1},
      {"reversed", "GET", "bytes=50-10", 416, "bytes */1000", -1, -1},
      {"another unit", "GET", "items=0-1", 416, "bytes */1000", -1, -1},
      {"not a number", "GET", "bytes=abc", 416, "bytes */1000", -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = request(srv.port(), c.method, path(mp3), c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), *c.content_range ? c.content_range : "(none)");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    // A refusal's own length and body are left open; the status and the two headers above are what
    // it must get right.
    if (c.status == 416) continue;
    // The 6 skips "bytes " and strtoll stops at the dash. For "bytes 400-499/1000" len is first
    // 400, then 499 - 400 + 1 = 100.
    long long len = strtoll(c.content_range + (*c.content_range ? 6 : 0), nullptr, 10);
    if (*c.content_range) {
      const char *dash = strchr(c.content_range, '-');
      len = strtoll(dash + 1, nullptr, 10) - len + 1;
    } else {
      len = 1000;
    }
    EXPECT_EQ(r.header("Content-Length"), std::to_string(len));  // HEAD says it too
    std::string want;
    // With first at -1 the loop does not run and the expected body is empty.
    for (long long i = c.first; c.first >= 0 && i <= c.last; i++) want += byte_at(i);
    EXPECT_EQ(r.body, want);
  }
  // Every request to the file counts, HEAD and 416 answers included.
  EXPECT_EQ(srv.requests(mp3), (int)(sizeof cases / sizeof cases[0]));
}

TEST_F(Serve, FilesBeyondFourGibibytesAreServedAtSixtyFourBitOffsets) {
  if (!have_big) GTEST_SKIP() << "no sparse 5 GiB file here";
  std::string tail = BIG_TAIL, total = "/" + std::to_string(BIG);
  // BIG is 5368709120, so the expected range is 5368709105-5368709119. An offset cut to 32 bits
  // would miss it.
  Reply r = request(srv.port(), "GET", path(big), "bytes=-15");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(BIG - 15) + "-" + std::to_string(BIG - 1) + total);
  EXPECT_EQ(r.body, tail);
  // Eight bytes across the end of the hole: BIG - 19 to BIG - 16 were never written and read as
  // zeros, and BIG - 15 to BIG - 12 are "end ", the first four of the tail.
  r = request(srv.port(), "GET", path(big), ("bytes=" + std::to_string(BIG - 19) + "-" + std::to_string(BIG - 12)).c_str());
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, std::string(4, '\0') + tail.substr(0, 4));
  r = request(srv.port(), "HEAD", path(big), nullptr);
  EXPECT_EQ(r.status, 200);
  // Cut to 32 bits the length would read as 1 GiB.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(BIG));
  EXPECT_EQ(r.header("Content-Type"), "video/x-matroska");
}

TEST_F(Serve, HeadersAreTheDlnaOnesForEachKindOfFile) {
  std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  std::string sub_url = "http://127.0.0.1:" + std::to_string(srv.port()) + path(srt);
  EXPECT_EQ(srv.url(srt), sub_url);
  using H = std::vector<std::pair<std::string, std::string>>;
  // The lists are compared whole, so a missing, extra or reordered header fails. Only the mp4 has
  // a CaptionInfo.sec, pointing to the subtitle set for it in SetUp, and the srt has no
  // contentFeatures.
  struct Case {
    int file;
    H want;  // every header but Date, in order
  } cases[] = {
      {mp4,
       {{"Connection", "close"},
        {"Server", "lqdmc DLNADOC/1.50 UPnP/1.0"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "video/mp4"},
        {"Last-Modified", date},
        {"transferMode.dlna.org", "Streaming"},
        {"contentFeatures.dlna.org", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
        {"CaptionInfo.sec", sub_url},
        {"Content-Length", "500"}}},
      {mp3,
       {{"Connection", "close"},
        {"Server", "lqdmc DLNADOC/1.50 UPnP/1.0"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "audio/mpeg"},
        {"Last-Modified", date},
        {"transferMode.dlna.org", "Streaming"},
        {"contentFeatures.dlna.org", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
        {"Content-Length", "1000"}}},
      {jpg,
       {{"Connection", "close"},
        {"Server", "lqdmc DLNADOC/1.50 UPnP/1.0"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "image/jpeg"},
        {"Last-Modified", date},
        {"transferMode.dlna.org", "Interactive"},
        {"contentFeatures.dlna.org", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000"},
        {"Content-Length", "64"}}},
      {srt,
       {{"Connection", "close"},
        {"Server", "lqdmc DLNADOC/1.50 UPnP/1.0"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "text/srt"},
        {"Last-Modified", date},
        {"transferMode.dlna.org", "Interactive"},
        {"Content-Length", "40"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(srv.file(c.file).local);
    Reply r = request(srv.port(), "GET", path(c.file), nullptr);
    EXPECT_EQ(r.status, 200);
    // The date changes with the clock, so only its presence is checked before it is left out of
    // the comparison.
    EXPECT_NE(r.header("Date"), "(none)");
    H got;
    for (auto &h : r.headers)
      if (h.first != "Date") got.push_back(h);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Serve, EveryOtherPathIsNotFoundHoweverItIsSpelled) {
  // tok is the text between the first and the last slash: for "/ab/song.mp3" rfind gives 3, and
  // two characters from offset 1 are "ab".
  std::string p = path(mp3), tok = p.substr(1, p.rfind('/') - 1), other = path(srt);
  std::string upper = tok;
  for (char &c : upper) c = (char)toupper((unsigned char)c);
  // Near misses of a served path: extra or missing slashes, dot segments, percent escapes that
  // would decode to the right name, changed letter case, one character more or fewer, the file's
  // path on disk and the absolute URL form. The server must match the target as sent, without
  // decoding or tidying it first.
  const std::string targets[] = {
      "/",
      "/song.mp3",
      "/" + tok,
      "/" + tok + "/",
      "/" + tok + "/other.mp3",
      "/" + tok + "/song.mp3/",
      "/" + tok + "//song.mp3",
      "//" + tok + "/song.mp3",
      "/" + tok + "/../" + tok + "/song.mp3",
      "/" + tok + "/./song.mp3",
      "/" + tok + "/song.mp3/..",
      "/" + tok + "/song.mp3/../../movie.mp4",
      "/" + tok + "%2Fsong.mp3",
      "/" + tok + "%2fsong.mp3",
      "/" + tok + "/song%2Emp3",
      "/" + tok + "/%73ong.mp3",
      "/%2e%2e/" + tok + "/song.mp3",
      "/" + tok + "/..%2F..%2Fetc%2Fpasswd",
      "/" + tok + "/..%5c..%5cetc%5cpasswd",
      "/" + tok + "/song.mp3%00",
      "/" + tok + "/song.mp3\\..",
      "/" + upper + "/song.mp3",
      "/" + tok.substr(1) + "/song.mp3",
      other + "x",
      other.substr(0, other.size() - 1),
      "/../../../../etc/passwd",
      "/etc/passwd",
      dir + "/song.mp3",
      "http://127.0.0.1/" + tok + "/song.mp3",
      "*",
  };
  for (const std::string &t : targets) {
    for (const char *method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + t);
      // The range would be valid for song.mp3, so a target wrongly matched to it would show up as
      // a 206.
      Reply r = request(srv.port(), method, t, "bytes=0-9");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.header("Accept-Ranges"), "(none)");
      EXPECT_EQ(r.header("Content-Type"), "text/plain");
      if (std::string(method) == "GET") {
        EXPECT_EQ(r.body, "not found\n");
      }
    }
  }
  // Has to come before the valid request below, which would raise the mp3's count.
  for (int i = 0; i < (int)srv.count(); i++) EXPECT_EQ(srv.requests(i), 0) << srv.file(i).local;
  // The real one still answers.
  EXPECT_EQ(request(srv.port(), "GET", p, "bytes=0-0").status, 206);
}

TEST_F(Serve, OtherMethodsAndOverlongRequestsAreRefused) {
  // This extra ends the head itself and adds the three body bytes; the CRLF that request appends
  // comes after them.
  Reply r = request(srv.port(), "POST", path(mp3), nullptr, "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET, HEAD");
  EXPECT_EQ(request(srv.port(), "PUT", path(mp3), nullptr, "Content-Length: 0\r\n").status, 405);
  EXPECT_EQ(request(srv.port(), "DELETE", path(mp3), nullptr).status, 405);
  // An unknown path gives 404 even with a refused method, so 405 is only told for a path that is
  // served.
  EXPECT_EQ(request(srv.port(), "POST", "/nothing", nullptr).status, 404);
  r = request(srv.port(), "GET", path(mp3), nullptr, "X-Padding: " + std::string(40000, 'x') + "\r\n");
  EXPECT_EQ(r.status, 431);  // Request Header Fields Too Large
  // byte_at(0) is 'A', which must appear nowhere in the refusal.
  EXPECT_EQ(r.body.find(byte_at(0)), std::string::npos);
  EXPECT_EQ(request(srv.port(), "GET", path(mp3), nullptr).status, 200);
}

TEST_F(Serve, AKeptConnectionAnswersOneRequestAfterAnother) {
  int s = connect_to(srv.port());
  ASSERT_GE(s, 0);
  // Kept across the loop, because read_reply may leave bytes of the next response in it.
  std::string buf;
  for (const char *range : {"bytes=0-1", "bytes=998-999", "bytes=-3"}) {
    SCOPED_TRACE(range);
    // Without a Connection header HTTP/1.1 keeps the connection open, and the server is expected
    // to send none back either.
    ASSERT_TRUE(send_all(s, "GET " + path(mp3) + " HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n"));
    Reply r;
    ASSERT_TRUE(read_reply(s, false, r, buf));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Connection"), "(none)");
  }
  close(s);
}

// The server is never started: add checks a file on its own, before there is any port.
TEST(ServeFiles, WhatCannotBeServedIsRefusedWithTheReason) {
  char tmpl[] = "/tmp/lqdmc_serve_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // The files are left empty, so the accepted cases also show that a file of no bytes can be
  // added.
  for (const char *n : {"/clip.xyz", "/noext", "/Track.FLAC"}) {
    int fd = open((dir + n).c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
  }
  // A given type makes up for an unknown or absent extension, and "Track.FLAC" shows that the
  // extension's case does not matter. The refusals name a remedy: the --mime option or the list of
  // known extensions.
  struct Case {
    std::string file, mime;
    const char *err;  // text the refusal contains; nullptr: served
    const char *served_as;
  } cases[] = {
      {dir + "/missing.mp4", "", "no such file", nullptr},
      {dir, "", "is a directory", nullptr},
      {"/dev/null", "", "not a regular file", nullptr},
      {dir + "/clip.xyz", "", "--mime", nullptr},
      {dir + "/noext", "", "known: mp4, m4v", nullptr},
      {dir + "/clip.xyz", "application/octet-stream", nullptr, "application/octet-stream"},
      {dir + "/noext", "video/x-custom", nullptr, "video/x-custom"},
      {dir + "/Track.FLAC", "", nullptr, "audio/flac"},
  };
  FileServer srv;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::string err;
    int i = srv.add(c.file, c.mime, err);
    if (c.err) {
      EXPECT_EQ(i, -1);
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    } else {
      ASSERT_GE(i, 0) << err;
      EXPECT_EQ(srv.file(i).mime, c.served_as);
    }
  }
  std::string cmd = "rm -rf '" + dir + "'";
  (void)system(cmd.c_str());
}

TEST(ServeFiles, TheAddressIsTheOneTheRendererIsReachedFrom) {
  std::string err;
  EXPECT_EQ(local_address_for("127.0.0.1", err), "127.0.0.1") << err;
  // The result is this machine's end of the route to the address, not the argument handed back.
  EXPECT_EQ(local_address_for("127.3.4.5", err), "127.0.0.1") << err;
  EXPECT_EQ(local_address_for("not a host name", err), "");
  EXPECT_NE(err, "");
  // What must be taken off around the host: scheme, user name, port, path and the brackets of an
  // IPv6 address, whose own colons must not be mistaken for the one before the port.
  struct Case {
    const char *url, *host;
  } cases[] = {{"http://192.0.2.7:8200/desc.xml", "192.0.2.7"},
               {"http://192.0.2.7/desc.xml", "192.0.2.7"},
               {"http://tv.local:49152", "tv.local"},
               {"http://user@192.0.2.8:1/x", "192.0.2.8"},
               {"http://[fe80::1]:80/x", "fe80::1"}};
  for (const Case &c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

}  // namespace

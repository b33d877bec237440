// URL resolution: splitting a base, resolving references against it, the
// limits of each part, and the lqdmc_resolve_url export with its buffer.
#include <gtest/gtest.h>

#include <string>

#include "discovery/url.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

struct resolve_case {
  const char *base;
  const char *ref;
  const char *result;  // nullptr: the resolution fails
  const char *message;
};

void expect_resolve(const resolve_case &c) {
  SCOPED_TRACE(std::string(c.base ? c.base : "(null)") + " + " + (c.ref ? c.ref : "(null)"));
  set_err("untouched");
  const char *got = lqdmc_resolve_url(c.base, c.ref);
  if (c.result) {
    ASSERT_NE(got, nullptr) << lqdmc_last_error();
    EXPECT_STREQ(got, c.result);
    EXPECT_STREQ(lqdmc_last_error(), "untouched");
  } else {
    EXPECT_EQ(got, nullptr) << got;
    EXPECT_STREQ(lqdmc_last_error(), c.message);
  }
}

}  // namespace

TEST(Url, ResolutionTable) {
  const resolve_case cases[] = {
      {"http://h:8200/desc/root.xml", "/ctl/cd", "http://h:8200/ctl/cd", nullptr},
      {"http://h:8200/desc/root.xml", "ctl/cd", "http://h:8200/desc/ctl/cd", nullptr},
      {"http://h:8200/desc/root.xml", "", "http://h:8200/desc/", nullptr},
      {"http://h", "x", "http://h:80/x", nullptr},
      {"https://h/a", "b", "https://h:443/b", nullptr},
      {"HTTPS://h/a", "b", "HTTPS://h:80/b", nullptr},
      {"http://h:/a", "/b", "http://h:0/b", nullptr},
      {"http://h:1/a/b/c.xml", "../up", "http://h:1/a/b/../up", nullptr},
      // A query or fragment is not part of the base's directory; a query
      // alone replaces the base's, a fragment alone keeps it.
      {"http://h:1/a/b?x=1", "?y=2", "http://h:1/a/b?y=2", nullptr},
      {"http://h:1/a/b?x=1#f", "#g", "http://h:1/a/b?x=1#g", nullptr},
      {"http://h:1/a/b?p=/q/r", "c", "http://h:1/a/c", nullptr},
      {"http://h:1/a/b#/q/r", "c", "http://h:1/a/c", nullptr},
      // What starts with a scheme is taken as it stands; a "://" later in
      // a path reference is only text in it.
      {"http://h/a", "http://other:9/x", "http://other:9/x", nullptr},
      {"http://h/a", "/go?to=http://x/y", "http://h:80/go?to=http://x/y", nullptr},
      {"nonsense", "rtsp://x", "rtsp://x", nullptr},
      {"http://h/a", "file:///etc/passwd", "file:///etc/passwd", nullptr},
      // "/", "?" and "#" end the authority.
      {"http://h?q=1/d/x", "y", "http://h:80/y", nullptr},
      {"http://h#f", "y", "http://h:80/y", nullptr},
      // Userinfo never reaches the result; "@" in it does not confuse the
      // host.
      {"http://admin:pw@10.0.0.5/d.xml", "ctl/cds", "http://10.0.0.5:80/ctl/cds", nullptr},
      {"http://a@b:c@10.0.0.5:81/d.xml", "/x", "http://10.0.0.5:81/x", nullptr},
      // IPv6 literals keep their brackets; the port follows the "]".
      {"http://[::1]:8200/d.xml", "ctl/cds", "http://[::1]:8200/ctl/cds", nullptr},
      {"http://[fe80::1%25eth0]/d.xml", "/c", "http://[fe80::1%25eth0]:80/c", nullptr},
      {"http://[::1/d.xml", "c", nullptr, "resolve: bad base url"},
      // A network-path reference names its own host under the base's
      // scheme (the URL policy then judges that host).
      {"http://h:1/d.xml", "//evil/x", "http://evil:80/x", nullptr},
      {"https://h/d.xml", "//u:p@evil:9/x?q#f", "https://evil:9/x?q#f", nullptr},
      {"http://h/d.xml", "//evil", "http://evil:80/", nullptr},
      // The port is read like strtol and not range-checked.
      {"http://h:+81/a", "b", "http://h:81/b", nullptr},
      {"http://h:8x/a", "b", "http://h:8/b", nullptr},
      {"http://h:4294967377/a", "b", "http://h:81/b", nullptr},
      {"http://h:99", "b", "http://h:99/b", nullptr},
      {"http://h/", "./b", "http://h:80/./b", nullptr},
      {"://h/a", "b", "://h:80/b", nullptr},
      {"http:///a", "b", "http://:80/b", nullptr},
      {"hxxxs://h/a", "b", "hxxxs://h:443/b", nullptr},
      {"http://h/a", nullptr, nullptr, "resolve: null url"},
      {nullptr, "b", nullptr, "resolve: null url"},
      {"", "b", nullptr, "resolve: null url"},
      {"http:/h/a", "b", nullptr, "resolve: bad base url"},
      {"h/a", "", nullptr, "resolve: bad base url"},
  };
  for (const resolve_case &c : cases) expect_resolve(c);
}

TEST(Url, PartLimits) {
  const std::string scheme15(URL_SCHEME_CAP - 1, 's');
  const std::string host255(URL_HOST_CAP - 1, 'h');
  const std::string path1023 = "/" + std::string(URL_PATH_CAP - 2, 'p');
  struct {
    std::string base;
    bool ok;
  } cases[] = {
      {scheme15 + "://h/a", true},
      {scheme15 + "s://h/a", false},
      {"http://" + host255 + "/a", true},
      {"http://" + host255 + "h/a", false},
      {"http://" + host255 + "h:80/a", false},
      {"http://h" + path1023, true},
      {"http://h" + path1023 + "p", false},
      {"http://h:80" + path1023 + "p", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.base.substr(0, 40) + "... " + std::to_string(c.base.size()));
    const char *got = lqdmc_resolve_url(c.base.c_str(), "/x");
    if (c.ok) {
      EXPECT_NE(got, nullptr) << lqdmc_last_error();
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(lqdmc_last_error(), "resolve: bad base url");
    }
  }
}

TEST(Url, LongResultsAreCut) {
  const std::string long_ref(2 * URL_OUT_CAP, 'r');
  const std::string absolute = "http://h/" + long_ref;
  for (const std::string &ref : {long_ref, "/" + long_ref, absolute}) {
    const char *got = lqdmc_resolve_url("http://h:1/d/x", ref.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::strlen(got), URL_OUT_CAP - 1);
  }
  EXPECT_EQ(std::string(lqdmc_resolve_url("http://h:1/d/x", absolute.c_str())),
            absolute.substr(0, URL_OUT_CAP - 1));
  // The largest base with the longest relative reference still fits the
  // working buffers and is only cut at the end.
  const std::string big_base = std::string(URL_SCHEME_CAP - 1, 's') + "://" +
                               std::string(URL_HOST_CAP - 1, 'h') + "/" +
                               std::string(URL_PATH_CAP - 3, 'p') + "/";
  const char *got = lqdmc_resolve_url(big_base.c_str(), long_ref.c_str());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::strlen(got), URL_OUT_CAP - 1);
}

TEST(Url, SplitUrl) {
  char scheme[URL_SCHEME_CAP], host[URL_HOST_CAP], path[URL_PATH_CAP];
  int port = -1;
  ASSERT_EQ(split_url("http://10.0.0.2:49152/desc.xml?a=b#c", scheme, sizeof scheme, host,
                      sizeof host, &port, path, sizeof path),
            0);
  EXPECT_STREQ(scheme, "http");
  EXPECT_STREQ(host, "10.0.0.2");
  EXPECT_EQ(port, 49152);
  EXPECT_STREQ(path, "/desc.xml?a=b#c");
  ASSERT_EQ(split_url("https://h", scheme, sizeof scheme, host, sizeof host, &port, path,
                      sizeof path),
            0);
  EXPECT_EQ(port, 443);
  EXPECT_STREQ(path, "/");
  // Capacities are the caller's: a host that fits the standard buffer may
  // not fit a smaller one.
  char small[4];
  EXPECT_EQ(split_url("http://host/", scheme, sizeof scheme, small, sizeof small, &port, path,
                      sizeof path),
            -1);
  EXPECT_EQ(split_url("http://hos/", scheme, sizeof scheme, small, sizeof small, &port, path,
                      sizeof path),
            0);
  EXPECT_STREQ(small, "hos");
}

TEST(Url, InternalFormUsesTheCallersBuffer) {
  const char *host_text = lqdmc_resolve_url("http://h:1/d/x", "y");
  ASSERT_STREQ(host_text, "http://h:1/d/y");
  char mine[URL_OUT_CAP];
  EXPECT_EQ(url_resolve_into("http://o:2/a/b", "/c", mine, sizeof mine), mine);
  EXPECT_STREQ(mine, "http://o:2/c");
  EXPECT_STREQ(host_text, "http://h:1/d/y");
  // A smaller buffer cuts the result to fit.
  char tiny[8];
  EXPECT_EQ(url_resolve_into("http://o:2/a/b", "/c", tiny, sizeof tiny), tiny);
  EXPECT_STREQ(tiny, "http://");
  EXPECT_EQ(url_resolve_into("http://o:2/a/b", "/c", tiny, 0), nullptr);
  // A failure leaves the export's text and the last code alone.
  set_code(5);
  EXPECT_EQ(lqdmc_resolve_url("bad", "x"), nullptr);
  EXPECT_STREQ(host_text, "http://h:1/d/y");
  EXPECT_EQ(lqdmc_last_code(), 5);
}

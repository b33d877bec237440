// The URL policy: each URL form a device may send (LOCATION, URLBase,
// control and event URLs, redirects, media URLs) against each value of
// url_policy, over the counting host transport, so a refused URL is seen
// never to be fetched; and the url_policy setting itself.
#include <gtest/gtest.h>

#include <string>

#include "discovery/trust.h"
#include "host_transport.h"
#include "lqdmc.h"

namespace {

// Runs the URL policy through the library's exports, with a host transport in place of the
// network. The tables give each URL one expected outcome per policy, and expect_add plays a row:
// it sets the policy, empties the device list, serves a description at the location, injects a
// discovery reply and then checks the return code, the message, the device list and the refusal
// counter. The setting, the devices and the transport outlive a single call, so the fixture resets
// them around each test. Redirects are judged directly from a pair of URLs, and the media, host
// class and setting tests run without the fixture.
constexpr const char *SERVER = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char *CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";
// The order is shared with outcome::of: index p picks the policy to set here and the expected
// result there, so both must change together.
constexpr const char *POLICIES[] = {"strict", "lan", "open"};

// Expected outcome under strict, lan and open: "" for accepted, else a
// piece of the refusal's message.
struct outcome {
  // Every entry has to be a real string, since the tests read its first character to tell
  // acceptance from refusal. A row with fewer than three initialisers would leave a null pointer
  // here.
  const char *strict, *lan, *open;
  // 0 gives strict, 1 gives lan and any other index gives open.
  const char *of(int p) const { return p == 0 ? strict : p == 1 ? lan : open; }
};

// The location goes in unescaped, and the empty line at the end closes the header block. The udn
// has to be the one in the description, "uuid:t", because expect_add looks the device up by it.
std::string reply(const std::string &udn, const std::string &location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\nUSN: " + udn +
         "::upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n";
}

// Reads the counter out of the JSON text without a parser. The offset 10 is the length of
// "refused" with its two quotes and the colon, and atoi stops at the first character that is not a
// digit. A missing key gives -1.
int refused_count() {
  std::string j = lqdmc_trust_json();
  size_t p = j.find("\"refused\":");
  return p == std::string::npos ? -1 : std::atoi(j.c_str() + p + 10);
}

class Trust : public ::testing::Test {
 protected:
  host_transport h;
  void SetUp() override {
    velkor_io io = h.io();
    lqdmc_set_io(&io);
    // The device list outlives a test, so anything an earlier test added is dropped before this
    // one starts.
    lqdmc_devices_clear();
    lqdmc_config("url_policy", nullptr);
  }
  void TearDown() override {
    lqdmc_config("url_policy", nullptr);
    // Devices go while the transport is still installed, and the transport is detached before h is
    // destroyed. The release count is read last, once nothing remains that could still hand an
    // answer back.
    lqdmc_devices_clear();
    lqdmc_set_io(nullptr);
    EXPECT_TRUE(h.all_released_once()) << h.account();
  }
  // Injects a reply from sender for a device at location whose description
  // says extra (URLBase, services); checks the outcome and that a refused
  // URL got no request at all.
  void expect_add(int policy, const std::string &location, const char *sender, const std::string &extra,
                  const char *want, const std::string &never_fetched = "") {
    SCOPED_TRACE(std::string(POLICIES[policy]) + ": " + location + " from " + (sender ? sender : "(none)") +
                 " " + extra);
    // A failed ASSERT returns from this helper only; the caller's loop goes on with its next row.
    ASSERT_EQ(lqdmc_config("url_policy", POLICIES[policy]), 0);
    // Every row uses the same UDN, so a device left by the row before would make a refused one
    // look accepted. The request log and the routes are emptied too, so the checks below see this
    // call alone.
    lqdmc_devices_clear();
    h.forget_requests();
    h.clear_routes();
    // The extra text lands inside the device element as raw XML, so a reference such as &#13; in a
    // row is decoded by the description's reader and not by this test.
    std::string desc = std::string("<root><device><deviceType>") + SERVER +
                       "</deviceType><friendlyName>T</friendlyName><UDN>uuid:t</UDN>" + extra +
                       "</device></root>";
    // A refused location gets a working answer as well. If the policy let it through, the fetch
    // would succeed and the row would fail, so a refusal cannot be mistaken for an unreachable
    // host.
    h.route(location, host_answer::ok(desc));
    // The counter is not reset between rows, so only its change is compared.
    int before = refused_count();
    int rc = lqdmc_fake_ssdp(reply("uuid:t", location).c_str(), sender);
    if (!*want) {
      EXPECT_EQ(rc, 0) << lqdmc_last_error();
      // Index 0, because the list was emptied above and this is the only device in it.
      EXPECT_EQ(lqdmc_find_device("uuid:t"), 0);
      EXPECT_EQ(refused_count(), before);
    } else {
      EXPECT_EQ(rc, LQDMC_E_DATA);
      EXPECT_NE(std::string(lqdmc_last_error()).find(want), std::string::npos) << lqdmc_last_error();
      EXPECT_EQ(lqdmc_find_device("uuid:t"), -1);
      // One reply adds exactly one refusal, whether its location or something in its description
      // was at fault.
      EXPECT_EQ(refused_count(), before + 1);
    }
    // A result of 0 from find means the request began with the refused URL, so a request for a
    // longer URL with that prefix is caught too.
    if (!never_fetched.empty())
      for (const host_request &r : h.requests()) EXPECT_NE(r.url.find(never_fetched), 0u) << r.url;
  }
};

std::string service(const std::string &control) {
  return std::string("<serviceList><service><serviceType>") + CDS + "</serviceType><controlURL>" + control +
         "</controlURL></service></serviceList>";
}

}  // namespace

TEST_F(Trust, LocationAgainstEachPolicy) {
  struct c {
    const char *location, *sender;
    outcome o;
  } cases[] = {
      // On the sender's own address: accepted everywhere.
      {"http://10.0.0.5:8200/d.xml", "10.0.0.5", {"", "", ""}},
      {"http://[fd00::5]:8200/d.xml", "fd00::5", {"", "", ""}},
      // The sender's own loopback or link-local address (test namespaces
      // run on lo): accepted; someone else's: refused but under open.
      {"http://127.0.0.1:9000/d.xml", "127.0.0.1", {"", "", ""}},
      {"http://169.254.10.1/d.xml", "169.254.10.1", {"", "", ""}},
      {"http://169.254.169.254/latest/meta-data/", "10.0.0.5", {"link-local", "link-local", ""}},
      {"http://127.0.0.1:22/", "10.0.0.5", {"loopback", "loopback", ""}},
      {"http://[::1]:8200/d.xml", "10.0.0.5", {"loopback", "loopback", ""}},
      {"http://[fe80::1]/d.xml", "10.0.0.5", {"link-local", "link-local", ""}},
      {"http://[::ffff:127.0.0.1]/d.xml", "10.0.0.5", {"loopback", "loopback", ""}},
      {"http://0.0.0.0:8200/d.xml", "10.0.0.5", {"unspecified", "unspecified", ""}},
      {"http://239.255.255.250:1900/d.xml", "10.0.0.5", {"multicast", "multicast", ""}},
      // Another private host: lan takes it; a public one only open.
      {"http://10.0.0.6:8200/d.xml", "10.0.0.5", {"not on 10.0.0.5", "", ""}},
      {"http://192.168.1.9/d.xml", "10.0.0.5", {"not on 10.0.0.5", "", ""}},
      {"http://203.0.113.7/d.xml", "10.0.0.5", {"not on 10.0.0.5", "not on 10.0.0.5", ""}},
      // A name can be made to resolve anywhere.
      {"http://nas.local:8200/d.xml", "10.0.0.5", {"names a host", "names a host", ""}},
      // Scheme and userinfo.
      {"https://10.0.0.5/d.xml", "10.0.0.5", {"not http://", "", ""}},
      {"http://admin:pw@10.0.0.5/d.xml", "10.0.0.5", {"user name", "user name", ""}},
      // No sender named (the host named the device itself): its address
      // stands in, names included.
      {"http://127.0.0.1:9000/d.xml", nullptr, {"", "", ""}},
      {"http://nas.local/d.xml", nullptr, {"", "", ""}},
      {"http://0.0.0.0/d.xml", nullptr, {"unspecified", "unspecified", ""}},
  };
  for (const c &k : cases)
    for (int p = 0; p < 3; p++) expect_add(p, k.location, k.sender, service("/ctl"), k.o.of(p), k.o.of(p)[0] ? k.location : "");
}

TEST_F(Trust, DescriptionUrlsAgainstEachPolicy) {
  // This location is on the sender's own address and passes under all three policies, so the
  // outcome depends on the description alone.
  const std::string loc = "http://10.0.0.5:8200/d.xml";
  struct c {
    std::string extra;
    outcome o;
  } cases[] = {
      {service("/ctl"), {"", "", ""}},
      {service("ctl/cds"), {"", "", ""}},
      {service("http://10.0.0.5:9000/ctl"), {"", "", ""}},  // another port of the same host
      {service("http://169.254.169.254/x"),
       {"control URL http://169.254.169.254/x is not on 10.0.0.5", "is not on 10.0.0.5", ""}},
      {service("http://10.0.0.7/x"), {"is not on 10.0.0.5", "", ""}},
      {service("http://8.8.8.8/x"), {"is not on 10.0.0.5", "is not on 10.0.0.5", ""}},
      {service("//evil.example/x"), {"is not on 10.0.0.5", "is not on 10.0.0.5", ""}},
      {service("https://10.0.0.5/ctl"), {"scheme", "", ""}},
      {service("http://u:p@10.0.0.5/ctl"), {"user name", "user name", ""}},
      // No host at all: malformed under every policy.
      {service("file:///etc/passwd"), {"not an absolute URL", "not an absolute URL", "not an absolute URL"}},
      {"<URLBase>http://10.0.0.99/</URLBase>" + service("ctl"), {"URLBase http://10.0.0.99/", "", ""}},
      {"<URLBase>http://127.0.0.1:80/</URLBase>" + service("ctl"), {"URLBase", "URLBase", ""}},
      {"<URLBase>http://10.0.0.5:8200/upnp/</URLBase>" + service("ctl"), {"", "", ""}},
      {std::string("<serviceList><service><serviceType>") + CDS +
           "</serviceType><controlURL>/c</controlURL><eventSubURL>http://1.2.3.4/e</eventSubURL>"
           "</service></serviceList>",
       {"event URL", "event URL", ""}},
      // A control character never reaches a request line, whatever the policy.
      {service("/ctl&#13;&#10;Host: evil"), {"control character", "control character", "control character"}},
      {std::string("<serviceList><service><serviceType>") + CDS +
           "&#13;&#10;X-Evil: 1</serviceType><controlURL>/c</controlURL></service></serviceList>",
       {"control character", "control character", "control character"}},
  };
  // No unfetched URL is named here, because the description has to be fetched before the URLs
  // inside it can be judged.
  for (const c &k : cases)
    for (int p = 0; p < 3; p++) expect_add(p, loc, "10.0.0.5", k.extra, k.o.of(p));
}

TEST_F(Trust, RedirectsAgainstEachPolicy) {
  struct c {
    const char *from, *to;
    outcome o;
  } cases[] = {
      {"http://10.0.0.5/d.xml", "http://10.0.0.5/other.xml", {"", "", ""}},
      {"http://10.0.0.5/d.xml", "http://10.0.0.5:81/d.xml", {"", "", ""}},
      {"http://10.0.0.5/d.xml", "http://10.0.0.6/d.xml", {"refused", "", ""}},
      {"http://10.0.0.5/d.xml", "http://169.254.169.254/", {"refused", "refused", ""}},
      {"http://10.0.0.5/d.xml", "https://10.0.0.5/d.xml", {"refused", "", ""}},
      {"http://10.0.0.5/d.xml", "file:///etc/passwd", {"not an absolute URL", "not an absolute URL", "not an absolute URL"}},
      {"http://10.0.0.5/d.xml", "gopher://10.0.0.5/", {"not http", "not http", "not http"}},
  };
  for (const c &k : cases)
    for (int p = 0; p < 3; p++) {
      SCOPED_TRACE(std::string(POLICIES[p]) + ": " + k.from + " -> " + k.to);
      ASSERT_EQ(lqdmc_config("url_policy", POLICIES[p]), 0);
      int rc = lqdmc_check_redirect(k.from, k.to);
      if (!*k.o.of(p)) {
        EXPECT_EQ(rc, 0) << lqdmc_last_error();
      } else {
        EXPECT_EQ(rc, LQDMC_E_DATA);
        EXPECT_NE(std::string(lqdmc_last_error()).find(k.o.of(p)), std::string::npos) << lqdmc_last_error();
      }
    }
  // A null argument gives its own code, apart from the LQDMC_E_DATA of a refusal. The loop has
  // left the policy at open here.
  EXPECT_EQ(lqdmc_check_redirect(nullptr, "http://x/"), LQDMC_E_ARG);
}

TEST(TrustMedia, OnlyHttpMediaUrlsAreHandedOn) {
  struct c {
    const char *url;
    bool handed;
  } cases[] = {
      {"http://10.0.0.5/a.mp3", true},      {"HTTPS://10.0.0.5/a.mp3", true},
      {"http://nas.local:8200/a.mp3", true}, {"file:///etc/passwd", false},
      {"rtsp://10.0.0.5/a", false},          {"smb://nas/share/a.mkv", false},
      {"http://u:p@10.0.0.5/a.mp3", false},  {"http://10.0.0.5/a\r\nX: y", false},
      {"/relative.mp3", false},              {"", false},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(trust_media_url(k.url), k.handed);
    // The URL is inserted without escaping, which works because no row contains "&" or "<".
    std::string didl = std::string("<DIDL-Lite><item id=\"1\" parentID=\"0\"><dc:title>t</dc:title>"
                                   "<res protocolInfo=\"http-get:*:audio/mpeg:*\">") +
                       k.url + "</res></item></DIDL-Lite>";
    if (std::string(k.url).find('\r') != std::string::npos) continue;  // not a DIDL text
    // A refused media URL does not fail the parse: the item stays and its best resource reads as
    // an empty string, not null.
    ASSERT_EQ(lqdmc_parse_didl(didl.c_str()), 0) << lqdmc_last_error();
    EXPECT_STREQ(lqdmc_best_res_url(0), k.handed ? k.url : "");
  }
}

// The private 172 range ends before 172.32, an IPv4 address mapped into IPv6 takes the class of
// the inner address, and text that is not a full address, such as "1.2.3" or an empty string,
// counts as a name.
TEST(TrustHosts, AddressClasses) {
  struct c {
    const char *host;
    host_class want;
  } cases[] = {
      {"10.1.2.3", HOST_PRIVATE},      {"172.16.0.1", HOST_PRIVATE},   {"172.32.0.1", HOST_PUBLIC},
      {"192.168.0.1", HOST_PRIVATE},   {"127.0.0.2", HOST_LOOPBACK},   {"169.254.1.1", HOST_LINKLOCAL},
      {"224.0.0.1", HOST_MULTICAST},   {"0.0.0.0", HOST_UNSPEC},       {"8.8.8.8", HOST_PUBLIC},
      {"[::1]", HOST_LOOPBACK},        {"[fe80::1]", HOST_LINKLOCAL},  {"[fd12::1]", HOST_PRIVATE},
      {"[ff02::c]", HOST_MULTICAST},   {"[::]", HOST_UNSPEC},          {"[2001:db8::1]", HOST_PUBLIC},
      {"[::ffff:10.0.0.1]", HOST_PRIVATE}, {"nas.local", HOST_NAME},   {"", HOST_NAME},
      {"1.2.3", HOST_NAME},
  };
  for (const c &k : cases) EXPECT_EQ(host_class_of(k.host), k.want) << k.host;
  // Tab and 0x7f count as control characters, but bytes from 0x80 up do not, so UTF-8 text passes.
  EXPECT_TRUE(has_ctl("a\tb"));
  EXPECT_TRUE(has_ctl("a\x7f"));
  EXPECT_FALSE(has_ctl("caf\xc3\xa9"));
}

TEST(TrustConfig, UrlPolicySetting) {
  EXPECT_EQ(lqdmc_config("url_policy", "lan"), 0);
  EXPECT_NE(std::string(lqdmc_trust_json()).find("\"url_policy\":\"lan\""), std::string::npos);
  // Values are case-sensitive, and a rejected one leaves the earlier setting in force, as the next
  // JSON check shows.
  EXPECT_EQ(lqdmc_config("url_policy", "Open"), LQDMC_E_CONFIG);
  EXPECT_STREQ(lqdmc_last_error(), "url_policy must be strict, lan or open");
  EXPECT_NE(std::string(lqdmc_trust_json()).find("\"url_policy\":\"lan\""), std::string::npos);
  // Null restores the default, strict, which also keeps this test from leaving lan behind for
  // others.
  EXPECT_EQ(lqdmc_config("url_policy", nullptr), 0);
  EXPECT_NE(std::string(lqdmc_trust_json()).find("\"url_policy\":\"strict\""), std::string::npos);
}

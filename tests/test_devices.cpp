// Device descriptions, the device record's JSON text and the device
// registry, driven as a host drives them: the scripted transport answers the
// description fetches and SSDP packets are injected.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "discovery/device.h"
#include "discovery/registry.h"
#include "frame/frame.h"
#include "lqdmc.h"
#include "markup/xml.h"

namespace {

// Trailing newlines are stripped because the JSON fixtures are compared byte for byte with the
// library's text, and an editor's final newline would break that. A missing file is only a
// non-fatal failure here: the caller goes on with an empty string.
std::string read_fixture(const std::string &name) {
  std::ifstream f(std::string(LQDMC_FIXTURES) + "/desc/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A description with one device; services are given as ready XML.
std::string desc(const std::string &udn, const std::string &type, const std::string &services = "",
                 const std::string &extra = "") {
  // extra lands between the root tag and the device, which is where a URLBase belongs. Nothing is
  // escaped, so callers pass text that is already valid XML. The friendly name is derived from the
  // UDN: "uuid:a" gives "Dev uuid:a".
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + extra +
         "<device><deviceType>" + type + "</deviceType><friendlyName>Dev " + udn +
         "</friendlyName><UDN>" + udn + "</UDN><serviceList>" + services +
         "</serviceList></device></root>";
}

// The control text goes in as it stands, and an empty one gives an empty controlURL element, not a
// missing one. The cases that need the element absent write their XML by hand.
std::string service(const std::string &type, const std::string &control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>id</serviceId><controlURL>" +
         control + "</controlURL></service>";
}

const std::string SERVER = "urn:schemas-upnp-org:device:MediaServer:1";
const std::string RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1";
const std::string CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";

// A search reply without BOOTID or CONFIGID headers. The max-age is in seconds, while the
// registry's expires_ms is in milliseconds, so the default of 1800 shows up as at most 1800000.
std::string reply(const std::string &usn, const std::string &location, int max_age = 1800) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(max_age) +
         "\r\nEXT:\r\nST: upnp:rootdevice\r\nUSN: " + usn + "\r\nLOCATION: " + location +
         "\r\nSERVER: Linux/5.10 UPnP/1.0 Test/1.0\r\n\r\n";
}

std::string alive(const std::string &usn, const std::string &location, int max_age = 1800) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=" +
         std::to_string(max_age) + "\r\nLOCATION: " + location +
         "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: " + usn + "\r\n\r\n";
}

// Carries no LOCATION and no max-age, so the USN alone has to identify the entry to remove.
std::string byebye(const std::string &usn) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
         "NTS: ssdp:byebye\r\nUSN: " +
         usn + "\r\n\r\n";
}

// Returns the result of handling the packet, so a test can tell an accepted packet (0) from a
// refused one (LQDMC_E_DATA).
int inject(const std::string &packet) { return lqdmc_fake_ssdp(packet.c_str(), "192.168.1.2"); }

// The encoding flag makes RapidJSON reject invalid UTF-8, so a name cut in the middle of a
// character fails here and not only in a text comparison. A parse error is non-fatal, so the
// caller still receives the document.
rapidjson::Document parse_json(const char *s) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(s);
  EXPECT_FALSE(d.HasParseError()) << s;
  return d;
}

// The record is reset first, so a test may parse several descriptions into one variable without
// seeing fields of the previous one. err must have room for MSG_CAP bytes, as that size is passed
// on whatever the caller's buffer is.
int parse(const std::string &xml, device_t *d, char *err, const char *location = "http://h:1/d.xml") {
  *d = device_t{};
  return desc_parse(xml.c_str(), location, d, err, MSG_CAP);
}

// The registry, the settings, the scripted transport and the change log are global to the process,
// so the state is reset on both sides of a test and no test depends on which one ran before it.
class Devices : public ::testing::Test {
 protected:
  // The order matters at the end: clearing the registry logs a "removed" change for the devices it
  // drops, so the change log is drained after the clear. Drained earlier, it would hand those
  // leftovers to the first call of changes().
  void SetUp() override {
    lqdmc_use_fake();
    lqdmc_fake_reset();
    lqdmc_devices_clear();
    lqdmc_config("device_max", nullptr);  // all integer settings back to defaults
    (void)lqdmc_changes_json();           // the log starts empty
  }
  void TearDown() override {
    lqdmc_fake_reset();
    lqdmc_devices_clear();
    lqdmc_config("device_max", nullptr);
  }
};

// ---- descriptions -------------------------------------------------------------------

TEST_F(Devices, FixturesGiveTheirJson) {
  struct c {
    const char *name;
    const char *location;
  };
  // The location is part of the expected output: it appears in the JSON and relative control URLs
  // are resolved against it, so changing one here means changing the matching .json fixture.
  for (const c &k : {c{"media_server", "http://192.168.1.10:8200/rootDesc.xml"},
                     c{"renderer_avt2", "http://192.168.1.42:49152/description.xml"},
                     c{"embedded", "http://192.168.1.77:7676/dd.xml"}}) {
    SCOPED_TRACE(k.name);
    std::string xml = read_fixture(std::string(k.name) + ".xml");
    ASSERT_EQ(lqdmc_parse_description(xml.c_str(), k.location), 0) << lqdmc_last_error();
    EXPECT_EQ(lqdmc_last_code(), 0);
    // A comparison of the whole text, so key order, spacing and escapes are fixed as well as the
    // values.
    EXPECT_EQ(std::string(lqdmc_last_json()), read_fixture(std::string(k.name) + ".json"));
  }
}

TEST_F(Devices, FixtureRecordsKeepTheirOtherFields) {
  device_t d;
  char err[MSG_CAP];
  // Calls the parser directly, because the JSON text leaves out base, dlna_doc and the services'
  // id, eventsub and scpd.
  ASSERT_EQ(parse(read_fixture("media_server.xml"), &d, err, "http://192.168.1.10:8200/rootDesc.xml"), 0);
  EXPECT_STREQ(d.base, "http://192.168.1.10:8200/rootDesc.xml");
  EXPECT_STREQ(d.dlna_doc, "");  // written with its usual prefix
  EXPECT_STREQ(d.svc[0].id, "urn:upnp-org:serviceId:ContentDirectory");
  EXPECT_STREQ(d.svc[0].eventsub, "/evt/ContentDir");  // never resolved
  EXPECT_STREQ(d.svc[0].scpd, "/ContentDir.xml");
  ASSERT_EQ(parse(read_fixture("renderer_avt2.xml"), &d, err, "http://192.168.1.42:49152/d.xml"), 0);
  // Differs from the location passed in, so this base was taken from the description itself.
  EXPECT_STREQ(d.base, "http://192.168.1.42:49152/upnp/");
  EXPECT_STREQ(d.dlna_doc, "DMR-1.50");
  EXPECT_EQ(d.nsvc, 3);
  EXPECT_EQ(device_kind_of(d.device_type), DEV_KIND_RENDERER);
}

// A service needs both a type and a non-empty control URL to be kept. Dropping one leaves no gap:
// the later services move up, and the description as a whole is still accepted.
TEST_F(Devices, ServicesKeptAndDropped) {
  struct c {
    const char *name;
    std::string services;
    std::vector<std::string> controls;
  };
  std::string nine;
  std::vector<std::string> eight;
  for (int i = 0; i < DEV_SVC_CAP + 1; i++) {
    nine += service(CDS, "/c" + std::to_string(i));
    if (i < DEV_SVC_CAP) eight.push_back("http://h:1/c" + std::to_string(i));
  }
  const c cases[] = {
      {"none", "", {}},
      {"empty control", service(CDS, "") + service(CDS, "/ok"), {"http://h:1/ok"}},
      {"missing control", "<service><serviceType>t</serviceType></service>", {}},
      {"missing type", "<service><controlURL>/x</controlURL></service>", {}},
      {"absolute control", service(CDS, "http://other:9/ctl"), {"http://other:9/ctl"}},
      {"relative control", service(CDS, "ctl/cd"), {"http://h:1/ctl/cd"}},
      {"ninth dropped", nine, eight},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    device_t d;
    char err[MSG_CAP];
    ASSERT_EQ(parse(desc("uuid:x", SERVER, k.services), &d, err), 0) << err;
    // Fatal on purpose: the loop below indexes k.controls by d.nsvc, so a larger count would read
    // past the vector.
    ASSERT_EQ(d.nsvc, static_cast<int>(k.controls.size()));
    for (int i = 0; i < d.nsvc; i++) EXPECT_EQ(d.svc[i].control, k.controls[i]);
  }
  // No services: an empty array in the JSON text.
  ASSERT_EQ(lqdmc_parse_description(desc("uuid:x", SERVER).c_str(), "http://h:1/d.xml"), 0);
  // The closing brace in the pattern also fixes "services" as the last key of the object.
  EXPECT_NE(std::string(lqdmc_last_json()).find("\"services\":[]}"), std::string::npos);
}

TEST_F(Devices, UrlBaseWinsOverLocation) {
  device_t d;
  char err[MSG_CAP];
  std::string x = desc("uuid:x", SERVER, service(CDS, "ctl") + service(CDS, "/abs"),
                       "<URLBase>http://base:2/dir/</URLBase>");
  ASSERT_EQ(parse(x, &d, err, "http://loc:3/a/d.xml"), 0);
  EXPECT_STREQ(d.base, "http://base:2/dir/");
  EXPECT_STREQ(d.svc[0].control, "http://base:2/dir/ctl");
  EXPECT_STREQ(d.svc[1].control, "http://base:2/abs");
  ASSERT_EQ(parse(desc("uuid:x", SERVER, service(CDS, "ctl")), &d, err, "http://loc:3/a/d.xml"), 0);
  EXPECT_STREQ(d.base, "http://loc:3/a/d.xml");
  // The last segment of the location, d.xml, is dropped before the relative path is added, so
  // "ctl" ends up beside it in /a/.
  EXPECT_STREQ(d.svc[0].control, "http://loc:3/a/ctl");
}

TEST_F(Devices, LongTextsAreCut) {
  device_t d;
  char err[MSG_CAP];
  // Plain ASCII, so a cut by bytes and a cut by characters give the same result; cuts inside
  // multi-byte characters are left to the long_text cases.
  std::string name(200, 'n'), udn = "uuid:" + std::string(95, 'u'), doc(80, 'd');
  std::string x = "<root><device><deviceType>" + SERVER + "</deviceType><friendlyName>" + name +
                  "</friendlyName><manufacturer>" + name + "</manufacturer><modelName>" + name +
                  "</modelName><UDN>" + udn + "</UDN><X_DLNADOC>" + doc +
                  "</X_DLNADOC></device></root>";
  ASSERT_EQ(parse(x, &d, err), 0);
  EXPECT_EQ(std::string(d.friendly), name.substr(0, DEV_NAME_MAX));
  EXPECT_EQ(std::string(d.manufacturer), name.substr(0, DEV_NAME_MAX));
  EXPECT_EQ(std::string(d.model_name), name.substr(0, DEV_NAME_MAX));
  // The _CAP constants count the terminating zero and the _MAX ones do not, hence the - 1 here and
  // not in the other lines.
  EXPECT_EQ(std::string(d.udn), udn.substr(0, DEV_UDN_CAP - 1));
  EXPECT_EQ(std::string(d.dlna_doc), doc.substr(0, DEV_DOC_MAX));
}

// A text of exactly n bytes, with a three-byte and a four-byte character
// every few bytes, so that cuts land inside characters.
std::string long_text(size_t n) {
  // These nine bytes make the text usable as an absolute URL, so the same text serves as a name
  // and as a control URL. n must be at least 9, or the subtraction for the padding below wraps
  // round.
  std::string s = "http://h/";
  // The literal is split before "cd" because a hex escape takes in all the hex digits that follow,
  // and c and d are hex digits. The chunk is 2 + 3 + 2 + 4 = 11 bytes.
  const std::string chunk = "ab\xe2\x82\xac" "cd\xf0\x9f\x98\x80";
  while (s.size() + chunk.size() <= n) s += chunk;
  // Pads to the exact length with single-byte characters. For n = 200, 17 chunks bring the text to
  // 9 + 187 = 196 bytes and four z follow.
  s.append(n - s.size(), 'z');
  return s;
}

// The expected result of cutting UTF-8 text to at most max bytes without splitting a character;
// shorter text comes back unchanged.
std::string first_chars(const std::string &s, size_t max) {
  if (s.size() <= max) return s;
  size_t k = max;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
  return s.substr(0, k);
}

// Texts around the reader's 2,047-byte event: a name is its text cut
// between characters (not the first piece of it); a service whose control
// URL does not fit is left out, the others stay.
TEST_F(Devices, LongTextsAreJoinedThenCutOrRefused) {
  // The lengths sit on both sides of two limits: the longest control URL that still fits with its
  // terminating zero, and the longest text delivered in one event. 2 * XML_TEXT_CAP - 1 is one
  // byte more than two events of XML_TEXT_CAP - 1 bytes can carry.
  for (size_t len : {DEV_SVC_URL_CAP - 1, DEV_SVC_URL_CAP, XML_TEXT_CAP - 2, XML_TEXT_CAP - 1, XML_TEXT_CAP,
                     2 * XML_TEXT_CAP - 1, size_t{6000}}) {
    const std::string t = long_text(len);
    for (bool in_name : {true, false}) {
      SCOPED_TRACE((in_name ? "friendlyName of " : "controlURL of ") + std::to_string(len));
      // The long text goes into one of the two places and the other gets a short value, so a
      // failure points to one field. The second service, with /d, shows that refusing the first
      // does not disturb what comes after it.
      std::string x = "<root><device><deviceType>" + SERVER + "</deviceType><friendlyName>" +
                      (in_name ? t : "N") + "</friendlyName><UDN>uuid:x</UDN><serviceList>" +
                      service(CDS, in_name ? "/c" : t) + service(CDS + "2", "/d") +
                      "</serviceList></device></root>";
      ASSERT_EQ(lqdmc_parse_description(x.c_str(), "http://h:1/d.xml"), 0) << lqdmc_last_error();
      rapidjson::Document j = parse_json(lqdmc_last_json());
      EXPECT_EQ(j["name"].GetString(), in_name ? first_chars(t, DEV_NAME_MAX) : "N");
      const rapidjson::Value &svc = j["services"];
      // Strictly less, because a text of DEV_SVC_URL_CAP bytes would leave no room for the
      // terminating zero. Names are cut at their limit, but a cut URL would point somewhere else,
      // so control URLs are dropped whole.
      bool kept = in_name || len < DEV_SVC_URL_CAP;
      ASSERT_EQ(svc.Size(), kept ? 2u : 1u);
      if (kept) EXPECT_EQ(svc[0]["control"].GetString(), in_name ? "http://h:1/c" : t);
      // When the first service is left out, this one moves from index 1 to index 0.
      EXPECT_STREQ(svc[kept ? 1 : 0]["control"].GetString(), "http://h:1/d");
    }
  }
  // A URLBase that does not fit names no usable base, and a control URL
  // that only fits before it is resolved is left out too.
  device_t d;
  char err[MSG_CAP];
  std::string x = "<root><URLBase>" + long_text(DEV_URL_CAP) + "</URLBase><device><deviceType>" + SERVER +
                  "</deviceType><UDN>uuid:x</UDN><serviceList>" + service(CDS, "/c") +
                  service(CDS, "http://a/b") + "</serviceList></device></root>";
  ASSERT_EQ(parse(x, &d, err), 0);
  ASSERT_EQ(d.nsvc, 1);
  EXPECT_STREQ(d.svc[0].control, "http://a/b");
  // The control text is 100 bytes and the base 200 + 1 = 201, so the resolved URL has 301 bytes.
  // The limit is applied to that result and not to the text in the XML.
  x = "<root><URLBase>" + long_text(200) + "/</URLBase><device><deviceType>" + SERVER +
      "</deviceType><UDN>uuid:x</UDN><serviceList>" + service(CDS, std::string(100, 'c')) +
      "</serviceList></device></root>";
  ASSERT_EQ(parse(x, &d, err), 0);
  EXPECT_EQ(d.nsvc, 0);
}

// A description cut anywhere is refused, saying where it ended.
TEST_F(Devices, TruncatedDescriptionsAreRefused) {
  const std::string whole = read_fixture("media_server.xml");
  // Cuts at 1/16 to 15/16 of the file. 0 is left out because an empty text has a message of its
  // own, and 16 would be the whole, valid document.
  for (size_t k = 1; k < 16; k++) {
    std::string cut = whole.substr(0, whole.size() * k / 16);
    SCOPED_TRACE(cut.size());
    EXPECT_EQ(lqdmc_parse_description(cut.c_str(), "http://h/"), LQDMC_E_DATA);
    std::string msg = lqdmc_last_error();
    // Position 0 means the message starts with this prefix: the name of the exported function
    // first, then the parser's own message.
    EXPECT_EQ(msg.find("parse_description: description: "), 0u) << msg;
    EXPECT_NE(msg.find(" offset "), std::string::npos) << msg;
  }
}

// A device whose description failed is not stored, so its next reply
// fetches the description again.
TEST_F(Devices, FailedDescriptionIsFetchedAgain) {
  const std::string loc = "http://192.168.1.10:8200/rootDesc.xml";
  const std::string whole = read_fixture("media_server.xml");
  const std::string usn = "uuid:4d696e69-444c-164e-9d41-b827eb5a1f0c::upnp:rootdevice";
  // 10 is the length of "</service>", so the cut falls right after a complete service. The text up
  // to there has a finished service in it, and only the missing end tags show that it is not the
  // whole description.
  size_t in_services = whole.find("</service>") + 10;  // one of its three services
  ASSERT_EQ(lqdmc_fake_set(loc.c_str(), 200, whole.substr(0, in_services).c_str()), 0);
  EXPECT_EQ(inject(reply(usn, loc)), LQDMC_E_DATA);
  EXPECT_NE(std::strstr(lqdmc_last_error(), "truncated document"), nullptr) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_device_count(), 0);
  ASSERT_EQ(lqdmc_fake_set(loc.c_str(), 200, whole.c_str()), 0);
  ASSERT_EQ(inject(reply(usn, loc)), 0) << lqdmc_last_error();
  // One fetch for the refused description and one for the good one: setting a new answer for a URL
  // does not restart its call count.
  EXPECT_EQ(lqdmc_fake_calls(loc.c_str()), 2);
  ASSERT_EQ(lqdmc_device_count(), 1);
  EXPECT_EQ(parse_json(lqdmc_device_json(0))["services"].Size(), 3u);
}

TEST_F(Devices, FieldsTakeTheNextTextEvent) {
  device_t d;
  char err[MSG_CAP];
  // An empty element hands its turn to the next run of text, white space
  // included.
  std::string x = "<root><device><deviceType>" + SERVER +
                  "</deviceType><friendlyName></friendlyName>\n  <UDN>uuid:x</UDN>"
                  "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC></device></root>";
  ASSERT_EQ(parse(x, &d, err), 0);
  // This is the white space between </friendlyName> and <UDN>. The parser remembers which field is
  // waiting for text, and the end tag of the empty element does not cancel that.
  EXPECT_STREQ(d.friendly, "\n  ");
  // Element names are matched with their prefix, so dlna:X_DLNADOC is not taken for the bare
  // X_DLNADOC that fills this field in LongTextsAreCut.
  EXPECT_STREQ(d.dlna_doc, "");
}

TEST_F(Devices, EmbeddedDeviceFieldsWin) {
  device_t d;
  char err[MSG_CAP];
  ASSERT_EQ(parse(read_fixture("embedded.xml"), &d, err, "http://192.168.1.77:7676/dd.xml"), 0);
  // The record is flat: a later UDN or deviceType replaces an earlier one, so the embedded
  // device's values remain and the root device's are gone. The registry therefore files such a
  // device under the embedded UDN.
  EXPECT_STREQ(d.udn, "uuid:66666666-7777-8888-9999-aaaaaaaaaaaa");
  EXPECT_STREQ(d.device_type, RENDERER.c_str());
  EXPECT_EQ(d.nsvc, 4);
}

TEST_F(Devices, UnreadableDescriptions) {
  struct c {
    const char *name;
    const char *xml;
    const char *msg;
  };
  // The offsets count bytes from the start of the text. The elements through </UDN> take 32 + 17 =
  // 49 bytes, so 49 is where "<bad" begins. In the last case <serviceList> adds 13, which gives
  // 62, the end of the text, with root and serviceList still open.
  const c cases[] = {
      {"null", nullptr, "empty description"},
      {"empty", "", "empty description"},
      {"doctype", "<!DOCTYPE root><root/>", "DOCTYPE not allowed"},
      {"no udn", "<root><deviceType>x</deviceType></root>", "description has no UDN"},
      {"no type", "<root><UDN>uuid:x</UDN></root>", "description has no deviceType"},
      {"empty udn", "<root><UDN></UDN><deviceType>x</deviceType></root>", "description has no UDN"},
      // A failure part-way says where and why, whatever was read before it.
      {"failure part-way", "<root><deviceType>t</deviceType><UDN>uuid:x</UDN><bad <",
       "description: xml error near offset 49: malformed attribute"},
      {"cut short", "<root><deviceType>t</deviceType><UDN>uuid:x</UDN><serviceList>",
       "description: truncated document at offset 62 (2 elements open)"},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    device_t d{};
    char err[MSG_CAP] = "";
    // Called directly and not through parse(), which takes a std::string and so could not be given
    // the null case.
    EXPECT_EQ(desc_parse(k.xml, "http://h/", &d, err, sizeof err), -1);
    EXPECT_STREQ(err, k.msg);
  }
}

TEST_F(Devices, DescriptionSizeLimit) {
  ASSERT_EQ(lqdmc_config("desc_max_bytes", "1024"), 0);
  std::string base = desc("uuid:x", SERVER);
  // Needs a base of at most 1024 bytes, or the unsigned subtraction wraps round. White space after
  // the root element is legal XML, so the padding changes the size and nothing else.
  std::string pad(1024 - base.size(), ' ');
  std::string exact = base + pad;
  ASSERT_EQ(exact.size(), 1024u);
  device_t d;
  char err[MSG_CAP];
  EXPECT_EQ(parse(exact, &d, err), 0);
  // 1025 bytes against a limit of 1024: the limit itself is still accepted, and the first byte
  // over it refuses the document.
  EXPECT_EQ(parse(exact + " ", &d, err), -1);
  EXPECT_STREQ(err, "description over desc_max_bytes");
}

TEST_F(Devices, ParseDescriptionExport) {
  // Kept to show that a null argument sets the error message but leaves the last code as it was,
  // unlike the failed parse further down, which records LQDMC_E_DATA.
  int code = lqdmc_last_code();
  EXPECT_EQ(lqdmc_parse_description(nullptr, "x"), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "parse_description: null arg");
  EXPECT_EQ(lqdmc_parse_description("<root/>", nullptr), LQDMC_E_ARG);
  EXPECT_EQ(lqdmc_last_code(), code);

  EXPECT_EQ(lqdmc_parse_description("<root><UDN>uuid:x</UDN></root>", "u"), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "parse_description: description has no deviceType");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_DATA);

  // An empty location leaves relative control URLs as written.
  ASSERT_EQ(lqdmc_parse_description(desc("uuid:x", SERVER, service(CDS, "/ctl")).c_str(), ""), 0);
  EXPECT_EQ(lqdmc_last_code(), 0);
  rapidjson::Document j = parse_json(lqdmc_last_json());
  EXPECT_STREQ(j["services"][0]["control"].GetString(), "/ctl");
  EXPECT_EQ(j["kind"].GetInt(), 0);
  // -1 stands for no lifetime: the record comes straight from the text, with no announcement to
  // give it a max-age.
  EXPECT_EQ(j["expires_ms"].GetInt(), -1);
  const char *keys[] = {"udn",      "kind",        "name",       "manufacturer", "model",
                        "location", "device_type", "expires_ms", "services"};
  // RapidJSON keeps members in the order they were written, so the count and the loop together fix
  // the exact set of keys and their order. A new key has to be added to this list.
  ASSERT_EQ(j.MemberCount(), sizeof keys / sizeof keys[0]);
  for (unsigned i = 0; i < j.MemberCount(); i++)
    EXPECT_STREQ((j.MemberBegin() + i)->name.GetString(), keys[i]);
  // The service's id, eventsub and scpd are kept in the record but are not part of the JSON.
  auto svc = j["services"][0].GetObject();
  EXPECT_EQ(svc.MemberCount(), 2u);
  EXPECT_TRUE(svc.HasMember("type") && svc.HasMember("control"));
}

TEST_F(Devices, ParseDescriptionOutOfMemory) {
  std::string x = desc("uuid:x", SERVER, service(CDS, "/ctl"));
  lq_alloc_fail(1, -1);  // the reader's record is made, the JSON text is not
  int rc = lqdmc_parse_description(x.c_str(), "http://h/");
  // Allocation failure is a global switch, so it is turned off before anything is checked;
  // otherwise it would stay on for the rest of the test and for the tests after it.
  lq_alloc_fail(0, 0);
  EXPECT_EQ(rc, LQDMC_E_NOMEM);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NOMEM);
  EXPECT_STREQ(lqdmc_last_error(), "parse_description: out of memory");
  // Now the first allocation fails already, inside the reader. That counts as a description that
  // could not be parsed, so the code is LQDMC_E_DATA and not LQDMC_E_NOMEM, although the message
  // is the same.
  lq_alloc_fail(0, -1);
  rc = lqdmc_parse_description(x.c_str(), "http://h/");
  lq_alloc_fail(0, 0);
  EXPECT_EQ(rc, LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "parse_description: out of memory");
}

TEST_F(Devices, JsonEscapesControlBytes) {
  // The name mixes a character reference, &#9;, which the reader turns into a tab before the
  // writer escapes it as \t, with raw control bytes that the reader passes through unchanged.
  std::string x = "<root><device><deviceType>" + SERVER +
                  "</deviceType><friendlyName>a\"b\\c&#9;d\x1b\x08\x0c</friendlyName>"
                  "<UDN>uuid:x</UDN></device></root>";
  ASSERT_EQ(lqdmc_parse_description(x.c_str(), "http://h/"), 0);
  std::string j = lqdmc_last_json();
  // Backspace and form feed too are written as \u escapes.
  EXPECT_NE(j.find("\"name\":\"a\\\"b\\\\c\\td\\u001b\\u0008\\u000c\""), std::string::npos)
      << j;
}

// Eight services with long URLs make a text longer than the small result
// text: it is handed over whole.
TEST_F(Devices, LongJsonComesWhole) {
  // The type is as long as its field allows and each control has 201 bytes before it is resolved,
  // so the size comes from fields that are full but not cut.
  std::string services;
  for (int i = 0; i < DEV_SVC_CAP; i++)
    services += service(std::string(DEV_TEXT_CAP - 1, 't'), "/" + std::string(200, 'c'));
  std::string x = desc("uuid:big", SERVER, services);
  ASSERT_EQ(lqdmc_parse_description(x.c_str(), "http://h:1/d.xml"), 0);
  std::string j = lqdmc_last_json();
  // Guards the test's own premise: if SMALL_CAP grew past this text, the case would no longer
  // reach the path for long results.
  EXPECT_GT(j.size(), SMALL_CAP);
  rapidjson::Document d = parse_json(j.c_str());
  EXPECT_EQ(d["services"].Size(), static_cast<unsigned>(DEV_SVC_CAP));

  // The same device in the registry: lqdmc_device_json hands it whole too.
  lqdmc_fake_set("http://h:1/d.xml", 200, x.c_str());
  ASSERT_EQ(inject(reply("uuid:big::upnp:rootdevice", "http://h:1/d.xml")), 0);
  std::string dj = lqdmc_device_json(0);
  EXPECT_GT(dj.size(), SMALL_CAP);
  // The returned document is not needed; the call is made for its check, since a text cut short
  // would not parse.
  parse_json(dj.c_str());
  // Without memory for the text: "" and a message, never a cut text.
  lq_alloc_fail(0, -1);
  std::string none = lqdmc_device_json(0);
  lq_alloc_fail(0, 0);
  EXPECT_EQ(none, "");
  EXPECT_STREQ(lqdmc_last_error(), "device_json: out of memory");
}

TEST_F(Devices, Classification) {
  struct c {
    const char *type;
    int kind;
  };
  // The match needs the colon after the type name but takes any version, so "MediaServer:4" is a
  // server and "MediaServer" without a version is nothing. A text that names both is a renderer,
  // even with the server first.
  for (const c &k : {c{"urn:schemas-upnp-org:device:MediaServer:4", DEV_KIND_SERVER},
                     c{"urn:schemas-upnp-org:device:MediaRenderer:2", DEV_KIND_RENDERER},
                     c{"x:device:MediaServer:1 device:MediaRenderer:1", DEV_KIND_RENDERER},
                     c{"urn:schemas-upnp-org:device:MediaServer", DEV_KIND_NONE},
                     c{"urn:schemas-upnp-org:device:Basic:1", DEV_KIND_NONE}}) {
    SCOPED_TRACE(k.type);
    EXPECT_EQ(device_kind_of(k.type), k.kind);
  }
}

// ---- registry -----------------------------------------------------------------------

TEST_F(Devices, UdnKeys) {
  struct c {
    const char *in;
    std::string key;
  };
  const std::string uuid = "4d696e69-444c-164e-9d41-b827eb5a1f0c";
  // The key is the text after "uuid:", wherever that stands, up to the next "::", in lower case.
  // "x uuid:AB::c::d" gives "ab", and in "uuid:::x" the "::" follows at once, so the key is empty.
  // Without the prefix the text itself is lowered, as in the second case.
  const c cases[] = {
      {"uuid:4D696E69-444C-164E-9D41-B827EB5A1F0C::urn:schemas-upnp-org:device:MediaServer:1", uuid},
      {"4D696E69-444C-164E-9D41-B827EB5A1F0C", uuid},
      {"uuid:4d696e69-444c-164e-9d41-b827eb5a1f0c", uuid},
      {"UUID:ABC", "uuid:abc"},  // the prefix is searched case-sensitively
      {"x uuid:AB::c::d", "ab"},
      {"", ""},
      {"uuid:", ""},
      {"uuid:::x", ""},
      {nullptr, ""},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.in ? k.in : "(null)");
    char out[DEV_UDN_CAP];
    udn_key_of(k.in, out);
    EXPECT_EQ(std::string(out), k.key);
  }
  // Too long for the buffer by more than 20 bytes. The key is cut to DEV_UDN_CAP - 1 characters
  // plus the terminating zero, and the prefix does not count towards that length.
  std::string long_id(DEV_UDN_CAP + 20, 'A');
  char out[DEV_UDN_CAP];
  udn_key_of(("uuid:" + long_id).c_str(), out);
  EXPECT_EQ(std::string(out), std::string(DEV_UDN_CAP - 1, 'a'));
}

TEST_F(Devices, AddFindRefreshByebye) {
  const std::string loc = "http://192.168.1.10:8200/rootDesc.xml";
  ASSERT_EQ(lqdmc_fake_set(loc.c_str(), 200, read_fixture("media_server.xml").c_str()), 0);
  const std::string usn = "uuid:4d696e69-444c-164e-9d41-b827eb5a1f0c::upnp:rootdevice";
  ASSERT_EQ(inject(reply(usn, loc)), 0) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_device_count(), 1);
  rapidjson::Document j = parse_json(lqdmc_device_json(0));
  EXPECT_EQ(j["kind"].GetInt(), DEV_KIND_SERVER);
  EXPECT_STREQ(j["name"].GetString(), "Living Room NAS: media");
  // A window and not an exact value, since time may pass between the reply and this call. 1800 s
  // is 1800000 ms, and up to 10 s may have gone by.
  EXPECT_GT(j["expires_ms"].GetInt64(), 1790000);
  EXPECT_LE(j["expires_ms"].GetInt64(), 1800000);
  EXPECT_EQ(j["services"].Size(), 3u);

  // The UUID in any letter case, with or without a lower-case prefix.
  EXPECT_EQ(lqdmc_find_device("4D696E69-444C-164E-9D41-B827EB5A1F0C"), 0);
  EXPECT_EQ(lqdmc_find_device("uuid:4D696E69-444C-164E-9D41-B827EB5A1F0C"), 0);
  // The upper-case prefix is not recognised, so it stays in the key as "uuid:4d69..." and does not
  // equal the stored key.
  EXPECT_EQ(lqdmc_find_device("UUID:4D696E69-444C-164E-9D41-B827EB5A1F0C"), -1);
  EXPECT_EQ(lqdmc_find_device(nullptr), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "find_device: null udn");

  // Again, and as an alive notification: refreshed without a second GET.
  ASSERT_EQ(inject(reply(usn, loc, 600)), 0);
  // This USN has no "::" part, yet it gives the same key as the full one above, so it refreshes
  // the same entry.
  ASSERT_EQ(inject(alive("uuid:4d696e69-444c-164e-9d41-b827eb5a1f0c", loc, 900)), 0);
  EXPECT_EQ(lqdmc_fake_calls(loc.c_str()), 1);
  EXPECT_EQ(lqdmc_device_count(), 1);
  // The latest announcement sets the lifetime, even when it is shorter than the first one's 1800
  // s.
  EXPECT_LE(parse_json(lqdmc_device_json(0))["expires_ms"].GetInt64(), 900000);

  // A byebye for a device that was never stored is a success without effect, not an error.
  ASSERT_EQ(inject(byebye("uuid:ffffffff::upnp:rootdevice")), 0);
  EXPECT_EQ(lqdmc_device_count(), 1);
  ASSERT_EQ(inject(byebye(usn)), 0);
  EXPECT_EQ(lqdmc_device_count(), 0);
}

TEST_F(Devices, RefusedAdditions) {
  const std::string loc = "http://10.0.0.3/d.xml";
  lqdmc_fake_set(loc.c_str(), 200, desc("uuid:bulb", "urn:schemas-upnp-org:device:Basic:1").c_str());
  EXPECT_EQ(inject(reply("uuid:bulb", loc)), LQDMC_E_DATA);
  // The refusal comes after the fetch, because only the description tells the device type; the
  // name in the message comes from there too.
  EXPECT_STREQ(lqdmc_last_error(),
               "Dev uuid:bulb is urn:schemas-upnp-org:device:Basic:1: not a media device "
               "(Hue-style false positive dropped)");
  // The refused device was not stored, so the same USN leads to another fetch, which now meets the
  // scripted failure.
  lqdmc_fake_fail(loc.c_str(), "host unreachable");
  EXPECT_EQ(inject(reply("uuid:bulb", loc)), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "description fetch failed: host unreachable");
  // An alive notification whose NT and USN name no device.
  EXPECT_EQ(inject("NOTIFY * HTTP/1.1\r\nNT: uuid:\r\nNTS: ssdp:alive\r\n\r\n"), LQDMC_E_DATA);
  // The NT "uuid:" gives an empty key and there is no USN to fall back on, so the packet is
  // refused before a LOCATION is needed.
  EXPECT_STREQ(lqdmc_last_error(), "no UDN in reply");
  EXPECT_EQ(lqdmc_device_count(), 0);
}

TEST_F(Devices, DeviceMaxRefusesBeforeFetching) {
  ASSERT_EQ(lqdmc_config("device_max", "1"), 0);
  lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:a", SERVER).c_str());
  lqdmc_fake_set("http://b/d.xml", 200, desc("uuid:b", RENDERER).c_str());
  ASSERT_EQ(inject(reply("uuid:a", "http://a/d.xml")), 0);
  // The limit is tested before the description is requested, so a full registry causes no network
  // traffic for new devices. The search for a known device has to come before that test, or the
  // refresh below would be refused as well.
  EXPECT_EQ(inject(reply("uuid:b", "http://b/d.xml")), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "device cache full (1)");
  EXPECT_EQ(lqdmc_fake_calls("http://b/d.xml"), 0);
  // The known device is still refreshed at the limit.
  EXPECT_EQ(inject(reply("uuid:a", "http://a/d.xml")), 0);
  EXPECT_EQ(lqdmc_device_count(), 1);
}

TEST_F(Devices, TableCapacity) {
  // Runs one past the capacity: the first DEV_TABLE_CAP devices are stored and the last one is
  // refused without pushing out an older entry.
  for (int i = 0; i <= DEV_TABLE_CAP; i++) {
    std::string udn = "uuid:dev-" + std::to_string(i), loc = "http://h/" + std::to_string(i);
    lqdmc_fake_set(loc.c_str(), 200, desc(udn, SERVER).c_str());
    int rc = inject(reply(udn, loc));
    EXPECT_EQ(rc, i < DEV_TABLE_CAP ? 0 : LQDMC_E_DATA) << i;
  }
  EXPECT_EQ(lqdmc_device_count(), DEV_TABLE_CAP);
  EXPECT_STREQ(lqdmc_last_error(), "device cache full (64)");
}

// Shifting the registry's clock takes the place of waiting. Device a is refreshed after 50 s, so
// its 60 s count from there, and it goes at 50 + 60 + 30 = 140 s, not at 90 s.
TEST_F(Devices, Expiry) {
  lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:a", SERVER).c_str());
  lqdmc_fake_set("http://b/d.xml", 200, desc("uuid:b", SERVER).c_str());
  ASSERT_EQ(inject(reply("uuid:a", "http://a/d.xml", 60)), 0);
  ASSERT_EQ(inject(reply("uuid:b", "http://b/d.xml", 60)), 0);
  {
    // A record without a lifetime never expires.
    plat_guard g(&g_lock);
    // Changes the table's own record, so the lock is held, and the block ends before the next
    // exported call. device_find takes the bare key, without "uuid:".
    device_find("b")->expires_ms = 0;
  }
  devices_clock_shift(50000);
  ASSERT_EQ(inject(reply("uuid:a", "http://a/d.xml", 60)), 0);  // moves its start
  devices_clock_shift(59999);
  EXPECT_EQ(lqdmc_device_count(), 2);
  EXPECT_LE(parse_json(lqdmc_device_json(lqdmc_find_device("a")))["expires_ms"].GetInt64(), 1);
  EXPECT_EQ(parse_json(lqdmc_device_json(lqdmc_find_device("b")))["expires_ms"].GetInt64(), -1);
  // Past its lifetime the entry stays for the grace (30 s for a short
  // lifetime), so one lost announcement does not drop a device.
  devices_clock_shift(1);
  EXPECT_EQ(lqdmc_device_count(), 2);
  devices_clock_shift(DEV_GRACE_MIN_MS - 1);
  EXPECT_EQ(lqdmc_device_count(), 2);
  devices_clock_shift(1);
  EXPECT_EQ(lqdmc_device_count(), 1);
  EXPECT_EQ(lqdmc_find_device("a"), -1);
  // The LL suffix makes the product 64-bit: a year is 31,536,000,000 ms, which does not fit in a
  // 32-bit int.
  devices_clock_shift(365LL * 24 * 3600 * 1000);
  EXPECT_EQ(lqdmc_device_count(), 1);
}

TEST_F(Devices, OutlivedRecordShowsNegativeLifetimeUntilPurged) {
  lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:a", SERVER).c_str());
  ASSERT_EQ(inject(reply("uuid:a", "http://a/d.xml", 60)), 0);
  // 60 s of lifetime, the grace and one second more, so the entry is due for removal but no call
  // has purged it yet.
  devices_clock_shift(61000 + DEV_GRACE_MIN_MS);
  // lqdmc_device_json does not purge.
  rapidjson::Document j = parse_json(lqdmc_device_json(0));
  EXPECT_LE(j["expires_ms"].GetInt64(), -1000);
  // Counting does purge, so an index that worked for lqdmc_device_json a moment ago is gone after
  // this call.
  EXPECT_EQ(lqdmc_device_count(), 0);
}

TEST_F(Devices, ForgetMovesTheLastEntry) {
  for (const char *u : {"a", "b", "c"}) {
    std::string loc = std::string("http://") + u + "/d.xml";
    lqdmc_fake_set(loc.c_str(), 200, desc(std::string("uuid:") + u, SERVER).c_str());
    ASSERT_EQ(inject(reply(std::string("uuid:") + u, loc)), 0);
  }
  ASSERT_EQ(lqdmc_find_device("a"), 0);
  EXPECT_EQ(lqdmc_forget("uuid:A"), 0);
  // The last entry, c, was moved into the slot that a left. Indexes therefore do not survive a
  // removal, and a host has to look a device up again by its UDN.
  EXPECT_EQ(lqdmc_find_device("c"), 0);
  EXPECT_EQ(lqdmc_device_count(), 2);
  EXPECT_EQ(lqdmc_forget("a"), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "forget: unknown udn");
  EXPECT_EQ(lqdmc_forget(nullptr), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "forget: null udn");
  lqdmc_devices_clear();
  EXPECT_EQ(lqdmc_device_count(), 0);
}

TEST_F(Devices, JsonIndexOutOfRange) {
  lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:a", SERVER).c_str());
  ASSERT_EQ(inject(reply("uuid:a", "http://a/d.xml")), 0);
  // The second value is the first index past the live entries. It lies inside the table's storage,
  // so a check against the capacity alone would let it through.
  for (int i : {-1, lqdmc_device_count(), DEV_TABLE_CAP}) {
    SCOPED_TRACE(i);
    lqdmc_config("device_max", "64");  // a success, which records nothing
    EXPECT_STREQ(lqdmc_device_json(i), "");
    EXPECT_STREQ(lqdmc_last_error(), "device_json: index out of range");
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_ARG);
  }
}

// A device that answers with the root device's USN while its description
// ends with an embedded device's UDN is still one entry, refreshed by every
// later reply without another fetch.
TEST_F(Devices, ReplyKeyOtherThanUdnKeepsOneEntry) {
  const std::string loc = "http://192.168.1.77:7676/dd.xml";
  lqdmc_fake_set(loc.c_str(), 200, read_fixture("embedded.xml").c_str());
  const std::string root = "uuid:11111111-2222-3333-4444-555555555555";
  const std::string dmr = "uuid:66666666-7777-8888-9999-aaaaaaaaaaaa";
  // Three names for one device, 15 packets in all. The first reply fetches and stores the entry
  // under the embedded UDN together with the key it came under, so later packets under either key
  // find it without a fetch.
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(inject(reply(root + "::upnp:rootdevice", loc)), 0);
    ASSERT_EQ(inject(alive(root + "::urn:schemas-upnp-org:device:Basic:1", loc)), 0);
    ASSERT_EQ(inject(reply(dmr + "::" + RENDERER, loc)), 0);
  }
  EXPECT_EQ(lqdmc_device_count(), 1);
  EXPECT_EQ(lqdmc_fake_calls(loc.c_str()), 1);
  EXPECT_EQ(lqdmc_find_device(dmr.c_str()), 0);
  // The root's key is used to match packets, but it is not offered to the host as a name for the
  // device.
  EXPECT_EQ(lqdmc_find_device(root.c_str()), -1);  // found by its UDN only

  // Met first under its own UDN, then under the root's: the second reply
  // fetches once more and lands on the same entry.
  lqdmc_devices_clear();
  lqdmc_fake_reset();
  lqdmc_fake_set(loc.c_str(), 200, read_fixture("embedded.xml").c_str());
  ASSERT_EQ(inject(reply(dmr, loc)), 0);
  // The root's key is still unknown here, so the description is fetched. Its UDN turns out to be
  // stored already, so the entry is updated and the new key is noted, which is why the third reply
  // needs no fetch.
  ASSERT_EQ(inject(reply(root, loc, 300)), 0);
  ASSERT_EQ(inject(reply(root, loc, 300)), 0);
  EXPECT_EQ(lqdmc_device_count(), 1);
  EXPECT_EQ(lqdmc_fake_calls(loc.c_str()), 2);
  EXPECT_LE(parse_json(lqdmc_device_json(0))["expires_ms"].GetInt64(), 300000);
}

// A UDN that names no UUID gives an empty key, which says nothing about
// which device it is: two such devices met under their own USNs are two
// entries, each refreshed by its own replies.
TEST_F(Devices, EmptyUdnKeysAreNotOneDevice) {
  // "uuid:" is a text, so the parser does not report a missing UDN, but its key is empty. Were
  // empty keys compared as equal, the second device would replace the first.
  lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:", SERVER).c_str());
  lqdmc_fake_set("http://b/d.xml", 200, desc("uuid:", RENDERER).c_str());
  ASSERT_EQ(inject(reply("uuid:a", "http://a/d.xml")), 0);
  ASSERT_EQ(inject(reply("uuid:b", "http://b/d.xml")), 0);
  ASSERT_EQ(inject(reply("uuid:b", "http://b/d.xml")), 0);
  EXPECT_EQ(lqdmc_device_count(), 2);
  EXPECT_EQ(lqdmc_fake_calls("http://a/d.xml"), 1);
  EXPECT_EQ(lqdmc_fake_calls("http://b/d.xml"), 1);
}

// A search target is not a device's name: replies that name no UUID must
// not be taken for a device met before under the same type.
TEST_F(Devices, TypeOnlyKeysAreNotAliases) {
  lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:a", SERVER).c_str());
  lqdmc_fake_set("http://b/d.xml", 200, desc("uuid:b", SERVER).c_str());
  const std::string nt = "urn:schemas-upnp-org:device:MediaServer:1";
  // There is no USN, so the NT is all the packet offers as a name, and it is the same for both
  // devices.
  auto anon = [&](const char *loc) {
    return "NOTIFY * HTTP/1.1\r\nLOCATION: " + std::string(loc) + "\r\nNT: " + nt +
           "\r\nNTS: ssdp:alive\r\n\r\n";
  };
  ASSERT_EQ(inject(anon("http://a/d.xml")), 0);
  // If the type had been noted as another key of device a, this packet would count as a refresh of
  // a, b would never be fetched and the count would stay at 1.
  ASSERT_EQ(inject(anon("http://b/d.xml")), 0);
  EXPECT_EQ(lqdmc_device_count(), 2);
}

}  // namespace

// ---- presence: announcements keep the registry true ----------------------------------

namespace {

// extra is placed before the blank line that ends the headers, so each header in it must bring its
// own CRLF. The byebye steps pass an empty location.
std::string notify(const std::string &usn, const std::string &nts, const std::string &location,
                   const std::string &extra = "") {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " +
         location + "\r\nNT: upnp:rootdevice\r\nNTS: " + nts + "\r\nUSN: " + usn + "\r\n" + extra + "\r\n";
}

// The changes logged since the last call, each as "change udn".
std::vector<std::string> changes() {
  // Reading empties the log, so what is returned belongs to the packets since the previous call.
  rapidjson::Document d = parse_json(lqdmc_changes_json());
  std::vector<std::string> out;
  if (!d.IsArray()) return out;
  for (const auto &c : d.GetArray()) out.push_back(std::string(c["change"].GetString()) + " " + c["udn"].GetString());
  return out;
}

}  // namespace

// Each step is a packet injected as if heard, then the changes it must log
// and how often the description has been fetched by then.
TEST_F(Devices, AnnouncementsAddRereadAndRemove) {
  struct step {
    const char *name;
    std::string packet;
    std::vector<std::string> changed;
    // Running totals, not the fetches of one step.
    int fetches_a, fetches_b;
  };
  const std::string A = "uuid:a::upnp:rootdevice";
  lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:a", RENDERER).c_str());
  lqdmc_fake_set("http://a2/d.xml", 200, desc("uuid:a", RENDERER).c_str());
  // The steps build on each other and cannot be reordered. A reread needs a counter that differs
  // from a noted one, an ssdp:update or a new LOCATION; a header that is absent, or a CONFIGID
  // seen for the first time, is not a difference. The new LOCATION moves the fetches to the second
  // URL, so the first total stays at 4 from there on.
  const step steps[] = {
      {"alive adds", notify(A, "ssdp:alive", "http://a/d.xml", "BOOTID.UPNP.ORG: 1\r\n"), {"added uuid:a"}, 1, 0},
      {"alive again refreshes", notify(A, "ssdp:alive", "http://a/d.xml", "BOOTID.UPNP.ORG: 1\r\n"), {}, 1, 0},
      {"reply without counters refreshes", reply(A, "http://a/d.xml"), {}, 1, 0},
      {"new BOOTID rereads", notify(A, "ssdp:alive", "http://a/d.xml", "BOOTID.UPNP.ORG: 2\r\n"),
       {"updated uuid:a"}, 2, 0},
      {"a first CONFIGID is only noted", notify(A, "ssdp:alive", "http://a/d.xml", "BOOTID.UPNP.ORG: 2\r\nCONFIGID.UPNP.ORG: 9\r\n"),
       {}, 2, 0},
      {"new CONFIGID rereads", notify(A, "ssdp:alive", "http://a/d.xml", "BOOTID.UPNP.ORG: 2\r\nCONFIGID.UPNP.ORG: 10\r\n"),
       {"updated uuid:a"}, 3, 0},
      {"update rereads", notify(A, "ssdp:update", "http://a/d.xml"), {"updated uuid:a"}, 4, 0},
      {"reboot at a new LOCATION", notify(A, "ssdp:alive", "http://a2/d.xml"), {"updated uuid:a"}, 4, 1},
      {"byebye removes", notify(A, "ssdp:byebye", ""), {"removed uuid:a"}, 4, 1},
      {"byebye of an unknown device", notify("uuid:zz::upnp:rootdevice", "ssdp:byebye", ""), {}, 4, 1},
      {"update of an unknown device adds it", notify(A, "ssdp:update", "http://a2/d.xml"), {"added uuid:a"}, 4, 2},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(inject(s.packet), 0) << lqdmc_last_error();
    // Read right after the packet, so a change logged by one step cannot pass for the next one's.
    EXPECT_EQ(changes(), s.changed);
    EXPECT_EQ(lqdmc_fake_calls("http://a/d.xml"), s.fetches_a);
    EXPECT_EQ(lqdmc_fake_calls("http://a2/d.xml"), s.fetches_b);
  }
  EXPECT_EQ(lqdmc_device_count(), 1);
  rapidjson::Document d = parse_json(lqdmc_device_json(0));
  EXPECT_STREQ(d["location"].GetString(), "http://a2/d.xml");
}

// A replaced record keeps its place on the allow-list, which is kept by UDN.
TEST_F(Devices, RereadKeepsTheAllowList) {
  lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:a", RENDERER).c_str());
  ASSERT_EQ(inject(notify("uuid:a", "ssdp:alive", "http://a/d.xml")), 0);
  ASSERT_EQ(lqdmc_cast_allow("uuid:a"), 0);
  // The update fetches the description again and replaces the record, so an allow-list tied to the
  // record or to its index could lose the device here.
  ASSERT_EQ(inject(notify("uuid:a", "ssdp:update", "http://a/d.xml")), 0);
  EXPECT_EQ(lqdmc_cast_allowed("uuid:a"), 1);
  // Neither SetUp nor TearDown calls this, so the test clears the allow-list it filled.
  lqdmc_cast_clear();
}

TEST_F(Devices, ForgetClearAndExpiryAreLogged) {
  for (const char *u : {"a", "b", "c"}) {
    std::string loc = std::string("http://") + u + "/d.xml";
    lqdmc_fake_set(loc.c_str(), 200, desc(std::string("uuid:") + u, SERVER).c_str());
    ASSERT_EQ(inject(reply(std::string("uuid:") + u, loc, 60)), 0);
  }
  EXPECT_EQ(changes(), (std::vector<std::string>{"added uuid:a", "added uuid:b", "added uuid:c"}));
  EXPECT_EQ(changes(), std::vector<std::string>{});
  ASSERT_EQ(lqdmc_forget("uuid:b"), 0);
  // Exactly the lifetime plus the grace, the moment at which a and c are both due. The reply for c
  // refreshes it before a purge can drop it, so the log shows c neither as expired nor as added
  // again.
  devices_clock_shift(60000 + DEV_GRACE_MIN_MS);
  inject(reply("uuid:c", "http://c/d.xml", 60));  // c stays
  devices_clock_shift(1);
  // No other call comes between the shift and this one, so reading the changes has itself purged
  // what was due. An entry that ran out is logged as "expired", one dropped on request as
  // "removed".
  EXPECT_EQ(changes(), (std::vector<std::string>{"removed uuid:b", "expired uuid:a"}));
  lqdmc_devices_clear();
  // Clearing the registry is logged device by device, so a host that follows the log also learns
  // of it.
  EXPECT_EQ(changes(), std::vector<std::string>{"removed uuid:c"});
}

// The grace past a lifetime is a tenth of it, never under the minimum.
TEST_F(Devices, GraceGrowsWithTheLifetime) {
  // A tenth of 60 s would be 6 s, so the 30 s minimum applies; at 300 s the tenth is exactly 30 s;
  // 1800 s gives 180 s and a day gives 8640 s.
  struct grace_case {
    int max_age_s;
    int64_t grace_ms;
  } cases[] = {{60, DEV_GRACE_MIN_MS}, {300, DEV_GRACE_MIN_MS}, {1800, 180000}, {86400, 8640000}};
  for (const grace_case &c : cases) {
    SCOPED_TRACE(c.max_age_s);
    lqdmc_fake_set("http://a/d.xml", 200, desc("uuid:a", SERVER).c_str());
    ASSERT_EQ(inject(reply("uuid:a", "http://a/d.xml", c.max_age_s)), 0);
    // One millisecond before the end: for 1800 s that is 1800000 + 180000 - 1 = 1979999 ms. The
    // entry has to be there now and gone one millisecond later, which also leaves the registry
    // empty for the next case.
    devices_clock_shift(static_cast<int64_t>(c.max_age_s) * 1000 + c.grace_ms - 1);
    EXPECT_EQ(lqdmc_device_count(), 1);
    devices_clock_shift(1);
    EXPECT_EQ(lqdmc_device_count(), 0);
  }
}

// A storm of announcements from one sender: 5,000 datagrams of junk,
// repeats and byebyes around 20 real devices leave exactly those 20.
TEST_F(Devices, NotifyStormLeavesTheRealDevices) {
  for (int i = 0; i < 20; i++) {
    std::string loc = "http://r" + std::to_string(i) + "/d.xml";
    lqdmc_fake_set(loc.c_str(), 200, desc("uuid:real-" + std::to_string(i), RENDERER).c_str());
  }
  // A fixed seed, and the C++ standard fixes the engine's output, so the same packets come in the
  // same order in each run. Taking the remainder keeps that true, while the standard distributions
  // may differ between libraries.
  std::mt19937 rng(7);
  for (int n = 0; n < 5000; n++) {
    int i = static_cast<int>(rng() % 20);
    std::string usn = "uuid:real-" + std::to_string(i) + "::upnp:rootdevice";
    std::string loc = "http://r" + std::to_string(i) + "/d.xml";
    // The results are not checked, since refusals are expected here. The junk alive packets name a
    // URL for which no answer is scripted, so no description can be read and nothing is stored;
    // the junk byebyes name devices the registry does not know.
    switch (rng() % 4) {
      case 0: inject(notify(usn, "ssdp:alive", loc)); break;
      case 1: inject("NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\n"); break;  // no NT: dropped
      case 2: inject(notify("uuid:junk-" + std::to_string(n), "ssdp:byebye", "")); break;
      default: inject(notify("uuid:junk-" + std::to_string(n), "ssdp:alive", "http://nowhere/d.xml")); break;
    }
  }
  // Makes sure that all 20 have been announced whatever the random draw was. Those already stored
  // are just refreshed.
  for (int i = 0; i < 20; i++)
    inject(notify("uuid:real-" + std::to_string(i), "ssdp:alive", "http://r" + std::to_string(i) + "/d.xml"));
  EXPECT_EQ(lqdmc_device_count(), 20);
  for (int i = 0; i < 20; i++) {
    EXPECT_GE(lqdmc_find_device(("uuid:real-" + std::to_string(i)).c_str()), 0) << i;
    // Exactly one fetch, however often the device was repeated: a repeated announcement with
    // nothing new in it must not cost a request.
    EXPECT_EQ(lqdmc_fake_calls(("http://r" + std::to_string(i) + "/d.xml").c_str()), 1) << i;
  }
}

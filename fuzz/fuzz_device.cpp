// Device descriptions from the network: desc_parse must keep every field of
// the record terminated within its capacity and at most DEV_SVC_CAP
// services, and the record's JSON text must parse as strict JSON in valid
// UTF-8 and give back its texts.  A stored control URL is the whole text of
// its element, never a piece of it.  The first input byte picks the
// location, the rest is the description.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rapidjson/document.h>
#include "fuzz_support.h"
#include "base/text.h"
#include "discovery/device.h"

namespace {

constexpr const char *LOCATIONS[] = {"", "http://192.168.1.10:8200/rootDesc.xml",
                                     "https://h/a/b?x=1", "no-scheme"};

void check_record(const device_t &d) {
  field_len(d.udn);
  field_len(d.udn_key);
  CHECK(field_len(d.friendly) <= DEV_NAME_MAX);
  CHECK(field_len(d.manufacturer) <= DEV_NAME_MAX);
  CHECK(field_len(d.model_name) <= DEV_NAME_MAX);
  field_len(d.location);
  field_len(d.base);
  field_len(d.device_type);
  CHECK(field_len(d.dlna_doc) <= DEV_DOC_MAX);
  CHECK(d.nsvc >= 0 && d.nsvc <= DEV_SVC_CAP);
  for (int i = 0; i < d.nsvc; i++) {
    const device_svc &s = d.svc[i];
    // The type must have been given, but it may be empty: an empty CDATA
    // section is a text event like any other.
    field_len(s.type);
    field_len(s.id);
    CHECK(field_len(s.control) > 0);
    field_len(s.eventsub);
    field_len(s.scpd);
  }
}

bool utf8_ok(const char *s) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p;) {
    int k = utf8_char(p);
    if (k < 0) return false;
    p += k;
  }
  return true;
}

// The JSON text gives back a field as it is when it is valid UTF-8 (other
// bytes come back as U+FFFD).
bool same(const rapidjson::Value &v, const char *s) {
  if (v.IsString() && !utf8_ok(s)) return true;
  return v.IsString() && v.GetStringLength() == std::strlen(s) &&
         std::memcmp(v.GetString(), s, v.GetStringLength()) == 0;
}

void check_json(const device_t &d) {
  sbuf b;
  sb_init(&b);
  device_json_from(&b, &d);
  CHECK(!b.oom);
  rapidjson::Document j;
  j.Parse<rapidjson::kParseValidateEncodingFlag>(sb_str(&b), b.n);
  CHECK(!j.HasParseError());
  CHECK(j.IsObject());
  CHECK(same(j["udn"], d.udn));
  CHECK(same(j["name"], d.friendly));
  CHECK(same(j["location"], d.location));
  CHECK(same(j["device_type"], d.device_type));
  CHECK(j["expires_ms"].IsInt64() && j["expires_ms"].GetInt64() == -1);
  const rapidjson::Value &svc = j["services"];
  CHECK(svc.IsArray() && svc.Size() == static_cast<unsigned>(d.nsvc));
  for (int i = 0; i < d.nsvc; i++) {
    CHECK(same(svc[i]["type"], d.svc[i].type));
    CHECK(same(svc[i]["control"], d.svc[i].control));
  }
  sb_free(&b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *location = LOCATIONS[data[0] % (sizeof LOCATIONS / sizeof LOCATIONS[0])];
  std::string xml(reinterpret_cast<const char *>(data) + 1, size - 1);
  device_t d{};
  char err[MSG_CAP];
  std::memset(err, 'x', sizeof err);
  if (desc_parse(xml.c_str(), location, &d, err, sizeof err) != 0) {
    CHECK(std::memchr(err, 0, sizeof err) != nullptr);
    return 0;
  }
  CHECK(d.udn[0] && d.device_type[0]);
  CHECK(std::strcmp(d.location, location) == 0);
  check_record(d);
  check_json(d);
  // Without references, markup declarations, processing instructions past
  // the start (the text on both sides of one is one text) or a base to
  // resolve against, each control URL stands in the input as written, from
  // a tag's end to the next tag.
  if (!location[0] && xml.find('&') == std::string::npos && xml.find("<!") == std::string::npos &&
      xml.find("<?", 1) == std::string::npos && xml.find("URLBase") == std::string::npos)
    for (int i = 0; i < d.nsvc; i++)
      CHECK(xml.find(">" + std::string(d.svc[i].control) + "<") != std::string::npos);
  return 0;
}

// SSDP parser on arbitrary datagrams: the kind is one of the five, every
// field is terminated within its capacity and equals the first matching
// header line, and the JSON text of a parsed message is valid JSON whose
// strings give back the fields (valid UTF-8, with U+FFFD for other bytes).
#include <rapidjson/reader.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "discovery/ssdp.h"
#include "fuzz_support.h"
#include "lqdmc.h"

namespace {

// The field holds exactly the value of the first line of header `name`
// (bytes up to the value's first 0 byte, since texts end there).
template <size_t N>
void expect_header(const char (&f)[N], const char *pkt, size_t n, const char *name) {
  size_t len = 0;
  const char *v = hdr(pkt, n, name, &len);
  CHECK(v != nullptr);
  CHECK(len < N);
  CHECK(std::memcmp(f, v, len) == 0);
  CHECK(f[len] == 0);
}

// Collects the string values of the parsed object in order.
struct strings : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, strings> {
  std::vector<std::string> v;
  bool Key(const char *, rapidjson::SizeType, bool) { return true; }
  bool String(const char *s, rapidjson::SizeType n, bool) {
    v.emplace_back(s, n);
    return true;
  }
};

// A field as the JSON text must give it back: U+FFFD for each byte sequence
// that is not UTF-8, decided here byte by byte.
std::string utf8_form(const char *s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n;) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s + i);
    int k = utf8_char(p);
    if (k > 0) out.append(s + i, static_cast<size_t>(k)), i += static_cast<size_t>(k);
    else out += "\xEF\xBF\xBD", i += static_cast<size_t>(-k);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy without a terminator: any read past n is caught.
  char *pkt = static_cast<char *>(std::malloc(size ? size : 1));
  if (size) std::memcpy(pkt, data, size);

  ssdp_reply r;
  int kind = ssdp_parse_packet(pkt, size, &r);
  CHECK(kind >= SSDP_BAD_REPLY && kind <= SSDP_UPDATE);
  size_t st = field_len(r.st), usn = field_len(r.usn), loc = field_len(r.location);

  if (size < SSDP_MIN_PACKET || size > SSDP_MAX_PACKET) {
    CHECK(kind == SSDP_NONE && !st && !usn && !loc && r.max_age_s == 0);
  }
  if (kind == SSDP_REPLY) {
    expect_header(r.st, pkt, size, "ST");
    expect_header(r.usn, pkt, size, "USN");
    expect_header(r.location, pkt, size, "LOCATION");
    CHECK(memmem(pkt, size, " 200 ", 5) != nullptr);
  }
  if (kind == SSDP_ALIVE || kind == SSDP_BYEBYE || kind == SSDP_UPDATE) expect_header(r.st, pkt, size, "NT");
  CHECK(r.boot_id >= SSDP_NO_ID && r.boot_id <= 9999999999LL && r.config_id >= SSDP_NO_ID && r.config_id <= 9999999999LL);
  if (kind == SSDP_REPLY || kind == SSDP_ALIVE) {
    CHECK(r.max_age_s >= SSDP_MIN_MAX_AGE && r.max_age_s <= SSDP_MAX_MAX_AGE);
  } else {
    CHECK(r.max_age_s == 0);
  }

  // An update is for listeners: the export reads one packet and reports it
  // as a NOTIFY of no interest.
  if (kind == SSDP_UPDATE && !std::memchr(pkt, 0, size)) {
    std::string text(pkt, size);
    CHECK(lqdmc_parse_ssdp(text.c_str()) == LQDMC_E_ARG);
    CHECK(std::strstr(lqdmc_last_error(), "(kind 0)") != nullptr);
  }
  if (kind > 0 && kind != SSDP_UPDATE) {
    sbuf b;
    sb_init(&b);
    ssdp_reply_json(&b, kind, &r);
    CHECK(!b.oom);
    const std::string json(sb_str(&b), b.n);
    sb_free(&b);
    std::string scratch = json;
    strings h;
    rapidjson::Reader rd;
    rapidjson::InsituStringStream in(scratch.data());
    CHECK(!rd.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag>(in, h).IsError());
    CHECK(h.v.size() == 3);
    CHECK(h.v[0] == utf8_form(r.st, st));
    CHECK(h.v[1] == utf8_form(r.usn, usn));
    CHECK(h.v[2] == utf8_form(r.location, loc));

    // The export agrees on a terminated copy (the copy ends at the first
    // 0 byte, so only a packet without one is compared).
    if (!std::memchr(pkt, 0, size)) {
      std::string text(pkt, size);
      CHECK(lqdmc_parse_ssdp(text.c_str()) == 0);
      CHECK(json == lqdmc_last_json());
    }
  }
  std::free(pkt);
  return 0;
}

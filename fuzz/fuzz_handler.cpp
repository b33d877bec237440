// Fuzzes the handler's settings and entry inputs: the input is a settings
// text and an entry text separated by the first 0 byte, each also tried as
// the other.  Invariants: codes only from the operation's set; every output
// terminated within cap with nothing written past it; a text that fits is
// strict JSON of the documented shape, the same at every size that holds
// it, and "" with LQRCH_E_BUFFER at every size that does not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lq_rapidjson.h"
#include "lqdmc.h"
#include "lqffa_internal.h"
#include "lqrch.h"

namespace {

constexpr size_t BIG = 4096;
// Every record of the listing below has a URL made of this prefix.
const char URL_PREFIX[] = "http://192.0.2.9/";

const char LISTING[] =
    "<DIDL-Lite>"
    "<item id=\"a\"><dc:title>A</dc:title><res protocolInfo=\"http-get:*:audio/mpeg:*\">"
    "http://192.0.2.9/a</res></item>"
    "<item id=\"\xC3\xA9\"><res protocolInfo=\"http-get:*:audio/mpeg:*\">http://192.0.2.9/e</res></item>"
    "<item id=\"1\"><res protocolInfo=\"http-get:*:audio/mpeg:*\">http://192.0.2.9/1</res></item>"
    "<container id=\"c\"><dc:title>C</dc:title></container>"
    "</DIDL-Lite>";

std::string text_of(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// Calls op at cap with a guarded buffer; returns the code, the text in out.
template <typename Op>
int call(Op op, size_t cap, std::string *out) {
  std::vector<char> b(cap + 16, '#');
  int rc = op(cap ? b.data() : nullptr, static_cast<int>(cap));
  for (size_t i = cap; i < b.size(); i++) CHECK(b[i] == '#');
  if (cap) {
    const void *z = std::memchr(b.data(), 0, cap);
    CHECK(z != nullptr);
    *out = std::string(b.data());
  } else {
    out->clear();
  }
  return rc;
}

// The delivery rule at the sizes around the exact fit of a text that fit.
template <typename Op>
void check_sizes(Op op, const std::string &want) {
  const size_t fit = want.size() + 1;
  for (size_t cap : {fit - 1, fit, fit + 1}) {
    std::string got;
    int rc = call(op, cap, &got);
    if (cap >= fit) {
      CHECK(rc == LQRCH_OK && got == want);
    } else {
      CHECK(rc == LQRCH_E_BUFFER);
      CHECK(got.empty());
    }
  }
}

bool parse(rapidjson::Document &d, const std::string &s) {
  if (!lqffa__utf8_valid(s.c_str())) return false;
  d.Parse<rapidjson::kParseValidateEncodingFlag>(s.c_str(), s.size());
  return !d.HasParseError();
}

void validate_one(const lqrch_handler *h, const char *settings) {
  auto op = [&](char *out, int cap) { return h->validate(nullptr, settings, out, cap); };
  std::string got;
  int rc = call(op, BIG, &got);
  CHECK(rc == LQRCH_OK || rc == LQRCH_E_CONFIG || rc == LQRCH_E_PROTOCOL);
  CHECK(h->validate(nullptr, settings, nullptr, 0) == rc);
  if (rc != LQRCH_OK) {
    CHECK(got.empty());
    return;
  }
  rapidjson::Document d;
  CHECK(parse(d, got));
  CHECK(d.IsObject() && d.MemberCount() == 2);
  const auto *m = d.MemberBegin().operator->();
  CHECK(m[0].name == "RuntimeType" && m[0].value == "DLNA");
  CHECK(m[1].name == "UDN" && m[1].value.IsString());
  CHECK(m[1].value.GetStringLength() >= 1 && m[1].value.GetStringLength() <= 79);
  check_sizes(op, got);
}

void stream_one(const lqrch_handler *h, const char *entry) {
  auto op = [&](char *out, int cap) { return h->stream_url(nullptr, nullptr, entry, out, cap); };
  std::string got;
  int rc = call(op, BIG, &got);
  CHECK(rc == LQRCH_OK || rc == LQRCH_E_CONFIG || rc == LQRCH_E_NOTFOUND ||
        rc == LQRCH_E_PROTOCOL);
  if (rc != LQRCH_OK) {
    CHECK(got.empty());
    return;
  }
  rapidjson::Document d;
  CHECK(parse(d, got));
  CHECK(d.IsObject() && d.MemberCount() == 1);
  const auto *m = d.MemberBegin().operator->();
  CHECK(m[0].name == "url" && m[0].value.IsString());
  CHECK(std::strncmp(m[0].value.GetString(), URL_PREFIX, sizeof URL_PREFIX - 1) == 0);
  check_sizes(op, got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] { return lqdmc_parse_didl(LISTING) == 0; }();
  CHECK(ready);
  const lqrch_handler *h = lqrch_get();
  const uint8_t *z = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  size_t n1 = z ? static_cast<size_t>(z - data) : size;
  // Exact-size heap copies, so reading past a text's end is seen.
  std::string a = text_of(data, n1);
  std::string b = z ? text_of(z + 1, size - n1 - 1) : std::string();
  for (const std::string *s : {&a, &b}) {
    char *t = static_cast<char *>(std::malloc(s->size() + 1));
    std::memcpy(t, s->c_str(), s->size() + 1);
    validate_one(h, t);
    stream_one(h, t);
    std::free(t);
  }
  validate_one(h, nullptr);
  return 0;
}

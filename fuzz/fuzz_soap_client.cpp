// Feeds arbitrary 2xx bodies to the SOAP response reader.  The first byte
// picks the case: its low bit wraps the rest as the inside of a
// BrowseResponse (so capture is reached quickly), the next bit asks for the
// whole text instead of a cut one, and the upper bits choose the size of
// the output buffer and the wanted argument.  Checks that the output is
// terminated within its buffer and nothing is written past it, that a UPnP
// code comes only from an errorCode text, and that the result is one of
// 0, -1 and 2; the sanitizers check the rest, leaks included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "content/soap_client.h"
#include "fuzz_support.h"
#include "markup/xml.h"

namespace {

constexpr char PRE[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
constexpr char POST[] = "</u:BrowseResponse></s:Body></s:Envelope>";
constexpr size_t GUARD = 16;
constexpr unsigned char FILL = 0xA5;
// Output sizes tried: the reader's limits and the callers' buffers.
constexpr size_t OUTN[] = {1, 2, 5, 32, 2047, 2048, 16384, 262144};
const char *const WANT[] = {"Result", "NumberReturned", "", "errorCode"};

bool has(const std::string &s, const char *needle) { return s.find(needle) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  unsigned sel = data[0];
  std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  if (sel & 1) body = PRE + body + POST;
  bool whole = sel & 2;
  size_t outn = OUTN[(sel >> 2) % (sizeof OUTN / sizeof OUTN[0])];
  const char *want = WANT[(sel >> 5) % (sizeof WANT / sizeof WANT[0])];

  std::vector<unsigned char> out(outn + GUARD, FILL);
  char err[MSG_CAP];
  std::memset(err, FILL, sizeof err);
  int upnp = -12345;
  int unfit = -1;
  int rc = soap_extract(body.data(), body.size(), "Browse", want, reinterpret_cast<char *>(out.data()), outn, &upnp,
                        whole ? &unfit : nullptr, err, sizeof err);

  CHECK(rc == 0 || rc == -1 || rc == SOAP_NO_RESPONSE);
  for (size_t i = outn; i < out.size(); i++) CHECK(out[i] == FILL);
  if (rc == 0) {
    CHECK(std::memchr(out.data(), 0, outn) != nullptr);
  } else {
    CHECK(std::memchr(err, 0, sizeof err) != nullptr);
    CHECK(err[0] != 0);
  }
  // The code is set to 0 for every 2xx body and only an errorCode text
  // makes it anything else.
  CHECK(upnp == 0 || (rc == -1 && has(body, "errorCode")));
  if (whole) {
    CHECK(unfit == SOAP_FITS || unfit == SOAP_BODY_TOO_LARGE || unfit == SOAP_ARG_TOO_LARGE);
    CHECK(unfit == SOAP_FITS || rc == -1);
    CHECK(unfit != SOAP_BODY_TOO_LARGE || body.size() > XML_MAX_INPUT);
  }
  if (rc == 0 && whole) CHECK(std::strlen(reinterpret_cast<char *>(out.data())) < outn);
  return 0;
}

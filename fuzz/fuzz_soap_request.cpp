// Feeds arbitrary bytes to soap_parse, either as they are or (when the first
// byte is odd) wrapped as the inside of an action element, so that argument
// handling is reached quickly.  Checks every field of the result.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "markup/soap_request.h"

namespace {

constexpr char PRE[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:Act xmlns:u=\"urn:schemas-upnp-org:service:X:1\">";
constexpr char POST[] = "</u:Act></s:Body></s:Envelope>";

void check(bool ok) {
  if (!ok) std::abort();
}

void check_result(int rc, const soap_req &r) {
  check(rc == 0 || rc == -1);
  check(std::memchr(r.action, 0, sizeof r.action) != nullptr);
  check(std::memchr(r.ns, 0, sizeof r.ns) != nullptr);
  check(std::memchr(r.err, 0, sizeof r.err) != nullptr);
  if (rc != 0) {
    check(r.nargs == 0);
    check(r.err[0] != 0);
    for (const soap_arg &a : r.args) check(a.val == nullptr);
    return;
  }
  check(r.nargs >= 0 && r.nargs <= SOAP_MAX_ARGS);
  for (int i = 0; i < SOAP_MAX_ARGS; i++) {
    const soap_arg &a = r.args[i];
    if (i >= r.nargs) {
      check(a.val == nullptr);
      continue;
    }
    check(std::memchr(a.name, 0, sizeof a.name) != nullptr);
    check(a.val != nullptr);
    check(std::memchr(a.val, 0, SOAP_MAX_VAL + 1) != nullptr);
    // The first argument of a name is the one soap_arg_get finds.
    const char *v = soap_arg_get(&r, a.name);
    check(v != nullptr);
    int first = 0;
    while (std::strcmp(r.args[first].name, a.name) != 0) first++;
    check(v == r.args[first].val);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *s = reinterpret_cast<const char *>(data);
  size_t n = size;
  std::unique_ptr<char[]> wrapped;
  if (size > 0 && (data[0] & 1)) {
    // An exact-size copy, so reading past the end is still caught.
    n = sizeof PRE - 1 + (size - 1) + sizeof POST - 1;
    wrapped.reset(new char[n]);
    std::memcpy(wrapped.get(), PRE, sizeof PRE - 1);
    std::memcpy(wrapped.get() + sizeof PRE - 1, data + 1, size - 1);
    std::memcpy(wrapped.get() + sizeof PRE - 1 + size - 1, POST, sizeof POST - 1);
    s = wrapped.get();
  }
  soap_req r;
  int rc = soap_parse(s, n, &r);
  check_result(rc, r);
  soap_free(&r);
  check(r.nargs == 0);
  return 0;
}

// Names of the UPnP and AV error codes that devices send in their Faults,
// so that a message can say "UPnP error 714 Illegal MIME-type" rather than
// a bare number.  The 7xx codes mean different things per service.
#pragma once

#include <cstddef>
#include <string_view>

// Which service's codes a lookup means; the values are those of the public
// LQDMC_UPNP_* constants.
constexpr int UPNP_SVC_ANY = 0;  // only the codes every service shares
constexpr int UPNP_SVC_AVTRANSPORT = 1;
constexpr int UPNP_SVC_CONTENTDIRECTORY = 2;

// Bytes of a device's own errorDescription a message quotes beside the
// code's name: enough for any description seen in practice, short enough
// that a cast's account of several answers fits the error text.
constexpr size_t UPNP_DESC_QUOTE = 80;

// The name of code as service defines it, or "" when the table does not
// know it.  A constant text; no lock.
const char *upnp_error_name(int code, int service);

// The table's service for a service fragment ("AVTransport:1",
// "ContentDirectory:1", ...): UPNP_SVC_ANY for every other service.
int upnp_service_of(std::string_view svc_frag);

// A UPnP error in words, into out (cut to n - 1 bytes): "UPnP error 714
// Illegal MIME-type"; the device's description follows in quotes when it
// says something else ("UPnP error 714 Illegal MIME-type (\"Unsupported
// format\")"), and stands alone for a code the table does not know
// ("UPnP error 799 Busy").  code_text is the errorCode as sent, code its
// value (0 when it is not a number); desc may be empty.
void upnp_error_words(std::string_view code_text, int code, int service, std::string_view desc, char *out,
                      size_t n);

// Names of the UPnP and AV error codes that devices send in their Faults,
// so that a message can say "UPnP error 714 Illegal MIME-type" rather than
// a bare number.  The 7xx codes mean different things per service.
#pragma once

// Which service's codes a lookup means; the values are those of the public
// LQDMC_UPNP_* constants.
constexpr int UPNP_SVC_ANY = 0;  // only the codes every service shares
constexpr int UPNP_SVC_AVTRANSPORT = 1;
constexpr int UPNP_SVC_CONTENTDIRECTORY = 2;

// The name of code as service defines it, or "" when the table does not
// know it.  A constant text; no lock.
const char *upnp_error_name(int code, int service);

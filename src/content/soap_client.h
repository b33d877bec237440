// The SOAP action client: every UPnP control action the library sends goes
// through soap_action_arg, which posts one SOAP 1.1 envelope through the
// host's transport and reads back one output argument or the UPnP error.
#pragma once

#include <cstddef>

#include "base/text.h"
#include "discovery/device.h"

// Working capacities of one call, terminators included.
constexpr size_t SOAP_URL_CAP = 768;   // control URL copied from the record
constexpr size_t SOAP_SVC_CAP = 160;   // "urn:schemas-upnp-org:service:" and the fragment
constexpr size_t SOAP_CT_CAP = 384;    // content type with the SOAPACTION line
constexpr size_t SOAP_RESP_CAP = 80;   // "<action>Response"
constexpr size_t SOAP_CODE_CAP = 16;   // errorCode text, 15 bytes kept
constexpr size_t SOAP_DESC_MAX = 120;  // errorDescription bytes kept
constexpr size_t SOAP_DESC_CAP = 128;
constexpr size_t SOAP_LOCAL_CAP = 128; // local name of the current element

// Result of soap_action_arg when the response held no response element:
// positive, so a caller can tell it from -1; every caller treats it as a
// failure.
constexpr int SOAP_NO_RESPONSE = 2;

// Why an answer was too large for the caller's limits (soap_action_whole).
constexpr int SOAP_FITS = 0;
constexpr int SOAP_BODY_TOO_LARGE = 1;  // the body is over the XML reader's input limit
constexpr int SOAP_ARG_TOO_LARGE = 2;   // the wanted text is longer than outn - 1

// The control URL of the first service (in record order) whose type ends
// with svc_frag, byte-exact ("AVTransport:1" never picks version 2), copied
// into out and cut to n - 1 bytes.  0, or -1 with out untouched.
int cast_service_url(const device_t *d, const char *svc_frag, char *out, size_t n);

// One SOAP action on the service svc_frag of d.  args are the argument
// elements, already escaped, inserted verbatim.  want is the local name of
// the output argument to return in out (cut to outn - 1 bytes at a UTF-8
// boundary); "" asks for none.  *upnp_code becomes 0 once a 2xx body is
// read and the device's code for a UPnP error; earlier failures leave it.
// A UPnP error is read from a whole Fault with an errorCode whatever the
// status (devices send theirs with 500): "UPnP error 701 No such object",
// the code named in the words of svc_frag's service, the device's own
// description beside them when it says something else; last code -6 with
// the UPnP code.  Any other answer outside 2xx fails with "HTTP %ld from
// %s" (-12 for 401 and 403, else -3).  Returns 0, -1 with a message in
// err, or SOAP_NO_RESPONSE.  Sets the last code on every outcome after the
// exchange (0 on success).  Takes no lock; the record is only read.
int soap_action_arg(const device_t *d, const char *svc_frag, const char *action, const char *args,
                    const char *want, char *out, size_t outn, int *upnp_code, char *err, size_t errn);

// soap_action_arg for callers that must never act on a cut text: a wanted
// text longer than outn - 1 fails ("SOAP %s: %s over %zu bytes", -9), and
// *unfit (required) tells that failure, and a body refused for its size,
// from every other outcome, so the caller may ask for less.
int soap_action_whole(const device_t *d, const char *svc_frag, const char *action, const char *args,
                      const char *want, char *out, size_t outn, int *upnp_code, int *unfit, char *err,
                      size_t errn);

// soap_action_whole for a text of any length up to max_len bytes, handed
// over in *text (initialised here; the caller frees it with sb_free, also
// after a failure) instead of being copied into a buffer: a page of a
// listing is hundreds of kilobytes.
int soap_action_text(const device_t *d, const char *svc_frag, const char *action, const char *args,
                     const char *want, size_t max_len, sbuf *text, int *upnp_code, int *unfit, char *err,
                     size_t errn);

// soap_action_arg that also tells the HTTP status of the answer, which
// *status (required) receives, 0 when no answer arrived: a caller that
// retries may treat a plain 500 apart from other failures.
int soap_action_fault(const device_t *d, const char *svc_frag, const char *action,
                      const char *args, const char *want, char *out, size_t outn, int *upnp_code,
                      long *status, char *err, size_t errn);

// Several output arguments of one answer: names[k] is read into vals[k]
// (whole; the caller frees each with sb_free, also after a failure) and
// sets bit k of seen.  At most 32 names.
struct soap_outs {
  const char *const *names;
  int n;
  sbuf *vals;
  unsigned seen;
};
constexpr int SOAP_OUTS_MAX = 32;

// soap_action_fault for an action whose answer carries several arguments
// the caller wants, read in one exchange.  Every vals[k] is initialised
// here.  A text that runs out of memory fails the call.
int soap_action_outs(const device_t *d, const char *svc_frag, const char *action, const char *args,
                     soap_outs *outs, int *upnp_code, long *status, char *err, size_t errn);

// Reads one 2xx response body of len bytes (need not be terminated) for
// action: the UPnP error (named in the words every service shares), the presence of "<action>Response" and the text
// of its direct child want.  unfit NULL cuts a long text silently; else a
// long text fails and *unfit says why (see soap_action_whole).  A body that
// ends before its root element is closed is refused as truncated (-9), so
// a cut answer is never taken for a complete one.  The body is not
// released.  Returns like soap_action_arg and sets the last code.
int soap_extract(const char *body, size_t len, const char *action, const char *want, char *out,
                 size_t outn, int *upnp_code, int *unfit, char *err, size_t errn);

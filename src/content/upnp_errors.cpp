// The table of UPnP and AV error names.  The shared codes come from the
// device architecture; the 7xx codes from the AVTransport and
// ContentDirectory service definitions, which reuse the same numbers.
#include "content/upnp_errors.h"

#include <cstdio>

#include "base/text.h"

namespace {

// A code alone does not identify a row: the two AV services give the same 7xx numbers different
// meanings, so the service is part of the key. A row marked UPNP_SVC_ANY matches whatever service
// is asked for.
struct upnp_error {
  int code;
  int service;
  const char *name;
};

// Rows are searched from the top and the first match wins, so a pair of code and service must
// appear once, and a code listed for UPNP_SVC_ANY must not get a service row below it, which would
// never be reached. Gaps are fine: ContentDirectory has no 707 row, so that lookup finds no name.
constexpr upnp_error UPNP_ERRORS[] = {
    {401, UPNP_SVC_ANY, "Invalid Action"},
    {402, UPNP_SVC_ANY, "Invalid Args"},
    {403, UPNP_SVC_ANY, "Out of Sync"},
    {501, UPNP_SVC_ANY, "Action Failed"},
    {600, UPNP_SVC_ANY, "Argument Value Invalid"},
    {601, UPNP_SVC_ANY, "Argument Value Out of Range"},
    {602, UPNP_SVC_ANY, "Optional Action Not Implemented"},
    {603, UPNP_SVC_ANY, "Out of Memory"},
    {604, UPNP_SVC_ANY, "Human Intervention Required"},
    {605, UPNP_SVC_ANY, "String Argument Too Long"},

    {701, UPNP_SVC_AVTRANSPORT, "Transition not available"},
    {702, UPNP_SVC_AVTRANSPORT, "No contents"},
    {703, UPNP_SVC_AVTRANSPORT, "Read error"},
    {704, UPNP_SVC_AVTRANSPORT, "Format not supported for playback"},
    {705, UPNP_SVC_AVTRANSPORT, "Transport is locked"},
    {706, UPNP_SVC_AVTRANSPORT, "Write error"},
    {707, UPNP_SVC_AVTRANSPORT, "Media is protected or not writable"},
    {708, UPNP_SVC_AVTRANSPORT, "Format not supported for recording"},
    {709, UPNP_SVC_AVTRANSPORT, "Media is full"},
    {710, UPNP_SVC_AVTRANSPORT, "Seek mode not supported"},
    {711, UPNP_SVC_AVTRANSPORT, "Illegal seek target"},
    {712, UPNP_SVC_AVTRANSPORT, "Play mode not supported"},
    {713, UPNP_SVC_AVTRANSPORT, "Record quality not supported"},
    {714, UPNP_SVC_AVTRANSPORT, "Illegal MIME-type"},
    {715, UPNP_SVC_AVTRANSPORT, "Content 'BUSY'"},
    {716, UPNP_SVC_AVTRANSPORT, "Resource not found"},
    {717, UPNP_SVC_AVTRANSPORT, "Play speed not supported"},
    {718, UPNP_SVC_AVTRANSPORT, "Invalid InstanceID"},
    {719, UPNP_SVC_AVTRANSPORT, "DRM error"},
    {720, UPNP_SVC_AVTRANSPORT, "Expired content"},
    {721, UPNP_SVC_AVTRANSPORT, "Non-allowed use"},

    {701, UPNP_SVC_CONTENTDIRECTORY, "No such object"},
    {702, UPNP_SVC_CONTENTDIRECTORY, "Invalid CurrentTagValue"},
    {703, UPNP_SVC_CONTENTDIRECTORY, "Invalid NewTagValue"},
    {704, UPNP_SVC_CONTENTDIRECTORY, "Required tag"},
    {705, UPNP_SVC_CONTENTDIRECTORY, "Read only tag"},
    {706, UPNP_SVC_CONTENTDIRECTORY, "Parameter Mismatch"},
    {708, UPNP_SVC_CONTENTDIRECTORY, "Unsupported or invalid search criteria"},
    {709, UPNP_SVC_CONTENTDIRECTORY, "Unsupported or invalid sort criteria"},
    {710, UPNP_SVC_CONTENTDIRECTORY, "No such container"},
    {711, UPNP_SVC_CONTENTDIRECTORY, "Restricted object"},
    {712, UPNP_SVC_CONTENTDIRECTORY, "Bad metadata"},
    {713, UPNP_SVC_CONTENTDIRECTORY, "Restricted parent object"},
    {714, UPNP_SVC_CONTENTDIRECTORY, "No such source resource"},
    {715, UPNP_SVC_CONTENTDIRECTORY, "Source resource access denied"},
    {716, UPNP_SVC_CONTENTDIRECTORY, "Transfer busy"},
    {717, UPNP_SVC_CONTENTDIRECTORY, "No such file transfer"},
    {718, UPNP_SVC_CONTENTDIRECTORY, "No such destination resource"},
    {719, UPNP_SVC_CONTENTDIRECTORY, "Destination resource access denied"},
    {720, UPNP_SVC_CONTENTDIRECTORY, "Cannot process the request"},
};

}  // namespace

// For example, 701 gives "No such object" for ContentDirectory and "Transition not available" for
// AVTransport, but "" for UPNP_SVC_ANY, which matches only the shared rows.
const char *upnp_error_name(int code, int service) {
  for (const upnp_error &e : UPNP_ERRORS)
    if (e.code == code && (e.service == UPNP_SVC_ANY || e.service == service)) return e.name;
  // An unknown code gives an empty string rather than NULL, because upnp_error_words builds a
  // string_view from the result.
  return "";
}

// The colon ends the name but leaves the version open: "AVTransport:1" and "AVTransport:2" share
// one set of names, while a fragment of another service gets only the shared codes.
int upnp_service_of(std::string_view svc_frag) {
  if (svc_frag.starts_with("AVTransport:")) return UPNP_SVC_AVTRANSPORT;
  if (svc_frag.starts_with("ContentDirectory:")) return UPNP_SVC_CONTENTDIRECTORY;
  return UPNP_SVC_ANY;
}

// The message shows code_text as the device sent it; the parsed code serves only the lookup.
void upnp_error_words(std::string_view code_text, int code, int service, std::string_view desc, char *out,
                      size_t n) {
  if (!n) return;
  // The cut comes before the comparison and the formatting, so both see the same shortened text.
  if (desc.size() > UPNP_DESC_QUOTE) desc = desc.substr(0, utf8_keep(desc.data(), desc.size(), UPNP_DESC_QUOTE));
  // Text that strtol cannot read arrives as code 0 and is left unnamed.
  const char *name = code ? upnp_error_name(code, service) : "";
  std::string_view nm(name);
  const int cl = static_cast<int>(code_text.size()), dl = static_cast<int>(desc.size());
  // Comparing the sizes first keeps str_nieq within desc, which need not be terminated.
  bool same = desc.size() == nm.size() && str_nieq(desc.data(), name, nm.size());
  // With no known name, the device's description stands in for it: 899 with "Busy" gives "UPnP
  // error 899 Busy", and without a description no trailing space is left.
  if (nm.empty())
    std::snprintf(out, n, "UPnP error %.*s%s%.*s", cl, code_text.data(), desc.empty() ? "" : " ", dl,
                  desc.data());
  else if (desc.empty() || same)
    std::snprintf(out, n, "UPnP error %.*s %s", cl, code_text.data(), name);
  else
    std::snprintf(out, n, "UPnP error %.*s %s (\"%.*s\")", cl, code_text.data(), name, dl, desc.data());
}

// The table of UPnP error names, read through its export: the 7xx codes
// mean different things per service, the shared ones the same everywhere.
#include <gtest/gtest.h>

#include "lqdmc.h"

TEST(UpnpErrors, NamesPerService) {
  struct row {
    int code, service;
    const char *name;
  };
  const row rows[] = {
      {401, LQDMC_UPNP_ANY, "Invalid Action"},
      {402, LQDMC_UPNP_CONTENTDIRECTORY, "Invalid Args"},
      {403, LQDMC_UPNP_AVTRANSPORT, "Out of Sync"},
      {501, LQDMC_UPNP_ANY, "Action Failed"},
      {701, LQDMC_UPNP_AVTRANSPORT, "Transition not available"},
      {701, LQDMC_UPNP_CONTENTDIRECTORY, "No such object"},
      {705, LQDMC_UPNP_AVTRANSPORT, "Transport is locked"},
      {714, LQDMC_UPNP_AVTRANSPORT, "Illegal MIME-type"},
      {714, LQDMC_UPNP_CONTENTDIRECTORY, "No such source resource"},
      {716, LQDMC_UPNP_AVTRANSPORT, "Resource not found"},
      {718, LQDMC_UPNP_AVTRANSPORT, "Invalid InstanceID"},
      {720, LQDMC_UPNP_CONTENTDIRECTORY, "Cannot process the request"},
      {721, LQDMC_UPNP_AVTRANSPORT, "Non-allowed use"},
      // A service code asked for without a service, or for another one.
      {714, LQDMC_UPNP_ANY, ""},
      {721, LQDMC_UPNP_CONTENTDIRECTORY, ""},
      {707, 99, ""},
      {0, LQDMC_UPNP_ANY, ""},
      {-1, LQDMC_UPNP_AVTRANSPORT, ""},
      {799, LQDMC_UPNP_AVTRANSPORT, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " of service " + std::to_string(r.service));
    EXPECT_STREQ(lqdmc_upnp_error_name(r.code, r.service), r.name);
  }
}

// The file commands: ssdp, desc, didl and resolve read a file or a URL
// through the library's parsers and print what they make of it, with no
// network.
#include "commands.h"

#include <stdio.h>

#include "lib.h"
#include "output.h"
#include "session.h"

namespace {

int report(int rc) {
  if (rc != 0) {
    printf("error %d: %s\n", rc, lq::last_error());
    return EXIT_FAIL;
  }
  printf("%s\n", lq::last_json());
  return EXIT_OK;
}

}  // namespace

int cmd_files(const Args &a) {
  if (a.cmd == "ssdp") return report(lq::parse_ssdp(read_file(a.pos[0]).c_str()));
  if (a.cmd == "desc")
    return report(lq::parse_description(read_file(a.pos[0]).c_str(), a.pos.size() > 1 ? a.pos[1].c_str() : ""));
  if (a.cmd == "didl") return report(lq::parse_didl(read_file(a.pos[0]).c_str()));
  const char *url = lq::resolve_url(a.pos[0].c_str(), a.pos[1].c_str());
  if (!url) {
    printf("error: %s\n", lq::last_error());
    return EXIT_FAIL;
  }
  printf("%s\n", url);
  return EXIT_OK;
}

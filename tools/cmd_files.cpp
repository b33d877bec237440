// The file commands: ssdp, desc, didl and resolve read a file or a URL
// through the library's parsers and print what they make of it, with no
// network.
#include "commands.h"

#include <stdio.h>

#include "lib.h"
#include "output.h"
#include "session.h"

namespace {

// A parser's result: its JSON text, or its failure (with --json as a
// JSON text on stderr, so that stdout holds only the results).
int report(int rc) {
  if (rc != 0) {
    if (g_opt.json)
      fprintf(stderr, "{\"error\":%s,\"code\":%d}\n", json_quote(lq::last_error()).c_str(), rc);
    else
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
    if (g_opt.json) fprintf(stderr, "{\"error\":%s}\n", json_quote(lq::last_error()).c_str());
    else printf("error: %s\n", lq::last_error());
    return EXIT_FAIL;
  }
  if (g_opt.json) json_line("{\"url\":" + json_quote(url) + "}");
  else printf("%s\n", url);
  return EXIT_OK;
}

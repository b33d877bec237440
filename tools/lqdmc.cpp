/*
 * lqdmc - a host of the media client library, for a terminal.
 *
 * Loads the shared object the way a player does (dlopen), gives it a real
 * HTTP transport (lqdmc_http.c, on libcurl), and drives it:
 *
 *   lqdmc [OPTIONS] [key=value | key ...] [COMMAND ARGS...]
 *
 * Settings come first: "key=value" sets a library setting, "key" alone
 * restores its default.  Without a command, or with one of the file
 * commands (ssdp, desc, didl, resolve), the program prints the library's
 * version and each setting's result, as it always has (with --json, only
 * the settings' results, as JSON texts).
 *
 * Exit status: 0 done, 1 the device or the library failed (a message, the
 * library's code name and a hint on stderr), 2 a usage problem.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "devices.h"
#include "host_io.h"
#include "lib.h"
#include "output.h"
#include "record.h"
#include "session.h"

namespace {

std::string g_record_path;
FILE *g_record_file;  // opened before the command runs, written at exit

void print_version() { printf("lqdmc %s\n", lq::version()); }

const char GLOBAL_HELP[] =
    "usage: lqdmc [OPTIONS] [key=value ...] COMMAND [ARGS...]\n"
    "\n"
    "A host of the DLNA/UPnP media client library: finds media servers and\n"
    "renderers, browses, casts and steers, over a real HTTP stack (libcurl).\n"
    "\n"
    "Commands:\n";

const char OPTIONS_HELP[] =
    "\n"
    "Options (anywhere on the line):\n"
    "  --json                 one JSON text per line instead of tables\n"
    "  --width N              cut tables to N columns (default: the terminal's; 0: never)\n"
    "  --timeout MS           search time of discover and of name look-ups (3000)\n"
    "  --connect-timeout S    seconds to wait for a connection (3)\n"
    "  --max-time S           seconds for one whole HTTP exchange (15)\n"
    "  --no-cache             neither read nor write the device cache\n"
    "  --record FILE          write every HTTP exchange and device found to FILE\n"
    "  --no-reuse             a new connection for every exchange (for measuring)\n"
    "  --no-coalesce          send every Browse POST, also the repeats of a page (for measuring)\n"
    "  --stats                at exit, what the HTTP transport did, on stderr (one JSON text)\n"
    "  -q, --quiet            no progress lines on stderr\n"
    "  --lib PATH             load this build of the library (also $LQDMC_LIB)\n"
    "  --version, -h/--help\n"
    "\n"
    "Settings (key=value before the command) are the library's:\n"
    "  ssdp_group ssdp_port ssdp_ttl ssdp_if ssdp_disable browse_page\n"
    "  browse_max_items browse_cache_ms device_max desc_max_bytes\n"
    "\n"
    "Devices are remembered in $XDG_CACHE_HOME/lqdmc/devices.json (else\n"
    "~/.cache/lqdmc/devices.json).  `lqdmc COMMAND --help` tells more.\n"
    "\n"
    "Exit status: 0 done; 1 the device or the library failed, or a device named\n"
    "is not there (the message, the library's code and a hint on stderr); 2 a\n"
    "usage problem.  With --json, stdout holds only JSON texts, one per line;\n"
    "failures, progress and notes go to stderr.\n";

double parse_seconds(const std::string &opt, const std::string &v) {
  char *end = nullptr;
  double s = strtod(v.c_str(), &end);
  if (v.empty() || *end || !(s > 0) || s > 3600) fail_usage("", opt + " takes seconds (0.001 to 3600), not '" + v + "'");
  return s;
}

// Takes the program's own options out of the command line, wherever they
// stand (up to a "--").
std::vector<std::string> take_options(int argc, char **argv, std::string &lib_path) {
  std::vector<std::string> rest;
  bool stop = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char *name) -> std::string {
      if (i + 1 >= argc) fail_usage("", std::string(name) + " needs a value");
      return argv[++i];
    };
    if (stop) {
      rest.push_back(a);
    } else if (a == "--") {
      stop = true;
      rest.push_back(a);
    } else if (a == "--lib") {
      lib_path = value("--lib");
    } else if (a == "--json") {
      g_opt.json = true;
    } else if (a == "--width") {
      g_opt.width = (int)parse_number("", "--width", value("--width"), 0, 100000);
    } else if (a == "--timeout") {
      g_opt.timeout_ms = (int)parse_number("", "--timeout", value("--timeout"), 100, 30000);
    } else if (a == "--connect-timeout") {
      g_opt.connect_ms = (long)(parse_seconds(a, value("--connect-timeout")) * 1000 + 0.5);
    } else if (a == "--max-time") {
      g_opt.total_ms = (long)(parse_seconds(a, value("--max-time")) * 1000 + 0.5);
    } else if (a == "--no-cache") {
      g_opt.no_cache = true;
    } else if (a == "--record") {
      g_opt.record = value("--record");
    } else if (a == "--no-reuse") {
      g_opt.no_reuse = true;
    } else if (a == "--no-coalesce") {
      g_opt.no_coalesce = true;
    } else if (a == "--stats") {
      g_opt.stats = true;
    } else if (a == "-q" || a == "--quiet") {
      g_opt.quiet = true;
    } else {
      rest.push_back(a);
    }
  }
  return rest;
}

bool is_file_command(const std::string &w) {
  return w == "ssdp" || w == "desc" || w == "didl" || w == "resolve";
}

// --stats: the transport's counters, all threads together.  Runs at exit,
// so it prints nothing when no network transport was opened.
void print_stats() {
  lqdmc_http_counts n;
  if (!io_counts(&n)) return;
  fflush(stdout);  // after what the command printed
  fprintf(stderr,
          "{\"stats\":{\"exchanges\":%lu,\"sent\":%lu,\"connects\":%lu,\"coalesced\":%lu,\"stale\":%lu,"
          "\"resent\":%lu,\"browses\":%lu,\"browses_sent\":%lu}}\n",
          n.exchanges, n.sent, n.connects, n.coalesced, n.stale, n.resent, n.browses, n.browses_sent);
}

void save_recording() {
  Recording r;
  r.library = lq::version();
  r.command = session_command();
  r.settings = session_settings();
  // No exit from here on (this runs at exit): a library without the
  // registry exports records no devices.
  if (lib_find("lqdmc_device_count") && lib_find("lqdmc_device_json"))
    for (const Dev &d : devices_known())
      if (!d.location.empty()) r.devices.push_back({d.location, d.udn, d.device_type});
  r.exchanges = io_exchanges();
  std::string text = recording_json(r);
  FILE *f = g_record_file;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "lqdmc: cannot write the recording %s: %s\n", g_record_path.c_str(), strerror(errno));
    // The run failed whatever the command did: the recording asked for is
    // lost.  Only _exit can change the status from here.
    fflush(stdout);
    _exit(EXIT_FAIL);
  }
  if (isatty(2) && !g_opt.quiet)
    fprintf(stderr, "lqdmc: recorded %zu exchanges and %zu devices in %s\n", r.exchanges.size(),
            r.devices.size(), g_record_path.c_str());
}

// The recording's file is opened before any exchange, so that a path that
// cannot be written fails the run before it does anything.
void open_recording(const std::string &path) {
  g_record_file = fopen(path.c_str(), "wb");
  if (!g_record_file)
    fail("cannot write the recording " + path + ": " + strerror(errno),
         "name a file in a directory you can write, or leave out --record");
  g_record_path = path;
  at_finish(save_recording);
}

}  // namespace

int main(int argc, char **argv) {
  std::string lib_path;
  std::vector<std::string> words = take_options(argc, argv, lib_path);
  g_opt.live_progress = isatty(2) && !g_opt.quiet;

  bool help = false, version = false;
  for (const std::string &w : words) {
    if (command_named(w) || w == "help" || w == "--") break;
    if (w == "--help" || w == "-h") help = true;
    if (w == "--version") version = true;
  }
  lib_load(lib_path.c_str());
  if (version) {
    printf("lqdmc %s (library %s)\n", lq::version(), lib_file().c_str());
    return EXIT_OK;
  }
  if (help) {
    print_overview();
    return EXIT_OK;
  }

  // Settings: every word up to the first command.
  size_t i = 0;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<bool> has_value;
  for (; i < words.size() && !command_named(words[i]) && words[i] != "help"; i++) {
    std::string w = words[i];
    if (w == "--") continue;
    size_t eq = w.find('=');
    settings.emplace_back(w.substr(0, eq), eq == std::string::npos ? "" : w.substr(eq + 1));
    has_value.push_back(eq != std::string::npos);
  }
  std::vector<std::string> cmd(words.begin() + (long)i, words.end());
  if (!cmd.empty() && cmd[0] == "help") {
    if (cmd.size() > 1 && command_named(cmd[1])) print_command_help(*command_named(cmd[1]));
    else print_overview();
    return EXIT_OK;
  }

  // The way the program has always worked: version, each setting's result,
  // then a command on files.
  // With --json only JSON texts: no version line, each setting's result
  // as {"setting":..,"code":..[,"error":..]}.
  if (cmd.empty() || is_file_command(cmd[0])) {
    if (!g_opt.json) print_version();
    int failures = 0;
    for (size_t k = 0; k < settings.size(); k++) {
      const char *value = has_value[k] ? settings[k].second.c_str() : nullptr;
      int rc = lq::config(settings[k].first.c_str(), value);
      if (rc != 0) failures++;
      if (g_opt.json)
        json_line("{\"setting\":" + json_quote(settings[k].first) + ",\"code\":" + std::to_string(rc) +
                  (rc == 0 ? std::string() : ",\"error\":" + json_quote(lq::last_error())) + "}");
      else if (rc == 0)
        printf("%s: %d ok\n", settings[k].first.c_str(), rc);
      else
        printf("%s: %d %s\n", settings[k].first.c_str(), rc, lq::last_error());
    }
    if (!cmd.empty() && run_command(cmd) != 0) failures++;
    return failures ? EXIT_FAIL : EXIT_OK;
  }

  for (size_t k = 0; k < settings.size(); k++)
    session_setting(settings[k].first, has_value[k] ? &settings[k].second : nullptr);
  session_set_command(cmd);
  if (!g_opt.record.empty()) open_recording(g_opt.record);
  if (g_opt.stats) at_finish(print_stats);
  finish(run_command(cmd));
}

void print_overview() {
  printf("%s", GLOBAL_HELP);
  for (const Command &c : commands()) {
    std::string head = std::string(c.name) + " " + c.usage;
    if (head.size() > 50) printf("  %s\n  %-50s %s\n", head.c_str(), "", c.summary);
    else printf("  %-50s %s\n", head.c_str(), c.summary);
  }
  printf("%s", OPTIONS_HELP);
}

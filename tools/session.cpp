#include "session.h"

#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "devices.h"
#include "host_io.h"
#include "lib.h"
#include "output.h"
#include "record.h"

namespace {

std::vector<std::pair<std::string, std::string>> g_settings;
bool g_transport;  // a transport is installed
std::vector<std::string> g_command;

// A recording answers for the rest of the run; the library may hold its
// transport until the program exits.
Recording g_replayed;

}  // namespace

void session_setting(const std::string &key, const std::string *value) {
  int rc = lq::config(key.c_str(), value ? value->c_str() : nullptr);
  if (rc != 0) fail_usage("", "setting " + key + ": " + lq::last_error(), "see the settings in `lqdmc --help`");
  g_settings.emplace_back(key, value ? *value : "");
}

std::vector<std::pair<std::string, std::string>> session_settings() { return g_settings; }

void session_set_command(const std::vector<std::string> &words) { g_command = words; }
std::vector<std::string> session_command() { return g_command; }

void session_network() {
  if (g_transport) return;
  io_use_curl();
  g_transport = true;
}

std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) fail("cannot open " + path + ": " + strerror(errno));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool bad = ferror(f);
  fclose(f);
  if (bad) fail("cannot read " + path);
  return text;
}

int session_replay(const std::string &text, const std::string &source, std::vector<std::string> words) {
  if (g_opt.replay) fail_usage("replay", "a replay cannot start another");
  std::string err;
  if (!recording_parse(text, g_replayed, err)) fail(source + ": " + err, "a recording is what --record FILE writes");
  if (words.empty()) words = g_replayed.command;
  if (words.empty()) fail_usage("replay", source + " names no command: give one after the file");
  g_command = words;  // a recording of this run names what it replayed
  g_opt.replay = true;
  g_opt.no_search = true;
  static velkor_io io = replay_io(&g_replayed);
  io_use(io);
  g_transport = true;
  // A replay never reaches the network: no search either.
  lq::config("ssdp_disable", "1");
  // The recorded settings, then those of this command line again, which win.
  std::vector<std::pair<std::string, std::string>> mine = g_settings;
  g_settings.clear();
  for (auto &s : g_replayed.settings) {
    if (lq::config(s.first.c_str(), s.second.c_str()) == 0) g_settings.push_back(s);
    else fprintf(stderr, "lqdmc: %s: recorded setting %s not taken: %s\n", source.c_str(), s.first.c_str(), lq::last_error());
  }
  for (auto &s : mine) session_setting(s.first, &s.second);
  lq::config("ssdp_disable", "1");
  for (const RecDevice &d : g_replayed.devices)
    if (!device_inject(d.location, d.udn, d.device_type, err))
      fprintf(stderr, "lqdmc: %s: recorded device %s not added: %s\n", source.c_str(), d.location.c_str(), err.c_str());
  return run_command(words);
}

// ---- Running one command ------------------------------------------------------

int cmd_replay(const Args &a) {
  (void)a;
  return EXIT_USAGE;  // replay takes its words unparsed; see run_command
}

int run_command(const std::vector<std::string> &words) {
  const Command *c = command_named(words[0]);
  if (!c) fail_usage("", "unknown command '" + words[0] + "'");
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (c->run == cmd_replay) {
    // The replayed command's options are its own: only the file is taken.
    if (rest.empty()) fail_usage("replay", "missing arguments: replay " + std::string(c->usage));
    if (rest[0] == "--help" || rest[0] == "-h") parse_args(*c, {"--help"});
    std::string file = rest[0];
    rest.erase(rest.begin());
    return session_replay(read_file(file), file, rest);
  }
  Args a = parse_args(*c, rest);
  if (c->network) session_network();
  return c->run(a);
}

// The commands of the program: each with its options, its help, and the
// function that runs it.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "rapidjson/fwd.h"

struct Args {
  std::string cmd;
  std::vector<std::string> pos;             // positional arguments
  std::map<std::string, std::string> opts;  // "--depth" -> "2"; flags -> ""

  bool has(const char *o) const { return opts.count(o) != 0; }
  std::string get(const char *o, const std::string &def = "") const {
    auto it = opts.find(o);
    return it == opts.end() ? def : it->second;
  }
};

struct OptionSpec {
  const char *name;  // "--depth", "-l"
  bool takes_value;
};

struct Command {
  const char *name;
  const char *usage;    // the arguments, after the name
  const char *summary;  // one line for the overview
  const char *help;     // the rest of its --help
  std::vector<OptionSpec> options;
  size_t min_pos, max_pos;
  int (*run)(const Args &);
  bool network;  // needs the transport and the devices
};

// Every command, in the order of the overview.
const std::vector<Command> &commands();
const Command *command_named(const std::string &name);

// Splits a command's words into positional arguments and its options;
// --help prints its help and exits 0; a usage problem exits 2.
Args parse_args(const Command &c, const std::vector<std::string> &words);
void print_command_help(const Command &c);
void print_overview();

// Runs a command line (name and words) as the program would, without the
// global options; returns the exit status.
int run_command(const std::vector<std::string> &words);

// The commands, by family.  cmd_discover.cpp:
int cmd_discover(const Args &a);
int cmd_info(const Args &a);
// cmd_browse.cpp:
int cmd_ls(const Args &a);
int cmd_tree(const Args &a);
int cmd_show(const Args &a);
int cmd_search(const Args &a);
// cmd_cast.cpp:
int cmd_cast(const Args &a);
int cmd_play(const Args &a);
int cmd_pause(const Args &a);
int cmd_stop(const Args &a);
int cmd_seek(const Args &a);
int cmd_next(const Args &a);
int cmd_skip(const Args &a);
// cmd_status.cpp:
int cmd_status(const Args &a);
int cmd_caps(const Args &a);
int cmd_volume(const Args &a);
int cmd_mute(const Args &a);
int cmd_sink(const Args &a);
// cmd_serve.cpp: serve, and cast of a local file (which cmd_cast hands on).
int cmd_serve(const Args &a);
int cmd_cast_file(const Args &a);
// cmd_adapters.cpp:
int cmd_handler(const Args &a);
int cmd_handler_url(const Args &a);
// cmd_watch.cpp:
int cmd_watch(const Args &a);
// cmd_files.cpp: ssdp, desc, didl and resolve, told apart by Args::cmd.
int cmd_files(const Args &a);
// doctor.cpp, demo.cpp, session.cpp:
int cmd_doctor(const Args &a);
int cmd_demo(const Args &a);
int cmd_replay(const Args &a);

// Shared by the commands: the string member `name` of a JSON object, "" when
// absent or not a string.
std::string str_of(const rapidjson::Value &o, const char *name);
// The integer in s, or a usage failure.
long parse_number(const std::string &cmd, const std::string &what, const std::string &s, long lo,
                  long hi);

// One record of the item table, read from the library's item JSON.
struct Item {
  std::string id, parent, title, klass, date, url, mime, duration, resolution, json;
  // From the item's metadata, when asked for: its artists joined by ", "
  // (the creator when it names none) and its album.
  std::string artist, album;
  bool folder = false;
  int childcount = 0;
  long long size = -1;
};
// The item table as the last browse left it; with meta, each item's
// artist and album too (from lqdmc_item_meta_json, when the library has
// it).
std::vector<Item> items_now(bool meta = false);
// "audio", "video", "image", "dir" or "item", from the class and kind.
const char *item_type(const Item &it);
// Seconds of a resource duration "H:MM:SS[.fff]", -1 when unreadable.
long long duration_s(const std::string &d);
// Shows on stderr, while it lives, how far a listing has come: a page of a
// folder is four Browse exchanges, the last of which completes it.
struct ListingProgress {
  std::string label;
  std::atomic<int> posts{0};
  explicit ListingProgress(std::string l);
  ~ListingProgress();
  ListingProgress(const ListingProgress &) = delete;
  ListingProgress &operator=(const ListingProgress &) = delete;
};
// A browse's failure code: the specific one the library recorded.
int browse_code(int rc);

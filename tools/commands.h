// The commands of the program: each with its options, its help, and the
// function that runs it.
#pragma once

#include <map>
#include <string>
#include <vector>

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

// Commands defined in their own files.
int cmd_doctor(const Args &a);
int cmd_demo(const Args &a);
int cmd_replay(const Args &a);

// Shared by the commands: the integer in s, or a usage failure.
long parse_number(const std::string &cmd, const std::string &what, const std::string &s, long lo,
                  long hi);

// One record of the item table, read from the library's item JSON.
struct Item {
  std::string id, parent, title, klass, date, url, mime, duration, resolution, json;
  bool folder = false;
  int childcount = 0;
  long long size = -1;
};
// The item table as the last browse left it.
std::vector<Item> items_now();
// "audio", "video", "image", "dir" or "item", from the class and kind.
const char *item_type(const Item &it);
// Seconds of a resource duration "H:MM:SS[.fff]", -1 when unreadable.
long long duration_s(const std::string &d);
// A browse's failure code: the specific one the library recorded.
int browse_code(int rc);

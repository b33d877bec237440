// What the program prints: tables cut to the terminal, JSON lines, live
// progress on stderr, and failures a person can act on.
#pragma once

#include <string>
#include <vector>

// Options that hold for the whole run.
struct Options {
  bool json = false;      // --json: one JSON text per line
  int width = -1;         // --width N; -1: the terminal's, 0: no limit
  bool no_cache = false;  // --no-cache
  bool quiet = false;     // -q: no progress lines
  bool replay = false;    // answering from a recording: no network at all
  bool no_search = false; // never an SSDP search: a replay, or the live demo
  std::string record;     // --record FILE
  long connect_ms = 3000;
  long total_ms = 15000;
  int timeout_ms = 3000;  // search time of discover and of name lookups
  bool no_reuse = false;  // --no-reuse: a connection per exchange
  bool no_coalesce = false;  // --no-coalesce: every Browse POST to the network
  bool stats = false;        // --stats: the transport's counters on stderr at exit
  bool live_progress = false;  // stderr is a terminal and progress is wanted
};
extern Options g_opt;

// Exit statuses: 0 done, 1 the device or the library failed (or a device
// named is not there), 2 a usage problem.  Told in --help and the README.
enum { EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2 };

// ---- Ending ------------------------------------------------------------------

// Runs fn when the program ends, however it ends (an atexit that also
// holds when finish ends the process at once).
void at_finish(void (*fn)());
// Says that a search the program no longer waits for still runs in the
// library's thread: the program must then end at once, without tearing
// down what that thread may still use.
void finish_at_once();
// Ends the program with status: the at_finish functions, then exit, or
// after a finish_at_once the flushed output and _exit.
[[noreturn]] void finish(int status);

// ---- Failures ----------------------------------------------------------------

// A library call failed with code: prints what was being done, the
// library's message, the code's name and a hint, then exits 1.
// service names the UPnP service the call went to (0 any, 1 AVTransport,
// 2 ContentDirectory): a "UPnP error N" in the message gets its words.
// Without a hint of the caller's, the hint fits what happened: an HTTP
// status, a UPnP error, a transport failure ("is the device on").
[[noreturn]] void fail_lib(const std::string &what, int code, const std::string &hint = "", int service = 0);
// fail_lib with the library's message as it was read before later calls
// replaced it.
[[noreturn]] void fail_lib_msg(const std::string &what, const std::string &msg, int code,
                               const std::string &hint = "", int service = 0);
// A failure with a code of another table (the handler's), exits 1.
[[noreturn]] void fail_named(const std::string &what, const std::string &msg, int code,
                             const char *name, const std::string &hint = "");
// A failure with a message of the program's own, exits 1.
[[noreturn]] void fail(const std::string &msg, const std::string &hint = "");
// A usage problem of the command cmd (may be empty), exits 2.
[[noreturn]] void fail_usage(const std::string &cmd, const std::string &msg,
                             const std::string &hint = "");
[[noreturn]] void fail_load(const char *path, const char *why);
[[noreturn]] void fail_missing(const char *export_name);
// The name of a library code, "LQDMC_E_NET" for -3; "" for others.
const char *code_name(int code);

// ---- Text --------------------------------------------------------------------

// The text made safe for a terminal: control characters and bytes that
// are not UTF-8 become U+FFFD, everything else stays as it is.
std::string clean(const std::string &s);
// The text as the program shows it: clean, and each bidirectional control
// (U+202E RIGHT-TO-LEFT OVERRIDE and its kin) written as "<U+202E>", so
// that no text reorders the line around it.
std::string screen_text(const std::string &s);
// Columns the (clean) text takes on a terminal.
int display_width(const std::string &s);
// The text cut to at most w columns, "…" marking a cut.
std::string cut(const std::string &s, int w);
// Whether the bytes are valid UTF-8.
bool valid_utf8(const std::string &s);
// "4.2 MB" style sizes; "" for a negative size.
std::string human_size(long long bytes);
// "1:02:05" or "3:25"; "" for a negative time.
std::string hms(long long seconds);
// A JSON string literal of s (bytes passed through, as the library does).
std::string json_quote(const std::string &s);

// ---- Tables ------------------------------------------------------------------

struct Table {
  struct Column {
    std::string head;
    bool right = false;  // numbers align right
    bool flex = false;   // may be cut to fit the width
    int min = 8;         // a flexible column is never cut below this
  };
  std::vector<Column> cols;
  std::vector<std::vector<std::string>> rows;

  void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
  // Prints the heading and the rows, fitted to the output width.
  void print(bool heading = true) const;
};

// The width output lines are cut to (0: no limit).
int out_width();
// Prints one line cut to the output width.
void print_line(const std::string &s);
// Prints one JSON text on a line of its own.
void json_line(const std::string &json);

// ---- Progress ------------------------------------------------------------------

// Rewrites the live progress line on stderr (only when g_opt.live_progress).
void progress(const std::string &s);
// Clears the progress line, if one is shown.
void progress_done();

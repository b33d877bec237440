/*
 * Formats what the program prints and ends the process when something fails. Table rows, single
 * lines and progress text go through screen_text first and are then measured with display_width
 * and shortened with cut, so widths are counted on the text as shown. The fail functions all lead
 * to report_named, which clears the progress line, flushes stdout, writes the error to stderr and
 * calls finish. finish either exits normally or, after finish_at_once, does the needed part of an
 * exit by hand. g_opt steers the output form, width and progress, so it has to be filled in before
 * anything is printed.
 */
#include "output.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "lib.h"
#include "lqdmc.h"

Options g_opt;

// ---- Ending ------------------------------------------------------------------

namespace {
// What runs at the end: a recording to save and the transport's counters,
// with room for two more.
constexpr int FINISH_CAP = 4;
// Slots fill from index 0 up. run_finish empties them but leaves g_nfinish alone, so an empty slot
// below g_nfinish means its function has already been started.
void (*g_finish[FINISH_CAP])();
int g_nfinish;
std::atomic<bool> g_at_once{false};

// Runs the latest registration first, the order atexit uses too. A slot is emptied before its
// function is called, so if that function itself reaches finish in at-once mode, the second pass
// skips it instead of recursing without end.
void run_finish() {
  for (int i = g_nfinish; i-- > 0;) {
    void (*fn)() = g_finish[i];
    g_finish[i] = nullptr;
    if (fn) fn();
  }
}
}  // namespace

void at_finish(void (*fn)()) {
  // Hooking run_finish into atexit covers a plain exit or a return from main as well. The count
  // does not go down again, so the hook is installed once.
  if (g_nfinish == 0) atexit(run_finish);
  if (g_nfinish < FINISH_CAP) g_finish[g_nfinish++] = fn;
}

void finish_at_once() { g_at_once = true; }

void finish(int status) {
  if (!g_at_once) exit(status);
  // _exit runs no atexit functions and writes out no stdio buffers, so both are done here. The
  // flushes come second because the functions may print.
  run_finish();
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

// ---- Failures ----------------------------------------------------------------

namespace {

struct CodeInfo {
  int code;
  const char *name;
  const char *hint;  // said when the caller has no better one
};

// Searched by code from the top. An empty hint here means hint_of returns nothing, and the report
// then has no hint.
const CodeInfo CODES[] = {
    {LQDMC_E_ARG, "LQDMC_E_ARG", ""},
    {LQDMC_E_SSDP_OFF, "LQDMC_E_SSDP_OFF", "live search is off (ssdp_disable=1): name the device by its description URL"},
    {LQDMC_E_NET, "LQDMC_E_NET", "no usable answer: is the device on and on this network? `lqdmc doctor DEVICE` checks it"},
    {LQDMC_E_UNKNOWN, "LQDMC_E_UNKNOWN", "no such device or object: `lqdmc discover` lists devices, `lqdmc ls SERVER` a folder"},
    {LQDMC_E_NOMEM, "LQDMC_E_NOMEM", ""},
    {LQDMC_E_UPNP, "LQDMC_E_UPNP", "the device refused the action: `lqdmc doctor DEVICE` shows what it offers"},
    {LQDMC_E_NOT_ALLOWED, "LQDMC_E_NOT_ALLOWED", "the renderer is not on the allow-list"},
    {LQDMC_E_LIMIT, "LQDMC_E_LIMIT", "a fixed limit was reached: see the settings in `lqdmc --help`"},
    {LQDMC_E_DATA, "LQDMC_E_DATA",
     "the device sent something the library cannot read: rerun with --record FILE and attach FILE to a report"},
    {LQDMC_E_CONFIG, "LQDMC_E_CONFIG", "see the settings in `lqdmc --help`"},
    {LQDMC_E_NO_BUILTIN, "LQDMC_E_NO_BUILTIN", ""},
    {LQDMC_E_AUTH, "LQDMC_E_AUTH", "the device refused access: allow this computer in the device's own settings"},
};

// Returns null for a code outside the table. The callers here turn that into an empty name or
// hint, so neither is ever passed on as a null pointer.
const CodeInfo *code_info(int code) {
  for (const CodeInfo &c : CODES)
    if (c.code == code) return &c;
  return nullptr;
}

// An empty name leaves out the code and its name, and an empty hint leaves out the hint, in both
// output forms.
[[noreturn]] void report_named(const std::string &what, const std::string &msg, int code,
                               const char *name, const std::string &hint, int status) {
  // The progress line goes first, or the error would start in the middle of it. Flushing stdout
  // then puts results already printed ahead of the error when both streams end up in the same
  // place.
  progress_done();
  fflush(stdout);
  if (g_opt.json) {
    // The object is left open so that the optional members can be appended; the closing brace
    // comes with the fprintf.
    std::string j = "{\"error\":" + json_quote(msg) + ",\"while\":" + json_quote(what);
    if (*name) j += ",\"code\":" + std::to_string(code) + ",\"code_name\":" + json_quote(name);
    if (!hint.empty()) j += ",\"hint\":" + json_quote(hint);
    fprintf(stderr, "%s}\n", j.c_str());
  } else {
    // A message of several lines (a list of candidates) keeps its lines.
    std::string shown;
    // screen_text would turn a newline into U+FFFD, so each line is converted by itself and joined
    // again. For "a\nb" the passes start at 0 and 2. The <= gives an empty message one pass as
    // well.
    for (size_t p = 0; p <= msg.size();) {
      size_t e = msg.find('\n', p);
      if (e == std::string::npos) e = msg.size();
      shown += (p ? "\n" : "") + screen_text(msg.substr(p, e - p));
      p = e + 1;
    }
    fprintf(stderr, "lqdmc: %s%s%s\n", screen_text(what).c_str(), what.empty() ? "" : ": ", shown.c_str());
    if (*name) fprintf(stderr, "  code: %s (%d)\n", name, code);
    if (!hint.empty()) fprintf(stderr, "  hint: %s\n", hint.c_str());
  }
  finish(status);
}

[[noreturn]] void report(const std::string &what, const std::string &msg, int code,
                         const std::string &hint, int status) {
  const CodeInfo *c = code_info(code);
  report_named(what, msg, code, c ? c->name : "", hint, status);
}

}  // namespace

void fail_named(const std::string &what, const std::string &msg, int code, const char *name,
                const std::string &hint) {
  report_named(what, msg, code, name, hint, EXIT_FAIL);
}

const char *code_name(int code) {
  const CodeInfo *c = code_info(code);
  return c ? c->name : "";
}

// "UPnP error 714: ..." becomes "UPnP error 714 (Illegal MIME-type): ..."
// where the library names the code and the message does not already.
static std::string with_upnp_words(const std::string &msg, int service) {
  const std::string tag = "UPnP error ";
  size_t p = msg.find(tag);
  if (p == std::string::npos) return msg;
  size_t d = p + tag.size(), e = d;
  while (e < msg.size() && isdigit((unsigned char)msg[e])) e++;
  // No digits, or more than four, is not taken for a UPnP code and leaves the message unchanged.
  // The limit also keeps the number well inside what atoi can return.
  if (e == d || e - d > 4) return msg;
  std::string name = lq::upnp_error_name(atoi(msg.substr(d, e - d).c_str()), service);
  if (name.empty() || msg.find(name) != std::string::npos) return msg;
  return msg.substr(0, e) + " (" + name + ")" + msg.substr(e);
}

// The hint for a failure no caller knew better: by what happened where the
// code alone does not tell it (an HTTP status is no transport failure).
std::string hint_of(int code, const std::string &msg) {
  // A message such as "HTTP 500 from ..." contributes just "HTTP 500" to the hint. Without " from
  // " the find gives npos and substr takes the whole message.
  if (code == LQDMC_E_NET && msg.compare(0, 5, "HTTP ") == 0)
    return "the device answered " + msg.substr(0, msg.find(" from ")) +
           " and did not say why: `lqdmc doctor DEVICE` checks what works; --record FILE keeps the answer for a "
           "report";
  if (code == LQDMC_E_UPNP) {
    int upnp = lq::last_upnp_code();
    if (upnp > 0)
      return "the device refused it with UPnP error " + std::to_string(upnp) +
             ": `lqdmc doctor DEVICE` shows what it offers";
  }
  const CodeInfo *c = code_info(code);
  return c ? c->hint : "";
}

void fail_lib(const std::string &what, int code, const std::string &hint, int service) {
  fail_lib_msg(what, lq::last_error(), code, hint, service);
}

void fail_lib_msg(const std::string &what, const std::string &message, int code, const std::string &hint,
                  int service) {
  std::string msg = with_upnp_words(message, service);
  if (msg.empty()) msg = "failed";
  // The text looked for is written by answer in tools/record.cpp, so the two must change together.
  // This hint replaces even the caller's own, since the answers come from a recording and advice
  // about a device would not help.
  if (g_opt.replay && msg.find("replay: nothing recorded") != std::string::npos)
    report(what, msg, code,
           "the recording answers only what the recorded run asked: `lqdmc replay FILE` reruns that command",
           EXIT_FAIL);
  report(what, msg, code, !hint.empty() ? hint : hint_of(code, msg), EXIT_FAIL);
}

void fail(const std::string &msg, const std::string &hint) { report("", msg, 0, hint, EXIT_FAIL); }

void fail_usage(const std::string &cmd, const std::string &msg, const std::string &hint) {
  // The command stands where other failures say what was being done, so the text reads "lqdmc: ls:
  // ..." for ls. The hint is the caller's, else the help of the command, else the general help.
  report(cmd, msg, 0,
         !hint.empty()  ? hint
         : cmd.empty() ? "see `lqdmc --help`"
                       : "see `lqdmc " + cmd + " --help`",
         EXIT_USAGE);
}

void fail_load(const char *path, const char *why) {
  report("", std::string("cannot load ") + path + ": " + why, 0,
         "name a build of the library with --lib PATH or LQDMC_LIB", EXIT_FAIL);
}

void fail_missing(const char *export_name) {
  report("", std::string(export_name) + " missing from the library", 0,
         "this build of the library predates the command: load a newer one with --lib PATH",
         EXIT_FAIL);
}

// ---- Text --------------------------------------------------------------------

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not a valid sequence (overlong forms and surrogates
// included).
size_t utf8_next(const std::string &s, size_t i, unsigned *cp) {
  // i must be below s.size(). *cp is written only on success, so callers have to look at the
  // returned length before they use it.
  unsigned char c = (unsigned char)s[i];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  unsigned v, min;
  // The lead byte gives the length and the top bits, and min is the smallest value that needs this
  // length. C0 80 decodes to 0, which is below 0x80, so the check at the end rejects it as
  // overlong.
  if ((c & 0xE0) == 0xC0) n = 2, v = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, v = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, v = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = (unsigned char)s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (d & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Terminal columns of one code point: East Asian wide and emoji ranges take
// two, combining marks and zero-width characters none.  A fixed table keeps
// the output the same whatever the locale.
int cp_width(unsigned cp) {
  // Both ends of a range belong to it, here and in the wide table. A code point in neither table
  // takes one column.
  static const unsigned zero[][2] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
                                     {0x0610, 0x061A}, {0x064B, 0x065F}, {0x200B, 0x200F},
                                     {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},
                                     {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
  static const unsigned wide[][2] = {{0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF},
                                     {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},
                                     {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F},
                                     {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                                     {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
  for (auto &r : zero)
    if (cp >= r[0] && cp <= r[1]) return 0;
  for (auto &r : wide)
    if (cp >= r[0] && cp <= r[1]) return 2;
  return 1;
}

}  // namespace

bool valid_utf8(const std::string &s) {
  unsigned cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_next(s, i, &cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string clean(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  unsigned cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_next(s, i, &cp);
    // Control characters (C0, DEL, C1) from a device could steer the
    // terminal; they never reach it.
    if (!n || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      out += REPLACEMENT;
      // A bad byte is replaced alone and decoding resumes at the next one, so a lone E2 followed
      // by "A" gives U+FFFD and then "A". Newlines and tabs are replaced as well, which is why
      // text of several lines must be split before it gets here.
      i += n ? n : 1;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

namespace {

// Bidirectional controls reorder the text after them on the screen: a
// title holding U+202E could make "gpj.exe" read as "exe.jpg", or pull
// the next column into its own.  Letters of right-to-left scripts are
// left to the terminal; only these invisible controls are shown as codes.
bool bidi_control(unsigned cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string screen_text(const std::string &s) {
  std::string c = clean(s), out;
  out.reserve(c.size());
  unsigned cp;
  for (size_t i = 0; i < c.size();) {
    size_t n = utf8_next(c, i, &cp);  // never 0: clean's text is UTF-8
    if (bidi_control(cp)) {
      char code[16];
      // The code is plain ASCII, so width counting sees it as visible text: "<U+202E>" takes eight
      // columns.
      snprintf(code, sizeof code, "<U+%04X>", cp);
      out += code;
    } else {
      out.append(c, i, n);
    }
    i += n;
  }
  return out;
}

int display_width(const std::string &s) {
  int w = 0;
  unsigned cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_next(s, i, &cp);
    // A byte that does not decode counts one column, the width of the U+FFFD that clean would put
    // in its place.
    w += n ? cp_width(cp) : 1;
    i += n ? n : 1;
  }
  return w;
}

// Counts columns, not bytes, and keeps a valid sequence whole. Cutting "abcdef" to 4 leaves "abc"
// and the ellipsis. Three wide characters cut to 4 leave one and the ellipsis, 3 columns in all,
// because a second would need 4 with only 3 free; the result can thus be narrower than w.
std::string cut(const std::string &s, int w) {
  if (w <= 0) return "";
  if (display_width(s) <= w) return s;
  std::string out;
  int used = 0;
  unsigned cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_next(s, i, &cp);
    int cw = n ? cp_width(cp) : 1;
    if (!n) n = 1;
    if (used + cw > w - 1) break;  // room for the ellipsis
    out.append(s, i, n);
    used += cw;
    i += n;
  }
  return out + "\xE2\x80\xA6";
}

std::string human_size(long long bytes) {
  if (bytes < 0) return "";
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char *units[] = {"kB", "MB", "GB", "TB"};
  double v = (double)bytes;
  // Starts before the first unit because the loop raises u with each division. Sizes below 1000
  // have returned already, so at least one division happens and u is 0 or more when it is used as
  // an index.
  int u = -1;
  while (v >= 1000 && u < 3) v /= 1000, u++;
  char buf[32];
  // One decimal is kept below 10 and none from there on: 4200000 becomes "4.2 MB" and 12345
  // becomes "12 kB".
  snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}

std::string hms(long long s) {
  if (s < 0) return "";
  char buf[32];
  // For 3725 the parts are 1, 62 % 60 = 2 and 5, giving "1:02:05". Below an hour the minutes lead
  // and are not padded.
  if (s >= 3600)
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}

std::string json_quote(const std::string &s) {
  std::string out = "\"";
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, pass the c <
  // 0x20 test and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += (char)c;
        }
    }
  }
  return out + "\"";
}

// ---- Tables ------------------------------------------------------------------

int out_width() {
  // A width given by option wins, 0 included. After it come the size of the terminal on stdout and
  // then COLUMNS; output to a pipe with neither is not cut.
  if (g_opt.width >= 0) return g_opt.width;
  winsize ws{};
  if (isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const char *cols = getenv("COLUMNS");
  if (cols && atoi(cols) > 0) return atoi(cols);
  return 0;
}

void print_line(const std::string &s) {
  int w = out_width();
  // Converted before it is cut, because a control shown as a code is wider than the original.
  std::string line = screen_text(s);
  printf("%s\n", w > 0 ? cut(line, w).c_str() : line.c_str());
}

void json_line(const std::string &json) { printf("%s\n", json.c_str()); }

void Table::print(bool heading) const {
  size_t n = cols.size();
  std::vector<std::vector<std::string>> cells;
  if (heading) {
    std::vector<std::string> h;
    for (auto &c : cols) h.push_back(c.head);
    cells.push_back(h);
  }
  for (auto &r : rows) {
    std::vector<std::string> row;
    // Missing cells are filled with empty ones and extra cells dropped, so every row has n cells
    // and the loops below can index them freely.
    for (size_t i = 0; i < n; i++) row.push_back(screen_text(i < r.size() ? r[i] : ""));
    cells.push_back(row);
  }
  std::vector<int> w(n, 0);
  for (auto &r : cells)
    for (size_t i = 0; i < n; i++) w[i] = std::max(w[i], display_width(r[i]));
  // Columns left empty in every row take no room.
  std::vector<bool> shown(n, false);
  // Starts behind the heading, so a title alone does not keep a column.
  for (size_t i = 0; i < n; i++)
    for (size_t k = heading ? 1 : 0; k < cells.size(); k++)
      if (!cells[k][i].empty()) shown[i] = true;
  int total = 0, nshown = 0;
  for (size_t i = 0; i < n; i++)
    if (shown[i]) total += w[i], nshown++;
  // Two spaces stand between neighbouring columns, none after the last.
  total += 2 * std::max(0, nshown - 1);
  int limit = out_width();
  // Too wide: take columns from the widest flexible column first, so that
  // every flexible column keeps as much as it can.
  while (limit > 0 && total > limit) {
    // One column is taken per pass, the leftmost on a tie. With widths 30 and 20, the gap of 2 and
    // a limit of 40, the first shrinks to 20 and then each loses one more: 19 + 19 + 2 = 40.
    int widest = -1;
    for (size_t i = 0; i < n; i++)
      if (shown[i] && cols[i].flex && w[i] > cols[i].min && (widest < 0 || w[i] > w[widest]))
        widest = (int)i;
    // Nothing flexible is left above its minimum. The table stays too wide and the cut at printing
    // shortens the lines.
    if (widest < 0) break;
    w[widest]--;
    total--;
  }
  for (auto &r : cells) {
    std::string line;
    int last = -1;
    for (size_t i = 0; i < n; i++)
      if (shown[i]) last = (int)i;
    for (size_t i = 0; i < n; i++) {
      if (!shown[i]) continue;
      std::string c = cut(r[i], w[i]);
      // Never negative, since cut returns at most w[i] columns. It also makes up for a wide
      // character dropped at the cut.
      int pad = w[i] - display_width(c);
      if (cols[i].right) line += std::string(pad, ' ') + c;
      else line += (int)i == last ? c : c + std::string(pad, ' ');
      if ((int)i != last) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    printf("%s\n", limit > 0 ? cut(line, limit).c_str() : line.c_str());
  }
}

// ---- Progress ------------------------------------------------------------------

namespace {
bool g_progress_shown;
}

void progress(const std::string &s) {
  if (!g_opt.live_progress) return;
  winsize ws{};
  int w = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  // One column stays free so that the text does not wrap; the carriage return of the next call
  // would then reach only the last of the wrapped rows.
  fprintf(stderr, "\r\033[K%s", cut(screen_text(s), w - 1).c_str());
  fflush(stderr);
  g_progress_shown = true;
}

void progress_done() {
  // Without a line on show nothing is written, so stderr redirected to a file gets no escape
  // sequences from here.
  if (!g_progress_shown) return;
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
  g_progress_shown = false;
}

// The commands of the host adapters: handler and handler-url, through the
// content-source handler table.
#include "commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "devices.h"
#include "lib.h"
#include "lqdmc.h"
#include "lqrch.h"
#include "output.h"
#include "host_io.h"
#include "json_read.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// ---- Content-source handler -------------------------------------------------

struct HandlerCode {
  int code;
  const char *name;
};
// Pairs a code with its own spelling through the # operator, so the name shown in an error cannot
// drift from the constant.
#define HANDLER_CODE(c) {c, #c}
const HandlerCode HANDLER_CODES[] = {
    HANDLER_CODE(LQRCH_OK),           HANDLER_CODE(LQRCH_E_AUTH),         HANDLER_CODE(LQRCH_E_NOTFOUND),
    HANDLER_CODE(LQRCH_E_RATE),       HANDLER_CODE(LQRCH_E_NETWORK),      HANDLER_CODE(LQRCH_E_PROTOCOL),
    HANDLER_CODE(LQRCH_E_NOTSUPPORTED), HANDLER_CODE(LQRCH_E_REFUSED_WRITE), HANDLER_CODE(LQRCH_E_CONFIG),
    HANDLER_CODE(LQRCH_E_BUFFER)};
#undef HANDLER_CODE

// Reads the library's last error itself, so call it before another library call can replace that
// text. A code absent from HANDLER_CODES is still reported, with an empty name.
[[noreturn]] void fail_handler(const std::string &what, int rc) {
  const char *name = "";
  for (auto &c : HANDLER_CODES)
    if (c.code == rc) name = c.name;
  std::string hint = rc == LQRCH_E_NOTFOUND ? "list the folder that holds the entry first, or name it with --folder ID"
                     : rc == LQRCH_E_AUTH   ? "the server refused access: allow this computer in its settings"
                     : rc == LQRCH_E_NETWORK ? "is the server on and reachable? `lqdmc doctor SERVER` checks it"
                                             : "";
  fail_named(what, lq::last_error(), rc, name, hint);
}

// Callers use list and stream_url without testing them because both are checked here. The check
// does not cover runtime_type, so cmd_handler substitutes "?" when it is null.
const lqrch_handler *handler_table() {
  const lqrch_handler *h = lq::handler();
  if (!h || !h->list || !h->stream_url) fail("the library's handler table is incomplete");
  return h;
}

std::string settings_for(const Dev &server) { return "{\"UDN\":" + json_quote(server.udn) + "}"; }

// Runs a handler operation that writes JSON into a buffer, growing the
// buffer once to the size the handler asks for.
template <typename Op>
std::string handler_text(const std::string &what, Op op) {
  // Starts at 65,536 bytes, all zero, so an operation that succeeds without writing yields an
  // empty string.
  std::vector<char> out(1 << 16);
  int rc = op(out.data(), (int)out.size());
  if (rc == LQRCH_E_BUFFER) {
    unsigned need = 0;
    // The required size is found only in the error text. After "need 200000" the buffer becomes
    // 200,000 bytes and the operation runs again. A number no larger than the present buffer, or
    // one of 2^30 or more, is ignored; the upper bound also keeps the cast to int in range.
    // Without a usable number, rc stays LQRCH_E_BUFFER and is reported below.
    const char *p = strstr(lq::last_error(), "need ");
    if (p && sscanf(p, "need %u", &need) == 1 && need > out.size() && need < (1u << 30)) {
      out.resize(need);
      rc = op(out.data(), (int)out.size());
    }
  }
  if (rc != 0) fail_handler(what, rc);
  // The copy into a string ends at the first NUL, so op must leave terminated text.
  return out.data();
}

}  // namespace

int cmd_handler(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "handler");
  const lqrch_handler *h = handler_table();
  std::string settings = settings_for(server);
  const char *folder = a.pos.size() > 1 ? a.pos[1].c_str() : nullptr;
  std::string text;
  {
    // The inner block limits the progress display to the listing itself, so it is gone before rows
    // are printed.
    ListingProgress p("listing " + server.name + " through the handler");
    text = handler_text("listing through the " + std::string(h->runtime_type ? h->runtime_type : "?") + " handler",
                        [&](char *out, int cap) { return h->list(io_record(), settings.c_str(), folder, out, cap); });
  }
  rapidjson::Document d;
  if (!json_parse(d, text) || !d.IsArray()) fail("the handler's listing is not a JSON array: " + text);
  Table t;
  t.cols = {{"FOLDER"}, {"PATH", false, true, 6}, {"NAME", false, true, 12}, {"SIZE", true},
            {"LOCATOR", false, true, 16}};
  for (auto &e : d.GetArray()) {
    // JSON output writes each whole entry on one line, including members the table leaves out.
    // Such a line can be given to handler-url as its ENTRY_JSON.
    if (g_opt.json) {
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      e.Accept(w);
      json_line(sb.GetString());
      continue;
    }
    bool folder_entry = e.HasMember("folder") && e["folder"].IsBool() && e["folder"].GetBool();
    // A missing or non-integer size becomes -1, which keeps it distinct from a real size of 0.
    long long size = e.HasMember("size") && e["size"].IsInt64() ? e["size"].GetInt64() : -1;
    t.add({folder_entry ? "yes" : "no", str_of(e, "path"), str_of(e, "name"), human_size(size), str_of(e, "locator")});
  }
  if (!g_opt.json) t.print();
  return EXIT_OK;
}

int cmd_handler_url(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "handler-url");
  const lqrch_handler *h = handler_table();
  std::string settings = settings_for(server);
  // The handler later receives this text exactly as given; the parsed copy serves only to validate
  // it and to find an id.
  const std::string &entry = a.pos[1];
  rapidjson::Document e;
  if (!json_parse(e, entry) || !e.IsObject()) fail_usage("handler-url", "ENTRY_JSON must be a JSON object, as `lqdmc handler --json` prints them");
  // The handler resolves entries of the listing the library holds, as a
  // player lists a folder before it plays from it.
  if (a.has("--folder")) {
    std::string folder = a.get("--folder");
    // The returned text is dropped, since the call is made for the listing it leaves in the
    // library. A failure still ends the program.
    handler_text("listing " + folder + " through the handler", [&](char *out, int cap) {
      return h->list(io_record(), settings.c_str(), folder.c_str(), out, cap);
    });
  } else {
    // The first non-empty member wins: an entry with an empty id and a backend_id of "7" is read
    // as object 7.
    std::string id = str_of(e, "id");
    if (id.empty()) id = str_of(e, "backend_id");
    if (id.empty()) id = str_of(e, "path");
    if (id.empty()) fail_usage("handler-url", "the entry names no id, backend_id or path");
    // With these last three arguments the call reads the object's own metadata, as show does,
    // where ls passes 0 last to list children.
    int rc = lq::browse(server.udn.c_str(), id.c_str(), 0, 0, 1);
    if (rc < 0) fail_lib("reading the entry " + id + " on " + server.name, browse_code(rc));
  }
  std::string text = handler_text("resolving the entry", [&](char *out, int cap) {
    return h->stream_url(io_record(), settings.c_str(), entry.c_str(), out, cap);
  });
  if (g_opt.json) {
    json_line(text);
    return EXIT_OK;
  }
  rapidjson::Document d;
  json_parse(d, text);
  // An object reply prints its url member; other text, such as a bare URL, is printed as it came.
  print_line(d.IsObject() ? str_of(d, "url") : text);
  return EXIT_OK;
}

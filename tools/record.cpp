/*
 * Turns the exchanges of a run into JSON text and back, and answers later requests from them
 * instead of the network. recording_json and recording_parse have to agree on the member names,
 * with text that is not UTF-8 kept as base64. replay_io builds a ReplayState over a parsed
 * Recording, and its get and post callbacks both go through answer, which picks an exchange and
 * marks it used. The index holds views into the Recording, so that must stay unchanged and outlive
 * the velkor_io until replay_close.
 */
#include "record.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "json_read.h"
#include "output.h"

namespace {

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters. One byte left over gives two characters and "==", two give
// three and "=": "M" is 0x4D0000 in v, whose top groups 19 and 16 make "TQ==".
std::string base64(const std::string &s) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {B64[v >> 18], B64[v >> 12 & 63], B64[v >> 6 & 63], B64[v & 63]};
  }
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {B64[v >> 18], B64[v >> 12 & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {B64[v >> 18], B64[v >> 12 & 63], B64[v >> 6 & 63], '='};
  }
  return out;
}

bool unbase64(const std::string &s, std::string &out) {
  out.clear();
  unsigned v = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const char *p = strchr(B64, c);
    // strchr also finds the terminating zero of B64, so a zero character has to be refused
    // separately.
    if (!p || !c) return false;
    v = v << 6 | (unsigned)(p - B64);
    bits += 6;
    if (bits >= 8) {
      // Only the low bits of v are still wanted after a byte is taken, so older bits may shift out
      // at the top. For "TQ==" v is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 is 77, "M".
      bits -= 8;
      out += (char)(v >> bits & 0xFF);
    }
  }
  return true;
}

// ,"name":"text" or ,"name_base64":"..." for bytes that are not UTF-8.
std::string text_field(const char *name, const std::string &v) {
  // The field starts with a comma so that fields can be chained. Where one opens an object,
  // recording_json removes that comma with substr(1).
  if (valid_utf8(v)) return std::string(",\"") + name + "\":" + json_quote(v);
  return std::string(",\"") + name + "_base64\":\"" + base64(v) + "\"";
}

using Value = rapidjson::Value;

// False means base64 that does not decode, nothing else. A member that is absent or not a string
// gives an empty text and true, and the plain name wins over the _base64 one.
bool get_text(const Value &o, const char *name, std::string &out) {
  out.clear();
  auto m = o.FindMember(name);
  if (m != o.MemberEnd() && m->value.IsString()) {
    out.assign(m->value.GetString(), m->value.GetStringLength());
    return true;
  }
  std::string b64 = std::string(name) + "_base64";
  m = o.FindMember(b64.c_str());
  if (m != o.MemberEnd() && m->value.IsString()) return unbase64(m->value.GetString(), out);
  return true;  // absent: empty
}

}  // namespace

std::string recording_json(const Recording &r) {
  std::string j = "{\"lqdmc_recording\":1" + text_field("library", r.library) + ",\"command\":[";
  for (size_t i = 0; i < r.command.size(); i++)
    j += (i ? "," : "") + json_quote(valid_utf8(r.command[i]) ? r.command[i] : clean(r.command[i]));
  j += "],\n\"settings\":{";
  for (size_t i = 0; i < r.settings.size(); i++)
    j += (i ? "," : "") + json_quote(clean(r.settings[i].first)) + ":" +
         json_quote(clean(r.settings[i].second));
  j += "},\n\"devices\":[";
  for (size_t i = 0; i < r.devices.size(); i++) {
    const RecDevice &d = r.devices[i];
    std::string o = text_field("location", d.location) + text_field("udn", d.udn) +
                    text_field("device_type", d.device_type);
    j += (i ? ",\n{" : "\n{") + o.substr(1) + "}";
  }
  j += "],\n\"exchanges\":[";
  for (size_t i = 0; i < r.exchanges.size(); i++) {
    const Exchange &e = r.exchanges[i];
    std::string o = text_field("method", e.method) + text_field("url", e.url);
    if (e.method == "POST") {
      o += ",\"headers\":[";
      for (size_t k = 0; k < e.headers.size(); k++)
        o += (k ? "," : "") + json_quote(clean(e.headers[k]));
      o += "]" + text_field("request", e.request);
    }
    // The presence of "status" is what tells recording_parse that the exchange was answered, so a
    // failed one must be written without it.
    if (e.rc == 0) o += ",\"status\":" + std::to_string(e.status) + text_field("body", e.body);
    else o += text_field("error", e.error);
    o += ",\"ms\":" + std::to_string(e.ms);
    j += (i ? ",\n{" : "\n{") + o.substr(1) + "}";
  }
  return j + "]}\n";
}

bool recording_parse(const std::string &text, Recording &r, std::string &err) {
  rapidjson::Document d;
  if (!json_parse(d, text, &err, true)) {
    err = "not JSON: " + err;
    return false;
  }
  // Only the presence of the marker is tested, not its value. r is still untouched here, so a text
  // refused up to this point leaves the caller's recording as it was.
  if (!d.IsObject() || !d.HasMember("lqdmc_recording")) {
    err = "not an lqdmc recording (no \"lqdmc_recording\" member)";
    return false;
  }
  r = Recording();
  get_text(d, "library", r.library);
  if (d.HasMember("command") && d["command"].IsArray())
    for (auto &c : d["command"].GetArray())
      if (c.IsString()) r.command.push_back(c.GetString());
  if (d.HasMember("settings") && d["settings"].IsObject()) {
    const Value &set = d["settings"];
    // By index: comparing RapidJSON's member iterators is ambiguous in C++20.
    for (rapidjson::SizeType i = 0; i < set.MemberCount(); i++) {
      auto m = set.MemberBegin() + i;
      if (m->value.IsString()) r.settings.emplace_back(m->name.GetString(), m->value.GetString());
    }
  }
  if (d.HasMember("devices") && d["devices"].IsArray())
    for (auto &v : d["devices"].GetArray()) {
      if (!v.IsObject()) continue;
      RecDevice dev;
      get_text(v, "location", dev.location);
      get_text(v, "udn", dev.udn);
      get_text(v, "device_type", dev.device_type);
      r.devices.push_back(dev);
    }
  if (d.HasMember("exchanges") && d["exchanges"].IsArray())
    for (auto &v : d["exchanges"].GetArray()) {
      if (!v.IsObject()) continue;
      Exchange e;
      if (!get_text(v, "method", e.method) || !get_text(v, "url", e.url) ||
          !get_text(v, "request", e.request) || !get_text(v, "body", e.body) ||
          !get_text(v, "error", e.error)) {
        // The number counts from 0 over the exchanges kept so far; array elements that are not
        // objects are not counted.
        err = "exchange " + std::to_string(r.exchanges.size()) + ": bad base64 text";
        return false;
      }
      if (v.HasMember("headers") && v["headers"].IsArray())
        for (auto &h : v["headers"].GetArray())
          if (h.IsString()) e.headers.push_back(h.GetString());
      bool answered = v.HasMember("status") && v["status"].IsInt();
      // Every failed exchange comes back with -1, whatever its rc was when it was written.
      e.rc = answered ? 0 : -1;
      e.status = answered ? v["status"].GetInt() : 0;
      e.ms = v.HasMember("ms") && v["ms"].IsInt64() ? (long)v["ms"].GetInt64() : 0;
      r.exchanges.push_back(e);
    }
  return true;
}

// ---- Replay ----------------------------------------------------------------

std::string soap_args(const std::string &body) {
  // The action element is the first element inside the Body; its children
  // are the arguments, each <Name>text</Name> or <Name/>.
  size_t b = body.find("Body");
  if (b == std::string::npos) return "";
  b = body.find('>', b);
  size_t a = b == std::string::npos ? b : body.find('<', b);
  size_t p = a == std::string::npos ? a : body.find('>', a);
  if (p == std::string::npos) return "";
  // A namespace prefix stays part of the name. With <u:Browse> holding <ObjectID>0</ObjectID> and
  // <Filter/>, the result is the lines "u:Browse", "ObjectID=0" and "Filter=". Attributes and the
  // space between elements are left out, but the order of the arguments still counts.
  std::string out = body.substr(a + 1, body.find_first_of(" />", a) - a - 1) + "\n";
  for (p++;;) {
    while (p < body.size() && strchr(" \t\r\n", body[p])) p++;
    // A closing tag ends the arguments. Anything else unexpected ends the loop too, and what was
    // collected so far is returned.
    if (p >= body.size() || body[p] != '<' || body.compare(p, 2, "</") == 0) break;
    size_t ne = body.find_first_of(" />", p);
    if (ne == std::string::npos) break;
    std::string name = body.substr(p + 1, ne - p - 1);
    size_t gt = body.find('>', ne);
    if (gt == std::string::npos) break;
    if (body[gt - 1] == '/') {
      out += name + "=\n";
      p = gt + 1;
      continue;
    }
    size_t end = body.find("</" + name + ">", gt);
    if (end == std::string::npos) break;
    out += name + "=" + body.substr(gt + 1, end - gt - 1) + "\n";
    // The 3 covers "</" and ">" around the name.
    p = end + name.size() + 3;
  }
  return out;
}

namespace {

// What a request is matched by: method and URL, and for a POST its SOAP
// action and either its body or its arguments (soap_args).  Views into the
// recording's texts, or into the request's while it is looked up.
struct Key {
  std::string_view method, url, action, text;
  bool operator==(const Key &) const = default;
};

struct KeyHash {
  size_t operator()(const Key &k) const {
    std::hash<std::string_view> h;
    size_t v = h(k.method);
    // Equal hashes only share a bucket; the comparison of all four views decides a match.
    for (std::string_view s : {k.url, k.action, k.text}) v = v * 1000003u ^ h(s);
    return v;
  }
};

// The exchanges one key matches, in recorded order, and the first of them
// that may not have been used yet: everything before it has been.
struct Candidates {
  std::vector<size_t> at;
  size_t next = 0;
};

// The recording indexed once, so that each request is answered in time that
// does not grow with the recording: by its exact body, else (SOAP) by its
// action and arguments.
struct ReplayState {
  Recording *r;
  std::vector<bool> used;
  std::vector<std::string> actions, args;  // of each exchange, kept for the views
  std::unordered_map<Key, Candidates, KeyHash> exact, by_args;
  std::mutex mu;

  explicit ReplayState(Recording *rec) : r(rec), used(rec->exchanges.size(), false) {
    const auto &ex = r->exchanges;
    // The keys hold views into these strings. Growing the vectors would move them, and the
    // characters of a short string can lie inside the string object itself, so the room is
    // reserved before the first view is taken.
    actions.reserve(ex.size());
    args.reserve(ex.size());
    for (size_t i = 0; i < ex.size(); i++) {
      const Exchange &e = ex[i];
      bool post = e.method == "POST";
      actions.push_back(post ? soap_action(e.headers) : "");
      args.push_back(post ? soap_args(e.request) : "");
      exact[Key{e.method, e.url, actions[i], post ? std::string_view(e.request) : ""}].at.push_back(i);
      if (post) by_args[Key{e.method, e.url, actions[i], args[i]}].at.push_back(i);
    }
  }

  // The first unused exchange of the key, else the last one used; -1 when
  // the key matches none.
  long pick(std::unordered_map<Key, Candidates, KeyHash> &index, const Key &k) {
    // For a key recorded as exchanges 2 and 5 the answers are 2, 5 and then 5 again for each
    // further request. used is shared by both indexes, so an exchange taken through one is passed
    // over in the other. A key that is found has at least one entry, so back() has something to
    // return.
    auto it = index.find(k);
    if (it == index.end()) return -1;
    Candidates &c = it->second;
    while (c.next < c.at.size() && used[c.at[c.next]]) c.next++;
    return (long)(c.next < c.at.size() ? c.at[c.next] : c.at.back());
  }
};

thread_local long t_last_ms;

// Allocated with malloc because rp_free releases it with free. Null when there is no memory.
char *dup_text(const std::string &s) {
  char *p = (char *)malloc(s.size() + 1);
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int answer(ReplayState *st, const char *method, const char *url, const char *body, const char *ct,
           char **out_body, long *code, char **out_err) {
  std::string u = url ? url : "";
  // Exact requests first; then, for SOAP, the same action and arguments.
  std::string want_action = body ? soap_action(ct_lines(ct)) : "";
  std::string want_args = body ? soap_args(body) : "";
  // Held for picking and marking together, so two threads cannot take the same unused exchange.
  // Parsing the request above needs no lock.
  std::lock_guard<std::mutex> g(st->mu);
  auto &ex = st->r->exchanges;
  long pick = st->pick(st->exact, Key{method, u, want_action, body ? body : ""});
  // Tried only when the exact request was never recorded; one whose exchanges are used up repeats
  // its last one instead.
  if (pick < 0 && body) pick = st->pick(st->by_args, Key{method, u, want_action, want_args});
  if (pick < 0) {
    *out_err = dup_text(std::string("replay: nothing recorded for ") + method + " " + u);
    return -1;
  }
  st->used[pick] = true;
  const Exchange &e = ex[pick];
  t_last_ms = e.ms;
  if (e.rc != 0) {
    *out_err = dup_text(e.error.empty() ? "replay: recorded transport failure" : e.error);
    return -1;
  }
  *code = e.status;
  *out_body = dup_text(e.body);
  return *out_body ? 0 : -1;
}

int rp_get(void *ctx, const char *url, char **out_body, long *code, char **out_err) {
  return answer((ReplayState *)ctx, "GET", url, nullptr, nullptr, out_body, code, out_err);
}

int rp_post(void *ctx, const char *url, const char *body, const char *ct, char **out_body,
            long *code, char **out_err) {
  // A missing body becomes an empty one, because answer takes null as the sign of a GET.
  return answer((ReplayState *)ctx, "POST", url, body ? body : "", ct, out_body, code, out_err);
}

void rp_free(void *, void *p) { free(p); }

}  // namespace

velkor_io replay_io(Recording *r) {
  // Lives as long as the program: the library may hold the record until exit.
  ReplayState *st = new ReplayState(r);
  return velkor_io{st, rp_get, rp_post, rp_free};
}

void replay_close(velkor_io &io) {
  // Callbacks must be finished by now, and another copy of io must not be used afterwards: its ctx
  // would still point to the deleted state.
  delete (ReplayState *)io.ctx;
  io = velkor_io{};
}

// Belongs to the calling thread: the recorded time of the last exchange that thread was answered
// from, recorded failures included, and 0 before the first. A request that matches nothing leaves
// it as it was.
long replay_last_ms() { return t_last_ms; }

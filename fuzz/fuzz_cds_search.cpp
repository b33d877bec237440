// Search and sort capabilities from the network, and the texts written
// from them: the capabilities' JSON text must parse as strict JSON, a
// filtered sort keeps only keys of the sort given (in order) that the list
// names, and criteria written from words either fail with a message or
// stay within the sent limit with every quoted string closed.  Input: the
// first byte picks what (0..7), then the search list, the sort list, the
// sort asked for and the words, separated by newlines.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include "fuzz_support.h"
#include "base/text.h"
#include "content/browse.h"
#include "content/cds_search.h"
#include "frame/frame.h"

namespace {

std::string next_line(std::string_view &in) {
  size_t nl = in.find('\n');
  std::string out(in.substr(0, nl));
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return out;
}

// Whether every '"' that is not escaped with '\' pairs up.
bool quotes_closed(const char *s) {
  bool open = false;
  for (const char *p = s; *p; p++) {
    if (open && *p == '\\' && p[1]) p++;
    else if (*p == '"') open = !open;
  }
  return !open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  lqdmc_init();
  int what = data[0] & 7;
  std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string search = next_line(in), sort = next_line(in), asked = next_line(in);
  std::string words(in);
  if (search.find('\0') != std::string::npos || sort.find('\0') != std::string::npos) return 0;
  if (asked.find('\0') != std::string::npos || words.find('\0') != std::string::npos) return 0;
  if (search.size() >= CAPS_TEXT_CAP || sort.size() >= CAPS_TEXT_CAP) return 0;

  cd_caps caps{};
  std::memcpy(caps.search, search.c_str(), search.size() + 1);
  std::memcpy(caps.sort, sort.c_str(), sort.size() + 1);
  caps.search_supported = (what & 1) != 0;
  sbuf b;
  sb_init(&b);
  caps_json(&b, &caps);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(sb_str(&b), b.n);
  if (!b.oom) CHECK(!doc.HasParseError() && doc.IsObject() && doc.HasMember("search") && doc.HasMember("sort"));
  sb_free(&b);

  sb_init(&b);
  caps_sort_filter(&b, asked.c_str(), caps.sort);
  if (!b.oom) {
    CHECK(b.n <= asked.size());
    std::string_view kept(sb_str(&b));
    while (!kept.empty()) {  // every key kept is listed
      size_t comma = kept.find(',');
      std::string key(kept.substr(0, comma));
      CHECK(!key.empty() && asked.find(key) != std::string::npos);
      std::string prop = key[0] == '+' || key[0] == '-' ? key.substr(1) : key;
      while (!prop.empty() && (prop[0] == ' ' || prop[0] == '\t')) prop.erase(0, 1);
      CHECK(caps_has(caps.sort, prop.c_str()));
      kept.remove_prefix(comma == std::string_view::npos ? kept.size() : comma + 1);
    }
  }
  sb_free(&b);

  sb_init(&b);
  char err[MSG_CAP] = "";
  if (caps_criteria(&b, caps.search, words.c_str(), what, err, sizeof err) == 0) {
    CHECK(b.n <= CD_TEXT_MAX && quotes_closed(sb_str(&b)));
  } else {
    CHECK(err[0] != 0);
  }
  sb_free(&b);
  return 0;
}

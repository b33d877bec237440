// lqffa_decode on arbitrary text.  Invariants: every element of the items
// array is either kept or counted as rejected; every kept entry passes the
// listing check; the result text of a decoded listing decodes back to the
// same entries and the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lq_rapidjson.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct entry {
  std::string name, path, title, id, locator;
  int is_folder;
  int year;
  long long size, mtime;
  unsigned fields;
};

entry snapshot(const lqffa_item *it) {
  return {lqffa_item_name(it), lqffa_item_path(it), lqffa_item_title(it),
          lqffa_item_backend_id(it), lqffa_item_locator(it), lqffa_item_is_folder(it),
          lqffa_item_year(it), lqffa_item_size(it), lqffa_item_mtime_ms(it),
          lqffa_item_fields(it)};
}

bool same(const entry &a, const entry &b) {
  return a.name == b.name && a.path == b.path && a.title == b.title && a.id == b.id &&
         a.locator == b.locator && a.is_folder == b.is_folder && a.year == b.year &&
         a.size == b.size && a.mtime == b.mtime && a.fields == b.fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int rc = lqffa_decode(text.c_str());
  check(rc == 0 || rc == LQFFA_E_INVALID_ARG || rc == LQFFA_E_OOM, "decode code");

  // The number of elements the decoder must have seen.
  // (RapidJSON's UTF-8 check may read past a cut-short sequence at the end,
  // and it lets a lone surrogate escape through.)
  rapidjson::Document d;
  bool parsed = lqffa__utf8_valid(text.c_str()) && lqffa__json_escapes_valid(text.c_str()) &&
                !d.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
                      text.c_str())
                     .HasParseError();
  const rapidjson::Value *items = nullptr;
  if (parsed) {
    const rapidjson::Value &root = d;
    if (root.IsArray()) {
      items = &root;
    } else if (root.IsObject()) {
      auto m = root.FindMember("items");
      if (!(m == root.MemberEnd()) && m->value.IsArray()) items = &m->value;
    }
  }
  check((items != nullptr) == (rc == 0), "decode fails exactly without an items array");
  if (rc != 0) {
    check(lqffa_count() == 0, "failed decode leaves no entries");
    return 0;
  }
  check(static_cast<size_t>(lqffa_count()) + static_cast<size_t>(lqffa_rejected()) ==
            items->Size(),
        "kept + rejected == elements");

  std::vector<entry> kept;
  for (int i = 0; i < lqffa_count(); i++) {
    const lqffa_item *it = lqffa_item_at(i);
    check(it != nullptr, "entry readable");
    check(lqffa__validate(it, nullptr, 0, nullptr) == 1, "kept entry valid");
    check((it->fields & ~0x3Fu) == 0, "only defined field bits kept");
    kept.push_back(snapshot(it));
  }

  const int rejected_first = lqffa_rejected();
  std::string first = lqffa_result_json();
  if (first == "{}") return 0;  // a listed path that is not UTF-8
  check(lqffa_decode(first.c_str()) == 0, "result text decodes");
  check(lqffa_rejected() == 0, "result text has no rejects");
  check(lqffa_count() == static_cast<int>(kept.size()), "same count after the round trip");
  for (size_t i = 0; i < kept.size(); i++)
    check(same(snapshot(lqffa_item_at(static_cast<int>(i))), kept[i]), "same entry");
  // The text differs from the first only in the rejected count, which the
  // written entries no longer carry.
  std::string second = lqffa_result_json();
  if (rejected_first == 0) check(first == second, "same text after the round trip");
  check(lqffa_decode(second.c_str()) == 0, "second text decodes");
  check(second == lqffa_result_json(), "same text after the second round trip");
  lqffa_reset();
  return 0;
}

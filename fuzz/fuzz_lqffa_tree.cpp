// Fuzzes the tree backend's loader and the library's listing on top of it:
// the input is a tree text, loaded, opened and listed at the root and at the
// first folders found there.  Invariants: every entry the backend hands out
// is either kept or counted as rejected; every kept entry passes the public
// check; the listing's JSON decodes back to the same entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lq_rapidjson.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

// Generators may ask for millions of nodes; keep each run fast and small.
constexpr long long MAX_GENERATED = 20000;
// Folders below the root listed per input, besides the root itself.
constexpr int MAX_SUBFOLDERS = 8;

// Total children the input's generators would create, read leniently.
long long generated(const char *text) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseIterativeFlag>(text);
  if (d.HasParseError() || !d.IsObject()) return 0;
  // Every "count" of every "generate" array counts, repeated keys included.
  long long total = 0;
  const auto *m = d.MemberBegin().operator->();
  for (size_t i = 0; i < d.MemberCount(); i++) {
    if (m[i].name != "generate" || !m[i].value.IsArray()) continue;
    for (const auto &e : m[i].value.GetArray()) {
      if (!e.IsObject()) continue;
      const auto *c = e.MemberBegin().operator->();
      for (size_t j = 0; j < e.MemberCount(); j++)
        if (c[j].name == "count" && c[j].value.IsInt64() && c[j].value.GetInt64() > 0)
          total += c[j].value.GetInt64();
    }
  }
  return total;
}

struct entry {
  std::string name, path, title, id, locator;
  unsigned fields;
  int is_folder, year;
  long long size, mtime;
  bool operator==(const entry &) const = default;
};

entry snapshot(const lqffa_item *it) {
  return entry{lqffa_item_name(it),    lqffa_item_path(it),      lqffa_item_title(it),
               lqffa_item_backend_id(it), lqffa_item_locator(it), lqffa_item_fields(it),
               lqffa_item_is_folder(it), lqffa_item_year(it),    lqffa_item_size(it),
               lqffa_item_mtime_ms(it)};
}

// Pages through the folder with the backend itself and counts the entries it
// hands out, and how many of them pass the check.  -1 when it refuses the
// folder.
long long count_direct(const char *path, size_t cap, long long *valid) {
  const lqffa_backend *b = lqffa__find("fake");
  std::vector<lqffa_item> items(cap);
  std::string cursor;
  int no_cancel = 0;
  long long seen = 0;
  *valid = 0;
  for (bool first = true;; first = false) {
    for (auto &it : items) {
      it = lqffa_item{};
      it.struct_size = sizeof(lqffa_item);
      it.size = it.mtime_ms = -1;
    }
    lqffa_page pg{};
    pg.struct_size = sizeof pg;
    pg.cursor = first ? nullptr : cursor.c_str();
    pg.items = items.data();
    pg.cap = cap;
    pg.cancel = &no_cancel;
    if (b->list(b->ctx, path, &pg) != 0) return first ? -1 : seen;
    CHECK(pg.count <= cap);
    seen += static_cast<long long>(pg.count);
    for (size_t i = 0; i < pg.count; i++)
      if (lqffa__validate(&items[i], path, 0, nullptr)) ++*valid;
    if (!pg.more) return seen;
    CHECK(pg.next_cursor && *pg.next_cursor);
    cursor = pg.next_cursor;
  }
}

void check_folder(const std::string &path, size_t page) {
  // The library refuses longer paths before the backend sees them.
  if (path.size() > LQFFA_PATH_MAX) return;
  int rc = lqffa_list_all(path.c_str());
  long long valid = 0;
  long long seen = count_direct(path.c_str(), page, &valid);
  if (rc != 0) {
    CHECK(seen < 0);
    return;
  }
  CHECK(seen >= 0);
  CHECK(lqffa_count() + lqffa_rejected() == seen);
  CHECK(lqffa_count() == valid);
  CHECK(lqffa_more() == 0);

  std::vector<entry> kept;
  for (int i = 0; i < lqffa_count(); i++) {
    const lqffa_item *it = lqffa_item_at(i);
    CHECK(lqffa_validate_item(it, path.c_str()) == 0);
    kept.push_back(snapshot(it));
  }
  std::string json = lqffa_result_json();
  CHECK(json != "{}");
  CHECK(lqffa_decode(json.c_str()) == 0);
  CHECK(lqffa_rejected() == 0);
  CHECK(lqffa_count() == static_cast<int>(kept.size()));
  for (int i = 0; i < lqffa_count(); i++) CHECK(snapshot(lqffa_item_at(i)) == kept[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool registered = lqffa_fake_register() == 0;
  CHECK(registered);
  std::string text(reinterpret_cast<const char *>(data), size);
  if (generated(text.c_str()) > MAX_GENERATED) return 0;

  // Whatever the load says, an open has a tree: the old one, the new one or
  // the empty default root.
  lqffa_fake_load_tree(text.c_str());
  size_t page = 1 + size % 5;
  CHECK(lqffa_set_page_size(static_cast<int>(page)) == 0);
  CHECK(lqffa_open("fake", "{}") == 0);

  check_folder("/", page);
  std::vector<std::string> folders;
  for (int i = 0; i < lqffa_count() && folders.size() < MAX_SUBFOLDERS; i++)
    if (lqffa_item_is_folder(lqffa_item_at(i))) folders.push_back(lqffa_item_path(lqffa_item_at(i)));
  for (const std::string &f : folders) {
    check_folder(f, page);
    if (lqffa_get(f.c_str(), nullptr) == 0) {
      CHECK(lqffa_got() != nullptr);
      CHECK(lqffa__validate(lqffa_got(), nullptr, 1, nullptr));
    }
  }
  lqffa_close();
  return 0;
}

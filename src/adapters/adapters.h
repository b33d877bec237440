// What the two host adapters share: the one place that reads item records,
// strict JSON reading of their settings texts, and cuts that keep UTF-8
// whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "content/didl.h"
#include "lq_rapidjson.h"

// Room for a copy of a record's resource URL, terminator included.
constexpr size_t ITEM_URL_CAP = DIDL_URL_MAX + 1;

// The fields of one item record the adapters hand on.  The texts point into
// the item table: valid only while g_lock is held, and only until the table
// is refilled.
struct item_view {
  const char *id;
  const char *title;  // "" when the server gave none
  int is_folder;
  long long res_size;   // below 0: no resource chosen
  const char *res_url;  // "" when no resource was chosen
};

// Expects g_lock held by the caller and 0 <= i < item_count() (didl.h).
item_view item_at(int i);

// Parses a terminated text as strict JSON (no extensions, valid UTF-8, no
// escape of an unpaired surrogate).  NULL counts as the empty text, which is
// not JSON.  True when it parsed and its root is an object.
bool json_object_parse(rapidjson::Document &d, const char *text);

// The first member called name (exact bytes) when it is a non-empty string
// that a C text can carry whole (no U+0000 inside); else an empty view.
std::string_view json_text_member(const rapidjson::Value &obj, const char *name);


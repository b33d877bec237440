// Folder-access library: functions for backends that live inside the
// library and for its own files.  Not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lqffa.h"

// Size of an lqffa_backend with exactly its nine version-1 fields; a longer
// record (a later version) is accepted and only this part is kept.
constexpr size_t LQFFA_BACKEND_V1_SIZE = offsetof(lqffa_backend, close) + sizeof(void (*)(void *));
// The registry is a fixed table: a host plugs in a handful of backends.
constexpr int LQFFA_REG_CAP = 64;
// Longest identifier, so ids fit fixed fields of hosts and messages stay short.
constexpr size_t LQFFA_ID_MAX = 32;
// Error slot capacity, terminator included.
constexpr size_t LQFFA_ERR_CAP = 1024;
// Page capacity bounds: one page buffer is at most this many items (+ guards).
constexpr int LQFFA_PAGE_MAX = 65536;
constexpr int LQFFA_PAGE_DEFAULT = 256;
// Slots past the page capacity planted with a sentinel to catch overruns.
constexpr size_t LQFFA_PAGE_GUARD = 16;
// Longest path accepted by listings and produced by joins.
constexpr size_t LQFFA_PATH_MAX = 4096;
// First capacity of the listing's entry array; growth doubles it.
constexpr size_t LQFFA_LISTING_FIRST_CAP = 64;
// Locator buffer, terminator included.
constexpr size_t LQFFA_LOCATOR_CAP = 8192;

// Formats a message (printf rules) into the error slot with `code` and
// returns `code`.  A backend that wants its own wording calls this and
// returns the same code.
int lqffa__fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Empties the error slot and sets its code to 0.
void lqffa__clear_error(void);

// The registry's copy of the backend with that id, or NULL (also for NULL).
// Valid until the entry is removed or the registry reset.
const lqffa_backend *lqffa__find(const char *id);

// Removes the backend with that id, closing it first if it is the open one.
// 0 when removed, 1 when id is NULL or not registered; sets no message.
int lqffa__unregister(const char *id);

// Heap copy of s (free() it); NULL for NULL or when memory is exhausted.
char *lqffa__strdup(const char *s);

// 1 when str is well-formed UTF-8 (RFC 3629, no U+0000); 0 otherwise and
// for NULL.
int lqffa__utf8_valid(const char *str);

// 1 unless a string of the JSON text holds a \u escape of a UTF-16
// surrogate that is not part of a pair (or json is NULL).  RapidJSON turns
// a lone low surrogate into bytes that are not UTF-8 instead of refusing
// the text, so every parse runs this first.
int lqffa__json_escapes_valid(const char *json);

// 1 when the item is acceptable, else 0 with a constant reason text in *why
// (when why is not NULL).  listed_path: the folder being listed, or NULL.
// stat_mode 1: an item answered by stat() (empty name allowed, no self-loop
// check).  Touches neither the error slot nor the item.
int lqffa__validate(const lqffa_item *it, const char *listed_path, int stat_mode,
                    const char **why);

// Frees the previous ready-made result text, takes ownership of json (a heap
// text the library frees; NULL allowed) and makes lqffa_result_json return
// it until the result kind changes.
void lqffa__set_result_owned(char *json);

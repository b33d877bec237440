// The "dlna" folder-access backend: one media server's ContentDirectory as
// a folder tree of the folder-access library.
#pragma once

#include <cstddef>

// Path parts of the backend: a container's object id and, after the first
// '/', an optional child selector (a decimal index into the container's
// listing, or the exact title of a child).
constexpr size_t DLNA_CONTAINER_CAP = 80;
constexpr size_t DLNA_CHILD_CAP = 128;

struct dlna_path {
  char container[DLNA_CONTAINER_CAP];
  char child[DLNA_CHILD_CAP];  // empty: the container itself
};

// Splits path at its first '/', cutting each part to its field.  False when
// the container part is empty (also for NULL and the empty path), which
// names nothing.
bool split_path(const char *path, dlna_path *out);

// Registers the backend with the folder-access library under "dlna".
// 0; LQDMC_E_NOMEM with "out of memory"; LQDMC_E_LIMIT with "lqffa_register
// failed" when the library refuses it (a second registration among other
// reasons; the library's own error slot says why).  The first registration
// stays in force after a refusal.  The last code is not changed.
int lqdmc_lqffa_register_impl(void);

// What the casting operations learn of each renderer (the forms a cast
// took, its capabilities, the last poll) is kept for one description of
// it: a renderer that leaves the registry and comes back, or answers with
// a new description (new firmware behind the same UDN), starts afresh.
// Each operation keeps a table of its own of this one form.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "discovery/device.h"
#include "discovery/registry.h"

// Renderers remembered by each table: as many as the registry holds.
// Beyond that the one used longest ago is forgotten.
constexpr int MEMO_CAP = DEV_TABLE_CAP;

// A table of T (value-initialised when a slot is taken) per renderer,
// keyed by UDN key and description serial.  Guarded by g_lock.
template <class T>
class memo_table {
 public:
  // The caller holds g_lock.  The renderer's memory for the description d
  // carries, or NULL when it has none and create is not set.  A memory of
  // an earlier description of the same renderer is dropped on the way; a
  // new slot may replace the least recently used.
  T *find(const device_t &d, bool create) {
    slot *free_slot = nullptr, *oldest = nullptr;
    for (slot &s : slots_) {
      if (!s.key[0]) {
        if (!free_slot) free_slot = &s;
        continue;
      }
      if (std::strcmp(s.key, d.udn_key) == 0) {
        if (s.serial == d.desc_serial) {
          s.tick = ++tick_;
          return &s.v;
        }
        s = slot{};
        if (!free_slot) free_slot = &s;
        continue;
      }
      if (!oldest || s.tick < oldest->tick) oldest = &s;
    }
    if (!create || !d.udn_key[0]) return nullptr;
    slot *s = free_slot ? free_slot : oldest;
    *s = slot{};
    copy_field(s->key, d.udn_key);
    s->serial = d.desc_serial;
    s->tick = ++tick_;
    return &s->v;
  }
  // Forgets every renderer.  The caller holds g_lock.
  void clear() {
    for (slot &s : slots_) s = slot{};
    tick_ = 0;
  }

 private:
  struct slot {
    char key[DEV_UDN_CAP] = "";  // "" for a free slot
    uint64_t serial = 0;         // the description the memory belongs to
    uint64_t tick = 0;           // tick_ at the last use, for replacement
    T v{};
  };
  slot slots_[MEMO_CAP];
  uint64_t tick_ = 0;
};

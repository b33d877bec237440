// Pending description fetches and the back-off of failed hosts.
#include "discovery/pending.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "discovery/trust.h"
#include "discovery/url.h"

pending_fetch g_pending[PENDING_CAP];
int g_npending;

namespace {

struct backoff_entry {
  char authority[AUTHORITY_CAP];
  uint64_t until_ms;
  uint64_t delay_ms;
};

backoff_entry g_backoff[BACKOFF_CAP];
int g_nbackoff;

void remove_pending(int i) {
  g_npending--;
  if (i != g_npending) g_pending[i] = g_pending[g_npending];
}

int backoff_find(const char *authority) {
  for (int i = 0; i < g_nbackoff; i++)
    if (std::strcmp(g_backoff[i].authority, authority) == 0) return i;
  return -1;
}

bool host_busy(const char *authority) {
  for (int i = 0; i < g_npending; i++)
    if (g_pending[i].busy && std::strcmp(g_pending[i].authority, authority) == 0) return true;
  return false;
}

// Whether waiting fetch a is a better one to give up than b (-1: none yet):
// fewer replies first (a flood answers once per device; a real device
// answers every request of a search), then the older.
bool give_up_first(int a, int b) {
  if (b < 0) return true;
  const pending_fetch &x = g_pending[a], &y = g_pending[b];
  if (x.replies != y.replies) return x.replies < y.replies;
  return x.seen_ms < y.seen_ms;
}

// The waiting (not busy) fetch to give up for a newcomer from sender: that
// sender's own once it has its share, else, when the table is full, the
// first by give_up_first.  -2: there is room; -1: nothing can be given up.
// One pass over the table: this runs for every datagram of a flood.
int victim_for(const char *sender) {
  bool capped = sender_capped(sender);
  int mine = 0, mine_v = -1, any_v = -1;
  for (int i = 0; i < g_npending; i++) {
    bool same = std::strcmp(g_pending[i].sender, sender) == 0;
    if (same) mine++;
    if (g_pending[i].busy) continue;
    if (same && give_up_first(i, mine_v)) mine_v = i;
    if (give_up_first(i, any_v)) any_v = i;
  }
  if (capped && mine >= PER_SENDER_CAP) return mine_v;
  if (g_npending < PENDING_CAP) return -2;
  return any_v;
}

}  // namespace

bool sender_capped(const char *sender) {
  host_class c = host_class_of(sender);
  return sender[0] && c != HOST_LOOPBACK && c != HOST_UNSPEC;
}

void authority_of(const char *url, char *out) {
  out[0] = 0;
  url_view v;
  if (!url || url_parse(url, &v) != 0) return;
  char port[16];
  std::snprintf(port, sizeof port, ":%d", v.port);
  size_t n = append_field(out, AUTHORITY_CAP, 0, v.host);
  n = append_field(out, AUTHORITY_CAP, n, port);
  for (size_t i = 0; i < n; i++)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
}

int pending_put(const char *key, bool by_uuid, const char *location, const char *sender, int max_age_s,
                uint64_t now, const pending_extra &extra) {
  for (int i = 0; i < g_npending; i++) {
    pending_fetch &p = g_pending[i];
    if (std::strcmp(p.key, key) == 0 || std::strcmp(p.location, location) == 0) {
      p.seen_ms = now;
      p.max_age_s = max_age_s;
      p.replies++;
      bool reread = p.extra.reread || extra.reread;
      p.extra = extra;
      p.extra.reread = reread;
      return 0;
    }
  }
  int v = victim_for(sender);
  if (v == -1) return -1;
  if (v >= 0) remove_pending(v);
  if (g_npending >= PENDING_CAP) return -1;  // every fetch of the sender busy
  pending_fetch &p = g_pending[g_npending++];
  p = pending_fetch{};
  copy_field(p.key, key);
  p.by_uuid = by_uuid;
  copy_field(p.location, location);
  copy_field(p.sender, sender);
  authority_of(location, p.authority);
  p.max_age_s = max_age_s;
  p.seen_ms = now;
  p.replies = 1;
  p.extra = extra;
  return 0;
}

int pending_take(pending_fetch *out, uint64_t now) {
  int best = -1;
  bool waiting = false;
  for (int i = 0; i < g_npending;) {
    pending_fetch &p = g_pending[i];
    if (p.busy) {
      waiting = true;
      i++;
      continue;
    }
    if (now >= p.seen_ms + PENDING_TTL_MS || backoff_active(p.authority, now)) {
      remove_pending(i);
      continue;
    }
    waiting = true;
    // The device that answered most first (a real device answers every
    // request; a flood once per device), then the oldest.
    if (!host_busy(p.authority) &&
        (best < 0 || p.replies > g_pending[best].replies ||
         (p.replies == g_pending[best].replies && p.seen_ms < g_pending[best].seen_ms)))
      best = i;
    i++;
  }
  if (best < 0) return waiting ? 2 : 0;
  g_pending[best].busy = true;
  *out = g_pending[best];
  return 1;
}

void pending_done(const char *location) {
  for (int i = 0; i < g_npending; i++)
    if (g_pending[i].busy && std::strcmp(g_pending[i].location, location) == 0) {
      remove_pending(i);
      return;
    }
}

int pending_count(void) { return g_npending; }

void pending_clear(void) { g_npending = 0; }

bool backoff_active(const char *authority, uint64_t now) {
  int i = backoff_find(authority);
  return i >= 0 && now < g_backoff[i].until_ms;
}

void backoff_fail(const char *authority, uint64_t now) {
  if (!authority[0]) return;
  int i = backoff_find(authority);
  if (i < 0) {
    if (g_nbackoff < BACKOFF_CAP) {
      i = g_nbackoff++;
    } else {
      // Full: the host whose back-off ends first makes room.
      i = 0;
      for (int j = 1; j < g_nbackoff; j++)
        if (g_backoff[j].until_ms < g_backoff[i].until_ms) i = j;
    }
    copy_field(g_backoff[i].authority, authority);
    g_backoff[i].delay_ms = 0;
  }
  backoff_entry &b = g_backoff[i];
  b.delay_ms = b.delay_ms ? b.delay_ms * 2 : BACKOFF_FIRST_MS;
  if (b.delay_ms > BACKOFF_MAX_MS) b.delay_ms = BACKOFF_MAX_MS;
  b.until_ms = now + b.delay_ms;
}

void backoff_ok(const char *authority) {
  int i = backoff_find(authority);
  if (i < 0) return;
  g_nbackoff--;
  if (i != g_nbackoff) g_backoff[i] = g_backoff[g_nbackoff];
}

int backoff_count(uint64_t now) {
  int n = 0;
  for (int i = 0; i < g_nbackoff; i++)
    if (now < g_backoff[i].until_ms) n++;
  return n;
}

void backoff_clear(void) { g_nbackoff = 0; }

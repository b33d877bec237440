// The scripted transport: a velkor_io whose callbacks answer from route
// tables set up in advance, so the library can run with no network at all.
// The tables are not locked; in scripted mode the host makes one call at a
// time and changes routes only between calls.
#include <cstdlib>

#include "base/text.h"
#include "frame/frame.h"
#include "io/io_fake.h"
#include "lqdmc.h"
#include "velkor-io.h"

namespace {

// One GET route.  After a successful set it has either a body or an error
// text, never both.
struct route {
  char *url;
  long code;
  char *body;
  char *err;
  unsigned long calls;  // requests answered or failed; kept when set again
};

// One POST route, matched by URL and a text the request body must contain.
struct broute {
  char *url;
  char *contains;
  long code;
  char *body;
};

// First capacities of the two tables; both grow by doubling.
constexpr size_t GET_ROUTES_FIRST = 8;
constexpr size_t POST_ROUTES_FIRST = 4;

constexpr const char NO_ROUTE[] = "fake: no route for this URL";
constexpr const char TRANSPORT_FAILURE[] = "fake: transport failure";
constexpr const char ANSWER_OOM[] = "fake: oom";

route *g_routes;
size_t g_n, g_cap;
broute *g_broutes;
size_t g_bn, g_bcap;
unsigned long g_total;

// Search packets sent in scripted mode.  Live search is refused there, so
// nothing is ever stored and the record stays empty.
const char *const *g_sent;
int g_nsent;

char *dup_text(const char *s) { return lq_strndup(s, std::strlen(s)); }

// Makes room for one more element, doubling from `first`.
template <typename T>
bool reserve_one(T *&arr, size_t n, size_t &cap, size_t first) {
  if (n < cap) return true;
  size_t ncap = cap ? cap * 2 : first;
  void *p = lq_realloc(arr, ncap * sizeof(T));
  if (!p) return false;
  arr = static_cast<T *>(p);
  cap = ncap;
  return true;
}

route *find_route(const char *url) {
  for (size_t i = 0; i < g_n; i++)
    if (std::strcmp(g_routes[i].url, url) == 0) return &g_routes[i];
  return nullptr;
}

// The route for url, appended empty when there is none yet; NULL when out
// of memory (then nothing was added).
route *upsert(const char *url) {
  if (route *r = find_route(url)) return r;
  if (!reserve_one(g_routes, g_n, g_cap, GET_ROUTES_FIRST)) return nullptr;
  char *u = dup_text(url);
  if (!u) return nullptr;
  g_routes[g_n] = route{u, 0, nullptr, nullptr, 0};
  return &g_routes[g_n++];
}

// Gives a route its new answer.  The copies are made before the route is
// touched, so a failure leaves the previous answer in place.
int set_answer(const char *url, long code, const char *body, const char *err) {
  char *b = body ? dup_text(body) : nullptr;
  char *e = err ? dup_text(err) : nullptr;
  route *r = nullptr;
  if ((!body || b) && (!err || e)) r = upsert(url);
  if (!r) {
    std::free(b);
    std::free(e);
    set_err("out of memory");
    return LQDMC_E_NOMEM;
  }
  std::free(r->body);
  std::free(r->err);
  r->body = b;
  r->err = e;
  if (body) r->code = code;
  return 0;
}

// The GET routing behind the scripted transport's http_get.
int fake_route(const char *url, long *code, char **body, char **err) {
  *body = nullptr;
  *err = nullptr;
  *code = 0;
  route *r = url ? find_route(url) : nullptr;
  if (!r) {
    *err = dup_text(NO_ROUTE);
    return -1;
  }
  g_total++;
  r->calls++;
  if (r->body) {
    *body = dup_text(r->body);
    if (!*body) {
      *err = dup_text(ANSWER_OOM);
      return -1;
    }
    *code = r->code;
    return 0;
  }
  *err = dup_text(r->err ? r->err : TRANSPORT_FAILURE);
  return -1;
}

int fake_get(void *, const char *url, char **out_body, long *http_code, char **out_err) {
  return fake_route(url, http_code, out_body, out_err);
}

int fake_post(void *, const char *url, const char *body, const char *, char **out_body,
              long *http_code, char **out_err) {
  *out_body = nullptr;
  *out_err = nullptr;
  *http_code = 0;
  if (body && url) {
    for (size_t i = 0; i < g_bn; i++) {
      const broute &r = g_broutes[i];
      if (std::strcmp(r.url, url) != 0 || !std::strstr(body, r.contains)) continue;
      g_total++;
      *out_body = dup_text(r.body);
      if (!*out_body) {
        *out_err = dup_text(ANSWER_OOM);
        return -1;
      }
      *http_code = r.code;
      return 0;
    }
  }
  return fake_route(url, http_code, out_body, out_err);
}

void fake_free(void *, void *p) { std::free(p); }

const velkor_io g_fake_io = {nullptr, fake_get, fake_post, fake_free};

}  // namespace

const velkor_io *lqdmc_io_fake(void) { return &g_fake_io; }

unsigned long lqdmc_fake_total(void) { return g_total; }

void lqdmc_fake_store_packet(const char *, const char *) {}

int lqdmc_fake_set_post(const char *url, const char *body_contains, int http_code,
                        const char *resp) {
  if (!url || !body_contains || !resp) {
    set_err("fake_set_post: null arg");
    return LQDMC_E_ARG;
  }
  for (size_t i = 0; i < g_bn; i++) {
    broute &r = g_broutes[i];
    if (std::strcmp(r.url, url) != 0 || std::strcmp(r.contains, body_contains) != 0) continue;
    char *b = dup_text(resp);
    if (!b) {
      set_err("out of memory");
      return LQDMC_E_NOMEM;
    }
    std::free(r.body);
    r.body = b;
    r.code = http_code;
    return 0;
  }
  char *u = dup_text(url);
  char *c = dup_text(body_contains);
  char *b = dup_text(resp);
  if (!u || !c || !b || !reserve_one(g_broutes, g_bn, g_bcap, POST_ROUTES_FIRST)) {
    std::free(u);
    std::free(c);
    std::free(b);
    set_err("out of memory");
    return LQDMC_E_NOMEM;
  }
  g_broutes[g_bn++] = broute{u, c, http_code, b};
  return 0;
}

extern "C" {

// ---- exports ---------------------------------------------------------------------

LQDMC_API int lqdmc_fake_set(const char *url, int http_code, const char *body) {
  if (!url || !body) {
    set_err("fake_set: null arg");
    return LQDMC_E_ARG;
  }
  return set_answer(url, http_code, body, nullptr);
}

LQDMC_API int lqdmc_fake_fail(const char *url, const char *transport_error) {
  if (!url) {
    set_err("fake_fail: null arg");
    return LQDMC_E_ARG;
  }
  return set_answer(url, 0, nullptr, transport_error ? transport_error : TRANSPORT_FAILURE);
}

LQDMC_API int lqdmc_fake_calls(const char *url) {
  if (!url) return static_cast<int>(g_total);
  const route *r = find_route(url);
  return r ? static_cast<int>(r->calls) : 0;
}

LQDMC_API void lqdmc_fake_reset(void) {
  for (size_t i = 0; i < g_n; i++) {
    std::free(g_routes[i].url);
    std::free(g_routes[i].body);
    std::free(g_routes[i].err);
  }
  std::free(g_routes);
  g_routes = nullptr;
  g_n = g_cap = 0;
  for (size_t i = 0; i < g_bn; i++) {
    std::free(g_broutes[i].url);
    std::free(g_broutes[i].contains);
    std::free(g_broutes[i].body);
  }
  std::free(g_broutes);
  g_broutes = nullptr;
  g_bn = g_bcap = 0;
  g_total = 0;
}

LQDMC_API const char *lqdmc_fake_ssdp_sent(int i) {
  return (i >= 0 && i < g_nsent) ? g_sent[i] : nullptr;
}

}  // extern "C"

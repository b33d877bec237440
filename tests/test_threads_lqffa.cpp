// The folder-access cancel flag raised from a second thread while a listing
// runs, over a backend that generates its entries page by page.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

struct generator {
  size_t total = 0;
  int block_at_page = 0;  // this page waits until the flag is raised
  std::atomic<int> pages{0};
  std::vector<std::string> names, paths;  // the current page's texts
  char cursor[32] = "";
};
generator *g_gen = nullptr;

int gen_open(void *, const char *) { return 0; }
void gen_close(void *) {}
int gen_locator(void *, const char *, char *out, size_t n) {
  std::snprintf(out, n, "gen://");
  return 0;
}

int gen_list(void *, const char *path, lqffa_page *p) {
  generator &g = *g_gen;
  int page = g.pages.fetch_add(1) + 1;
  size_t off = p->cursor ? std::strtoull(p->cursor, nullptr, 10) : 0;
  size_t n = std::min(p->cap, g.total - off);
  g.names.resize(n);
  g.paths.resize(n);
  for (size_t i = 0; i < n; i++) {
    g.names[i] = "f" + std::to_string(off + i);
    g.paths[i] = std::string(path) + "/" + g.names[i];
    p->items[i].name = g.names[i].c_str();
    p->items[i].path = g.paths[i].c_str();
    p->items[i].fields = F_SIZE;
    p->items[i].size = static_cast<int64_t>(off + i);
  }
  p->count = n;
  if (off + n < g.total) {
    p->more = 1;
    std::snprintf(g.cursor, sizeof g.cursor, "%zu", off + n);
    p->next_cursor = g.cursor;
  }
  if (page == g.block_at_page)
    while (!__atomic_load_n(p->cancel, __ATOMIC_ACQUIRE)) std::this_thread::yield();
  return 0;
}

class LqffaThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    lqffa_reset();
    g_gen = &gen_;
    lqffa_backend b;
    std::memset(&b, 0, sizeof b);
    b.struct_size = sizeof b;
    b.id = "gen";
    b.open = gen_open;
    b.list = gen_list;
    b.locator = gen_locator;
    b.close = gen_close;
    ASSERT_EQ(lqffa_register(&b), 0);
    ASSERT_EQ(lqffa_open("gen", nullptr), 0);
  }
  void TearDown() override {
    lqffa_reset();
    g_gen = nullptr;
  }
  // The listing holds whole pages only, in order.
  void expect_whole_pages(size_t page) {
    size_t n = static_cast<size_t>(lqffa_count());
    EXPECT_EQ(n % page, 0u);
    EXPECT_EQ(lqffa_rejected(), 0);
    for (size_t i = 0; i < n; i += 997)
      EXPECT_EQ(lqffa_item_size(lqffa_item_at(static_cast<int>(i))), static_cast<long long>(i));
  }
  generator gen_;
};

// Raised while the backend works on a page: seen right after it returns.
TEST_F(LqffaThreads, CancelDuringPage) {
  gen_.total = 10 * LQFFA_PAGE_DEFAULT;
  gen_.block_at_page = 3;
  std::thread t([this] {
    while (gen_.pages.load() < 3) std::this_thread::yield();
    lqffa_cancel();
  });
  int rc = lqffa_list_all("/big");
  t.join();
  EXPECT_EQ(rc, LQFFA_E_CANCELLED);
  EXPECT_STREQ(lqffa_last_error(), "cancelled during page");
  EXPECT_EQ(lqffa_count(), 2 * LQFFA_PAGE_DEFAULT);
  EXPECT_EQ(lqffa_more(), 1);
  EXPECT_EQ(lqffa_list_next(), -LQFFA_E_CANCELLED);
  EXPECT_STREQ(lqffa_last_error(), "cancelled");
}

// Raised at an arbitrary moment of a large listing with the largest pages:
// whichever point meets it (before a page, after the backend, during the
// copy), the listing keeps whole pages only.
TEST_F(LqffaThreads, CancelLargeListing) {
  ASSERT_EQ(lqffa_set_page_size(LQFFA_PAGE_MAX), 0);
  gen_.total = 1000000;
  std::thread t([this] {
    while (gen_.pages.load() < 2) std::this_thread::yield();
    lqffa_cancel();
  });
  int rc = lqffa_list_all("/big");
  t.join();
  expect_whole_pages(LQFFA_PAGE_MAX);
  if (rc == 0) {  // the thread came too late: the listing is complete
    EXPECT_EQ(lqffa_count(), 1000000);
    return;
  }
  EXPECT_EQ(rc, LQFFA_E_CANCELLED);
  std::string m = lqffa_last_error();
  EXPECT_TRUE(m == "cancelled" || m == "cancelled during page" || m == "cancelled during copy")
      << m;
  EXPECT_EQ(lqffa_list_next(), -LQFFA_E_CANCELLED);
  // A new listing clears the flag and runs to the end.
  ASSERT_EQ(lqffa_list_all("/big"), 0);
  EXPECT_EQ(lqffa_count(), 1000000);
}

}  // namespace

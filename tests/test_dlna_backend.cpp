// The "dlna" folder-access backend: paths, configurations, registration,
// and paging through a server over a counting host transport, all through
// the folder-access library as its hosts drive it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapters/dlna_backend.h"
#include "base/text.h"
#include "lqdmc.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

class DlnaBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    lqffa_reset();
    ASSERT_EQ(lqdmc_lqffa_register(), 0) << lqdmc_last_error();
  }
  void TearDown() override { lqffa_reset(); }
  // The registered copy, to call an operation as the library would.
  static const lqffa_backend *reg() { return lqffa__find("dlna"); }
};

TEST(DlnaPath, Split) {
  struct tc {
    const char *path;
    bool names;
    std::string container, child;
  } cases[] = {
      {"0", true, "0", ""},
      {"64/0", true, "64", "0"},
      {"64/Music", true, "64", "Music"},
      {"a/b/c", true, "a", "b/c"},
      {"64/", true, "64", ""},
      {"/x", false, "", "x"},
      {"", false, "", ""},
      {nullptr, false, "", ""},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    dlna_path p;
    std::memset(&p, 'x', sizeof p);
    EXPECT_EQ(split_path(c.path, &p), c.names);
    if (c.path) {
      EXPECT_EQ(p.container, c.container);
      EXPECT_EQ(p.child, c.child);
    }
  }
  // Each part is cut to its field.
  const std::string big = std::string(200, 'c') + "/" + std::string(300, 't');
  dlna_path p;
  ASSERT_TRUE(split_path(big.c_str(), &p));
  EXPECT_EQ(std::string(p.container), std::string(DLNA_CONTAINER_CAP - 1, 'c'));
  EXPECT_EQ(std::string(p.child), std::string(DLNA_CHILD_CAP - 1, 't'));
}

TEST_F(DlnaBackend, Registration) {
  EXPECT_EQ(lqffa_backend_count(), 1);
  EXPECT_STREQ(lqffa_backend_id(0), "dlna");
  EXPECT_EQ(lqffa_backend_caps(0), 0x11);
  EXPECT_EQ(reg()->stat, nullptr);
  EXPECT_NE(reg()->ctx, nullptr);
  void *first_ctx = reg()->ctx;

  lqdmc_config("browse_page", "nope");  // sets a last code of its own
  const int last = lqdmc_last_code();
  EXPECT_EQ(lqdmc_lqffa_register(), LQDMC_E_LIMIT);
  EXPECT_STREQ(lqdmc_last_error(), "lqffa_register failed");
  EXPECT_STREQ(lqffa_last_error(), "register: id 'dlna' already registered");
  EXPECT_EQ(lqdmc_last_code(), last);
  // The first registration keeps working, on its own context.
  EXPECT_EQ(lqffa_backend_count(), 1);
  EXPECT_EQ(reg()->ctx, first_ctx);
  EXPECT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:x\"}"), 0) << lqffa_last_error();
  EXPECT_EQ(lqffa_get("0", nullptr), LQFFA_E_UNSUPPORTED);
  EXPECT_STREQ(lqffa_last_error(), "backend 'dlna' cannot stat");
  lqffa_close();
}

TEST_F(DlnaBackend, RegistrationOutOfMemory) {
  lqffa_reset();
  lq_alloc_fail(0, 1);
  EXPECT_EQ(lqdmc_lqffa_register(), LQDMC_E_NOMEM);
  lq_alloc_fail(0, 0);
  EXPECT_STREQ(lqdmc_last_error(), "out of memory");
  EXPECT_EQ(lqffa_backend_count(), 0);
  EXPECT_EQ(lqdmc_lqffa_register(), 0);
}

TEST_F(DlnaBackend, ConfigurationRefusals) {
  struct tc {
    const char *cfg;
    int rc;
    const char *msg;
  } cases[] = {
      {"{\"udn\":\"uuid:s\"}", 0, ""},
      {"{\"udn\":\"uuid:s\",\"other\":[1]}", 0, ""},
      {"{}", 8, "config needs udn"},
      {"{\"udn\":\"\"}", 8, "config needs udn"},
      {"{\"udn\":7}", 8, "config needs udn"},
      {"{\"UDN\":\"uuid:s\"}", 8, "config needs udn"},
      {"[1]", 8, "config_json is not a JSON object"},
      {"", 8, "config_json is not a JSON object"},
      {nullptr, 8, "config_json is not a JSON object"},
      {"{\"udn\":\"\xC0\xAF\"}", 8, "config_json is not a JSON object"},
      {"{\"udn\":\"a\",}", 8, "config_json is not a JSON object"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.cfg ? c.cfg : "(null)");
    lqffa__clear_error();
    EXPECT_EQ(reg()->open(reg()->ctx, c.cfg), c.rc);
    EXPECT_STREQ(lqffa_last_error(), c.msg);
    reg()->close(reg()->ctx);
  }
  // Through the library: its own check of the text comes first, the
  // backend's wording stands for its own refusals.
  EXPECT_EQ(lqffa_open("dlna", "{\"udn\":\"\"}"), 8);
  EXPECT_STREQ(lqffa_last_error(), "config needs udn");
  EXPECT_EQ(lqffa_open("dlna", nullptr), 8);
  EXPECT_STREQ(lqffa_last_error(), "config needs udn");
  EXPECT_EQ(lqffa_open("dlna", "[1]"), 8);
  EXPECT_STREQ(lqffa_last_error(), "config must be a JSON object");
}

TEST_F(DlnaBackend, PageRecordAndEmptyPaths) {
  ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:s\"}"), 0);
  lqffa_item items[2];
  lqffa_page page{};
  page.struct_size = sizeof page;
  EXPECT_EQ(reg()->list(reg()->ctx, "0", nullptr), LQFFA_E_INVALID_ARG);
  EXPECT_EQ(reg()->list(reg()->ctx, "0", &page), LQFFA_E_INVALID_ARG);
  page.items = items;
  EXPECT_EQ(reg()->list(reg()->ctx, "0", &page), LQFFA_E_INVALID_ARG);
  page.cap = 2;
  lqffa__clear_error();
  EXPECT_EQ(reg()->list(reg()->ctx, "", &page), LQFFA_E_NOT_FOUND);
  EXPECT_EQ(reg()->list(reg()->ctx, "/1", &page), LQFFA_E_NOT_FOUND);
  EXPECT_STREQ(lqffa_last_error(), "");

  EXPECT_EQ(lqffa_locator(""), nullptr);
  EXPECT_EQ(lqffa_last_code(), 3);
  EXPECT_STREQ(lqffa_last_error(), "empty path");
  EXPECT_EQ(lqffa_list("/a"), 3);
  EXPECT_STREQ(lqffa_last_error(), "list '/a': not_found");
}

}  // namespace

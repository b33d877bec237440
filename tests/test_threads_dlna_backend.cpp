// The "dlna" backend while other host threads browse: the entries of a
// page are the backend's own copies, so a browse that refills the item
// table between the backend's return and the library's copy cannot make an
// entry of two listings' bytes; and every page and locator comes from the
// listing of the path asked for, never from another thread's listing that
// landed in the table between the backend's browse and its reading.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "lqdmc.h"
#include "lqffa.h"
#include "race_folders.h"

namespace {

// Every text of an entry names the same object of folder A.
void expect_of_a(const lqffa_item *it) {
  const std::string name = lqffa_item_name(it);
  ASSERT_TRUE(race_folders::of_a(name)) << name;
  const int k = std::stoi(name.substr(2));
  EXPECT_EQ(lqffa_item_path(it), race_folders::id('a', k));
  EXPECT_EQ(lqffa_item_backend_id(it), race_folders::id('a', k));
  EXPECT_EQ(lqffa_item_locator(it), race_folders::url('a', k));
  EXPECT_EQ(lqffa_item_size(it), k);
}

// The backend registered and opened on the folders' server.
void open_backend() {
  lqffa_reset();
  ASSERT_EQ(lqdmc_lqffa_register(), 0) << lqdmc_last_error();
  ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:srv-1\"}"), 0) << lqffa_last_error();
  ASSERT_EQ(lqffa_set_page_size(16), 0);
}

void list_a(int in_a) {
  ASSERT_EQ(lqffa_list_all("A"), 0) << lqffa_last_error();
  EXPECT_EQ(lqffa_count(), in_a);
  EXPECT_EQ(lqffa_rejected(), 0);
  for (int i = 0; i < lqffa_count() && !testing::Test::HasFailure(); i++) expect_of_a(lqffa_item_at(i));
}

TEST(DlnaBackendThreads, EntriesStayIntactWhileAnotherThreadBrowses) {
  race_folders f(200, 200);
  ASSERT_TRUE(f.install()) << lqdmc_last_error();
  // Every browse goes to the server, so every listing refills the table.
  ASSERT_EQ(lqdmc_config("browse_cache_ms", "0"), 0);
  open_backend();
  {
    race_folders::browsing_b other(1);
    other.wait_started();
    for (int round = 0; round < 6 && !testing::Test::HasFailure(); round++) {
      SCOPED_TRACE(round);
      list_a(200);
    }
  }
  lqffa_reset();
  f.uninstall();
  EXPECT_TRUE(f.transport().all_released_once()) << f.transport().account();
}

// Folder A listed page by page through the network (two browse pages, never
// cached) or from the page cache, while three threads keep writing B's
// cached listing into the table.
const folder_case FOLDERS[] = {{"Network", 300, 20}, {"Cache", 8, 400}};

class DlnaBackendFolderThreads : public testing::TestWithParam<folder_case> {};

TEST_P(DlnaBackendFolderThreads, PagesComeFromTheirOwnFolderWhileOthersBrowse) {
  const folder_case &fc = GetParam();
  race_folders f(fc.in_a, 8);
  ASSERT_TRUE(f.install()) << lqdmc_last_error();
  open_backend();
  {
    race_folders::browsing_b other(3);
    other.wait_started();
    for (int round = 0; round < fc.rounds && !HasFailure(); round++) {
      SCOPED_TRACE(round);
      list_a(fc.in_a);
    }
  }
  lqffa_reset();
  f.uninstall();
  EXPECT_TRUE(f.transport().all_released_once()) << f.transport().account();
}

INSTANTIATE_TEST_SUITE_P(Folders, DlnaBackendFolderThreads, testing::ValuesIn(FOLDERS),
                         [](const testing::TestParamInfo<folder_case> &i) { return std::string(i.param.name); });

// The locator of a child by index (from the folder's listing) and of a bare
// object id (from the object's own metadata).
TEST(DlnaBackendThreads, LocatorsComeFromTheirOwnObjectWhileOthersBrowse) {
  constexpr int IN_A = 8;
  race_folders f(IN_A, 8);
  ASSERT_TRUE(f.install()) << lqdmc_last_error();
  open_backend();
  {
    race_folders::browsing_b other(3);
    other.wait_started();
    for (int round = 0; round < 200 && !testing::Test::HasFailure(); round++) {
      const int k = round % IN_A;
      for (const std::string &path : {"A/" + std::to_string(k), race_folders::id('a', k)}) {
        SCOPED_TRACE(path);
        const char *loc = lqffa_locator(path.c_str());
        ASSERT_NE(loc, nullptr) << lqffa_last_error();
        EXPECT_EQ(loc, race_folders::url('a', k));
      }
    }
  }
  lqffa_reset();
  f.uninstall();
  EXPECT_TRUE(f.transport().all_released_once()) << f.transport().account();
}

}  // namespace

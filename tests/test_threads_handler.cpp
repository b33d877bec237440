// The handler's listing while other host threads browse: the JSON text is
// written from the listing of the folder asked for, never from another
// thread's listing that landed in the item table between the handler's
// browse and its reading.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lqdmc.h"
#include "lqrch.h"
#include "race_folders.h"

namespace {

// The handler's listing of folder A's first in_a objects.
std::string listing_of_a(int in_a) {
  std::string s = "[";
  for (int k = 0; k < in_a; k++) {
    if (k) s += ",";
    s += "{\"name\":\"A-" + std::to_string(k) + "\",\"path\":\"" + race_folders::id('a', k) +
         "\",\"folder\":false,\"size\":" + std::to_string(k) + ",\"backend_id\":\"" +
         race_folders::id('a', k) + "\",\"locator\":\"" + race_folders::url('a', k) + "\"}";
  }
  return s + "]";
}

// Folder A through the network (two browse pages, never cached) or from
// the page cache, while three threads keep writing B's cached listing into
// the table.
const folder_case FOLDERS[] = {{"Network", 300, 80}, {"Cache", 8, 400}};

class HandlerThreads : public testing::TestWithParam<folder_case> {};

TEST_P(HandlerThreads, ListingIsOfItsOwnFolderWhileOthersBrowse) {
  const folder_case &fc = GetParam();
  const lqrch_handler *h = lqrch_get();
  const char settings[] = "{\"UDN\":\"uuid:srv-1\"}";
  race_folders f(fc.in_a, 8);
  ASSERT_TRUE(f.install()) << lqdmc_last_error();
  const std::string want = listing_of_a(fc.in_a);
  std::vector<char> out(want.size() + 1);
  {
    race_folders::browsing_b other(3);
    other.wait_started();
    for (int round = 0; round < fc.rounds && !HasFailure(); round++) {
      SCOPED_TRACE(round);
      ASSERT_EQ(h->list(&f.io(), settings, "A", out.data(), static_cast<int>(out.size())), LQRCH_OK)
          << lqdmc_last_error();
      EXPECT_EQ(std::string(out.data()), want);
    }
  }
  f.uninstall();
  EXPECT_TRUE(f.transport().all_released_once()) << f.transport().account();
}

INSTANTIATE_TEST_SUITE_P(Folders, HandlerThreads, testing::ValuesIn(FOLDERS),
                         [](const testing::TestParamInfo<folder_case> &i) { return std::string(i.param.name); });

}  // namespace

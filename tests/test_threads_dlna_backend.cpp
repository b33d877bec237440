// The "dlna" backend while another host thread browses: the entries of a
// page are the backend's own copies, so a browse that refills the item
// table between the backend's return and the library's copy cannot make an
// entry of two listings' bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "cds_server.h"
#include "content/browse.h"
#include "host_transport.h"
#include "lqdmc.h"
#include "lqffa.h"

namespace {

constexpr int PER_FOLDER = 200;

// Every text of an entry names the same object: its letter and number.
void expect_intact(const lqffa_item *it) {
  const std::string name = lqffa_item_name(it);
  ASSERT_EQ(name.size() > 2 && name[1] == '-', true) << name;
  const char letter = static_cast<char>(name[0] - 'A' + 'a');
  const std::string n = name.substr(2);
  const std::string id = std::string(1, letter) + "-" + n;
  EXPECT_EQ(lqffa_item_path(it), id);
  EXPECT_EQ(lqffa_item_backend_id(it), id);
  EXPECT_EQ(lqffa_item_locator(it), "http://10.0.0.9/m/" + id + ".mp3");
  EXPECT_EQ(lqffa_item_size(it), std::stoll(n));
}

TEST(DlnaBackendThreads, EntriesStayIntactWhileAnotherThreadBrowses) {
  host_transport h;
  cds_server srv(h, "uuid:srv-1", "http://10.0.0.9");
  srv.add_folder("A", "0", "A");
  srv.add_folder("B", "0", "B");
  for (int i = 0; i < PER_FOLDER; i++)
    for (const char *l : {"a", "b"}) {
      const std::string id = std::string(l) + "-" + std::to_string(i);
      const std::string title = std::string(1, static_cast<char>(l[0] - 'a' + 'A')) + "-" + std::to_string(i);
      srv.add_item(id, l[0] == 'a' ? "A" : "B", title, "http://10.0.0.9/m/" + id + ".mp3", i);
    }
  cds_server::serve(h, {&srv});
  velkor_io io = h.io();
  ASSERT_EQ(lqdmc_set_io(&io), 0);
  ASSERT_EQ(srv.add_to_registry(), 0) << lqdmc_last_error();
  // Every browse goes to the server, so every listing refills the table.
  ASSERT_EQ(lqdmc_config("browse_cache_ms", "0"), 0);

  lqffa_reset();
  ASSERT_EQ(lqdmc_lqffa_register(), 0);
  ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:srv-1\"}"), 0);
  ASSERT_EQ(lqffa_set_page_size(16), 0);

  std::atomic<bool> done{false};
  std::atomic<int> other_browses{0};
  std::thread other([&] {
    char msg[256];
    while (!done.load()) {
      if (browse_invoke("uuid:srv-1", "B", 0, 0, 0, msg, sizeof msg) >= 0) other_browses++;
    }
  });
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(lqffa_list_all("A"), 0) << lqffa_last_error();
    EXPECT_EQ(lqffa_count(), PER_FOLDER);
    EXPECT_EQ(lqffa_rejected(), 0);
    for (int i = 0; i < lqffa_count(); i++) expect_intact(lqffa_item_at(i));
  }
  done = true;
  other.join();
  EXPECT_GT(other_browses.load(), 0);

  lqffa_reset();
  lqdmc_set_io(nullptr);
  lqdmc_devices_clear();
  lqdmc_config("browse_cache_ms", "30000");
  EXPECT_TRUE(h.all_released_once()) << h.account();
}

}  // namespace

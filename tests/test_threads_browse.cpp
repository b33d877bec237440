// Two host threads browsing two different multi-page folders at once, over
// and over, while a third looks at the item table under the library lock:
// the table must always hold exactly one whole listing, never pages of
// both.  Run under ThreadSanitizer this also shows that the browse touches
// the table, the cache and the registry only under the lock and holds no
// lock across a transport call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "content/didl.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "host_transport.h"
#include "lqdmc.h"

namespace {

const char UDN[] = "uuid:7a7a0000-0000-4000-8000-00000000c0de";
const char CONTROL[] = "http://10.0.0.7:9000/cds/control";
constexpr int PAGE = 8;
constexpr int ROUNDS = 200;

struct folder {
  const char *id;
  int size;  // several pages of PAGE objects
};
constexpr folder FOLDERS[] = {{"A", 5 * PAGE + 3}, {"B", 7 * PAGE}};

std::string page_of(const folder &f, int start, int count) {
  std::string d = "<DIDL-Lite>";
  for (int k = start; k < start + count; k++)
    d += std::string("<item id=\"") + f.id + std::to_string(k) + "\" parentID=\"" + f.id +
         "\"><dc:title>t</dc:title><upnp:class>object.item</upnp:class></item>";
  return host_browse_response(d + "</DIDL-Lite>", count, f.size);
}

bool serve(const host_request &r, host_answer *a) {
  if (r.url != CONTROL) return false;
  for (const folder &f : FOLDERS) {
    if (r.arg("ObjectID") != f.id) continue;
    int start = static_cast<int>(r.arg_long("StartingIndex"));
    int n = start >= f.size ? 0 : std::min(PAGE, f.size - start);
    *a = host_answer::ok(page_of(f, start, n));
    return true;
  }
  return false;
}

// Whether the table holds the marker record or one whole listing.
bool table_is_one_listing() {
  plat_guard g(&g_lock);
  if (g_nitem == 1 && item_record(0).id == "marker") return true;
  for (const folder &f : FOLDERS) {
    if (g_nitem != f.size) continue;
    bool all = true;
    for (int i = 0; i < g_nitem && all; i++) all = item_record(i).parent == f.id;
    if (all) return true;
  }
  return false;
}

TEST(BrowseThreads, TheTableHoldsOneListingWhileTwoThreadsBrowse) {
  lqdmc_init();
  host_transport h;
  h.on_request(serve);
  velkor_io io = h.io();
  lqdmc_set_io(&io);
  lqdmc_devices_clear();
  ASSERT_EQ(host_add_server(h, UDN, "http://10.0.0.7:9000/desc.xml", CONTROL), 0) << lqdmc_last_error();
  lqdmc_config("browse_page", std::to_string(PAGE).c_str());
  ASSERT_EQ(lqdmc_parse_didl("<DIDL-Lite><item id=\"marker\"><dc:title>m</dc:title></item></DIDL-Lite>"), 0);

  std::atomic<int> running{2};
  std::atomic<int> mixed{0}, wrong_counts{0};
  auto browser = [&](const folder &f) {
    for (int r = 0; r < ROUNDS; r++)
      if (lqdmc_browse(UDN, f.id, 0, 0, 0) != f.size) wrong_counts++;
    running--;
  };
  std::thread a(browser, FOLDERS[0]), b(browser, FOLDERS[1]);
  std::thread watcher([&] {
    while (running.load() > 0)
      if (!table_is_one_listing()) mixed++;
  });
  a.join();
  b.join();
  watcher.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(wrong_counts.load(), 0);
  EXPECT_TRUE(table_is_one_listing());

  lqdmc_set_io(nullptr);
  lqdmc_devices_clear();
  lqdmc_config("browse_page", "256");
  EXPECT_TRUE(h.all_released_once()) << h.account();
}

}  // namespace

// Two folders on one server, "A" and "B", and host threads that keep
// browsing B, for the thread tests of the adapters: whatever an adapter
// hands back for A must come from A's own listing, never from a listing of
// B that another thread wrote into the item table meanwhile.
//
// Object k of folder A has the id "a-k", the title "A-k", the resource
// "http://10.0.0.9/m/a-k.mp3" and the size k; folder B likewise with b.
//
//   race_folders f(300, 8);  // A needs the network, B comes from the cache
//   ASSERT_TRUE(f.install()) << lqdmc_last_error();
//   {
//     race_folders::browsing_b other(3);
//     other.wait_started();
//     ... call the adapter on A, check every entry with race_folders::of_a
//   }
//   f.uninstall();
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cds_server.h"
#include "content/browse.h"
#include "host_transport.h"
#include "lqdmc.h"

class race_folders {
 public:
  static constexpr const char *UDN = "uuid:srv-1";

  race_folders(int in_a, int in_b) : srv_(h_, UDN, "http://10.0.0.9") {
    srv_.add_folder("A", "0", "A");
    srv_.add_folder("B", "0", "B");
    for (int k = 0; k < in_a; k++) add('a', k);
    for (int k = 0; k < in_b; k++) add('b', k);
    cds_server::serve(h_, {&srv_});
  }

  static std::string id(char letter, int k) { return std::string(1, letter) + "-" + std::to_string(k); }
  static std::string url(char letter, int k) { return "http://10.0.0.9/m/" + id(letter, k) + ".mp3"; }

  // True when a title names an object of folder A.
  static bool of_a(const std::string &title) { return title.size() > 2 && title.compare(0, 2, "A-") == 0; }

  host_transport &transport() { return h_; }
  velkor_io &io() { return io_; }

  // Installs the transport and puts the server into the registry, with a
  // page cache long enough for B's listing to stay cached all through.
  bool install() {
    io_ = h_.io();
    return lqdmc_set_io(&io_) == 0 && srv_.add_to_registry() == 0 &&
           lqdmc_config("browse_cache_ms", "30000") == 0;
  }
  void uninstall() {
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
    lqdmc_cache_clear();
  }

  // Host threads browsing B over and over until the object goes; each
  // browse writes B's listing into the item table.
  class browsing_b {
   public:
    explicit browsing_b(int threads) {
      for (int t = 0; t < threads; t++)
        th_.emplace_back([this] {
          char msg[256];
          while (!stop_.load())
            if (browse_invoke(UDN, "B", 0, 0, 0, msg, sizeof msg) >= 0) done_++;
        });
    }
    ~browsing_b() {
      stop_ = true;
      for (auto &t : th_) t.join();
    }
    browsing_b(const browsing_b &) = delete;
    browsing_b &operator=(const browsing_b &) = delete;
    // Waits for the first of their browses, so that the calls that follow
    // race with them from the start.
    void wait_started() const {
      while (done_.load() == 0) std::this_thread::yield();
    }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int> done_{0};
    std::vector<std::thread> th_;
  };

 private:
  void add(char letter, int k) {
    const std::string folder(1, static_cast<char>(letter - 'a' + 'A'));
    srv_.add_item(id(letter, k), folder, folder + "-" + std::to_string(k), url(letter, k), k);
  }

  host_transport h_;
  cds_server srv_;
  velkor_io io_{};
};

// One way of listing folder A in a thread test: its size (300 needs the
// network, in two browse pages; 8 comes from the page cache) and how many
// times it is listed.
struct folder_case {
  const char *name;
  int in_a;
  int rounds;
};
inline std::ostream &operator<<(std::ostream &o, const folder_case &c) { return o << c.name; }

#include "search.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host_io.h"
#include "lib.h"
#include "output.h"

namespace {

// How long the program waits for news before looking again: the live
// count on a terminal moves at this pace.
constexpr int LOOK_MS = 100;
// Right after a description is read the device is being added to the
// registry: the program looks again this often, this many times.
constexpr int SETTLE_MS = 2;
constexpr int SETTLE_LOOKS = 25;

// What the search thread and the program share; the thread may outlive
// the wait, so it holds its own reference.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int fetches = 0;
  int rc = 0;
};

}  // namespace

bool search_watch(int kind, int timeout_ms, bool may_leave, const std::function<bool()> &step, int *rc) {
  auto sh = std::make_shared<Shared>();
  *rc = 0;
  io_watch([sh](const Exchange &e) {
    if (e.method != "GET") return;
    std::lock_guard<std::mutex> g(sh->mu);
    sh->fetches++;
    sh->cv.notify_all();
  });
  std::thread search([sh, kind, timeout_ms] {
    int r = lq::discover(kind, timeout_ms);
    std::lock_guard<std::mutex> g(sh->mu);
    sh->rc = r;
    sh->done = true;
    sh->cv.notify_all();
  });
  bool enough = false, done = false;
  int seen = 0, settle = 0;
  while (!done && !enough) {
    {
      std::unique_lock<std::mutex> g(sh->mu);
      sh->cv.wait_for(g, std::chrono::milliseconds(settle > 0 ? SETTLE_MS : LOOK_MS),
                      [&] { return sh->done || sh->fetches != seen; });
      done = sh->done;
      if (sh->fetches != seen) settle = SETTLE_LOOKS;
      seen = sh->fetches;
    }
    enough = step();
    settle = std::max(0, settle - 1);
  }
  io_watch(nullptr);
  if (enough && !done && may_leave) {
    finish_at_once();
    search.detach();
    return true;
  }
  search.join();
  *rc = sh->rc;
  return enough;
}

#include "search.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host_io.h"
#include "lqdmc_http.h"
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
// Threads that fetch the descriptions a search queues: a device that
// never answers holds up one of them and no other device.
constexpr int FETCH_THREADS = 6;
// Fetches still running when the search's time is up get this long more;
// one stuck in a device that never answers is left to its time-out.
constexpr long FETCH_GRACE_MS = 300;

// What the search thread and the program share; the thread may outlive
// the wait, so it holds its own reference.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int fetches = 0;
  int rc = 0;
  int stuck = 0;  // fetches left running when the search ended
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
  // The library's search only gathers replies; a small pool fetches the
  // descriptions.  A library without the pool's calls searches and
  // fetches on one thread.
  bool wait_fetches = !may_leave;
  std::thread search([sh, kind, timeout_ms, wait_fetches] {
    int r, stuck = 0;
    lqdmc_http_pool *pool = lq::discover_queue() && lq::fetch_pending()
                                ? lqdmc_http_pool_start(FETCH_THREADS, lq::fetch_pending())
                                : nullptr;
    if (pool) {
      r = lq::discover_queue()(kind, timeout_ms);
      stuck = lqdmc_http_pool_stop(pool, wait_fetches ? -1 : FETCH_GRACE_MS);
    } else {
      r = lq::discover(kind, timeout_ms);
    }
    std::lock_guard<std::mutex> g(sh->mu);
    sh->rc = r;
    sh->stuck = stuck;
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
  // Fetch threads still wait on devices that never answered: the program
  // ends without them.
  if (sh->stuck > 0) finish_at_once();
  return enough;
}

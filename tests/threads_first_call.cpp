// Many threads make their very first library call at the same moment.  No
// setting made by one of them may be lost to a late application of the
// defaults, and the configuration must end up consistent.  The race is run
// in several fresh child processes, since it can only happen once in each.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frame/config.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

constexpr int THREADS = 16;
constexpr int ROUNDS = 20;

pthread_barrier_t s_start;

// What each thread does first.  A thread with a null key only reads the
// last code; "bogus" and an upper-case key are refused.  ssdp_port and
// ssdp_group are each set by two threads, so one of the two values wins.
struct first_call {
  const char *key, *value;
};

constexpr first_call CALLS[THREADS] = {
    {"ssdp_port", "1234"},     {nullptr, nullptr},        {"bogus", "1"},
    {"ssdp_ttl", "7"},         {"browse_page", "33"},     {"ssdp_group", "224.0.0.7"},
    {"BROWSE_PAGE", "1"},      {"browse_max_items", "9"}, {"browse_cache_ms", "0"},
    {"device_max", "5"},       {"bogus", nullptr},        {"desc_max_bytes", "4096"},
    {"ssdp_disable", "true"},  {"ssdp_group", "224.0.0.9"}, {"ssdp_if", "127.0.0.1"},
    {"ssdp_port", "4321"},
};

int s_rc[THREADS];

void *run(void *arg) {
  int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  pthread_barrier_wait(&s_start);
  const first_call &c = CALLS[i];
  s_rc[i] = c.key ? lqdmc_config(c.key, c.value) : lqdmc_last_code();
  return nullptr;
}

int fail(const char *what) {
  std::fprintf(stderr, "threads_first_call: %s\n", what);
  return 1;
}

int one_round() {
  pthread_barrier_init(&s_start, nullptr, THREADS);
  pthread_t t[THREADS];
  for (int i = 0; i < THREADS; i++)
    if (pthread_create(&t[i], nullptr, run, reinterpret_cast<void *>(static_cast<intptr_t>(i))) != 0)
      return fail("pthread_create");
  for (pthread_t &x : t) pthread_join(x, nullptr);
  pthread_barrier_destroy(&s_start);

  for (int i = 0; i < THREADS; i++) {
    const first_call &c = CALLS[i];
    bool bad_key = c.key && (std::strcmp(c.key, "bogus") == 0 || std::strcmp(c.key, "BROWSE_PAGE") == 0);
    int want = bad_key ? LQDMC_E_CONFIG : 0;
    // A thread reading the last code may see 0 or the refusal.
    if (!c.key && s_rc[i] != 0 && s_rc[i] != LQDMC_E_CONFIG) return fail("last code out of place");
    if (c.key && s_rc[i] != want) return fail(c.key);
  }

  cfg_t cfg;
  {
    plat_guard g(&g_lock);
    cfg = g_cfg;
    if (g_cfg_init != 1) return fail("defaults not marked as applied");
  }
  if (cfg.ssdp_port != 1234 && cfg.ssdp_port != 4321) return fail("ssdp_port lost");
  if (cfg.ssdp_ttl != 7) return fail("ssdp_ttl lost");
  if (cfg.browse_page != 33) return fail("browse_page lost");
  if (cfg.browse_max_items != 9) return fail("browse_max_items lost");
  if (cfg.browse_cache_ms != 0) return fail("browse_cache_ms lost");
  if (cfg.device_max != 5) return fail("device_max lost");
  if (cfg.desc_max_bytes != 4096) return fail("desc_max_bytes lost");
  if (cfg.ssdp_disable != 1 || lqdmc_ssdp_disabled() != 1) return fail("ssdp_disable lost");
  if (std::strcmp(cfg.ssdp_group, "224.0.0.9") != 0 && std::strcmp(cfg.ssdp_group, "224.0.0.7") != 0)
    return fail("ssdp_group lost or mixed");
  if (std::strcmp(cfg.ssdp_if, "127.0.0.1") != 0) return fail("ssdp_if lost");
  if (lqdmc_last_code() != LQDMC_E_CONFIG) return fail("refusal not recorded");
  if (std::strcmp(lqdmc_last_error(), "unknown config key") != 0) return fail("message mixed or lost");

  // A later call after the first ones changes only what it names.
  if (lqdmc_config("ssdp_port", "1900") != 0) return fail("later config");
  {
    plat_guard g(&g_lock);
    if (g_cfg.ssdp_port != 1900 || g_cfg.ssdp_ttl != 7) return fail("later config changed more");
  }
  return 0;
}

}  // namespace

int main() {
  for (int r = 0; r < ROUNDS; r++) {
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return fail("fork");
    // exit, not _exit: sanitizers turn their reports into the exit status
    // on the way out.
    if (pid == 0) std::exit(one_round());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return fail("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "threads_first_call: round %d failed (status %d)\n", r, status);
      return 1;
    }
  }
  std::puts("ok");
  return 0;
}

// Platform layer: socket readiness, deadlines, clocks, identity, files and
// directories.  Sockets stay on the loopback interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/plat.h"
#include "base/text.h"

namespace {

// A UDP socket bound to an ephemeral loopback port.
sock_t udp_loopback(sockaddr_in *addr) {
  sock_t s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  // The port is left at 0, which makes bind choose a free one, so tests running side by side do
  // not collide.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  // Replaces the zero port with the one the system chose; without this the caller would have no
  // address to send to.
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  if (addr) *addr = a;
  return s;
}

// Owns a loopback socket for the length of a test.
struct udp_sock {
  // Must stay declared before the socket. Members are initialised in order, and the socket's
  // initialiser fills this address; the other way round, the address would be zeroed after it was
  // filled.
  sockaddr_in addr = {};
  sock_t s = udp_loopback(&addr);
  ~udp_sock() { plat_sock_close(s); }
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
struct temp_dir {
  // Stays empty when the directory could not be made, which is why each test asserts it before use
  // and the destructor tests it before removing anything.
  std::string path;
  temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lqdmc_plat_XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable copy with its own
    // terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~temp_dir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string at(const char *name) const { return path + "/" + name; }
};

// A failed assertion in here returns from this helper only; the calling test carries on and fails
// at its own later checks.
void write_file(const std::string &path, const char *text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  close(fd);
}

}  // namespace

// ---- socket readiness ------------------------------------------------------

TEST(Plat, Poll1ReadableWhenDatagramWaits) {
  udp_sock rx, tx;
  ASSERT_GE(rx.s, 0);
  ASSERT_GE(tx.s, 0);
  ASSERT_EQ(sendto(tx.s, "x", 1, 0, reinterpret_cast<sockaddr *>(&rx.addr), sizeof rx.addr), 1);
  // In both the mask and the result, 1 stands for readable and 2 for writable.
  EXPECT_EQ(plat_poll1(rx.s, 1, 1000), 1);
}

TEST(Plat, Poll1TimesOutWithNothingArriving) {
  udp_sock rx;
  ASSERT_GE(rx.s, 0);
  EXPECT_EQ(plat_poll1(rx.s, 1, 20), 0);
  // A timeout of 0 looks once and returns without waiting.
  EXPECT_EQ(plat_poll1(rx.s, 1, 0), 0);
}

TEST(Plat, Poll1ReportsSocketErrorAsReadable) {
  // A connected UDP socket that sends to a closed loopback port gets the
  // ICMP refusal as a pending socket error.
  sockaddr_in closed;
  // Opening and closing a socket yields a port that was free a moment ago, so nothing is expected
  // to listen there.
  sock_t gone = udp_loopback(&closed);
  ASSERT_GE(gone, 0);
  plat_sock_close(gone);
  udp_sock c;
  ASSERT_GE(c.s, 0);
  ASSERT_EQ(connect(c.s, reinterpret_cast<sockaddr *>(&closed), sizeof closed), 0);
  ASSERT_EQ(send(c.s, "x", 1, 0), 1);
  // Reporting the error as readable sends the caller on to recv, which is where the refusal is
  // actually delivered and cleared.
  EXPECT_EQ(plat_poll1(c.s, 1, 1000), 1);
  char b[4];
  EXPECT_EQ(recv(c.s, b, sizeof b, 0), -1);
  EXPECT_EQ(plat_sock_errno(), ECONNREFUSED);
}

TEST(Plat, Poll1WritableOnlyWhenNoInput) {
  udp_sock s;
  ASSERT_GE(s.s, 0);
  // Both directions are asked for, but no datagram has arrived, so only the writable bit comes
  // back.
  EXPECT_EQ(plat_poll1(s.s, 3, 1000), 2);
  EXPECT_EQ(plat_poll1(s.s, 2 | 8, 1000), 2);  // unknown bits are ignored
}

TEST(Plat, Poll1InvalidDescriptorGivesZero) {
  // Duplicating and closing gives a number that was valid and now is not. It differs from -1
  // below, which poll skips without flagging.
  int fd = dup(0);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(plat_poll1(fd, 1, 0), 0);  // POLLNVAL alone
  EXPECT_EQ(plat_poll1(-1, 1, 0), 0);
}

namespace {
void on_usr1(int) {}
}  // namespace

TEST(Plat, Poll1InterruptedWaitIsTimeout) {
  struct sigaction sa = {}, old;
  sa.sa_handler = on_usr1;  // no SA_RESTART: poll returns EINTR
  sigaction(SIGUSR1, &sa, &old);
  udp_sock s;
  ASSERT_GE(s.s, 0);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    // The signal is repeated because one that lands before the main thread has entered poll has no
    // effect on it, and the endless wait would then never finish.
    while (!done.load()) {
      pthread_kill(self, SIGUSR1);
      plat_sleep_ms(20);
    }
  });
  int r = plat_poll1(s.s, 1, -1);
  done = true;
  // The kicker must have ended before the old handler returns; a late SIGUSR1 under the default
  // action would terminate the process.
  kicker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(r, 0);
}

// ---- threads, locks, once ----------------------------------------------------

TEST(Plat, MutexIsRecursive) {
  plat_mutex m;
  plat_mutex_init(&m);
  plat_lock(&m);
  plat_lock(&m);
  // Two locks less one unlock leave a depth of one, so the mutex is still owned by this thread.
  plat_unlock(&m);
  // Still held once: another thread must not get it.
  int busy = -1;
  // The attempt has to come from another thread, since the owner of a recursive mutex would simply
  // get it again.
  std::thread([&] { busy = pthread_mutex_trylock(&m); }).join();
  EXPECT_EQ(busy, EBUSY);
  plat_unlock(&m);
  int got = -1;
  std::thread([&] {
    got = pthread_mutex_trylock(&m);
    // Released by the thread that took it, as a recursive mutex requires, and before the mutex is
    // destroyed.
    if (got == 0) plat_unlock(&m);
  }).join();
  EXPECT_EQ(got, 0);
  plat_mutex_destroy(&m);
}

namespace {
std::atomic<int> s_once_runs{0};
void once_body() {
  // The pause keeps the first run going long enough for the other threads to arrive while it is
  // unfinished.
  plat_sleep_ms(10);
  s_once_runs++;
}
}  // namespace

TEST(Plat, OnceRunsExactlyOnceAcrossThreads) {
  // Lives as long as the run counter does, so repeating the test in one process still finds a
  // single run.
  static plat_once_t o = PLAT_ONCE_INIT;
  std::vector<std::thread> ts;
  std::atomic<int> after{0};
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&] {
      plat_once(&o, once_body);
      // Concurrent callers return only after the first run has finished.
      if (s_once_runs.load() == 1) after++;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(s_once_runs.load(), 1);
  EXPECT_EQ(after.load(), 8);
}

namespace {
// Asks the running thread for its real stack size instead of trusting the value requested. If the
// query fails, the size stays 0 and the lower bound in the test catches it.
void *report_stack(void *arg) {
  pthread_attr_t a;
  size_t sz = 0;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getstacksize(&a, &sz);
    pthread_attr_destroy(&a);
  }
  *static_cast<size_t *>(arg) = sz;
  return nullptr;
}
}  // namespace

TEST(Plat, ThreadGetsItsStack) {
  size_t sz = 0;
  plat_thread t;
  ASSERT_EQ(plat_thread_start(&t, report_stack, &sz), 0);
  plat_thread_join(t);
  EXPECT_GE(sz, PLAT_THREAD_STACK);
  // The system may round the size up, so a range is checked; the upper limit notices a much larger
  // default being used instead.
  EXPECT_LT(sz, 2 * PLAT_THREAD_STACK);
}

TEST(Plat, CondWaitReturnsAfterDeadline) {
  plat_mutex m;
  plat_cond c;
  plat_mutex_init(&m);
  plat_cond_init(&c);
  plat_lock(&m);
  // Nobody signals the condition, so the wait can normally end only through its deadline. The
  // mutex is held on entry, as a condition wait requires, and is held again on return.
  plat_cond_wait_ms(&c, &m, 10);
  plat_cond_wait_ms(&c, &m, 0);
  plat_unlock(&m);
  plat_cond_broadcast(&c);
  plat_cond_destroy(&c);
  plat_mutex_destroy(&m);
}

// ---- time ------------------------------------------------------------------------

TEST(Plat, DeadlineCarriesIntoSeconds) {
  // 1999 ms is 1 s and 999000000 ns. Added to 999999 ns this gives 999999999, which still fits;
  // one nanosecond more makes a full second, so the result is 102 s and 0 ns. Nanoseconds must
  // stay below 1000000000, because a timed wait rejects larger values.
  struct {
    int64_t s;
    long ns;
    int ms;
    int64_t want_s;
    long want_ns;
  } cases[] = {
      {100, 0, 1999, 101, 999000000L},
      {100, 999999L, 1999, 101, 999999999L},
      {100, 1000000L, 1999, 102, 0},
      {100, 999999999L, 1999, 102, 998999999L},
      {100, 500000000L, 500, 101, 0},
      {100, 123, 0, 100, 123},
      {100, 0, 3000, 103, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ns << " + " << c.ms << " ms");
    int64_t s = 0;
    long ns = 0;
    plat_deadline(c.s, c.ns, c.ms, &s, &ns);
    EXPECT_EQ(s, c.want_s);
    EXPECT_EQ(ns, c.want_ns);
  }
}

TEST(Plat, NowMsNeverDecreases) {
  uint64_t prev = plat_now_ms();
  for (int i = 0; i < 100000; i++) {
    uint64_t t = plat_now_ms();
    // Asserted rather than expected, so a clock that runs backwards stops the loop instead of
    // printing thousands of failures.
    ASSERT_GE(t, prev);
    prev = t;
  }
  uint64_t before = plat_now_ms();
  plat_sleep_ms(20);
  EXPECT_GE(plat_now_ms() - before, 20u);
}

TEST(Plat, SleepSurvivesSignalsAndNegativeTimes) {
  struct sigaction sa = {}, old;
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, &old);
  pthread_t self = pthread_self();
  std::thread kicker([&] {
    // Five signals about 5 ms apart fall well inside the 60 ms sleep, so a version that gave up at
    // the first interruption would return too early.
    for (int i = 0; i < 5; i++) {
      plat_sleep_ms(5);
      pthread_kill(self, SIGUSR1);
    }
  });
  uint64_t before = plat_now_ms();
  plat_sleep_ms(60);  // interrupted several times, resumed each time
  EXPECT_GE(plat_now_ms() - before, 60u);
  kicker.join();
  sigaction(SIGUSR1, &old, nullptr);
  plat_sleep_ms(-5);  // fails at once instead of sleeping
  EXPECT_GT(plat_wall_s(), 1600000000);
}

// ---- identity ------------------------------------------------------------------

TEST(Plat, HostnameFitsOrFallsBack) {
  char full[256];
  ASSERT_EQ(plat_hostname(full, sizeof full), 0);
  size_t len = std::strlen(full);
  ASSERT_GT(len, 0u);

  // A buffer of one byte has room only for the terminator, so the result must be the empty string
  // whatever the host is called.
  char one[1] = {'z'};
  plat_hostname(one, sizeof one);
  EXPECT_EQ(one[0], 0);

  // Room for the name but not its terminator: the system refuses, and the
  // buffer holds "localhost" cut to fit.
  std::vector<char> shortbuf(len, 'z');
  EXPECT_EQ(plat_hostname(shortbuf.data(), len), -1);
  // With len bytes, len - 1 characters fit: a host name of four letters leaves "loc".
  EXPECT_EQ(std::string(shortbuf.data()), std::string("localhost").substr(0, len - 1));

  std::vector<char> exact(len + 1, 'z');
  // One byte more than the name is the smallest size that succeeds, which pins the limit from the
  // other side.
  EXPECT_EQ(plat_hostname(exact.data(), len + 1), 0);
  EXPECT_STREQ(exact.data(), full);
}

TEST(Plat, OsNameIsFixedAfterFirstCall) {
  const char *a = plat_os_name();
  // The text is copied because equal pointers alone would not reveal a second call that rewrote
  // the same buffer.
  std::string text = a;
  const char *b = plat_os_name();
  EXPECT_EQ(a, b);
  EXPECT_EQ(text, b);
  EXPECT_LT(text.size(), PLAT_OS_NAME_CAP);
  EXPECT_NE(text.find('/'), std::string::npos);
}

TEST(Plat, Random32Varies) {
  uint32_t first = plat_random32();
  bool differs = false;
  // One repeated value is legitimate, so the test fails only if eight further draws all equal the
  // first.
  for (int i = 0; i < 8 && !differs; i++) differs = plat_random32() != first;
  EXPECT_TRUE(differs);
}

TEST(Plat, NetInitIgnoresSigpipe) {
  EXPECT_EQ(plat_net_init(), 0);
  struct sigaction cur;
  sigaction(SIGPIPE, nullptr, &cur);
  EXPECT_EQ(cur.sa_handler, SIG_IGN);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  plat_sock_close(sv[1]);
  // Writing to a closed peer raises SIGPIPE, which by default ends the process; with the signal
  // ignored it becomes an ordinary EPIPE error.
  EXPECT_EQ(write(sv[0], "x", 1), -1);
  EXPECT_EQ(plat_sock_errno(), EPIPE);
  plat_sock_close(sv[0]);
}

// ---- files and directories -------------------------------------------------------

TEST(Plat, StatLinksFollowedOrNot) {
  temp_dir t;
  ASSERT_FALSE(t.path.empty());
  ASSERT_EQ(mkdir(t.at("d").c_str(), 0755), 0);
  write_file(t.at("f"), "hello");
  ASSERT_EQ(symlink("d", t.at("ld").c_str()), 0);
  ASSERT_EQ(symlink("missing", t.at("lx").c_str()), 0);

  struct {
    const char *name;
    // The link flag describes the name itself and survives following: "ld" followed is both a
    // directory and a link, and the dangling "lx" fails when followed but is still reported as a
    // link.
    int follow, rc, is_dir, is_file, is_link;
  } cases[] = {
      {"d", 0, 0, 1, 0, 0},  {"f", 1, 0, 0, 1, 0},  {"ld", 0, 0, 0, 0, 1},
      {"ld", 1, 0, 1, 0, 1}, {"lx", 0, 0, 0, 0, 1}, {"lx", 1, -1, 0, 0, 1},
      {"none", 0, -1, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " follow " << c.follow);
    plat_stat_t st;
    // The non-zero fill exposes any checked field that the call leaves unset, on failure as well
    // as on success.
    std::memset(&st, 0xA5, sizeof st);
    EXPECT_EQ(plat_stat(t.at(c.name).c_str(), &st, c.follow), c.rc);
    EXPECT_EQ(st.is_dir, c.is_dir);
    EXPECT_EQ(st.is_file, c.is_file);
    EXPECT_EQ(st.is_link, c.is_link);
    EXPECT_EQ(st.hidden, 0);
    if (c.rc != 0) {
      EXPECT_EQ(st.size, 0);
      EXPECT_EQ(st.ino, 0u);
    }
  }

  plat_stat_t st;
  ASSERT_EQ(plat_stat(t.at("f").c_str(), &st, 0), 0);
  struct stat ref;
  ASSERT_EQ(stat(t.at("f").c_str(), &ref), 0);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(st.mtime, static_cast<int64_t>(ref.st_mtim.tv_sec));
  EXPECT_EQ(st.dev, static_cast<uint64_t>(ref.st_dev));
  EXPECT_EQ(st.ino, static_cast<uint64_t>(ref.st_ino));

  // Through the link the fields describe the directory it points to.
  ASSERT_EQ(plat_stat(t.at("ld").c_str(), &st, 1), 0);
  ASSERT_EQ(stat(t.at("d").c_str(), &ref), 0);
  EXPECT_EQ(st.ino, static_cast<uint64_t>(ref.st_ino));
}

TEST(Plat, RealpathResolvesLinksAndDots) {
  temp_dir t;
  ASSERT_FALSE(t.path.empty());
  ASSERT_EQ(mkdir(t.at("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", t.at("ld").c_str()), 0);
  // The temporary directory may itself be reached through a link, so the expected prefix is
  // resolved in the same way before comparing.
  char *base = plat_realpath(t.path.c_str());
  ASSERT_NE(base, nullptr);
  // The ".." applies to the link's target, d, whose parent is the temporary directory; the second
  // ld then resolves to d. The caller owns the result and frees it.
  char *r = plat_realpath(t.at("ld/./../ld").c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), std::string(base) + "/d");
  std::free(r);
  std::free(base);
  EXPECT_EQ(plat_realpath(t.at("missing").c_str()), nullptr);
}

TEST(Plat, ReaddirSkipsDotEntriesOnly) {
  temp_dir t;
  ASSERT_FALSE(t.path.empty());
  ASSERT_EQ(mkdir(t.at("empty").c_str(), 0755), 0);

  plat_dir *d = plat_opendir(t.at("empty").c_str());
  ASSERT_NE(d, nullptr);
  // The marker 7 shows that reaching the end of a directory leaves the flag unwritten, while each
  // entry found sets it to 0, even one whose name starts with a dot.
  int hidden = 7;
  EXPECT_EQ(plat_readdir(d, &hidden), nullptr);
  EXPECT_EQ(hidden, 7);
  plat_closedir(d);

  write_file(t.at(".dot"), "");
  write_file(t.at("plain"), "");
  d = plat_opendir(t.path.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  for (;;) {
    hidden = 7;
    const char *n = plat_readdir(d, &hidden);
    if (!n) break;
    EXPECT_EQ(hidden, 0) << n;
    // The name is copied at once, as the next read may reuse its storage.
    names.push_back(n);
  }
  EXPECT_EQ(hidden, 7);
  EXPECT_EQ(plat_readdir(d, nullptr), nullptr);
  plat_closedir(d);
  // Directory order is not specified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".dot", "empty", "plain"}));

  EXPECT_EQ(plat_opendir(t.at("missing").c_str()), nullptr);
  EXPECT_EQ(plat_opendir(t.at("plain").c_str()), nullptr);
}

TEST(Plat, FreadAtReadsByPosition) {
  temp_dir t;
  ASSERT_FALSE(t.path.empty());
  write_file(t.at("f"), "hello world");
  plat_file *f = plat_fopen_read(t.at("f").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_NE(fcntl(f->fd, F_GETFD) & FD_CLOEXEC, 0);

  char buf[64] = {};
  EXPECT_EQ(plat_fread_at(f, 6, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(plat_fread_at(f, 0, buf, 5), 5);  // no shared position moved
  EXPECT_EQ(std::string(buf, 5), "hello");
  // The file holds 11 bytes, so 5 remain from offset 6. Offset 11 and anything beyond give 0 for
  // the end, and only a negative offset is an error.
  EXPECT_EQ(plat_fread_at(f, 6, buf, sizeof buf), 5);  // short at the end
  EXPECT_EQ(plat_fread_at(f, 11, buf, sizeof buf), 0);
  EXPECT_EQ(plat_fread_at(f, 1000, buf, sizeof buf), 0);
  EXPECT_EQ(plat_fread_at(f, -1, buf, sizeof buf), -1);
  plat_fclose(f);

  EXPECT_EQ(plat_fopen_read(t.at("missing").c_str()), nullptr);
  // A directory can be opened for reading, so the failure appears only at the first read.
  plat_file *dir = plat_fopen_read(t.path.c_str());
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(plat_fread_at(dir, 0, buf, sizeof buf), -1);
  plat_fclose(dir);
}

namespace {
// The listing includes the descriptor opened to read it. That adds one to each count alike, so two
// counts can still be compared.
int open_fd_count() {
  int n = 0;
  plat_dir *d = plat_opendir("/proc/self/fd");
  if (!d) return -1;
  while (plat_readdir(d, nullptr)) n++;
  plat_closedir(d);
  return n;
}
}  // namespace

TEST(Plat, OpenRecordAllocationFailureClosesAgain) {
  temp_dir t;
  ASSERT_FALSE(t.path.empty());
  write_file(t.at("f"), "x");
  int before = open_fd_count();
  ASSERT_GT(before, 0);
  lq_alloc_fail(0, 2);
  plat_dir *d = plat_opendir(t.path.c_str());
  plat_file *f = plat_fopen_read(t.at("f").c_str());
  // Allocation must work again before the descriptors are counted, because the count itself opens
  // a directory through plat_opendir.
  lq_alloc_fail(0, 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(f, nullptr);
  // A descriptor left open by either failed call would raise the second count.
  EXPECT_EQ(open_fd_count(), before);
}

TEST(Plat, NullAndNegativeClosesDoNothing) {
  plat_closedir(nullptr);
  plat_fclose(nullptr);
  plat_sock_close(-1);
  plat_sock_close(-2);
}

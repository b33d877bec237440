// The platform layer: the one place that calls the operating system for
// threads, locks, clocks, sleeping, socket readiness, randomness, host
// identity and files.  Each function is a thin wrapper with fixed settings.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/plat.h"
#include "base/text.h"

// ---- networking and errors -------------------------------------------------

int plat_net_init(void) {
  // Writing to a socket whose peer has closed raises this signal, which by default ends the
  // process. Once it is ignored, the write fails with EPIPE instead. The setting covers the whole
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

int plat_ipv4_ifaces(plat_iface *out, int cap) {
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  int n = 0;
  for (ifaddrs *i = all; i && n < cap; i = i->ifa_next) {
    // Some entries carry no address at all, so the pointer is tested before the family. An
    // interface with several IPv4 addresses is listed once for each, so a name can repeat in out.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    plat_iface &f = out[n++];
    f = plat_iface{};
    std::snprintf(f.name, sizeof f.name, "%s", i->ifa_name);
    f.index = if_nametoindex(i->ifa_name);
    f.addr = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
    f.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    f.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    f.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
  }
  freeifaddrs(all);
  return n;
}

void plat_sock_close(sock_t s) {
  // A negative descriptor means no socket, so a caller may pass one that was never opened.
  if (s >= 0) close(s);
}

int plat_sock_errno(void) { return errno; }

int plat_poll1(sock_t s, int want, int timeout_ms) {
  struct pollfd p = {};
  p.fd = s;
  if (want & 1) p.events |= POLLIN;
  if (want & 2) p.events |= POLLOUT;
  int r = poll(&p, 1, timeout_ms);
  // A signal looks like a timeout to the caller, so 0 can come back before timeout_ms has passed.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  int bits = 0;
  // poll reports errors and hangups even when they were not asked for. They count as readable, so
  // bit 1 can be set when want was only 2, and the caller's next read finds the cause.
  if (p.revents & (POLLIN | POLLERR | POLLHUP)) bits |= 1;
  if (p.revents & POLLOUT) bits |= 2;
  return bits;
}

// ---- threads, locks, once --------------------------------------------------

int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg) {
  pthread_attr_t a;
  if (pthread_attr_init(&a) != 0) return -1;
  int rc = pthread_attr_setstacksize(&a, PLAT_THREAD_STACK);
  if (rc == 0) rc = pthread_create(t, &a, fn, arg);
  // The attributes matter only while the thread is being created, so they are released whether or
  // not that worked.
  pthread_attr_destroy(&a);
  return rc == 0 ? 0 : -1;
}

void plat_thread_join(plat_thread t) { pthread_join(t, nullptr); }

void plat_mutex_init(plat_mutex *m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  // A thread may take a lock it already holds, but must unlock once for each time it locked.
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void plat_mutex_destroy(plat_mutex *m) { pthread_mutex_destroy(m); }
void plat_lock(plat_mutex *m) { pthread_mutex_lock(m); }
void plat_unlock(plat_mutex *m) { pthread_mutex_unlock(m); }
void plat_once(plat_once_t *o, void (*fn)(void)) { pthread_once(o, fn); }

// ---- condition variables ---------------------------------------------------

void plat_cond_init(plat_cond *c) { pthread_cond_init(c, nullptr); }
void plat_cond_destroy(plat_cond *c) { pthread_cond_destroy(c); }
void plat_cond_broadcast(plat_cond *c) { pthread_cond_broadcast(c); }

void plat_deadline(int64_t s, long ns, int ms, int64_t *out_s, long *out_ns) {
  s += ms / 1000;
  ns += static_cast<long>(ms % 1000) * 1000000L;
  // Both parts are below one second, so one carry is enough. From 10 s and 900000000 ns, a wait of
  // 1250 ms gives 11 s and 1150000000 ns, which becomes 12 s and 150000000 ns.
  if (ns >= 1000000000L) {
    s += 1;
    ns -= 1000000000L;
  }
  *out_s = s;
  *out_ns = ns;
}

// The caller must hold m, locked once only, since the wait may give up a single level of a
// recursive lock. A broadcast, a timeout and a spurious wakeup all return alike, so the caller has
// to test its condition again.
void plat_cond_wait_ms(plat_cond *c, plat_mutex *m, int ms) {
  struct timespec now;
  // plat_cond_init sets no clock attribute, so the deadline is measured on the realtime clock. A
  // monotonic reading would not match it.
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t s;
  long ns;
  plat_deadline(now.tv_sec, now.tv_nsec, ms, &s, &ns);
  struct timespec dl;
  dl.tv_sec = static_cast<time_t>(s);
  dl.tv_nsec = ns;
  pthread_cond_timedwait(c, m, &dl);
}

// ---- time --------------------------------------------------------------------

uint64_t plat_now_ms(void) {
  struct timespec t;
  // This clock is not moved by changes to the system time, so differences between readings are
  // usable as intervals.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

int64_t plat_wall_s(void) { return static_cast<int64_t>(time(nullptr)); }

void plat_sleep_ms(int ms) {
  struct timespec req, rem;
  req.tv_sec = ms / 1000;
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&req, &rem) != 0) {
    // A negative ms gives an invalid request and ends here without sleeping. After a signal, the
    // loop goes on with the time that was left.
    if (errno != EINTR) return;
    req = rem;
  }
}

// ---- randomness and identity ---------------------------------------------------

namespace {

// The /dev/urandom descriptor: -2 before the first call, then the open
// descriptor or -1 when the open failed (never retried, never closed).
int s_urandom = -2;
pthread_once_t s_urandom_once = PTHREAD_ONCE_INIT;

void urandom_open() { s_urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC); }

char s_os_name[PLAT_OS_NAME_CAP];
pthread_once_t s_os_name_once = PTHREAD_ONCE_INIT;

void os_name_fill() {
  struct utsname u;
  // The precisions limit the text to 30 + 1 + 40 = 71 characters, which fits the buffer with its
  // terminator.
  if (uname(&u) == 0)
    std::snprintf(s_os_name, sizeof s_os_name, "%.30s/%.40s", u.sysname, u.release);
  else
    std::snprintf(s_os_name, sizeof s_os_name, "POSIX/1");
}

}  // namespace

uint32_t plat_random32(void) {
  pthread_once(&s_urandom_once, urandom_open);
  if (s_urandom >= 0) {
    uint32_t v;
    if (read(s_urandom, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) return v;
  }
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Reached when the device could not be opened or gave fewer than four bytes. The process id
  // keeps two processes that read the same clock value from getting the same result.
  uint32_t x = static_cast<uint32_t>(t.tv_nsec) * 0x9E3779B1u;
  return x ^ static_cast<uint32_t>(getpid());
}

int plat_hostname(char *buf, size_t n) {
  if (gethostname(buf, n) == 0) {
    // A name cut to fit may come back without a terminator. n must be at least 1.
    buf[n - 1] = 0;
    return 0;
  }
  copy_field(buf, n, "localhost");
  return -1;
}

const char *plat_os_name(void) {
  pthread_once(&s_os_name_once, os_name_fill);
  return s_os_name;
}

// ---- files and directories ---------------------------------------------------

int plat_stat(const char *path, plat_stat_t *st, int follow) {
  std::memset(st, 0, sizeof *st);
  struct stat l;
  if (lstat(path, &l) != 0) return -1;
  // This comes from lstat even when follow is set, so a followed link to a directory has both
  // is_link and is_dir set. A dangling link then returns -1 with is_link already 1.
  st->is_link = S_ISLNK(l.st_mode) ? 1 : 0;
  struct stat f;
  const struct stat *r = &l;
  if (follow) {
    if (stat(path, &f) != 0) return -1;
    r = &f;
  }
  st->is_dir = S_ISDIR(r->st_mode) ? 1 : 0;
  st->is_file = S_ISREG(r->st_mode) ? 1 : 0;
  st->size = static_cast<long long>(r->st_size);
  st->mtime = static_cast<int64_t>(r->st_mtim.tv_sec);
  st->dev = static_cast<uint64_t>(r->st_dev);
  st->ino = static_cast<uint64_t>(r->st_ino);
  return 0;
}

// The result is allocated by realpath, and the caller releases it with free.
char *plat_realpath(const char *path) { return realpath(path, nullptr); }

plat_dir *plat_opendir(const char *path) {
  DIR *d = opendir(path);
  if (!d) return nullptr;
  plat_dir *r = static_cast<plat_dir *>(lq_malloc(sizeof *r));
  if (!r) {
    closedir(d);
    return nullptr;
  }
  r->d = d;
  return r;
}

const char *plat_readdir(plat_dir *d, int *hidden) {
  for (;;) {
    struct dirent *e = readdir(d->d);
    // The end of the directory and a read error both give NULL.
    if (!e) return nullptr;
    const char *n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (hidden) *hidden = 0;
    // The name lives in the directory stream, so it must be copied if it is needed after the next
    // read or the close.
    return n;
  }
}

void plat_closedir(plat_dir *d) {
  if (!d) return;
  closedir(d->d);
  std::free(d);
}

plat_file *plat_fopen_read(const char *path) {
  int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  plat_file *f = static_cast<plat_file *>(lq_malloc(sizeof *f));
  if (!f) {
    close(fd);
    return nullptr;
  }
  f->fd = fd;
  return f;
}

long long plat_fread_at(plat_file *f, long long off, void *buf, size_t n) {
  for (;;) {
    // pread leaves the descriptor's own position alone, so reads at different offsets do not
    // disturb each other. The result may be less than n, and is 0 at the end of the file.
    ssize_t r = pread(f->fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<long long>(r);
    if (errno != EINTR) return -1;
  }
}

void plat_fclose(plat_file *f) {
  if (!f) return;
  close(f->fd);
  std::free(f);
}

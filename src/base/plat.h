// The platform layer: threads, locks, clocks, sockets, randomness, host
// identity and files, each a thin wrapper over the operating system.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <pthread.h>

typedef int sock_t;
typedef pthread_t plat_thread;
typedef pthread_mutex_t plat_mutex;
typedef pthread_once_t plat_once_t;
typedef pthread_cond_t plat_cond;
#define PLAT_ONCE_INIT PTHREAD_ONCE_INIT

struct plat_stat_t {
  int is_dir;
  int is_file;
  int is_link;
  int hidden;
  long long size;
  int64_t mtime;
  uint64_t dev;
  uint64_t ino;
};

struct plat_dir {
  DIR *d;
};

struct plat_file {
  int fd;
};

// Stack size of every thread started through plat_thread_start.
constexpr size_t PLAT_THREAD_STACK = 1048576;
// Capacity of the process-wide text behind plat_os_name.
constexpr size_t PLAT_OS_NAME_CAP = 96;

// One IPv4 address of a network interface, as the system lists it.
constexpr size_t PLAT_IFNAME_CAP = 16;  // IFNAMSIZ
struct plat_iface {
  char name[PLAT_IFNAME_CAP];
  unsigned index;
  uint32_t addr;  // network byte order
  bool up, multicast, loopback;
};

int plat_net_init(void);
// Lists at most cap IPv4 interface addresses into out; returns how many,
// or -1 when the system cannot list them.
int plat_ipv4_ifaces(plat_iface *out, int cap);
void plat_sock_close(sock_t s);
int plat_sock_errno(void);
int plat_poll1(sock_t s, int want, int timeout_ms);

int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg);
void plat_thread_join(plat_thread t);
void plat_mutex_init(plat_mutex *m);
void plat_mutex_destroy(plat_mutex *m);
void plat_lock(plat_mutex *m);
void plat_unlock(plat_mutex *m);
void plat_once(plat_once_t *o, void (*fn)(void));

void plat_cond_init(plat_cond *c);
void plat_cond_destroy(plat_cond *c);
void plat_cond_broadcast(plat_cond *c);
void plat_cond_wait_ms(plat_cond *c, plat_mutex *m, int ms);
// The absolute deadline plat_cond_wait_ms waits for, from a clock reading
// (s, ns) and a wait of ms >= 0 milliseconds; exposed so it can be tested.
void plat_deadline(int64_t s, long ns, int ms, int64_t *out_s, long *out_ns);

uint64_t plat_now_ms(void);
int64_t plat_wall_s(void);
void plat_sleep_ms(int ms);

uint32_t plat_random32(void);
int plat_hostname(char *buf, size_t n);
const char *plat_os_name(void);

int plat_stat(const char *path, plat_stat_t *st, int follow);
char *plat_realpath(const char *path);
plat_dir *plat_opendir(const char *path);
const char *plat_readdir(plat_dir *d, int *hidden);
void plat_closedir(plat_dir *d);
plat_file *plat_fopen_read(const char *path);
long long plat_fread_at(plat_file *f, long long off, void *buf, size_t n);
void plat_fclose(plat_file *f);

// Holds a plat_mutex for the lifetime of a scope.
class plat_guard {
 public:
  explicit plat_guard(plat_mutex *m) : m_(m) { plat_lock(m_); }
  ~plat_guard() { plat_unlock(m_); }
  plat_guard(const plat_guard &) = delete;
  plat_guard &operator=(const plat_guard &) = delete;

 private:
  plat_mutex *m_;
};

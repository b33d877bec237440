// What the search loop costs per datagram it receives: poll, read, parse
// and, for a reply of a known device, the registry's refresh under the
// library lock.  A device thread answers the first M-SEARCH with a stream
// of datagrams sent to the searching socket; the figure is the searching
// thread's CPU time, less that of a search that receives nothing, divided
// by the datagrams it took in.  The program sends SSDP multicast, so it
// runs only inside a namespace of its own (scripts/netns-run.sh) and skips
// itself anywhere else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../tests/netns_guard.h"
#include "lqdmc.h"
#include "velkor-io.h"

namespace {

const char LOCATION[] = "http://127.0.0.1:8200/rootDesc.xml";
const char DESC[] =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>Bench</friendlyName><UDN>uuid:4d696e69-444c-164e-9d41-b827eb1e2f3a</UDN>"
    "</device></root>";
// A MiniDLNA-style reply of the device the registry knows.
const char REPLY[] =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1810\r\nDATE: Tue, 04 Jun 2024 18:22:31 GMT\r\n"
    "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "USN: uuid:4d696e69-444c-164e-9d41-b827eb1e2f3a::urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "EXT:\r\nSERVER: Linux/6.1.21 DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.3\r\n"
    "LOCATION: http://127.0.0.1:8200/rootDesc.xml\r\nContent-Length: 0\r\n\r\n";
// Another control point's request: read and dropped.
const char OTHER[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: ssdp:all\r\nUSER-AGENT: Android/14 UPnP/1.1 Player/2.0\r\n\r\n";

constexpr int STREAM = 20000;
constexpr int LISTEN_MS = 600;

int get(void *, const char *url, char **body, long *code, char **) {
  if (std::strcmp(url, LOCATION) != 0) return -1;
  *body = strdup(DESC);
  *code = 200;
  return 0;
}
void release(void *, void *p) { free(p); }

double thread_cpu_s() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Datagrams the namespace's UDP layer dropped for a full receive queue.
long udp_drops() {
  std::ifstream f("/proc/net/snmp");
  std::string line, names;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stol(value);
  }
  return 0;
}

// The device side: waits for the last M-SEARCH of the search's second round
// (a server search sends four), then sends `count` copies of `text` to the
// socket they came from, in bursts the search keeps up with.
void device(const char *text, int count, std::atomic<bool> *ready) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1900);
  bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ip_mreq m{};
  inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  *ready = true;
  sockaddr_in from{};
  for (int seen = 0; seen < 4;) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) {
      close(rx);
      close(tx);
      return;
    }
    char buf[2048];
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n > 9 && std::memcmp(buf, "M-SEARCH ", 9) == 0) seen++;
  }
  if (from.sin_addr.s_addr == 0) from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t len = std::strlen(text);
  for (int i = 0; i < count; i++) {
    sendto(tx, text, len, 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::microseconds(400));
  }
  close(rx);
  close(tx);
}

// CPU time of one search that receives `count` copies of `text`.
double search_cpu(const char *text, int count, long *dropped) {
  std::atomic<bool> ready{false};
  std::thread dev;
  if (count > 0) {
    dev = std::thread(device, text, count, &ready);
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  long d0 = udp_drops();
  double c0 = thread_cpu_s();
  lqdmc_discover(1, LISTEN_MS);
  double c1 = thread_cpu_s();
  if (dev.joinable()) dev.join();
  *dropped = udp_drops() - d0;
  return c1 - c0;
}

double idle_cpu() {
  static double idle = [] {
    long d;
    return search_cpu(nullptr, 0, &d);
  }();
  return idle;
}

void run(benchmark::State &state, const char *text) {
  double per = 0;
  long dropped = 0;
  for (auto _ : state) {
    long d;
    double cpu = search_cpu(text, STREAM, &d) - idle_cpu();
    dropped += d;
    long got = STREAM - d;
    per = got > 0 ? cpu / static_cast<double>(got) : 0;
    state.SetIterationTime(per);
  }
  state.counters["ns_per_datagram"] = per * 1e9;
  state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_search_known_reply(benchmark::State &state) { run(state, REPLY); }
void BM_search_foreign_msearch(benchmark::State &state) { run(state, OTHER); }

BENCHMARK(BM_search_known_reply)->UseManualTime()->Iterations(2)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_search_foreign_msearch)->UseManualTime()->Iterations(2)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char **argv) {
  std::string why = netns_refusal();
  if (!why.empty()) {
    std::fprintf(stderr,
                 "bench_search: skipped: %s; it sends SSDP multicast and runs only through "
                 "scripts/netns-run.sh\n",
                 why.c_str());
    return 0;
  }
  velkor_io io{};
  io.http_get = get;
  io.free_buf = release;
  lqdmc_set_io(&io);
  if (lqdmc_fake_ssdp(REPLY, nullptr) != 0) {
    std::fprintf(stderr, "bench_search: %s\n", lqdmc_last_error());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The guard of every program that sends SSDP multicast: it runs only inside
// a network namespace of its own whose one interface is the loopback (as
// scripts/netns-run.sh makes it), so no M-SEARCH or announcement of a test
// can ever reach a real network.
#pragma once

#include <net/if.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Why a process whose interfaces are `names` must not send multicast, or ""
// when the loopback is its only interface.
inline std::string netns_refusal_for(const std::vector<std::string> &names) {
  if (names.empty()) return "no network interface at all";
  for (const std::string &n : names)
    if (n != "lo") return "interface " + n + " is present";
  if (names.size() != 1) return "more than one interface";
  return "";
}

// The interface names of this process's network namespace.
inline bool netns_interfaces(std::vector<std::string> *names) {
  struct if_nameindex *ifs = if_nameindex();
  if (!ifs) return false;
  for (struct if_nameindex *i = ifs; i->if_index != 0 && i->if_name; i++) names->push_back(i->if_name);
  if_freenameindex(ifs);
  return true;
}

// Why this process must not send multicast, or "" when it may.  Besides the
// interfaces, the namespace must not be the one of process 1 (the machine's
// or the container's own), whenever that one can be examined.
inline std::string netns_refusal(void) {
  std::vector<std::string> names;
  if (!netns_interfaces(&names)) return "interfaces cannot be listed";
  std::string why = netns_refusal_for(names);
  if (!why.empty()) return why;
  struct stat self{}, init{};
  if (stat("/proc/self/ns/net", &self) == 0 && stat("/proc/1/ns/net", &init) == 0 &&
      self.st_dev == init.st_dev && self.st_ino == init.st_ino)
    return "this is the network namespace of process 1";
  return "";
}

// Ends the process before anything is sent unless it may send multicast.
inline void netns_guard_or_exit(const char *program) {
  std::string why = netns_refusal();
  if (why.empty()) return;
  std::fprintf(stderr,
               "netns guard: refusing to run %s: %s; it sends SSDP multicast and runs only "
               "through scripts/netns-run.sh\n",
               program, why.c_str());
  std::exit(1);
}

// Devices as the user names them: a UDN, a friendly name (any letter case,
// or a prefix that only one device has), or a description URL; and the
// small cache of description URLs that lets a name be found again without
// a search.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum { KIND_ANY = 0, KIND_SERVER = 1, KIND_RENDERER = 2 };

struct Dev {
  std::string udn, name, manufacturer, model, location, device_type;
  int kind = 0;
  long long expires_ms = -1;
  std::vector<std::pair<std::string, std::string>> services;  // type, control URL
  std::string json;                                            // the library's text
};

// The devices the library knows, in a stable order (kind, name, UDN).
std::vector<Dev> devices_known();

// The device the argument names, of the wanted kind; looks in the
// registry, then in the cache, then searches.  Failure ends the program
// with a message listing what was found (an ambiguous name exits 2).
Dev device_resolve(const std::string &arg, int want_kind, const std::string &cmd);

// Adds a device to the registry by injecting a search reply for it, as if
// it had answered a search; false with the library's message in err.
bool device_inject(const std::string &location, const std::string &udn,
                   const std::string &device_type, std::string &err);

// Remembers these devices' description URLs in the cache (unless
// --no-cache or a replay).
void cache_remember(const std::vector<Dev> &devs);
// Marks a device as one that worked (browsed or cast to): the cache keeps
// such devices over ones only seen.
void cache_worked(const Dev &d);
// The cache file's path ("" when there is no home for it).
std::string cache_path();

// "media server", "renderer", ...
const char *kind_word(int kind);
// "192.0.2.7:8200" from "http://192.0.2.7:8200/desc.xml".
std::string host_port(const std::string &url);
// The registry key of a UDN or USN: after "uuid:", up to "::", lower case.
std::string udn_key(const std::string &s);

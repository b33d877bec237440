// Listening for SSDP announcements: devices that come, go, reboot or change
// while the host runs, kept true in the registry.
#pragma once

#include <cstddef>

// Accepted listening times of one call, in milliseconds: an hour at most,
// so a host's call always comes back to it.
constexpr int LISTEN_MIN_MS = 0;
constexpr int LISTEN_MAX_MS = 3600000;

// Listens on the group port of every interface ssdp_if names for up to
// timeout_ms, handing every announcement (alive, update, byebye) and stray
// search reply to the registry, and removing expired devices as it goes.
// Returns early when ssdp_listen_stop is called.  Returns the number of
// registry changes made meanwhile (0 or more), or -1 (bad interface
// address) or -3 (network failure) with the message in err.
int ssdp_listen_live(int timeout_ms, char *err, size_t errn);
// Makes every listen in progress return within one wait slice.
void ssdp_listen_stop(void);

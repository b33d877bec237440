// What the casting commands share: cmd_cast.cpp (cast, play, pause, stop,
// seek, next, skip) and cmd_status.cpp (status, caps, volume, mute, sink).
#pragma once

#include <string>

#include "devices.h"
#include "lqdmc.h"

// Makes the named renderer, and only that one, castable; failure ends the
// program.
void allow_only(const Dev &r);

// The failure of an action on the renderer, which ends the program: the
// library's message with a hint chosen by what the renderer said (its state
// for a 701 or 705, its formats for a 714, what was sent for a 402 or 718).
// sent says what the action carried; service picks the words of the codes.
[[noreturn]] void fail_action(const Dev &r, const std::string &what, int rc, const std::string &action,
                              const std::string &sent, int service = LQDMC_UPNP_AVTRANSPORT);

// Says that an action on the renderer was done: a line, or a JSON line.
struct Reply {
  const Dev &r;
  void done(const char *action, const std::string &detail = "");
};

// "Now playing": one read of everything a player's screen shows of a
// renderer, from the fewest exchanges, and what changed since the last
// read of the same renderer.
#pragma once

#include <cstddef>

#include "base/text.h"

// lqdmc_cast_poll: the JSON text in the result slot, or "" with the
// message and the code written when nothing at all could be read.  Takes
// g_lock briefly, never across an exchange.
const char *cast_poll(const char *udn);

// What a TrackMetaData document says of the track: its first item's title,
// artists (upnp:artist, else dc:creator), album, first album art and
// class.  Appends the JSON object to b and returns 0, or returns -1 (b
// untouched) with the message in err for a text that is not DIDL-Lite.
int track_json(sbuf *b, const char *didl, size_t len, char *err, size_t errn);

// Forgets every renderer's last poll (tests).
void poll_forget(void);

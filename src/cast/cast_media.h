// Casting as a player wants it: one call that stops what the renderer is
// playing, picks the name of the format the renderer knows, tries the
// metadata documents renderers are known to insist on, plays and waits
// until the renderer says PLAYING.  Built on the same guard and the same
// actions as transport control, on a path of its own that reads the UPnP
// error of a Fault sent with status 500.
#pragma once

#include <cstdint>

// Steps that the flags of cast_media turn off; the values are those of the
// public LQDMC_CAST_* constants.
constexpr int CAST_NO_STOP = 1;    // no state read and Stop before the URI
constexpr int CAST_NO_SINK = 2;    // keep the given MIME type as it is
constexpr int CAST_NO_LADDER = 4;  // one metadata document only
constexpr int CAST_NO_WAIT = 8;    // return once Play is accepted
constexpr int CAST_FLAGS_ALL = CAST_NO_STOP | CAST_NO_SINK | CAST_NO_LADDER | CAST_NO_WAIT;

// The metadata documents, in the order they are tried.
constexpr int CAST_META_FULL_DLNA = 0;  // with the DLNA protocolInfo flags
constexpr int CAST_META_PLAIN = 1;      // the document cast_set_uri sends
constexpr int CAST_META_MINIMAL = 2;    // title and res only
constexpr int CAST_META_EMPTY = 3;      // no metadata at all
constexpr int CAST_META_COUNT = 4;

// Casts url to the renderer.  0 with the JSON text of what was done in the
// result slot, or a negative code with every attempt named in the error
// text; the last code is set either way.  Takes g_lock briefly, never
// across an exchange.  A subtitle (sub_url not NULL or "", of type
// sub_mime, NULL or "" for text/srt) goes into the full-dlna and spec
// documents; the minimal and empty ones stay without it.
int cast_media(const char *udn, const char *url, const char *mime, const char *title, int flags,
               const char *sub_url = nullptr, const char *sub_mime = nullptr);

// The clock and the pause of the bounded waits, for tests that must not
// wait: now returns milliseconds, pause sleeps for ms.  NULL for either
// restores the platform's.
void cast_media_clock(uint64_t (*now)(void), void (*pause)(int ms));
// Forgets every renderer's remembered metadata, MIME type and Sink list.
void cast_media_forget(void);

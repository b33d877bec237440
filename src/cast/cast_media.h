// Casting as a player wants it: one call that stops what the renderer is
// playing, picks the name of the format the renderer knows, tries the
// metadata documents renderers are known to insist on, plays and waits
// until the renderer says PLAYING.  Built on the same guard and the same
// actions as transport control, on a path of its own that reads the UPnP
// error of a Fault sent with status 500.
#pragma once

#include <cstddef>
#include <cstdint>

#include "discovery/device.h"

// Steps that the flags of cast_media turn off; the values are those of the
// public LQDMC_CAST_* constants.
constexpr int CAST_NO_STOP = 1;    // no state read and Stop before the URI
constexpr int CAST_NO_SINK = 2;    // keep the given MIME type as it is
constexpr int CAST_NO_LADDER = 4;  // one metadata document only
constexpr int CAST_NO_WAIT = 8;    // return once Play is accepted
constexpr int CAST_FLAGS_ALL = CAST_NO_STOP | CAST_NO_SINK | CAST_NO_LADDER | CAST_NO_WAIT;

// The distinct MIME types of one Sink list, each followed by a comma.  A
// renderer lists a few dozen; the ones beyond this are not kept.
constexpr size_t SINK_MIMES_CAP = 4096;

// The metadata documents, in the order they are tried.
constexpr int CAST_META_FULL_DLNA = 0;  // with the DLNA protocolInfo flags
                                        // (an item's own document for cast_item)
constexpr int CAST_META_PLAIN = 1;      // the document cast_set_uri sends
constexpr int CAST_META_MINIMAL = 2;    // title and res only
constexpr int CAST_META_EMPTY = 3;      // no metadata at all
constexpr int CAST_META_COUNT = 4;

// Casts url to the renderer.  0 with the JSON text of what was done in the
// result slot, or a negative code with every attempt named in the error
// text; the last code is set either way.  The whole call is bounded by the
// configuration's cast_deadline_ms, checked before every exchange and
// wait.  Takes g_lock briefly, never across an exchange.  A subtitle
// (sub_url not NULL or "", of type sub_mime, NULL or "" for text/srt) goes
// into the full-dlna and plain documents; the minimal and empty ones stay
// without it.
int cast_media(const char *udn, const char *url, const char *mime, const char *title, int flags,
               const char *sub_url = nullptr, const char *sub_mime = nullptr);
// Record i of the item table cast through the same steps, with its best
// resource, that resource's protocolInfo and a document made of the
// record's metadata as the first document tried ("item").
int cast_item(const char *udn, int i, int flags);
// SetNextAVTransportURI with the guard, the MIME type and the metadata
// documents of cast_media (no Stop, no Play).  0 with {"mime","metadata",
// "attempts"} in the result slot.  LQDMC_E_UNKNOWN ("renderer has no
// SetNextAVTransportURI") when its description lacks the action or it
// answers UPnP error 401 or 602.
int cast_next(const char *udn, const char *url, const char *mime, const char *title);

// The renderer's Sink list as MIME types (each followed by ','), from
// memory or read once for this description.  0, or -1 when it could not be
// read (out is then "").
int cast_sink_of(const device_t &d, char (&out)[SINK_MIMES_CAP]);

// The clock and the pause of the bounded waits, for tests that must not
// wait: now returns milliseconds, pause sleeps for ms.  NULL for either
// restores the platform's.
void cast_media_clock(uint64_t (*now)(void), void (*pause)(int ms));
// Forgets every renderer's remembered metadata, MIME type and Sink list.
void cast_media_forget(void);

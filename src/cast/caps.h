// What a renderer can do, read from its service descriptions (the SCPD
// documents its description lists) once per renderer and description:
// the actions of AVTransport and RenderingControl, the seek modes, the play
// modes and the volume range.
#pragma once

#include <cstddef>

#include "discovery/device.h"

// Bytes of each kept list, names each followed by ','.  A renderer's two
// services have a few dozen actions of under 32 bytes each; the mode lists
// are a handful of short words.  Names beyond the room are not kept.
constexpr size_t CAPS_ACTIONS_CAP = 1536;
constexpr size_t CAPS_MODES_CAP = 512;
// Bytes of a name kept (action names, modes): the standard ones are under
// 32, vendors' a little longer.
constexpr size_t CAPS_NAME_MAX = 63;

struct cast_caps {
  int avt_read;  // the AVTransport description was read
  int rc_read;   // the RenderingControl description was read
  char actions[CAPS_ACTIONS_CAP];  // both services' actions, each followed by ','
  char seek_modes[CAPS_MODES_CAP];  // A_ARG_TYPE_SeekMode's allowed values
  char play_modes[CAPS_MODES_CAP];  // CurrentPlayMode's allowed values
  int vol_known;                    // Volume has an allowedValueRange
  int vol_min, vol_max, vol_step;
};

// Reads one SCPD document into c: its actions are added to c->actions and
// the state variables above fill their fields.  0, or -1 with the message
// in err for a document that is no XML.  No lock, no exchange.
int caps_parse_scpd(const char *xml, size_t len, cast_caps *c, char *err, size_t errn);

// The capabilities of d: from memory when they were read for this
// description, else, when fetch is set, from its SCPD documents fetched
// with the host transport (no lock held then).  1 with *out filled when at
// least one description was read, else 0 (nothing to read, every fetch
// failed, or fetch not set); a failure is no error of the caller's.
int caps_of(const device_t &d, cast_caps *out, bool fetch);

// Whether a name is in one of the lists above (exact, letter case kept).
bool caps_list_has(const char *list, const char *name);

// lqdmc_cast_caps: the JSON text of the renderer's capabilities in the
// result slot, or "" with the message and the code on failure.
const char *cast_caps_json(const char *udn);

// Forgets every renderer's capabilities (tests).
void caps_forget(void);

/*
 * lqrch.h - the content-source handler table for UPnP media servers.
 *
 * A player's remote-source framework loads one handler table per kind of
 * source and drives the source through its four operations.  This library's
 * table has the runtime type "DLNA".  Every operation takes and returns JSON
 * texts, runs on the caller's thread and blocks until done.
 *
 * Output rule shared by the operations: each writes a 0-terminated text of
 * at most cap - 1 bytes into out (when out is not NULL and cap > 0) and
 * returns an LQRCH_ code.  On every failure that text is "", in particular
 * when the result does not fit (cap below its length + 1), which gives
 * LQRCH_E_BUFFER.  out stays the caller's; nothing returned needs freeing.  Messages go to the library's
 * error text (lqdmc_last_error in lqdmc.h).
 *
 * JSON in is standard JSON (no comments, no trailing commas, valid UTF-8);
 * a NULL text counts as empty, which is not JSON.  JSON out is compact, with
 * members in the documented order; text that is not valid UTF-8 is never
 * written.
 */
#ifndef LQRCH_H
#define LQRCH_H

#include <stddef.h>
#include <stdint.h>

#include "velkor-io.h"

#if defined(__GNUC__)
#define LQRCH_API __attribute__((visibility("default")))
#else
#define LQRCH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the handler's operations. */
#define LQRCH_OK 0
#define LQRCH_E_AUTH (-1)          /* the server answered HTTP 401 or 403 */
#define LQRCH_E_NOTFOUND (-2)      /* server or object unknown; entry not listed */
#define LQRCH_E_RATE (-3)          /* never produced by the "DLNA" handler */
#define LQRCH_E_NETWORK (-4)       /* any other failure of the browse */
#define LQRCH_E_PROTOCOL (-5)      /* unusable answer; JSON could not be written */
#define LQRCH_E_NOTSUPPORTED (-6)  /* download */
#define LQRCH_E_REFUSED_WRITE (-7) /* never produced by the "DLNA" handler */
#define LQRCH_E_CONFIG (-8)        /* settings or entry JSON unusable */
#define LQRCH_E_BUFFER (-9)        /* the output does not fit cap */

/*
 * Settings JSON of the "DLNA" handler: an object with "UDN" (string, the
 * server's UDN, required, non-empty; at most 79 bytes are used) and, for
 * listing, "ObjectID" (string, the default folder, optional).  Names match
 * exactly, in letter case too; the first member of a name counts; other
 * members are ignored.
 */
typedef struct lqrch_handler {
  /* Name of the source kind: "DLNA". */
  const char *runtime_type;
  /* Capability word for the host framework: 0x23. */
  uint32_t caps;
  /* Checks settings_json and writes {"RuntimeType":"DLNA","UDN":...}.  io is
   * not used and the server need not be known.  out NULL or cap <= 0:
   * validation only, LQRCH_OK.  Codes: LQRCH_OK, LQRCH_E_CONFIG (not an
   * object, or no usable "UDN"), LQRCH_E_BUFFER, LQRCH_E_PROTOCOL. */
  int (*validate)(const velkor_io *io, const char *settings_json, char *out, int cap);
  /* Lists folder_id (NULL or "": the settings' "ObjectID", else "0", the
   * root) of the server in the settings, through io for the duration of the
   * call (io NULL: the transport installed in the library).  Writes an array
   * with one object per entry: "name", "path", "folder", "size" (-1 without
   * a resource), "backend_id", "locator" ("" without a resource).  A "name"
   * whose title is not UTF-8 shows each bad sequence as U+FFFD; an id or
   * locator that is not UTF-8 fails the listing (LQRCH_E_PROTOCOL).  The
   * listing stays in the library's item table for stream_url.  Codes:
   * LQRCH_OK, LQRCH_E_CONFIG, LQRCH_E_AUTH, LQRCH_E_NOTFOUND,
   * LQRCH_E_PROTOCOL, LQRCH_E_NETWORK, LQRCH_E_BUFFER (also for out NULL or
   * cap <= 0; the message names the size needed). */
  int (*list)(const velkor_io *io, const char *settings_json, const char *folder_id, char *out,
              int cap);
  /* Resolves an entry of the last listing (an object with "id",
   * "backend_id" or "path", the first non-empty one counting) to
   * {"url":...}.  io and settings_json are not used; no network exchange is
   * made.  Codes: LQRCH_OK, LQRCH_E_CONFIG, LQRCH_E_NOTFOUND (not in the last
   * listing, or no resource), LQRCH_E_BUFFER (also for out NULL or
   * cap <= 0), LQRCH_E_PROTOCOL. */
  int (*stream_url)(const velkor_io *io, const char *settings_json, const char *entry_json,
                    char *out, int cap);
  /* Always LQRCH_E_NOTSUPPORTED: media servers are streamed, not
   * downloaded.  out (when not NULL and cap > 0) is set to "". */
  int (*download)(const velkor_io *io, const char *settings_json, const char *config_json,
                  char *out, int cap);
} lqrch_handler;

/* The framework's standard entry: the library's constant "DLNA" table,
 * valid for the life of the process.  Never NULL. */
LQRCH_API const lqrch_handler *lqrch_get(void);

#ifdef __cplusplus
}
#endif

#endif /* LQRCH_H */

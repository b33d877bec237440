/*
 * lqdmc.h - public interface of libvelkor-lumeq-dlna-upnp-media-client.so
 *
 * A DLNA/UPnP media client: discovery of media servers and renderers,
 * ContentDirectory browsing, casting to allow-listed renderers, and a
 * scripted transport for running without a network.
 *
 * Conventions for every function below:
 *  - Calls are synchronous and run on the caller's thread; any thread may
 *    call at any time.
 *  - int results: 0, a count, an index or a state on success; a negative
 *    LQDMC_E_* code on failure, with a message in lqdmc_last_error().
 *  - const char * results are texts owned by the library.  The host never
 *    frees or changes them; each stays valid until the next call that
 *    writes the same buffer, so copy what you need to keep.  JSON-returning
 *    functions return "" (never NULL) on failure.
 *  - Text arguments are 0-terminated UTF-8; NULL is allowed wherever a
 *    function's comment says so and is otherwise reported as LQDMC_E_ARG.
 */
#ifndef LQDMC_H
#define LQDMC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LQDMC_API __attribute__((visibility("default")))
#else
#define LQDMC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codes ------------------------------------------------------------ */

enum {
  LQDMC_OK = 0,
  LQDMC_E_ARG = -1,          /* bad argument, index out of range, not found */
  LQDMC_E_SSDP_OFF = -2,     /* SSDP search disabled (scripted mode) */
  LQDMC_E_NET = -3,          /* network or transport failure, bad HTTP status */
  LQDMC_E_UNKNOWN = -4,      /* unknown device or object */
  LQDMC_E_NOMEM = -5,        /* out of memory */
  LQDMC_E_UPNP = -6,         /* the device answered with a UPnP error */
  LQDMC_E_NOT_ALLOWED = -7,  /* renderer not on the cast allow-list */
  LQDMC_E_LIMIT = -8,        /* a fixed limit was reached, registration refused */
  LQDMC_E_DATA = -9,         /* malformed or unusable data from a device */
  LQDMC_E_CONFIG = -10,      /* configuration key or value rejected */
  LQDMC_E_NO_BUILTIN = -11,  /* no built-in HTTP transport */
  LQDMC_E_AUTH = -12         /* the device answered HTTP 401 or 403 */
};

/* ---- Frame ------------------------------------------------------------ */
/* These four never lock and never fail. */

/* The library's version text, "1.0.0".  Constant. */
LQDMC_API const char *lqdmc_version(void);

/* The message of the last failure (at most 1023 bytes), "" in a fresh
 * process.  Library-owned, never NULL; rewritten by the next failure.
 * A successful call leaves it in place. */
LQDMC_API const char *lqdmc_last_error(void);

/* The last code recorded by a function that records codes (see each
 * function), 0 in a fresh process. */
LQDMC_API int lqdmc_last_code(void);

/* The last JSON text produced: the heap result text (item lists, long
 * single-object texts) if there is one, otherwise the small result text.
 * Library-owned, never NULL, "" before any JSON-producing call. */
LQDMC_API const char *lqdmc_last_json(void);

/* ---- Configuration ---------------------------------------------------- */

/* Sets one setting from its text form.  Keys: "ssdp_group", "ssdp_port",
 * "ssdp_ttl", "browse_page", "browse_max_items", "browse_cache_ms",
 * "device_max", "desc_max_bytes", "ssdp_disable", "ssdp_if".
 * Integer values are clamped into their ranges; address keys take a dotted
 * IPv4 literal; ssdp_disable is 1 for "1" or "true", 0 otherwise.
 * value NULL restores defaults: the group or the interface alone for those
 * two keys, all eight integer settings together for any other key.
 * Returns 0, or LQDMC_E_CONFIG (also recorded as the last code) for a NULL
 * or unknown key or a rejected value, which leaves the setting unchanged. */
LQDMC_API int lqdmc_config(const char *key, const char *value);

/* ---- Transport selection ---------------------------------------------- */
/* (transport selection: declarations go here) */

/* ---- SSDP messages and URL resolution ---------------------------------- */
/* Parses one SSDP datagram given as a 0-terminated text (a text over
 * 4096 bytes is not a datagram and is refused).  On success returns 0,
 * records 0 as the last code, and leaves the message's JSON for
 * lqdmc_last_json():
 *   {"packet_kind":K,"st":"...","usn":"...","location":"...","max_age":S}
 * with K 1 for a search reply, 2 for ssdp:alive, 3 for ssdp:byebye; st is
 * the ST or NT header, max_age the CACHE-CONTROL lifetime in seconds (1800
 * when absent or outside 60..86400, 0 for a byebye).  Header bytes pass
 * through unchanged (JSON-escaped, not checked as UTF-8).
 * Returns LQDMC_E_ARG for a NULL packet (last code unchanged) or a text
 * that is not a search reply or NOTIFY alive/byebye (recorded), and
 * LQDMC_E_NOMEM (recorded) when the text could not be stored; the previous
 * JSON text then stays. */
LQDMC_API int lqdmc_parse_ssdp(const char *packet);

/* Resolves the reference ref (absolute, host-relative "/...", or relative
 * to the directory of base's path, "./" and "../" kept as written) against
 * the absolute URL base.  The result always carries the port (80, 443 for
 * https, or base's own) and is at most 1279 characters.
 * Returns a library-owned buffer valid until the next lqdmc_resolve_url
 * call; threads that call it concurrently must serialise their calls.
 * Returns NULL when base or ref is NULL or base is empty ("resolve: null
 * url"), or base has no "://" or an over-long scheme (15), host (255) or
 * path (1023) ("resolve: bad base url"); records no code.  ref may be "". */
LQDMC_API const char *lqdmc_resolve_url(const char *base, const char *ref);

/* ---- Device descriptions and registry ---------------------------------- */
/* (devices: declarations go here) */

/* ---- DIDL-Lite and item records ---------------------------------------- */
/* (didl: declarations go here) */

/* ---- Scripted transport ------------------------------------------------- */
/* (scripted transport: declarations go here) */

#ifdef __cplusplus
}
#endif

#endif /* LQDMC_H */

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

/* The message of the last failure (at most 1023 bytes of valid UTF-8:
 * quoted bytes that are not UTF-8 show as U+FFFD), "" in a fresh process.
 * Library-owned, never NULL; rewritten by the next failure.  A successful
 * call leaves it in place. */
LQDMC_API const char *lqdmc_last_error(void);

/* The last code recorded by a function that records codes (see each
 * function), 0 in a fresh process. */
LQDMC_API int lqdmc_last_code(void);

/* The UPnP error code the device sent (701, 714, ...) when the failure
 * lqdmc_last_code() records was a UPnP error, read from the Fault of the
 * device's answer whatever its HTTP status (devices send theirs with 500);
 * 0 for every other outcome, success included, and in a fresh process.
 * Set and cleared together with lqdmc_last_code(), by the same functions:
 * the code LQDMC_E_UPNP of an action, LQDMC_E_UNKNOWN of a browse refused
 * with a ContentDirectory error (701-710), and the code of a failed
 * lqdmc_cast_media whose last refusal was a UPnP error come with it.
 * Never fails. */
LQDMC_API int lqdmc_last_upnp_code(void);

/* The last JSON text produced: the heap result text (item lists, long
 * single-object texts) if there is one, otherwise the small result text.
 * Library-owned, never NULL, "" before any JSON-producing call. */
LQDMC_API const char *lqdmc_last_json(void);

/* ---- Configuration ---------------------------------------------------- */

/* Sets one setting from its text form.  Keys: "ssdp_group", "ssdp_port",
 * "ssdp_ttl", "browse_page", "browse_max_items", "browse_cache_ms",
 * "device_max", "desc_max_bytes", "ssdp_disable", "ssdp_if",
 * "cast_deadline_ms", "url_policy".
 * Integer values are clamped into their ranges; address keys take a dotted
 * IPv4 literal; ssdp_disable is 1 for "1" or "true", 0 otherwise;
 * url_policy is "strict" (the default), "lan" or "open" (any other text is
 * refused), and says which URLs a device may make the library fetch or
 * post to:
 *   strict: a LOCATION is http:// on the address the reply came from; the
 *           URLBase, control and event URLs of a description are on its
 *           host and scheme; no URL carries userinfo; loopback, link-local,
 *           multicast and unspecified addresses only where the device
 *           answered from that address; host names are refused where an
 *           address is required;
 *   lan:    as strict, but these URLs may also name other hosts by a
 *           private address (10/8, 172.16/12, 192.168/16, fc00::/7), and
 *           https;
 *   open:   any well-formed URL.
 * Under every policy a device URL or service type with a control
 * character is refused (they go into request lines and headers).
 * value NULL restores defaults: the group, the interface or the policy
 * alone for those three keys, all eight integer settings together for any
 * other key.
 * Returns 0, or LQDMC_E_CONFIG (also recorded as the last code) for a NULL
 * or unknown key or a rejected value, which leaves the setting unchanged. */
LQDMC_API int lqdmc_config(const char *key, const char *value);

/* ---- Transport selection ---------------------------------------------- */
/* The record is declared in velkor-io.h. */
struct velkor_io;

/* Installs the host's HTTP transport.  The record is copied whole, so io
 * may point at a temporary; its ctx and callbacks must stay usable while
 * any call may use them, and must not be replaced while calls that use them
 * are in flight.  No field is checked (a NULL http_get or http_post makes
 * the exchanges that need it fail).  io NULL uninstalls.  Always 0. */
LQDMC_API int lqdmc_set_io(const struct velkor_io *io);

/* Selects the built-in HTTP transport.  There is none in this build:
 * returns LQDMC_E_NO_BUILTIN at once, writes no message and leaves the
 * transport chosen before in force. */
LQDMC_API int lqdmc_use_curl(void);

/* Selects the scripted transport (see "Scripted transport" below) and
 * disables live SSDP search ("ssdp_disable" becomes 1; selecting another
 * transport later does not clear it, lqdmc_config does).  Always 0. */
LQDMC_API int lqdmc_use_fake(void);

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

/* Resolves the reference ref (absolute: it starts with a scheme and ":";
 * network-path "//host/...", under base's scheme; host-relative "/...";
 * a query "?..." replacing base's; a fragment "#..."; or relative to the
 * directory of base's path, "./" and "../" kept as written) against the
 * absolute URL base.  base's userinfo never reaches the result, an IPv6
 * literal keeps its brackets ("http://[::1]:8200/..."), and base's query
 * and fragment are not part of its directory.  The result always carries
 * the port (80, 443 for https, or base's own) and is at most 1279
 * characters.
 * Returns a library-owned buffer valid until the next lqdmc_resolve_url
 * call; threads that call it concurrently must serialise their calls.
 * Returns NULL when base or ref is NULL or base is empty ("resolve: null
 * url"), or base has no "://" or an over-long scheme (15), host (255) or
 * path (1023) ("resolve: bad base url"); records no code.  ref may be "". */
LQDMC_API const char *lqdmc_resolve_url(const char *base, const char *ref);

/* ---- Device descriptions and registry ---------------------------------- */
/* A device's JSON text is one object with, in this order: "udn",
 * "kind" (1 media server, 2 media renderer, 0 not classified), "name",
 * "manufacturer", "model", "location", "device_type", "expires_ms" (the
 * remaining lifetime in milliseconds, negative once outlived, -1 when the
 * device never expires) and "services", an array of {"type","control"}
 * with absolute control URLs. */

/* Parses the UPnP device description xml, fetched from the URL location
 * ("" allowed: relative control URLs then stay as written), into a private
 * record; the registry is not touched.  xml or location NULL: LQDMC_E_ARG
 * (not recorded).  Returns 0 and leaves the device's JSON text (kind 0,
 * expires_ms -1) for lqdmc_last_json; records 0 as the last code.  An
 * unreadable description, or one without UDN or deviceType: LQDMC_E_DATA,
 * also recorded.  No memory for the text: LQDMC_E_NOMEM, also recorded. */
LQDMC_API int lqdmc_parse_description(const char *xml, const char *location);

/* Removes the devices whose announced lifetime has run out, then returns
 * the number of known devices.  Indices 0 .. count-1 are valid until the
 * next call that changes the registry (a removal moves the last device
 * into the freed index). */
LQDMC_API int lqdmc_device_count(void);

/* The index of the device with this UDN, compared in key form: the text
 * after "uuid:" (if present, written in lower case) up to any "::", without
 * regard to letter case; so a UDN, a bare UUID or a USN all find it.
 * udn NULL: LQDMC_E_ARG with a message.  Unknown: -1 without a message. */
LQDMC_API int lqdmc_find_device(const char *udn);

/* Removes the device with this UDN (compared as by lqdmc_find_device).
 * Returns 0; udn NULL: LQDMC_E_ARG; not known: LQDMC_E_UNKNOWN. */
LQDMC_API int lqdmc_forget(const char *udn);

/* Forgets every device, every queued description fetch and every host's
 * back-off. */
LQDMC_API void lqdmc_devices_clear(void);

/* The JSON text of device i (0 .. lqdmc_device_count()-1).  Library-owned,
 * valid until the next call that writes the result slot; a text too long
 * for the small result text is handed over whole as the heap result text,
 * which lqdmc_last_json then returns too.  An index out of range gives ""
 * and records LQDMC_E_ARG as the last code; a long text that could not be
 * stored for lack of memory gives "" with a message. */
LQDMC_API const char *lqdmc_device_json(int i);

/* ---- SSDP search -------------------------------------------------------- */

/* Searches the local network for devices and blocks the calling thread for
 * about timeout_ms (plus 100 ms), then goes on starting the description
 * fetches still queued for up to 3 s more (each may take the transport's
 * own time-out).  kind 1 asks for media servers, 2 for media renderers,
 * 3 for both; every media device that answers or announces itself meanwhile
 * is stored, whatever was asked for.  The requests go to "ssdp_group" and
 * "ssdp_port" through "ssdp_if"; replies and alive announcements of unknown
 * devices are gathered for the whole time, and their descriptions are
 * fetched through the current transport between datagrams, as
 * lqdmc_fetch_pending does (one host at a time, a failed host backed off,
 * the URL policy applied).  Expired devices are removed first and last.
 * Announcements heard meanwhile count as for lqdmc_listen: a byebye
 * removes its device, an update or a changed BOOTID / CONFIGID / LOCATION
 * reads it again.  "ssdp_if" "all" (the default) searches on every up,
 * multicast-capable IPv4 interface but the loopback (the loopback when it
 * is the only one).  Several threads may search at once.
 * Returns the number of known devices (0 or more), or, with a message and
 * the last code left unchanged: LQDMC_E_ARG for kind outside 1..3,
 * timeout_ms outside 100..30000 or an unusable "ssdp_if";
 * LQDMC_E_SSDP_OFF at once, without touching the network, when SSDP is
 * disabled (scripted mode); LQDMC_E_NET when a socket could not be made,
 * the port could not be bound ("bind PORT: ERRNO") or the group could not
 * be joined. */
LQDMC_API int lqdmc_discover(int kind, int timeout_ms);

/* lqdmc_discover for a host that lends threads: the same search, which
 * only gathers replies for timeout_ms and queues the descriptions of new
 * devices; it fetches none.  Threads of the host's (a pool of 4 to 8 does)
 * call lqdmc_fetch_pending meanwhile and after, so a slow or unreachable
 * device never holds up another.  Arguments and returns as lqdmc_discover. */
LQDMC_API int lqdmc_discover_queue(int kind, int timeout_ms);

/* Fetches one queued description (from lqdmc_discover_queue or lqdmc_discover) and
 * stores its device: the oldest whose host is not being fetched by another
 * call.  Runs on the calling thread, the transport's GET included; any
 * number of threads may call it at once.  Fetches of one host run one at a
 * time; a host whose fetch failed (time-out, refused, unreadable) is not
 * fetched again for 30 s, doubling with each further failure up to 10 min,
 * and forgotten on success; a queued fetch not taken within 30 s of its
 * reply is dropped.  A new device goes into a full registry in place of the
 * one seen least recently, and a sender address with 8 devices gives up its
 * own least recent; a renderer on the cast allow-list is never given up.
 * Returns 1 when it ran a fetch (its outcome shows in the registry; a
 * refusal by the URL policy is counted in lqdmc_trust_json), 2 when fetches
 * wait for hosts other calls are fetching (call again shortly), 0 when
 * nothing is queued.  Writes no message and no last code. */
LQDMC_API int lqdmc_fetch_pending(void);

/* What the URL policy and the back-off have done, as the small result
 * text:
 *   {"url_policy":"strict","refused":N,"last_refused":"...","backed_off":B,"pending":P}
 * refused counts every URL refused since the process started (LOCATIONs,
 * description URLs, redirects asked about through lqdmc_check_redirect),
 * last_refused is the last one's message, backed_off the hosts not fetched
 * now because they failed, pending the descriptions queued.  Library-owned
 * until the next call that writes the small result text; "" only when it
 * could not be stored. */
LQDMC_API const char *lqdmc_trust_json(void);

/* The redirect rule of "url_policy", for a host transport to apply to each
 * redirect of a description's GET (actions should follow none): from is
 * the URL asked for, to where the answer sends it.  strict: same scheme
 * and host; lan: also an address in the private ranges; open: any http or
 * https URL.  Returns 0 when it may be followed; LQDMC_E_DATA with a
 * message (counted as a refusal); LQDMC_E_ARG when either is NULL.  No
 * last code. */
LQDMC_API int lqdmc_check_redirect(const char *from, const char *to);

/* ---- Presence: SSDP announcements --------------------------------------- */

/* Listens on "ssdp_port" of every interface "ssdp_if" names for up to
 * timeout_ms (0 .. 3600000), keeping the registry true while the host runs:
 *   - ssdp:alive adds an unknown device (its description fetched through
 *     the current transport between datagrams, as lqdmc_fetch_pending
 *     does, under the URL policy) or refreshes a known one's lifetime;
 *   - ssdp:byebye removes the device, as lqdmc_forget does;
 *   - ssdp:update, or an alive whose BOOTID.UPNP.ORG or CONFIGID.UPNP.ORG
 *     differs from the stored one, or whose LOCATION changed on the same
 *     interface, reads the description again and replaces the record (its
 *     allow-list entry stays, being kept by UDN);
 *   - devices past their lifetime plus a grace (a tenth of it, at least
 *     30 s) are removed as it goes.
 * The socket shares the port with other SSDP programs (address and port
 * reuse) and is closed on every path.  Returns when the time is up or when
 * lqdmc_listen_stop is called from another thread: the number of registry
 * changes meanwhile (0 or more; lqdmc_changes_json lists them), or, with a
 * message: LQDMC_E_ARG for timeout_ms out of range or an unusable
 * "ssdp_if"; LQDMC_E_SSDP_OFF when SSDP is disabled (scripted mode; inject
 * announcements with lqdmc_fake_ssdp instead); LQDMC_E_NET when the socket
 * could not be made, the port bound or the group joined. */
LQDMC_API int lqdmc_listen(int timeout_ms);

/* Makes every lqdmc_listen in progress return within about 20 ms.  A
 * listen started afterwards is not affected.  Safe from any thread. */
LQDMC_API void lqdmc_listen_stop(void);

/* The registry's changes since the last call, oldest first, as one JSON
 * array: [{"udn","kind":1|2,"change":"added"|"removed"|"updated"|"expired",
 * "name","location","iface"}] ("iface": the interface the device was heard
 * on, "" when not known).  Searches, listening, injected packets, forget,
 * clear and expiry all report here; the last 256 changes are kept.  Expired
 * devices are removed first.  Library-owned, valid until the next call
 * that writes the result slot; "" with a message when out of memory. */
LQDMC_API const char *lqdmc_changes_json(void);

/* ---- DIDL-Lite and item records ---------------------------------------- */
/* Item records.  The item table holds up to 4096 objects, in document
 * order, from the last operation that filled it (lqdmc_parse_didl or a
 * browse); each filling operation empties it first. */

/* Parses a DIDL-Lite text (didl: 0-terminated, at most 262144 bytes) into
 * the item table.  Returns 0 and records 0 as the last code; the list
 *   {"count":N,"items":[<item>,...]}
 * (items as lqdmc_item_json writes them) is then read with
 * lqdmc_last_json() (it becomes "" if it could not be stored for lack of
 * memory; the records are still there).  didl NULL: LQDMC_E_ARG, last code
 * unchanged.  Unreadable XML, a declaration, or more than 4096 objects:
 * LQDMC_E_DATA (recorded); the objects read before the failure stay in
 * the table. */
LQDMC_API int lqdmc_parse_didl(const char *didl);

/* Number of records in the item table, 0 to 4096. */
LQDMC_API int lqdmc_item_count(void);

/* JSON object of record i (0 <= i < lqdmc_item_count()):
 *   {"i":..,"id":..,"parent":..,"title":..,"class":..,"folder":true|false,
 *    "childcount":..,"date":..,"res":{"url":..,"mime":..,"size":..
 *    [,"duration":..][,"resolution":..]}|null[,"subs":[{"url":..,"mime":..}]]}
 * The text is library-owned and valid until the next call that writes the
 * result slot; a text of 2048 bytes or more replaces the lqdmc_last_json()
 * text.  An index out of range returns "" with a message; so does a long
 * text that could not be stored for lack of memory. */
LQDMC_API const char *lqdmc_item_json(int i);

/* TotalMatches reported by the last browse, -1 when none was reported
 * (always -1 after lqdmc_parse_didl). */
LQDMC_API int lqdmc_total_matches(void);

/* UpdateID reported by the last browse, 0 when none was reported. */
LQDMC_API int lqdmc_update_id(void);

/* Every field and every resource of record i (0 <= i < lqdmc_item_count())
 * as one JSON object, each key absent when the object has no such value:
 *   {"id":..,"parent":..,"title":..,"class":..,"date":..,
 *    "restricted":true|false,"childcount":N,"searchable":true|false,
 *    "artists":[{"name":..[,"role":..]}],"creator":[..],
 *    "authors":[{"name":..[,"role":..]}],"actors":[{"name":..[,"role":..]}],
 *    "directors":[..],"publisher":[..],"album":..,"genres":[..],"track":N,
 *    "disc":N,"description":..,"long_description":..,"rating":..,
 *    "language":..,"album_art":[{"url":..[,"profile":..]}],"icon":..,
 *    "series":..,"season":N,"episode":N,"program":..,"channel_name":..,
 *    "channel_nr":N,
 *    "res":[{"url":..,"protocol":..,"network":..,"mime":..,"info":..,
 *            "pn":..,"op_time":bool,"op_range":bool,"converted":bool,
 *            "flags":..,"size":N,"duration":..,"duration_s":S,"bitrate":N,
 *            "sample_rate":N,"bits":N,"channels":N,"resolution":..,
 *            "color_depth":N,"best":true|false},...],"res_dropped":N,
 *    "subs":[{"url":..,"mime":..}]}
 * People, genres and album art are arrays in document order (up to 32
 * values in all per object); numbers that are not plain digits are given
 * as strings.  "res" holds up to 16 resources in document order (more are
 * counted in "res_dropped"); "mime" there is the protocolInfo's third
 * field, "info" its fourth, "pn", "op_*", "converted" and "flags" read from
 * it (DLNA.ORG_PN, the bits of DLNA.ORG_OP, DLNA.ORG_CI, DLNA.ORG_FLAGS as
 * its hex text), "duration_s" the duration in seconds.  Exactly one
 * resource has "best":true when the object has a playable one (the one
 * lqdmc_best_res_url gives).  Texts are cut between characters like every
 * field; the text is valid UTF-8.  Library-owned, valid until the next call
 * that writes the result slot (as lqdmc_item_json).  An index out of range
 * returns "" with the message "item_meta_json: index out of range"; a text
 * that could not be stored for lack of memory returns "" with a message. */
LQDMC_API const char *lqdmc_item_meta_json(int i);

/* URL of record i's chosen resource, "" when it has none or i is out of
 * range (no message).  Resources compete within the object's media class
 * (audio types for an audioItem, video for a videoItem, image for an
 * imageItem; a type of no media class, such as application/ogg, counts as
 * the object's; SubRip files, application/x-subrip, count as text and are
 * never played); thumbnails (DLNA profiles ending _TN or _SM, and images
 * of an audio or video object) are never chosen for audio or video; an
 * original comes before a transcode (DLNA.ORG_CI=1), then the strictly
 * larger size.  With no candidate of its class, the first HTTP resource
 * that is not a thumbnail wins unless a later one is strictly larger.  A
 * URL that is not http:// or https:// (or holds a control character or
 * userinfo) is never handed on: the item's JSON still shows it as the
 * server sent it.
 * Library-owned, valid until the next lqdmc_best_res_url call. */
LQDMC_API const char *lqdmc_best_res_url(int i);

/* ---- Browsing ------------------------------------------------------------ */
/* Listing a media server's folders into the item table, through the
 * installed transport's http_post (ContentDirectory Browse actions).  No
 * library lock is held during the exchanges. */

/* Lists the children of object_id ("0" is the root) on the server udn (as
 * lqdmc_device_json reports it; "uuid:" and case do not matter), page by
 * page from index start, into the item table, which then holds exactly
 * that listing.
 * count 0 lists to the end of the folder; count > 0 lists at most count
 * objects from start, so a host pages through a folder of any size, e.g.
 * 4096 at a time (start 0, 4096, 8192, ...); lqdmc_total_matches() tells
 * the folder's size and a start beyond its end gives 0 records.  flag 1
 * reads the object's own metadata instead (one record; start and count
 * unused).  A whole folder of one page listed from index 0 is cached for
 * browse_cache_ms, so a repeated listing makes no exchange (a cached record
 * keeps its fields, metadata and resources; it has no subtitles other than
 * its subtitle resources, and no count of resources beyond 16).
 * A page too large to read is asked for again with half the count; the
 * server's later listings then start at the count that was read whole,
 * until browse_page changes or lqdmc_cache_clear.
 * Returns the number of records (0 to 4096).  A listing cut short by a
 * limit returns the records read so far with LQDMC_E_LIMIT as the last
 * code and the error text untouched: with count 0, when the index reaches
 * browse_max_items; with count > 0, when the table's 4096 records are
 * fewer than count, or when the running index (start included) reaches
 * browse_max_items before count, so a host's calls from 0, 4096, 8192, ...
 * stop there over the whole folder (a start at or beyond it gives 0
 * records at once).  A page that brings no object the listing has not had
 * (NumberReturned 0, or every id seen already) ends the listing.  A
 * listing whose pages hold more than 64 MiB of text fails with "browse:
 * listing over 67108864 bytes ..." (last code LQDMC_E_LIMIT), the table
 * holding the pages read before.
 * udn or object_id NULL, start or count negative: LQDMC_E_ARG, last code
 * unchanged.  Any other failure returns LQDMC_E_UPNP with the message in
 * lqdmc_last_error() and the specific code in lqdmc_last_code():
 * LQDMC_E_UNKNOWN (device not known, or ContentDirectory error 701-710
 * such as a missing object), LQDMC_E_NET (transport failure, HTTP status),
 * LQDMC_E_AUTH (HTTP 401/403), LQDMC_E_UPNP (another UPnP error),
 * UPnP errors being read from a Fault sent with any HTTP status (servers
 * send theirs with 500) and named in words ("UPnP error 701 No such
 * object"), their code in lqdmc_last_upnp_code();
 * LQDMC_E_DATA (unreadable answer, more than 4096 objects with count 0,
 * an object too large to read), LQDMC_E_NOMEM.  After a failure inside a folder the table
 * holds the pages read before it. */
LQDMC_API int lqdmc_browse(const char *udn, const char *object_id, int start, int count, int flag);

/* Empties the browse cache, so the next listing asks the server, forgets
 * the smaller page counts learned from pages too large to read and the
 * servers' search and sort capabilities. */
LQDMC_API void lqdmc_cache_clear(void);

/* ---- Searching and sorting ---------------------------------------------- */
/* A listing of either kind below is paged, bounded, reported and failed
 * exactly as lqdmc_browse lists a folder (count, browse_max_items at the
 * running index, the 4096-record table and LQDMC_E_LIMIT for a partial
 * listing, TotalMatches and UpdateID, a page with no object the listing
 * has not had ends it).  Sort keys ("+upnp:originalTrackNumber,+dc:title":
 * comma-separated properties, each led by '+' ascending or '-' descending)
 * that the server's sort capabilities do not list are dropped from what is
 * sent, so the listing comes in the server's own order for those keys.
 * Criteria or sort texts over 4096 bytes: LQDMC_E_UPNP with last code
 * LQDMC_E_ARG before any exchange.  A server that refuses the criteria
 * (UPnP 708) or the sort (709) fails with "unsupported or invalid search
 * criteria" / "unsupported or invalid sort criteria" and the server's
 * words, last code LQDMC_E_UPNP. */

/* The objects under container_id (NULL: "0", the root) that criteria finds
 * (ContentDirectory Search; NULL or "" is "*", everything), sorted by sort
 * (NULL or "": the server's order), from index start, into the item table.
 * criteria is sent as written, escaped for XML once.  Search results are
 * never cached.  The server's capabilities are read first when not known
 * (see lqdmc_server_caps).  Returns the number of records (0 to 4096).
 * udn NULL, start or count negative: LQDMC_E_ARG, last code unchanged.
 * Any other failure returns LQDMC_E_UPNP with the message in
 * lqdmc_last_error() and the code in lqdmc_last_code(): those of
 * lqdmc_browse, and LQDMC_E_UNKNOWN "server does not support Search" when
 * its capabilities say so (no search properties, or GetSearchCapabilities
 * refused) or its Search is answered with UPnP 401; that server is then
 * not asked again until its description is read again. */
LQDMC_API int lqdmc_search(const char *udn, const char *container_id, const char *criteria, const char *sort,
                           int start, int count);

/* lqdmc_browse with a SortCriteria: the children of object_id in the order
 * of the keys of sort that the server lists.  The cache keeps sorted and
 * unsorted listings of a folder apart.  sort NULL or "", flag 1, or no key
 * the server lists: exactly lqdmc_browse (with no capabilities read for the
 * first two).  Arguments and results as for lqdmc_browse. */
LQDMC_API int lqdmc_browse_sorted(const char *udn, const char *object_id, const char *sort, int start, int count,
                                  int flag);

/* The server's capabilities as JSON:
 * {"search":["dc:title",...]|"*"|[],"sort":[...]|"*"|[],"search_supported":true|false}
 * read with GetSearchCapabilities and GetSortCapabilities (two exchanges)
 * the first time and kept for that server and description.  An action the
 * server refuses with a UPnP error counts as an empty list; an empty
 * search list means no Search.  The text is the library's, valid until the
 * next call that writes a JSON text.  udn NULL, unknown device, failed
 * exchange: "" with the message in lqdmc_last_error() and the code in
 * lqdmc_last_code() (LQDMC_E_ARG, LQDMC_E_UNKNOWN, those of lqdmc_browse). */
LQDMC_API const char *lqdmc_server_caps(const char *udn);

/* what bits of lqdmc_search_text (0: all three). */
#define LQDMC_FIND_TITLE 1  /* items whose dc:title holds the text */
#define LQDMC_FIND_ARTIST 2 /* items whose upnp:artist (else dc:creator) holds it */
#define LQDMC_FIND_ALBUM 4  /* alone: album containers whose title holds it;
                               with others: items whose upnp:album holds it */

/* A criteria text for lqdmc_search that finds text (as a substring, the
 * server's "contains") in what, written with only the properties the
 * server's search capabilities list (read as lqdmc_server_caps does):
 * upnp:class derivedfrom "object.item" (or "object.container.album" for
 * LQDMC_FIND_ALBUM alone) and the properties or-ed, '"' and '\' in text
 * escaped with '\'.  The class condition is left out on a server that
 * does not list upnp:class.  The text is the library's, as for
 * lqdmc_server_caps.  Returns "" with a message and the last code set when
 * udn or text is NULL or what has bits beyond the three (LQDMC_E_ARG), the
 * server cannot search any property asked for, or albums without
 * upnp:class (LQDMC_E_ARG, "this server cannot search by ..."), it does
 * not support Search (LQDMC_E_UNKNOWN), the result would be over 4096
 * bytes (LQDMC_E_ARG), or its capabilities could not be read. */
LQDMC_API const char *lqdmc_search_text(const char *udn, const char *text, int what);
/* ---- Casting ------------------------------------------------------------ */
/* Commands that change a renderer's state (set URI, play, pause, stop,
 * seek, setting volume or mute) go only to renderers on the allow-list;
 * the others are refused with LQDMC_E_NOT_ALLOWED before any exchange.
 * Reading a renderer's state, position, volume, mute or formats needs no
 * allow-list entry.  Every renderer is named by its UDN in any form
 * lqdmc_find_device accepts and must be in the device registry.
 *
 * Each action goes to the renderer's version-1 service first and once more
 * to version 2 when that fails (AVTransport only when the record lists any
 * service).  On failure the functions below return a negative code, record
 * it as the last code unless a comment says "last code unchanged", and
 * leave the message of the last attempt in lqdmc_last_error():
 *   LQDMC_E_ARG        NULL UDN (changing commands and lqdmc_cast_state),
 *                      NULL URL, or another bad argument;
 *   LQDMC_E_NOT_ALLOWED the renderer is not on the allow-list;
 *   LQDMC_E_UNKNOWN    the renderer is not in the registry (also a NULL UDN
 *                      given to the other reading functions), or it has
 *                      none of the services the action needs ("device has
 *                      no ... service");
 *   LQDMC_E_NET        the transport failed or the HTTP status was not 2xx
 *                      and the body held no UPnP error;
 *   LQDMC_E_AUTH       HTTP 401 or 403 without a UPnP error;
 *   LQDMC_E_UPNP       the renderer answered with a UPnP error, in a Fault
 *                      sent with any HTTP status (renderers send theirs
 *                      with 500); the message names it in words ("UPnP
 *                      error 701 Transition not available") and
 *                      lqdmc_last_upnp_code() holds its code;
 *   LQDMC_E_DATA       an unreadable answer, or one the function cannot use;
 *   LQDMC_E_NOMEM      out of memory while building the request;
 *   LQDMC_E_NO_BUILTIN no transport is installed, or it has no http_post.
 * A success records 0 as the last code. */

/* Puts a renderer on the allow-list.  udn: a UDN, bare UUID or USN; it is
 * kept in key form (the text after "uuid:", up to "::", in lower case), so
 * letter case does not matter.  Returns 0 when added or already present;
 * LQDMC_E_ARG for NULL or a UDN with an empty key (e.g. "uuid:");
 * LQDMC_E_LIMIT when 32 other renderers fill the list.  Last code
 * unchanged. */
LQDMC_API int lqdmc_cast_allow(const char *udn);

/* Empties the allow-list.  A command that has already passed its allow
 * test still goes out. */
LQDMC_API void lqdmc_cast_clear(void);

/* 1 when the renderer is on the allow-list, 0 otherwise (udn NULL: 0).
 * Writes no message. */
LQDMC_API int lqdmc_cast_allowed(const char *udn);

/* Sets the renderer's media with SetAVTransportURI: url (not NULL or "";
 * else LQDMC_E_ARG) with a DIDL-Lite metadata document naming mime (NULL or
 * "": "video/mp4") and title (NULL or "": no title).  Texts of any length
 * are sent whole.  Returns 0. */
LQDMC_API int lqdmc_cast_set_uri(const char *udn, const char *url, const char *mime,
                                 const char *title);

/* Play (at normal speed), Pause and Stop.  Return 0. */
LQDMC_API int lqdmc_cast_play(const char *udn);
LQDMC_API int lqdmc_cast_pause(const char *udn);
LQDMC_API int lqdmc_cast_stop(const char *udn);

/* Seeks to seconds from the start of the track, with the REL_TIME unit;
 * once lqdmc_cast_caps has read the renderer's description, with ABS_TIME
 * when that lists ABS_TIME and not REL_TIME.  Returns 0;
 * seconds < 0: LQDMC_E_ARG, no exchange, last code unchanged; a
 * description that lists seek modes but neither time mode:
 * LQDMC_E_UNKNOWN ("renderer lists no time seek mode ..."), no exchange. */
LQDMC_API int lqdmc_cast_seek(const char *udn, int seconds);

/* The transport state: 0 stopped; 1 paused, no media or vendor-defined;
 * 2 playing, recording or transitioning.  udn NULL: LQDMC_E_ARG, last code
 * unchanged.  A state text outside these (compared exactly, letter case
 * included): LQDMC_E_DATA, last code 0 (the exchange itself succeeded). */
LQDMC_API int lqdmc_cast_state(const char *udn);

/* Reads the position and the track duration into *pos_s and *dur_s, in
 * whole seconds (0 when the renderer leaves them empty), with two
 * exchanges.  Both are set to 0 first; when only the duration is
 * unreadable, *pos_s keeps the position.  Returns 0; pos_s or dur_s NULL:
 * LQDMC_E_ARG, last code unchanged; a time text that is not H:M:S, M:S or a
 * number (e.g. NOT_IMPLEMENTED), or a number beyond int: LQDMC_E_DATA, last
 * code 0 (the exchanges succeeded). */
LQDMC_API int lqdmc_cast_position(const char *udn, int *pos_s, int *dur_s);

/* set < 0: returns the current volume as the renderer reports it (also
 * above 100; a text without digits reads as 0); a negative report, or one
 * beyond int, is LQDMC_E_DATA with last code 0.  0..100: sets it
 * (allow-list needed) and returns 0.  Above 100: LQDMC_E_ARG, no exchange,
 * last code unchanged.  The renderer must be in the registry in every
 * case. */
LQDMC_API int lqdmc_cast_volume(const char *udn, int set);

/* set < 0: returns 1 when the renderer reports itself muted ("1" or
 * "true"), 0 for anything else.  Otherwise mutes (any non-zero set) or
 * unmutes (0), allow-list needed, and returns 0. */
LQDMC_API int lqdmc_cast_mute(const char *udn, int set);

/* Whether the renderer accepts a format: 1 when an entry of its Sink
 * protocol list (split at commas, white space kept) begins with mime and
 * ends there or continues with ':' or ';', else 0.  Entries are
 * protocolInfo texts, so mime is matched against their leading fields:
 * "http-get:*:video/mp4" matches, a bare "video/mp4" does not.  Only the
 * first 16383 bytes of the list are matched; an entry cut there matches
 * only by a ':' or ';' within them.  mime NULL or "": LQDMC_E_ARG, last
 * code unchanged. */
LQDMC_API int lqdmc_sink_check(const char *udn, const char *mime);

/* Casts url to the renderer the way a player wants it, in one call:
 *  1. the allow-list and registry checks of the commands above, with the
 *     same codes;
 *  2. the transport state is read, and a renderer that is playing, paused
 *     or transitioning gets Stop and a wait (at most 5 s) until it has
 *     left that state;
 *  3. mime (NULL or "": "video/mp4") is looked up in the renderer's Sink
 *     list (read once per renderer and description); when the list lacks
 *     it but names another name of the same format, that name is sent:
 *     video/x-matroska, video/x-mkv, video/mkv; audio/mpeg, audio/mp3,
 *     audio/x-mpeg; audio/mp4, audio/x-m4a, audio/aac; audio/flac,
 *     audio/x-flac; video/mp4, video/x-mp4; audio/wav, audio/x-wav.
 *     Without a list the type is sent as given;
 *  4. SetAVTransportURI with the metadata documents "full-dlna" (that of
 *     lqdmc_cast_set_uri with the DLNA flags in its protocolInfo), "plain"
 *     (that of lqdmc_cast_set_uri), "minimal" (title and res only) and
 *     "empty" (none), in this order; the first two carry the class of the
 *     format (object.item.audioItem.musicTrack for audio/ types,
 *     object.item.imageItem.photo for image/ types, as the media-class
 *     table maps them, else object.item.videoItem; image types get the
 *     DLNA flags of images), going on to the next only
 *     when the renderer answers UPnP error 402, 701, 714 or 716, or HTTP
 *     500 without a UPnP error; a 705 (transport locked) gets one Stop and
 *     the same document again;
 *  5. Play; a 701 or 716 while the renderer reports TRANSITIONING, or a
 *     701 while it still reports STOPPED (it is fetching the first bytes),
 *     is retried with back-off (5 Plays in all), and one while it already
 *     reports PLAYING counts as success;
 *  6. the transport state is polled with back-off until PLAYING (at most
 *     10 s).
 * UPnP errors are read from Faults sent with any HTTP status.  The
 * metadata document and MIME type that worked are remembered per renderer
 * (by UDN key) for as long as the registry keeps the same description of
 * it (forgotten when it leaves the registry, by lqdmc_forget,
 * lqdmc_devices_clear, byebye or expiry, since a device or firmware that
 * comes back may take other forms): the next cast starts with that
 * document (going on down the ladder and round to its top, each document
 * once) and, for the same mime, sends the same type without asking for the
 * Sink list.  Nothing is remembered of a failed cast but the Sink list.
 * The whole call is bounded by the configuration key cast_deadline_ms
 * (default 30000): checked before every exchange and shortening every
 * wait, so it ends at most one exchange (the host transport's time-out)
 * after the bound, with LQDMC_E_NET and "cast_deadline_ms (N ms) passed
 * after M ms, before <the action not sent>: " followed by the actions
 * sent so far and their answers.
 * flags: 0, or LQDMC_CAST_* bits turning steps off: NO_STOP steps 2 and
 * the Stop on 705; NO_SINK step 3 (mime is sent as given); NO_LADDER all
 * documents but the first one tried; NO_WAIT step 6.
 * Returns 0 with, for lqdmc_last_json():
 *   {"state":"PLAYING","mime":"...","metadata":"full-dlna"|"plain"|
 *    "minimal"|"empty","stopped_first":true|false,"attempts":N}
 * where mime is the type sent, attempts the number of SetAVTransportURI
 * requests, and state "" when NO_WAIT left it unread.  On failure: the
 * code of the last refusal (LQDMC_E_UPNP for a UPnP error, LQDMC_E_NET or
 * LQDMC_E_AUTH for an HTTP status, as above otherwise), or LQDMC_E_NET
 * when the renderer is not PLAYING in time, LQDMC_E_NOMEM when a request
 * or the JSON text could not be built, with a message naming every
 * action sent and the renderer's answer in words ("SetAVTransportURI
 * full-dlna video/mp4: UPnP error 714 Illegal MIME-type; ...").
 * LQDMC_E_ARG for a NULL or empty url, unknown flag bits or a mime of 128
 * bytes or more, before any exchange.  Records the last code. */
enum {
  LQDMC_CAST_NO_STOP = 1,
  LQDMC_CAST_NO_SINK = 2,
  LQDMC_CAST_NO_LADDER = 4,
  LQDMC_CAST_NO_WAIT = 8
};
LQDMC_API int lqdmc_cast_media(const char *udn, const char *url, const char *mime,
                               const char *title, int flags);

/* lqdmc_cast_media with a subtitle for the media: sub_url (NULL or "": none,
 * and the call is lqdmc_cast_media's exactly) of type sub_mime (NULL or "":
 * "text/srt") is announced in the "full-dlna" and "plain" documents the two
 * ways renderers read one: a sec:CaptionInfoEx element (namespace
 * http://www.sec.co.kr/) whose sec:type is the MIME subtype without "x-"
 * or parameters ("srt" for text/srt), and a second res of protocolInfo
 * "http-get:*:<sub_mime>:*".  The "minimal" and "empty" documents, tried
 * only when the renderer refuses those two, carry no subtitle; the JSON
 * text's "metadata" tells which was taken.  Everything else, flags, codes
 * and the JSON text included, is as for lqdmc_cast_media; a sub_mime of
 * 128 bytes or more is LQDMC_E_ARG before any exchange. */
LQDMC_API int lqdmc_cast_media_subtitle(const char *udn, const char *url, const char *mime,
                                        const char *title, const char *sub_url,
                                        const char *sub_mime, int flags);

/* Casts record i of the item table (0 <= i < lqdmc_item_count(), after a
 * browse or lqdmc_parse_didl) through the steps of lqdmc_cast_media, with
 * the record's best resource: its URL, the MIME type of its protocolInfo
 * (looked up in the Sink list as in step 3; a MIME text that names a
 * network, or none, is sent as written), and as the first metadata
 * document "item", one made of the record: its id and parent, title,
 * class, the res with the server's own protocolInfo (the third field
 * replaced only when the Sink list names the type otherwise) and its size,
 * duration and resolution, and each subtitle as a sec:CaptionInfoEx and a
 * res of the subtitle's type.  The ladder then goes on with "plain",
 * "minimal" and "empty" as lqdmc_cast_media's does (the record's class in
 * "plain").  flags, return codes and the JSON text are lqdmc_cast_media's,
 * with "item" as a metadata value.  i out of range, or a record without a
 * resource: LQDMC_E_ARG before any exchange.  Records the last code. */
LQDMC_API int lqdmc_cast_item(const char *renderer_udn, int i, int flags);

/* Everything a "now playing" screen shows of a renderer, in one call:
 *   {"state":"PLAYING"|"PAUSED_PLAYBACK"|"STOPPED"|"TRANSITIONING"|
 *    "NO_MEDIA_PRESENT"|<the renderer's own text>,"status":"OK",
 *    "position_s":N,"duration_s":N,"track_uri":"...",
 *    "track":{"title","artists":[...],"album","album_art","class"},
 *    "volume":N,"mute":true|false,"actions":["Play","Stop",...],
 *    "changed":[keys],"errors":{"GetVolume":"message",...}}
 * from GetTransportInfo, one GetPositionInfo, GetVolume and GetMute (when
 * the renderer has RenderingControl), and GetCurrentTransportActions on
 * the first poll and whenever the state differs from the previous poll's
 * (not at all once the renderer answers it with UPnP error 401 or 602, or
 * when its service description, read by lqdmc_cast_caps, lacks it): four
 * exchanges per poll in the steady state, five when the actions are read.
 * A key is absent when the renderer does not say: an empty or unreadable
 * time (NOT_IMPLEMENTED, negative), no TrackMetaData, a volume that is no
 * number.  track is read from TrackMetaData (DIDL-Lite, first item; the
 * item table is not touched): artists from upnp:artist, else dc:creator;
 * a document that is not well-formed (some renderers hand it back decoded
 * once too often, "Rock & Roll <Live>" inside dc:title) is read leniently,
 * each field the text between its tags.  volume is the renderer's own
 * number (its range is in lqdmc_cast_caps); actions are the names of its
 * list, a comma escaped with a backslash kept within its name.
 * changed names the keys whose value or presence differs from this
 * renderer's previous poll (every key present on the first poll of a
 * renderer, or of a new description of it).  A reading action that fails
 * is named in errors with its message (as is an unreadable TrackMetaData),
 * and the rest is answered.  No allow-list entry is needed.  Returns the
 * JSON text (library-owned, valid until the next call that writes the
 * result slot on this thread) and records 0; "" on failure with the code
 * recorded: LQDMC_E_ARG for a NULL udn, LQDMC_E_UNKNOWN for a renderer
 * not in the registry or without AVTransport and RenderingControl, else
 * the code of the first failure when every action failed (LQDMC_E_UPNP,
 * LQDMC_E_NET, LQDMC_E_DATA), LQDMC_E_NOMEM. */
LQDMC_API const char *lqdmc_cast_poll(const char *udn);

/* What a renderer can do, read from the service descriptions (SCPD) of
 * its AVTransport and RenderingControl, fetched with the host transport
 * once per renderer and description (a fetch that fails is tried again on
 * the next call), and its Sink list (as lqdmc_cast_media reads it):
 *   {"udn":"...","described":true,"seek_modes":["REL_TIME",...],
 *    "volume":{"min":0,"max":100,"step":1},"actions":[...],"next":true,
 *    "play_modes":["NORMAL",...],"sink":["video/mp4",...]}
 * described is false, and seek_modes to play_modes absent, when no
 * description could be read; volume is absent without an
 * allowedValueRange; sink is absent when the list could not be read.
 * next tells whether SetNextAVTransportURI is listed.  Returns the JSON
 * text (as lqdmc_cast_poll's) and records 0; "" on failure: LQDMC_E_ARG for
 * NULL, LQDMC_E_UNKNOWN for a renderer not in the registry, LQDMC_E_NOMEM. */
LQDMC_API const char *lqdmc_cast_caps(const char *udn);

/* Queues the track to play after the current one (SetNextAVTransportURI,
 * for gapless play), with the allow-list guard, the MIME type (Sink list
 * and aliases, step 3) and the metadata ladder of lqdmc_cast_media (from
 * the document that worked last for this renderer), class from mime as
 * there.  Returns 0 with {"mime":"...","metadata":"...","attempts":N} for
 * lqdmc_last_json(); LQDMC_E_UNKNOWN with "renderer has no
 * SetNextAVTransportURI" when its service description does not list it or
 * it answers UPnP error 401 or 602; otherwise the codes of
 * lqdmc_cast_media.  Records the last code. */
LQDMC_API int lqdmc_cast_next(const char *udn, const char *url, const char *mime,
                              const char *title);

/* Skips to the next track (dir > 0, Next) or back (dir < 0, Previous);
 * allow-list needed.  Returns 0; dir 0: LQDMC_E_ARG; LQDMC_E_UNKNOWN with
 * "renderer has no Next" (or Previous) when its service description does
 * not list the action or it answers UPnP error 401 or 602; otherwise the
 * codes of the commands above.  Records the last code. */
LQDMC_API int lqdmc_cast_skip(const char *udn, int dir);

/* The name of a UPnP error code in words ("Illegal MIME-type" for 714 of
 * AVTransport), "" for a code the table does not know.  service: one of
 * the constants below; the 7xx codes mean different things per service,
 * and LQDMC_UPNP_ANY names only the shared ones (401-403, 501, 600-605).
 * A constant text; never NULL; no message. */
enum { LQDMC_UPNP_ANY = 0, LQDMC_UPNP_AVTRANSPORT = 1, LQDMC_UPNP_CONTENTDIRECTORY = 2 };
LQDMC_API const char *lqdmc_upnp_error_name(int code, int service);

/* ---- Scripted transport ------------------------------------------------- */
/* A transport that answers from routes set up in advance, for running
 * without a network (select it with lqdmc_use_fake).  Its tables are not
 * locked: while it is in use, make one library call at a time and change
 * routes only between calls.  URLs are matched exactly, byte for byte.
 * Routes are kept when another transport is selected. */

/* Makes GET requests for url answer http_code with a copy of body.
 * Setting a URL again replaces its answer and keeps its call count.
 * url or body NULL: LQDMC_E_ARG.  Out of memory: LQDMC_E_NOMEM, and the
 * route is left as it was.  Otherwise 0. */
LQDMC_API int lqdmc_fake_set(const char *url, int http_code, const char *body);

/* Makes GET requests for url fail with a copy of transport_error as the
 * transport's error text (NULL: "fake: transport failure").  url NULL:
 * LQDMC_E_ARG.  Out of memory: LQDMC_E_NOMEM, route unchanged.  Else 0. */
LQDMC_API int lqdmc_fake_fail(const char *url, const char *transport_error);

/* url NULL: the number of requests answered by any route so far (failing
 * GET routes included).  Otherwise the number of requests the GET route for
 * url has answered or failed, 0 when there is no such route. */
LQDMC_API int lqdmc_fake_calls(const char *url);

/* Removes every route and sets the counts back to 0. */
LQDMC_API void lqdmc_fake_reset(void);

/* Hands the library one SSDP datagram as if it had arrived from the
 * network from the address from_ip (an IPv4 or IPv6 literal).  The URL
 * policy holds the LOCATION to it as to a datagram's sender; from_ip NULL
 * or "" (a device the host itself names by URL) lets the LOCATION's own
 * address stand in for the sender.
 * A search reply or alive notification adds the device (its description
 * is fetched through the current transport) or refreshes it; a byebye
 * removes it if known.  Returns 0; packet NULL, or not a search reply or
 * NOTIFY: LQDMC_E_ARG; a device that could not be added (fetch failed,
 * description unreadable, not a media device, a URL the policy refuses,
 * registry full with nothing it may give up): LQDMC_E_DATA,
 * with the reason in lqdmc_last_error().  Works with any transport, also
 * while live SSDP is disabled. */
LQDMC_API int lqdmc_fake_ssdp(const char *packet, const char *from_ip);

/* The i-th search packet the library sent while scripted.  Live search is
 * refused in scripted mode, so none is ever recorded: always NULL. */
LQDMC_API const char *lqdmc_fake_ssdp_sent(int i);

/* ---- Host adapters ------------------------------------------------------ */
/* Two ways for a host framework to reach media servers: the content-source
 * handler table (lqrch.h) and the "dlna" backend of the folder-access
 * library (lqffa.h). */

struct lqrch_handler;

/* The content-source handler table of runtime type "DLNA", the same table
 * as lqrch_get() in lqrch.h.  Constant, library-owned, never NULL. */
LQDMC_API const struct lqrch_handler *lqdmc_lqrch(void);

/* Registers the "dlna" backend with the folder-access library, which can
 * then open it with a configuration such as {"udn":"uuid:..."} (the
 * server's UDN, required; the server is looked up at the first listing) and
 * list paths of the form ID (a container's object id, "0" the root) or
 * ID/SELECTOR (a child by decimal index or exact title).  Returns 0;
 * LQDMC_E_NOMEM ("out of memory"); LQDMC_E_LIMIT ("lqffa_register failed")
 * when the folder-access library refuses it, a second registration among
 * other reasons, with that library's reason in lqffa_last_error().  The
 * first registration keeps working after a refusal.  The last code is not
 * changed. */
LQDMC_API int lqdmc_lqffa_register(void);

#ifdef __cplusplus
}
#endif

#endif /* LQDMC_H */

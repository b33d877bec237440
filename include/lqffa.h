/*
 * lqffa.h - the folder-access library: a registry of folder backends with
 * paged listing, entry validation and JSON interchange.
 */
#ifndef LQFFA_H
#define LQFFA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ===== records ========================================================= */

/* Result codes.  Every operation that can fail reports one of these, and a
 * backend's operations must return them too; anything else a backend returns
 * is turned into LQFFA_E_TRANSPORT.  The two listing calls that return a
 * count or an error (lqffa_list_next) return the code negated. */
#define LQFFA_OK 0
#define LQFFA_E_NO_BACKEND 1  /* "no_backend": id not registered (or NULL) */
#define LQFFA_E_NOT_OPEN 2    /* "not_open": no backend is open */
#define LQFFA_E_NOT_FOUND 3   /* "not_found": no entry at the path */
#define LQFFA_E_ACCESS 4      /* "access": only ever returned by backends */
#define LQFFA_E_TRANSPORT 5   /* "transport": also every backend contract breach */
#define LQFFA_E_UNSUPPORTED 6 /* "unsupported": e.g. stat without CAP_STAT */
#define LQFFA_E_CANCELLED 7   /* "cancelled" */
#define LQFFA_E_BAD_CONFIG 8  /* "bad_config": configuration or tree text */
#define LQFFA_E_INVALID_ARG 9 /* "invalid_arg": caller argument, rejected item */
#define LQFFA_E_OOM 10        /* "oom": memory exhausted, also a full registry */

/* Capability bits of lqffa_backend.capabilities; registration refuses any
 * other bit. */
#define CAP_BIT0 0x01u   /* carried and reported, no meaning to the library */
#define CAP_STAT 0x02u   /* the backend offers stat(); lqffa_get needs it */
#define CAP_TITLES 0x04u /* tree backend: report titles and years */
#define CAP_IDS 0x08u    /* tree backend: report ids */
#define CAP_BIT4 0x10u   /* carried and reported, no meaning to the library */

/* Field bits of lqffa_item.fields: which optional fields are present.  name,
 * path and is_folder carry no bit; they are always present. */
#define F_SIZE 0x01u    /* size */
#define F_MTIME 0x02u   /* mtime_ms */
#define F_TITLE 0x04u   /* title */
#define F_YEAR 0x08u    /* year */
#define F_ID 0x10u      /* backend_id */
#define F_LOCATOR 0x20u /* locator */

/* One folder entry.  An item a backend fills borrows its texts from the
 * backend (valid until the library's next call into it); items the library
 * keeps own copies of their texts.  All texts are UTF-8. */
typedef struct lqffa_item {
  uint32_t struct_size;   /* size of the record as its producer knows it */
  uint32_t fields;        /* F_* bits */
  const char *name;       /* one path segment */
  const char *path;       /* full path within the backend, not empty */
  int is_folder;          /* 1 folder, 0 anything else */
  int year;               /* with F_YEAR, else 0 */
  int64_t size;           /* bytes, with F_SIZE, else -1 */
  int64_t mtime_ms;       /* with F_MTIME, else -1; no epoch implied */
  const char *title;      /* with F_TITLE */
  const char *backend_id; /* the backend's own id for the entry, with F_ID */
  const char *locator;    /* locator of the entry's content, with F_LOCATOR */
} lqffa_item;

/* One page of a listing, handed to a backend's list().  The library sets the
 * "in" fields and zeroes the "out" ones before each call. */
typedef struct lqffa_page {
  uint32_t struct_size;       /* in: size of this record */
  const char *cursor;         /* in: NULL on the first page, else the previous
                                 page's next_cursor (the library's copy) */
  lqffa_item *items;          /* in: cap fresh items to fill from index 0 */
  size_t cap;                 /* in: slots the backend may fill */
  size_t count;               /* out: slots filled, at most cap */
  int more;                   /* out: non-zero when entries remain */
  const char *next_cursor;    /* out: required, non-empty, when more is set */
  const volatile int *cancel; /* in: the library's cancel flag; another thread
                                 may raise it, so read it with an atomic load
                                 (__atomic_load_n(p, __ATOMIC_RELAXED)) and
                                 return LQFFA_E_CANCELLED when it is non-zero */
} lqffa_page;

/* A folder backend: five operations around a private context.  Every code an
 * operation returns must be one of the LQFFA_ codes.  Texts a backend hands
 * back (items, cursors) must stay valid until the library's next call into
 * that backend. */
typedef struct lqffa_backend {
  uint32_t struct_size; /* sizeof the record as the backend was built; at
                           least the size of these nine fields */
  const char *id;       /* [a-z0-9][a-z0-9-]{0,31}; copied at registration */
  uint32_t capabilities; /* CAP_* bits */
  void *ctx;            /* passed to every operation; never read or freed */
  /* Required.  cfg is always the text of a JSON object ("{}" when the caller
   * gave none).  0 or a code. */
  int (*open)(void *ctx, const char *config_json);
  /* Required.  Fills one page of the folder at path.  0 or a code. */
  int (*list)(void *ctx, const char *path, lqffa_page *page);
  /* Required with CAP_STAT, else ignored.  Fills *out (a fresh item) for the
   * path.  0 or a code. */
  int (*stat)(void *ctx, const char *path, lqffa_item *out);
  /* Required.  Writes a terminated, non-empty UTF-8 locator of at most n - 1
   * bytes into out.  0 or a code. */
  int (*locator)(void *ctx, const char *path, char *out, size_t n);
  /* Required.  Ends the open state. */
  void (*close)(void *ctx);
} lqffa_backend;

/* ===== registry and errors ============================================= */

/* Adds a copy of *b to the registry (b and its id may be temporary).  The
 * copy keeps only the version-1 fields and drops stat() unless CAP_STAT is
 * set.  Returns 0 (error slot cleared), LQFFA_E_INVALID_ARG for a NULL or
 * malformed record or a duplicate id, LQFFA_E_OOM for a full registry (64)
 * or exhausted memory. */
int lqffa_register(const lqffa_backend *b);

/* Number of registered backends. */
int lqffa_backend_count(void);

/* Identifier of registry entry i (registration order); "" when i is out of
 * range.  The text belongs to the registry, valid until the entry goes. */
const char *lqffa_backend_id(int i);

/* Capability word of registry entry i; -1 when i is out of range. */
int lqffa_backend_caps(int i);

/* Closes the open backend, empties the registry (without calling the close()
 * of backends that are not open), restores page size 256, frees the result
 * texts and clears the error slot.  The cancel flag stays as it is. */
void lqffa_reset(void);

/* The message in the error slot; never NULL, "" when clear.  Library-owned,
 * changed by the next call that stores or clears a message. */
const char *lqffa_last_error(void);

/* The code stored with the message (0 for a note about a rejected entry). */
int lqffa_last_code(void);

/* Name of a code ("ok", "no_backend", ... "oom"), either sign accepted;
 * "unknown" for anything else.  Static text. */
const char *lqffa_strerror(int code);

/* "1.0.0".  Static text. */
const char *lqffa_version(void);

/* ===== entries ========================================================= */

/* Public form of the check every listing entry passes.  listed_path is the
 * folder being listed (NULL: no self-loop check).  0 when it is acceptable
 * (error slot untouched), else LQFFA_E_INVALID_ARG with "item rejected: ...".
 */
int lqffa_validate_item(const lqffa_item *it, const char *listed_path);

/* Accessors.  They accept NULL and any item (listing entries, the looked-up
 * item, items the caller built) and never return NULL; a missing text reads
 * as "".  Returned texts live as long as the item. */
const char *lqffa_item_name(const lqffa_item *it);
const char *lqffa_item_path(const lqffa_item *it);
int lqffa_item_is_folder(const lqffa_item *it);       /* 0 for NULL */
long long lqffa_item_size(const lqffa_item *it);      /* -1 without F_SIZE */
long long lqffa_item_mtime_ms(const lqffa_item *it);  /* -1 without F_MTIME */
/* 1 when it is not NULL, field is not 0 and every bit of field is set. */
int lqffa_item_has(const lqffa_item *it, unsigned field);
unsigned lqffa_item_fields(const lqffa_item *it);     /* 0 for NULL */
const char *lqffa_item_title(const lqffa_item *it);   /* "" without F_TITLE */
int lqffa_item_year(const lqffa_item *it);            /* 0 without F_YEAR */
const char *lqffa_item_backend_id(const lqffa_item *it); /* "" without F_ID */
const char *lqffa_item_locator(const lqffa_item *it); /* "" without F_LOCATOR */

/* ===== listing ========================================================= */

/* Opens the backend named backend_id with config_json (NULL means "{}"; must
 * be a JSON object).  Whatever was open is closed first, and the cancel flag
 * is cleared.  0 (error slot cleared), LQFFA_E_NO_BACKEND,
 * LQFFA_E_BAD_CONFIG, or the backend's code. */
int lqffa_open(const char *backend_id, const char *config_json);

/* Closes the open backend (if any) and drops the listing and the looked-up
 * item.  The error slot, cancel flag and page size stay. */
void lqffa_close(void);

/* Page capacity for the next pages, 1 to 65536 (initially 256).  0 or
 * LQFFA_E_INVALID_ARG. */
int lqffa_set_page_size(int n);

/* Raises the cancel flag.  The one call that may come from another thread
 * while a listing call runs; the listing then ends with LQFFA_E_CANCELLED. */
void lqffa_cancel(void);

/* Drops the current listing and fetches the first page of the folder at path
 * (at most 4096 bytes).  0, or a code; entries accepted before a failing
 * page stay readable.  Rejected entries are counted (lqffa_rejected) and
 * noted in the error slot with code 0. */
int lqffa_list(const char *path);

/* Fetches the next page of the listing: 1 when more pages follow, 0 when none
 * follow or there is nothing to fetch, the negated code on failure (-2 when
 * no backend is open).  A failed page may be asked for again. */
int lqffa_list_next(void);

/* lqffa_list(path) followed by every further page.  0 or a positive code. */
int lqffa_list_all(const char *path);

/* 1 when the backend announced further pages, else 0. */
int lqffa_more(void);

/* Number of accepted entries of the listing. */
int lqffa_count(void);

/* Entry i of the listing (library-owned, valid until the listing is
 * cleared), or NULL when i is out of range. */
const lqffa_item *lqffa_item_at(int i);

/* Number of entries rejected in the listing. */
int lqffa_rejected(void);

/* Looks path up through the open backend's stat().  out may be NULL; else
 * out->struct_size bytes (0 or more than sizeof(lqffa_item): the whole
 * record) of the looked-up item are copied into it, with texts pointing into
 * the library's copy (valid until the next lqffa_get, lqffa_open, lqffa_close
 * or lqffa_reset).  0 (error slot cleared) or a code; LQFFA_E_UNSUPPORTED
 * when the backend cannot stat. */
int lqffa_get(const char *path, lqffa_item *out);

/* The item of the last successful lqffa_get, or NULL.  Library-owned. */
const lqffa_item *lqffa_got(void);

/* The locator of path from the open backend: a non-empty UTF-8 text in a
 * library buffer (at most 8191 bytes, valid until the next lqffa_locator),
 * or NULL on failure (code and message in the error slot). */
const char *lqffa_locator(const char *path);

/* parent, one '/', and name (parent's trailing '/' dropped).  name must be
 * one segment: not empty, ".", ".." and without '/'; both UTF-8; the result
 * at most 4096 bytes.  A library buffer valid until the next call, or NULL
 * with LQFFA_E_INVALID_ARG in the error slot. */
const char *lqffa_path_join(const char *parent, const char *name);

/* ===== JSON interchange ================================================ */

/* The current result as compact JSON: the listing ({"backend","path",
 * "count","more","rejected","items"}), the looked-up item after lqffa_get
 * ({"backend","item"}), or a text a backend set ready-made.  Never NULL;
 * "{}" when the text cannot be built.  Library-owned, valid until the next
 * call of this function or lqffa_reset. */
const char *lqffa_result_json(void);

/* Replaces the listing with the entries of json: an array of entries, or an
 * object whose "items" is one (its "path", when a string, is the listed
 * folder).  Entries of a bad shape or failing validation are counted as
 * rejected and noted with code 0.  0, LQFFA_E_INVALID_ARG (NULL, not JSON,
 * no items array) or LQFFA_E_OOM (entries taken so far stay). */
int lqffa_decode(const char *json);

/* ===== in-memory tree backend "fake" =================================== */

/* Deepest level below the root a tree text may describe. */
#define LQFFA_FAKE_MAX_DEPTH 64
/* Most children one "generate" element may create. */
#define LQFFA_FAKE_MAX_GENERATE 1000000

/* Replaces the tree with the one described by json (a node object, optional
 * "generate" array).  json may hold strings that are not UTF-8.  A failure
 * after parsing leaves no tree (the next open then gets an empty root); NULL
 * or a text that does not parse keeps the previous tree.  0 (error slot
 * cleared), LQFFA_E_INVALID_ARG (NULL), LQFFA_E_BAD_CONFIG or LQFFA_E_OOM. */
int lqffa_fake_load_tree(const char *json);

/* Registers (again) the backend "fake" with the current capability word
 * (initially 0x0F).  Returns lqffa_register's result. */
int lqffa_fake_register(void);

/* Sets the capability word (below 0x20, else LQFFA_E_INVALID_ARG); when
 * "fake" is registered it is registered again, which closes it if it is
 * open.  0 or the registration's result. */
int lqffa_fake_set_caps(unsigned caps);

/* op 0 clears every fault and counter; ops 1 to 5 (open, first list page,
 * later list page, stat, locator) make that operation return err; op 6 makes
 * the next list call raise the cancel flag before its entry number err.
 * 0, or LQFFA_E_INVALID_ARG for another op. */
int lqffa_fake_set_fault(int op, int err);

/* Call counter of op 1 to 6, or -1 for another op. */
int lqffa_fake_calls(int op);

#ifdef __cplusplus
}
#endif

#endif /* LQFFA_H */

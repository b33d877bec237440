// Declarations shared by the library's own sources.  Not installed; the
// host sees only include/*.h.  Each component keeps its block below, in the
// order of the layers (platform, text, frame, parsers, discovery, ...).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <pthread.h>

#include "lqdmc.h"

#define LQ_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ===== platform layer (src/plat.cpp) =====================================

typedef int sock_t;
typedef pthread_t plat_thread;
typedef pthread_mutex_t plat_mutex;
typedef pthread_once_t plat_once_t;
typedef pthread_cond_t plat_cond;
#define PLAT_ONCE_INIT PTHREAD_ONCE_INIT

struct plat_stat_t {
  int is_dir;
  int is_file;
  int is_link;
  int hidden;
  long long size;
  int64_t mtime;
  uint64_t dev;
  uint64_t ino;
};

struct plat_dir {
  DIR *d;
};

struct plat_file {
  int fd;
};

// Stack size of every thread started through plat_thread_start.
constexpr size_t PLAT_THREAD_STACK = 1048576;
// Capacity of the process-wide text behind plat_os_name.
constexpr size_t PLAT_OS_NAME_CAP = 96;

int plat_net_init(void);
void plat_sock_close(sock_t s);
int plat_sock_errno(void);
int plat_poll1(sock_t s, int want, int timeout_ms);

int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg);
void plat_thread_join(plat_thread t);
void plat_mutex_init(plat_mutex *m);
void plat_mutex_destroy(plat_mutex *m);
void plat_lock(plat_mutex *m);
void plat_unlock(plat_mutex *m);
void plat_once(plat_once_t *o, void (*fn)(void));

void plat_cond_init(plat_cond *c);
void plat_cond_destroy(plat_cond *c);
void plat_cond_broadcast(plat_cond *c);
void plat_cond_wait_ms(plat_cond *c, plat_mutex *m, int ms);
// The absolute deadline plat_cond_wait_ms waits for, from a clock reading
// (s, ns) and a wait of ms >= 0 milliseconds; exposed so it can be tested.
void plat_deadline(int64_t s, long ns, int ms, int64_t *out_s, long *out_ns);

uint64_t plat_now_ms(void);
int64_t plat_wall_s(void);
void plat_sleep_ms(int ms);

uint32_t plat_random32(void);
int plat_hostname(char *buf, size_t n);
const char *plat_os_name(void);

int plat_stat(const char *path, plat_stat_t *st, int follow);
char *plat_realpath(const char *path);
plat_dir *plat_opendir(const char *path);
const char *plat_readdir(plat_dir *d, int *hidden);
void plat_closedir(plat_dir *d);
plat_file *plat_fopen_read(const char *path);
long long plat_fread_at(plat_file *f, long long off, void *buf, size_t n);
void plat_fclose(plat_file *f);

// Holds a plat_mutex for the lifetime of a scope.
class plat_guard {
 public:
  explicit plat_guard(plat_mutex *m) : m_(m) { plat_lock(m_); }
  ~plat_guard() { plat_unlock(m_); }
  plat_guard(const plat_guard &) = delete;
  plat_guard &operator=(const plat_guard &) = delete;

 private:
  plat_mutex *m_;
};

// ===== allocation (src/util.cpp) =========================================
// Every allocation whose failure the library reports ("out of memory") goes
// through these, so tests can make allocations fail on purpose.

void *lq_malloc(size_t n);
void *lq_realloc(void *p, size_t n);
void *lq_calloc(size_t count, size_t size);
char *lq_strndup(const char *s, size_t n);  // n bytes + terminator
// Test-only: let the next `skip` allocations succeed, then fail `count` of
// them (count < 0: fail all until reset).  lq_alloc_fail(0, 0) turns it off.
void lq_alloc_fail(long skip, long count);
// Test-only: how many allocations have been refused since the last reset.
long lq_alloc_failed(void);

// ===== string builder and text utilities (src/util.cpp) =================

struct sbuf {
  char *p;
  size_t n;
  size_t cap;
  int oom;
};

// First block size of an sbuf; later growth doubles it.
constexpr size_t SB_FIRST_CAP = 256;
// Scratch size of sb_printf's first formatting pass.
constexpr size_t SB_PRINTF_SCRATCH = 512;

void sb_init(sbuf *b);
void sb_free(sbuf *b);
void sb_reset(sbuf *b);
int sb_grow(sbuf *b, size_t add);  // 1 when there is room for add more bytes
void sb_putn(sbuf *b, const char *s, size_t n);
void sb_puts(sbuf *b, const char *s);
void sb_putc(sbuf *b, char c);
void sb_printf(sbuf *b, const char *fmt, ...) LQ_PRINTF(2, 3);
void sb_xml(sbuf *b, const char *s);
void sb_json_str(sbuf *b, const char *s);
const char *sb_str(const sbuf *b);

int str_ieq(const char *a, const char *b);
int str_nieq(const char *a, const char *b, size_t n);
const char *str_iprefix(const char *s, const char *prefix);
int parse_ipv4(const char *s, uint32_t *out);
int parse_ll(const char **pp, long long *out);

// A JSON string escape table: per byte the escape to write, or an empty
// entry to copy the byte.  Control bytes become \u00XX; the quote, the
// backslash, tab, line feed and carriage return get their two-character
// forms, and backspace and form feed too when short_bf is set.
struct json_esc_table {
  char e[256][7];
  constexpr explicit json_esc_table(bool short_bf) : e() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 1; c < 0x20; c++) {
      char *p = e[c];
      p[0] = '\\';
      p[1] = 'u';
      p[2] = '0';
      p[3] = '0';
      p[4] = hex[c >> 4];
      p[5] = hex[c & 15];
    }
    two(0x22, '"');
    two(0x5C, '\\');
    two(0x09, 't');
    two(0x0A, 'n');
    two(0x0D, 'r');
    if (short_bf) {
      two(0x08, 'b');
      two(0x0C, 'f');
    }
  }

 private:
  constexpr void two(int c, char x) {
    e[c][0] = '\\';
    e[c][1] = x;
    e[c][2] = 0;
  }
};

// Copies src into a fixed field, cut to the field's capacity minus one, and
// always terminates it.  Returns the number of bytes stored.
template <size_t N>
inline size_t copy_field(char (&dst)[N], std::string_view src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  if (n) std::memcpy(dst, src.data(), n);
  dst[n] = 0;
  return n;
}
inline size_t copy_field(char *dst, size_t cap, std::string_view src) {
  if (!cap) return 0;
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  if (n) std::memcpy(dst, src.data(), n);
  dst[n] = 0;
  return n;
}

// Message buffers handed by exports to internal operations.
constexpr size_t MSG_CAP = 256;

// ===== media-serving utilities (src/media.cpp) ===========================
// Media classes of the extension table.
constexpr int MC_NONE = -1;
constexpr int MC_VIDEO = 0;
constexpr int MC_AUDIO = 1;
constexpr int MC_IMAGE = 2;
constexpr int MC_SUB = 3;

// One row of the extension table: extension without the dot, in small
// letters; its MIME type; its media class.
struct mime_ent {
  const char *ext;
  const char *mime;
  int mclass;
};

// Rows of the extension table, searched in order (first match wins).
constexpr size_t MIMES_COUNT = 42;
extern const mime_ent MIMES[MIMES_COUNT];

// Output sizes, terminator included: the longest text each writer produces
// for any int64_t instant or value fits.
constexpr size_t ISO8601_CAP = 32;
constexpr size_t HTTP_DATE_CAP = 40;
constexpr size_t ID_HEX_CAP = 17;   // 16 hexadecimal digits
constexpr size_t UUID_CAP = 37;     // 8-4-4-4-12 digits and four hyphens
constexpr size_t SHA1_LEN = 20;     // digest bytes
constexpr size_t SHA1_BLOCK = 64;   // bytes per compression step

// Row for the extension after the last dot of filename, case ignored; NULL
// for NULL, no extension, a dot inside a directory name, or no row.
const mime_ent *mime_lookup(const char *filename);
const char *mclass_upnp(int mc);  // UPnP class, "" for other classes
const char *dlna_4th(int mc);     // fourth protocolInfo field, "*" for others
// Appends "http-get:*:<mime>:<fourth field>"; a NULL row is described as
// an unknown type ("http-get:*::*").
void protocol_info(sbuf *b, const mime_ent *m);
// Appends the protocolInfo of every distinct MIME type of the table, in
// table order, separated by commas.
void protocol_info_list(sbuf *b);
// HTTP Range header value for a resource of size bytes: 0 with the first
// and last byte (inclusive) in *a and *b, 416 when unsatisfiable, -1 when
// NULL, malformed or not understood, or size < 0.  *a and *b are written
// only on 0.
int range_parse(const char *hdr, long long size, long long *a, long long *b);
void iso8601(int64_t t, char *out);    // out holds ISO8601_CAP bytes
void http_date(int64_t t, char *out);  // out holds HTTP_DATE_CAP bytes
// FNV-1a 64 over n bytes, continued from h (start from FNV1A64_BASIS).
constexpr uint64_t FNV1A64_BASIS = 14695981039346656037ull;
uint64_t fnv1a64(const char *s, size_t n, uint64_t h);
void id_hex(uint64_t v, char *out);  // out holds ID_HEX_CAP bytes
int id_valid(const char *s);         // 1 for exactly 16 of [0-9a-f]
// One SHA-1 compression step of a 64-byte block into the state h.
void sha1_block(uint32_t h[5], const unsigned char *block);
void sha1(const void *data, size_t n, unsigned char *out);  // SHA1_LEN bytes
// Version-5 UUID of name (NULL reads as "") in the URL namespace, and a
// random version-4 UUID; out holds UUID_CAP bytes.
void uuid_v5_url(const char *name, char *out);
void uuid_v4(char *out);
// Natural order of names (numbers by value, ASCII case folded): -1, 0, 1.
int natcmp(const char *a, const char *b);

// ===== library frame, configuration, error and result slots =============
// (src/discover.cpp, src/exports.cpp)

constexpr size_t ERR_CAP = 1024;    // error text, terminator included
constexpr size_t SMALL_CAP = 2048;  // small result text, terminator included

extern plat_mutex g_lock;
extern plat_mutex g_io_lock;
extern char g_err[ERR_CAP];
extern int g_code;
extern char g_small[SMALL_CAP];
extern char *g_result;

// The one-time initialisation every export that touches shared state runs
// first: both locks, then the configuration defaults, each exactly once.
void lqdmc_init(void);

void set_err(const char *fmt, ...) LQ_PRINTF(1, 2);
void set_code(int code);
int get_code(void);

// Result slot.  The caller holds g_lock.
// Single-object texts: a text that fits the small result text goes there;
// a longer one is stored whole as the heap result text.  With drop_heap the
// previous heap text is released first, so lqdmc_last_json returns this
// text.  Returns the text handed to the host, or NULL when a long text could
// not be stored (out of memory; the message is then set).
const char *result_put(const char *who, const sbuf *b, bool drop_heap);
// Replaces the heap result text with a copy of s (n bytes).  On allocation
// failure the heap text stays NULL and 0 is returned.
int result_heap_set(const char *s, size_t n);

struct cfg_t {
  char ssdp_group[64];
  int ssdp_port;
  int ssdp_ttl;
  int browse_page;
  int browse_max_items;
  int browse_cache_ms;
  int device_max;
  int desc_max_bytes;
  int ssdp_disable;
  char ssdp_if[64];
};

extern cfg_t g_cfg;
extern int g_cfg_init;

int cfg_set(const char *key, const char *value);
void cfg_defaults(void);
int lqdmc_ssdp_disabled(void);

// ===== transport selection (src/exports.cpp, src/io_curl.cpp) ===========
#include "velkor-io.h"

// The transport in force for one exchange: the override, else the installed
// record, else the built-in slot (which is empty, so NULL).  Runs the
// one-time initialisation.  The record is used after the transport lock is
// released; hosts keep it alive while calls are in flight.
const velkor_io *lqdmc_io_current(void);
// A process-wide override that hides the installed transport until cleared.
// The record is not copied: the caller keeps it alive until it clears it.
void lqdmc_io_override(const velkor_io *io);
void lqdmc_io_override_clear(void);
// The built-in transport slot (src/io_curl.cpp): this build has none.
const velkor_io *lqdmc_io_curl(void);
// The scripted transport's record (src/io_fake.cpp).
const velkor_io *lqdmc_io_fake(void);

// ===== XML pull reader (src/xml.cpp) =====================================
// The reader's record and every fixed capacity it keeps (terminators
// included).  One record per document, allocated zero-filled by xml_open.
constexpr size_t XML_MAX_INPUT = 262144;   // largest document a peer may send us
constexpr size_t XML_PROLOG_WINDOW = 4096; // bytes xml_open checks for declarations
constexpr size_t XML_ERR_CAP = 128;        // failure message
constexpr size_t XML_NAME_CAP = 128;       // element name, cut beyond
constexpr size_t XML_TEXT_CAP = 2048;      // text per event; longer runs split
constexpr int XML_MAX_ATTR = 16;           // attributes stored per start tag
constexpr size_t XML_ATTR_NAME_CAP = 64;   // attribute name, cut beyond
constexpr size_t XML_ATTR_VAL_CAP = 512;   // decoded attribute value, cut beyond
constexpr int XML_MAX_DEPTH = 32;          // open elements; deeper is refused

// Events of xml_next (and values of xml_event).
constexpr int XML_EV_FAIL = -1;
constexpr int XML_EV_EOF = 0;  // end of input; also "no event yet" for xml_event
constexpr int XML_EV_START = 1;
constexpr int XML_EV_END = 2;
constexpr int XML_EV_TEXT = 3;

struct xml_attr_slot {
  char name[XML_ATTR_NAME_CAP];
  char val[XML_ATTR_VAL_CAP];
};

struct xmlrd {
  const char *p;    // read position in the owner's input
  const char *end;  // one past the last input byte
  int depth;        // open elements, as the depth rule counts them
  char err[XML_ERR_CAP];
  int ev;           // last event delivered; failures and the end leave it
  char name[XML_NAME_CAP];
  char text[XML_TEXT_CAP];
  xml_attr_slot attr[XML_MAX_ATTR];
  int nattr;
  int oom;          // set by xml_mark_oom: the reader then reports the end
  // Byte length of each stored attribute value (attr_len[i] equals
  // strlen(attr[i].val) for i < nattr).  The reader knows it as it decodes;
  // an owner that copies several values (the DIDL-Lite parser) is spared a
  // strlen for each.
  unsigned short attr_len[XML_MAX_ATTR];
  // Set by an owner that has no use for the text that follows (0 from
  // xml_open; it may change between calls): text runs are then checked as
  // usual (a bad reference fails with "bad entity") but neither decoded
  // nor delivered, and xml_next goes on to the next markup.  CDATA
  // sections are still delivered.
  int skip_text;
};
static_assert(XML_ATTR_VAL_CAP - 1 <= 0xFFFF, "attr_len holds any stored value's length");

// Opens a reader over n bytes at s (need not be terminated; must outlive the
// reader).  NULL on refusal, with the message in err (capacity errn).
xmlrd *xml_open(const char *s, size_t n, char *err, size_t errn);
// xml_open(s, strlen(s), err, errn) for a terminated text (NULL is refused
// as "empty xml"), without the second pass over the text that looks for a
// 0 byte: the one strlen stops at is outside it.
xmlrd *xml_open_str(const char *s, char *err, size_t errn);
// Next event: 1 start tag, 2 end tag, 3 text (name and namelen then give the
// reader's name or text field), 0 at the end, -1 on failure (message in
// x->err).  Both out-parameters are required.
int xml_next(xmlrd *x, const char **name, size_t *namelen);
int xml_event(xmlrd *x);
int xml_depth(xmlrd *x);
const char *xml_text(xmlrd *x);                    // "" unless the last event was text
const char *xml_attr(xmlrd *x, const char *name);  // NULL unless found on the last start tag
void xml_mark_oom(xmlrd *x);
void xml_close(xmlrd *x);

// ===== SOAP request parser (src/soap.cpp) ================================
// Capacities of a parsed SOAP action request (terminators included where
// a field is a text).  A UPnP control request is a few KiB; the caps keep a
// hostile one from costing more than one small scratch buffer.
constexpr size_t SOAP_MAX_BODY = 65536;  // request bytes accepted
constexpr int SOAP_MAX_DEPTH = 32;       // open elements
constexpr int SOAP_MAX_ARGS = 32;        // arguments of the action
constexpr size_t SOAP_NAME_CAP = 64;     // action and argument local names
constexpr size_t SOAP_NS_CAP = 128;      // namespace URI of the action
constexpr size_t SOAP_ERR_CAP = 128;     // failure message
constexpr size_t SOAP_MAX_VAL = 8192;    // bytes of one argument value

struct soap_arg {
  char name[SOAP_NAME_CAP];
  char *val;  // decoded text content, owned by the soap_req; "" when empty
};

struct soap_req {
  char action[SOAP_NAME_CAP];  // local name of the action element
  char ns[SOAP_NS_CAP];        // namespace URI of its prefix, "" if none
  soap_arg args[SOAP_MAX_ARGS];
  int nargs;
  char err[SOAP_ERR_CAP];
};

// Parses the n bytes at body (need not be terminated) as a SOAP action
// request into *r, which is cleared first.  0 on success (free with
// soap_free); -1 with the message in r->err, nargs 0 and nothing allocated.
int soap_parse(const char *body, size_t n, soap_req *r);
// Frees every argument value; r may be NULL.
void soap_free(soap_req *r);
// Value of the first argument named exactly name, or NULL.
const char *soap_arg_get(const soap_req *r, const char *name);

// ===== SSDP messages and URL resolution (src/discover.cpp) ===============
// SSDP datagrams outside these sizes are not messages we read: anything
// shorter cannot hold a status line, and UDP payloads of SSDP peers stay
// well inside one 4 KiB buffer.
constexpr size_t SSDP_MIN_PACKET = 8;
constexpr size_t SSDP_MAX_PACKET = 4096;
// Field capacities of ssdp_reply, terminator included.  A search target or
// USN is a short URN; 512 bytes hold any description URL seen in practice.
constexpr size_t SSDP_ST_CAP = 160;
constexpr size_t SSDP_USN_CAP = 240;
constexpr size_t SSDP_LOCATION_CAP = 512;
// Lifetime used when CACHE-CONTROL is absent or its max-age is outside the
// accepted range, which keeps a confused device from pinning or flushing
// the registry.
constexpr int SSDP_DEFAULT_MAX_AGE = 1800;
constexpr int SSDP_MIN_MAX_AGE = 60;
constexpr int SSDP_MAX_MAX_AGE = 86400;

// Kinds returned by ssdp_parse_packet.
constexpr int SSDP_BAD_REPLY = -1;  // search reply missing a header, or one too long
constexpr int SSDP_NONE = 0;        // not a message of interest
constexpr int SSDP_REPLY = 1;       // HTTP 200 answer to an M-SEARCH
constexpr int SSDP_ALIVE = 2;       // NOTIFY ssdp:alive
constexpr int SSDP_BYEBYE = 3;      // NOTIFY ssdp:byebye

// One parsed search reply or NOTIFY.  Every text is terminated and empty
// when absent.
struct ssdp_reply {
  char st[SSDP_ST_CAP];              // ST of a reply, NT of a NOTIFY
  char usn[SSDP_USN_CAP];            // "uuid:..." usually followed by "::" and a type
  char location[SSDP_LOCATION_CAP];  // URL of the device description
  int max_age_s;                     // lifetime in seconds; 0 for a byebye
};

// Finds header `name` (ASCII case-insensitive, ":" right after the name)
// in the first n bytes of pkt; the first matching line wins.  Returns the
// value inside the packet (not terminated, leading spaces and tabs and
// trailing spaces and CRs removed) with its length in *vlen, or NULL when
// absent (*vlen untouched).
const char *hdr(const char *pkt, size_t n, const char *name, size_t *vlen);
// Reads the first n bytes of pkt into *r (zeroed first) and returns its
// kind (SSDP_*).  Reads nothing past pkt + n.
int ssdp_parse_packet(const char *pkt, size_t n, ssdp_reply *r);
// Appends the JSON text of a parsed message of the given kind to b.
void ssdp_reply_json(sbuf *b, int kind, const ssdp_reply *r);

// Working capacities of one URL resolution, terminator included.
constexpr size_t URL_SCHEME_CAP = 16;
constexpr size_t URL_HOST_CAP = 256;  // a DNS name is at most 253 characters
constexpr size_t URL_PATH_CAP = 1024;
// Largest resolved URL plus terminator; the export's buffer has this size.
constexpr size_t URL_OUT_CAP = 1280;

// Splits base URL u into scheme, host, port and path (query and fragment
// stay in the path; "/" when there is none), each into a caller buffer of
// the given capacity.  Returns 0, or -1 when u has no "://" or a part does
// not fit its buffer.
int split_url(const char *u, char *scheme, size_t sn, char *host, size_t hn, int *port,
              char *path, size_t pn);
// Resolves ref against base into the caller's buffer out of cap bytes
// (cap >= 1), cut to min(cap, URL_OUT_CAP) - 1 characters.  Returns out,
// or NULL with the message in the error text ("resolve: null url",
// "resolve: bad base url"); records no code and takes no lock.  This is
// what lqdmc_resolve_url runs on its own buffer; library code calls this
// form so it never overwrites the text the host last received.
const char *url_resolve_into(const char *base, const char *ref, char *out, size_t cap);

// ===== device descriptions and registry (src/discover.cpp) ===============
// Capacities of the registry and of one record, terminators included.
constexpr int DEV_TABLE_CAP = 64;   // devices the registry can hold
constexpr int DEV_SVC_CAP = 8;      // services kept per device; a media device has 2 or 3
constexpr size_t DEV_UDN_CAP = 80;  // a UDN is "uuid:" and a 36-character UUID
constexpr size_t DEV_TEXT_CAP = 128;
constexpr size_t DEV_NAME_MAX = 120;    // characters kept of a name, maker or model
constexpr size_t DEV_URL_CAP = 512;     // location and base
constexpr size_t DEV_DOC_CAP = 64;      // X_DLNADOC
constexpr size_t DEV_DOC_MAX = 60;      // characters kept of X_DLNADOC
constexpr size_t DEV_SVC_URL_CAP = 256; // control, eventing and SCPD URLs
// Other keys of replies that led to this record's description (the root
// device's UUID when the record carries an embedded device's UDN, say), so
// their next replies refresh the record without fetching it again.  A root
// device and three embedded devices fit; beyond that the oldest is replaced.
constexpr int DEV_ALIAS_CAP = 4;

// Device kinds.
constexpr int DEV_KIND_NONE = 0;
constexpr int DEV_KIND_SERVER = 1;
constexpr int DEV_KIND_RENDERER = 2;

struct device_svc {
  char type[DEV_TEXT_CAP];
  char id[DEV_TEXT_CAP];
  char control[DEV_SVC_URL_CAP];  // absolute, resolved against base
  char eventsub[DEV_SVC_URL_CAP];
  char scpd[DEV_SVC_URL_CAP];
};

struct device_t {
  char udn[DEV_UDN_CAP];
  char udn_key[DEV_UDN_CAP];
  int kind;
  char friendly[DEV_TEXT_CAP];
  char manufacturer[DEV_TEXT_CAP];
  char model_name[DEV_TEXT_CAP];
  char location[DEV_URL_CAP];
  char base[DEV_URL_CAP];
  char device_type[DEV_TEXT_CAP];
  char dlna_doc[DEV_DOC_CAP];
  int expires_ms;       // announced lifetime in seconds; <= 0 never expires
  uint64_t added_ms;    // devices_now_ms() at the addition or the last refresh
  uint64_t fetched_ms;  // devices_now_ms() when the description was fetched
  device_svc svc[DEV_SVC_CAP];
  int nsvc;
  int desc_ok;
  char alias_key[DEV_ALIAS_CAP][DEV_UDN_CAP];
  int nalias;
};

// The registry, guarded by g_lock.  Entries 0 .. g_ndev-1 are valid, in no
// particular order; a removal moves the last entry into the freed slot.
extern device_t g_dev[DEV_TABLE_CAP];
extern int g_ndev;

// Reads a description into *d, which the caller has zeroed.  location (NULL
// taken as "") is where the text came from.  Sets neither udn_key, kind, the
// times nor desc_ok.  Returns 0, or -1 with the message in err.  Takes
// g_lock only to read desc_max_bytes.
int desc_parse(const char *xml, const char *location, device_t *d, char *err, size_t errn);
// DEV_KIND_SERVER or DEV_KIND_RENDERER from a deviceType (renderer wins when
// both fragments occur), else DEV_KIND_NONE.
int device_kind_of(const char *device_type);
// The registry key of a UDN, USN or host argument into out (DEV_UDN_CAP
// bytes): the text after the first "uuid:" (all of it when there is none) up
// to the next "::", ASCII letters in lower case.  NULL gives "".  No lock.
void udn_key_of(const char *usn_or_udn, char *out);
// The first entry with exactly this udn_key, or NULL.  Caller holds g_lock.
device_t *device_find(const char *udn_key);
// Removes entry i (the last entry moves into its slot).  Caller holds g_lock.
void devices_remove_at(int i);
// Removes every expired entry.  Caller holds g_lock.
void devices_purge(void);
// Offers one search reply or alive notification to the registry: refreshes
// a known device, or fetches, reads and stores a new media device.  Returns
// 0, or -1 with the message in err.  Called without g_lock; never holds it
// across the fetch.
int devices_add_from_reply(const ssdp_reply *r, char *err, size_t errn);

// The clock of the registry and the device JSON: plat_now_ms() plus an
// offset that only tests move, so expiry can be tested without waiting.
uint64_t devices_now_ms(void);
void devices_clock_shift(int64_t ms);  // test hook

// JSON text of a record (browse.cpp).  device_json reads registry entry i:
// the caller holds g_lock and has checked i.
void device_json(sbuf *b, int i);
void device_json_from(sbuf *b, const device_t *d);

// ===== DIDL-Lite and item records (src/browse.cpp) =======================
// Longest kept text of each record field, in bytes (the field holds one
// more for the terminator).  Titles, classes and protocolInfo texts are cut
// a few bytes short of their fields, as the record has always done.
constexpr size_t DIDL_ID_MAX = 79;
constexpr size_t DIDL_TITLE_MAX = 250;
constexpr size_t DIDL_CLASS_MAX = 90;
constexpr size_t DIDL_DATE_MAX = 31;
constexpr size_t DIDL_URL_MAX = 1023;
constexpr size_t DIDL_MIME_MAX = 127;
constexpr size_t DIDL_PROTO_MAX = 63;
constexpr size_t DIDL_ATTR_MAX = 31;  // duration and resolution
constexpr size_t DIDL_PINFO_MAX = 250;
// Field sizes of the texts kept short of their fields.
constexpr size_t DIDL_TITLE_CAP = 256;
constexpr size_t DIDL_CLASS_CAP = 96;
constexpr size_t DIDL_PINFO_CAP = 256;
// Subtitle references kept per object; servers rarely offer more than a
// handful of languages.
constexpr int DIDL_MAX_SUBS = 8;
// Records in the item table: the most one listing can hold.
constexpr int DIDL_MAX_ITEMS = 4096;
// Capacity of the text lqdmc_best_res_url returns: a whole res_url fits.
constexpr size_t SMALL2_CAP = 1200;

struct didl_sub {
  char url[DIDL_URL_MAX + 1];
  char mime[DIDL_MIME_MAX + 1];
};

// One DIDL-Lite object with its chosen resource.  Every text is always
// terminated; sub[] entries at nsub and beyond hold no meaning.
struct didl_item {
  char id[DIDL_ID_MAX + 1];
  char parent[DIDL_ID_MAX + 1];
  char title[DIDL_TITLE_CAP];
  char klass[DIDL_CLASS_CAP];
  int is_folder;
  int childcount;
  char date[DIDL_DATE_MAX + 1];
  char res_url[DIDL_URL_MAX + 1];
  char res_mime[DIDL_MIME_MAX + 1];
  char res_protocol[DIDL_PROTO_MAX + 1];
  long long res_size;  // -1 while no resource is chosen
  char res_duration[DIDL_ATTR_MAX + 1];
  char res_resolution[DIDL_ATTR_MAX + 1];
  char res_protocol_info[DIDL_PINFO_CAP];
  didl_sub sub[DIDL_MAX_SUBS];
  int nsub;
};

// The item table and its counters.  Guarded by g_lock.
extern didl_item g_item[DIDL_MAX_ITEMS];
extern int g_nitem;
extern int g_total_matches;  // -1 when the last browse reported none
extern int g_update_id;      // 0 when the last browse reported none
extern int g_partial;        // 1 when the last fill stopped at a limit
extern char g_small2[SMALL2_CAP];

// All of these expect g_lock held by the caller.
void reset_items(void);
// Appends the objects of one DIDL-Lite text (of strlen(didl) bytes) to the
// table.  Returns the new record count, or -1 with a message in err.
int didl_parse(const char *didl, char *err, size_t errn);
// Appends one record; returns its index, or -1 (and sets g_partial) when
// the table is full.
int add_item(const char *id, const char *parent, const char *title, const char *cls,
             const char *date, int childcount);
// 1 when a class text names a container, else 0.
int class_kind(const char *cls);
// Appends the JSON object of record i.
void item_json(sbuf *b, int i);

// ===== scripted transport (src/io_fake.cpp) ==============================
// Sets the POST route for the pair (url, body_contains): a POST to url whose
// body contains body_contains answers http_code with a copy of resp.
// Returns 0, -1 for a NULL argument, -5 out of memory (route unchanged).
int lqdmc_fake_set_post(const char *url, const char *body_contains, int http_code,
                        const char *resp);
// The GET routing behind the scripted transport's http_get.
int lqdmc_fake_route(const char *url, long *code, char **body, char **err);
// Requests answered by any route since the last reset.
unsigned long lqdmc_fake_total(void);
// Would record a search packet sent in scripted mode; live search is refused
// there, so it records nothing.
void lqdmc_fake_store_packet(const char *pkt, const char *from);

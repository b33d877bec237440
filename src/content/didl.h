// DIDL-Lite: the parser, the item table it fills and the item JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"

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
// Resources kept per object for its metadata: servers that transcode offer
// a dozen at most; the rest are counted.
constexpr int DIDL_MAX_RES = 16;
// Metadata values (people, genres, album art and the single-valued fields)
// kept per object; further values are dropped.
constexpr int DIDL_MAX_META = 32;
// Longest kept metadata text: names, album, genre and the short texts
// (cut like titles), and the long ones (long description, art and icon
// URLs, which are cut only as URLs are).
constexpr size_t DIDL_META_MAX = 250;
constexpr size_t DIDL_META_LONG_MAX = DIDL_URL_MAX;
// Longest kept role (upnp:artist role="...") or art profile name.
constexpr size_t DIDL_META_AUX_MAX = 63;
// Records in the item table: the most one listing can hold.
constexpr int DIDL_MAX_ITEMS = 4096;
// Capacity of the text lqdmc_best_res_url returns: a whole res_url fits.
constexpr size_t SMALL2_CAP = 1200;

// One record of the item table as its readers see it.  Every text is
// terminated (data()[size()] is 0) and points into the table's own storage:
// valid while g_lock is held, until the table is next written (a fill, an
// add_item or reset_items).
struct didl_record {
  std::string_view id, parent, title, klass, date;
  int is_folder;
  int childcount;
  std::string_view res_url;  // empty when no resource was chosen
  std::string_view res_mime, res_protocol;
  long long res_size;  // -1 while no resource is chosen
  std::string_view res_duration, res_resolution, res_protocol_info;
  int nsub;  // subtitle references, 0 to DIDL_MAX_SUBS
};

// One subtitle reference of a record; its texts as those of didl_record.
struct didl_sub {
  std::string_view url, mime;
};

// The metadata fields an object may carry beside its title, class and date,
// in the order lqdmc_item_meta_json writes them.
enum class didl_field : uint8_t {
  artist,            // upnp:artist (aux: its role)
  creator,           // dc:creator
  author,            // upnp:author (aux: its role)
  actor,             // upnp:actor (aux: its role)
  director,          // upnp:director
  publisher,         // dc:publisher
  album,             // upnp:album
  genre,             // upnp:genre
  track,             // upnp:originalTrackNumber
  disc,              // upnp:originalDiscNumber
  description,       // dc:description
  long_description,  // upnp:longDescription
  rating,            // upnp:rating
  language,          // dc:language
  album_art,         // upnp:albumArtURI (aux: its dlna:profileID)
  icon,              // upnp:icon
  series,            // upnp:seriesTitle
  season,            // upnp:episodeSeason
  episode,           // upnp:episodeNumber
  program,           // upnp:programTitle
  channel_name,      // upnp:channelName
  channel_nr,        // upnp:channelNr
  count
};

// One metadata value of a record, in document order among its values.
// Texts as those of didl_record; aux is empty when the element had no role
// or profile attribute.
struct didl_meta {
  didl_field field;
  std::string_view text, aux;
};

// One resource of a record, in document order.  Its URL is kept as a head
// shared with the record's first resource and a tail of its own (see
// didl_res_url); the other texts are terminated.  Numbers are -1 when the
// attribute is absent or unreadable.
struct didl_res {
  std::string_view url_head, url_tail;
  std::string_view protocol_info, duration, resolution;
  long long size;
  long long bitrate, sample_rate;
  int bits, channels, color_depth;
  bool subtitle;  // its protocolInfo names a text format or SMIL
};

// What a record holds beside its fields.
struct didl_extra {
  int restricted;   // -1 absent, else 0 or 1
  int searchable;   // -1 absent, else 0 or 1
  bool has_childcount;
  int nmeta;        // metadata values, 0 to DIDL_MAX_META
  int nres;         // kept resources, 0 to DIDL_MAX_RES
  int res_dropped;  // resources beyond DIDL_MAX_RES (up to 255 counted)
  int best;         // index of the chosen resource among the kept, -1 none
};

// Why a resource was chosen (or passed over): what `lqdmc show` explains.
// Every resource competes only within the object's media class, never as a
// thumbnail for audio or video, an original before a transcode, then by
// size; an object with no candidate of its class falls back to the first
// HTTP resource unless a later one is strictly larger.
enum class res_rank : uint8_t {
  other,      // not HTTP, or a subtitle: never chosen
  thumbnail,  // a thumbnail or album art of an audio or video object
  off_class,  // of another media class than the object's
  candidate,  // of the object's class (or of no media class at all)
};

// The item table's counters.  Guarded by g_lock; the records themselves are
// read only through the functions below.
extern int g_nitem;
extern int g_total_matches;  // -1 when the last browse reported none
extern int g_update_id;      // 0 when the last browse reported none
extern int g_partial;        // 1 when the last fill stopped at a limit
extern char g_small2[SMALL2_CAP];

// All of these expect g_lock held by the caller.
void reset_items(void);
// Appends the objects of one DIDL-Lite text (of strlen(didl) bytes) to the
// table.  Returns the new record count, or -1 with a message in err; when
// the table cannot grow for an object, the message is "out of memory" and
// the records before that object stay.
int didl_parse(const char *didl, char *err, size_t errn);
// Appends one record; returns its index, or -1 when the table is full (and
// sets g_partial) or its storage could not grow.
int add_item(const char *id, const char *parent, const char *title, const char *cls,
             const char *date, int childcount);
// 1 when a class text names a container, else 0.
int class_kind(const char *cls);
// Appends the JSON object of record i.
void item_json(sbuf *b, int i);

// Reading the table: the number of records, record i (0 <= i <
// item_count()) and its subtitle k (0 <= k < item_record(i).nsub).
int item_count(void);
didl_record item_record(int i);
didl_sub item_sub(int i, int k);

// The metadata of record i (0 <= i < item_count()): what it holds beside
// its fields, its value k (0 <= k < nmeta) and its resource k (0 <= k <
// nres).  Views as those of item_record.
didl_extra item_extra(int i);
didl_meta item_meta(int i, int k);
didl_res item_res(int i, int k);
// The whole URL of a resource, composed in out (terminated); returns its
// view.
std::string_view didl_res_url(const didl_res &r, char (&out)[DIDL_URL_MAX + 1]);
// How a resource stands in the choice of the playable one for an object of
// the given class.
res_rank rank_res(std::string_view klass, const didl_res &r);
// Key of a metadata field in the metadata JSON ("artists", "album", ...),
// and the element that carries it as servers write it ("upnp:artist").
const char *didl_field_key(didl_field f);
const char *didl_field_element(didl_field f);
// Appends the metadata JSON object of record i (lqdmc_item_meta_json).
void item_meta_json(sbuf *b, int i);

// Keeps only the first n records (0 <= n <= item_count()).
void keep_items(int n);
// Each operation that fills the table calls this once the listing is
// complete: storage held well beyond what the listing uses (after a much
// larger one) is given back.  The table itself is unchanged.
void items_filled(void);
// Bytes of storage the table holds now, used or not; and of those, the
// bytes its records use.
size_t items_storage_bytes(void);
size_t items_used_bytes(void);
// Empties the table and frees its storage.
void release_items(void);

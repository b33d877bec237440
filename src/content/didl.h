// DIDL-Lite: the parser, the item table it fills and the item JSON.
#pragma once

#include <cstddef>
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

// Keeps only the first n records (0 <= n <= item_count()).
void keep_items(int n);
// Each operation that fills the table calls this once the listing is
// complete: storage held well beyond what the listing uses (after a much
// larger one) is given back.  The table itself is unchanged.
void items_filled(void);
// Bytes of storage the table holds now, used or not.
size_t items_storage_bytes(void);
// Empties the table and frees its storage.
void release_items(void);

// DIDL-Lite: the parser, the item table it fills and the item JSON.
#pragma once

#include <cstddef>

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

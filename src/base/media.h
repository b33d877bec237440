// Utilities for the serving side of DLNA: the extension table and its
// protocolInfo texts, HTTP byte ranges, dates, identifiers (FNV-1a, SHA-1,
// UUIDs) and the natural order of file names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/text.h"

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
void sha1(const void *data, size_t n, unsigned char *out);  // SHA1_LEN bytes
// Version-5 UUID of name (NULL reads as "") in the URL namespace, and a
// random version-4 UUID; out holds UUID_CAP bytes.
void uuid_v5_url(const char *name, char *out);
void uuid_v4(char *out);
// Natural order of names (numbers by value, ASCII case folded): -1, 0, 1.
int natcmp(const char *a, const char *b);

// Device descriptions: the record one description is read into, its kind,
// its registry key and its JSON text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/text.h"

// Capacities of one record, terminators included.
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
  // A number no other fetched description of this process has had (0 for a
  // record never stored by the registry): what is learned of a device is
  // kept for one description of it, and a device that leaves and comes
  // back, or answers with a new description, gets a new one.
  uint64_t desc_serial;
  device_svc svc[DEV_SVC_CAP];
  int nsvc;
  int desc_ok;
  char alias_key[DEV_ALIAS_CAP][DEV_UDN_CAP];
  int nalias;
  // The counters of the announcement the description was read after
  // (SSDP_NO_ID: none sent), and the interface it arrived on ("": not
  // known, as for injected packets).
  long long boot_id;
  long long config_id;
  char iface[16];
};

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

// The clock of the device records' times, which the registry's expiry and
// the device JSON read: plat_now_ms() plus an offset that only tests move,
// so expiry can be tested without waiting.
uint64_t devices_now_ms(void);
void devices_clock_shift(int64_t ms);  // test hook

// Appends the JSON text of a record.
void device_json_from(sbuf *b, const device_t *d);

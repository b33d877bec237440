// The shared object, loaded with dlopen as a player loads it.  Every export
// is looked up by name when first called, so a build that lacks one still
// runs every command that does not need it, and the one that does says
// which export is missing.
#pragma once

#include <stdint.h>

#include <string>

#include "lqrch.h"
#include "velkor-io.h"

// Loads the library: path (--lib), else $LQDMC_LIB, else the installed
// copy beside the program, else the build tree's.  Failure ends the program.
void lib_load(const char *path);

// The file the library was loaded from.
std::string lib_file();

// The export's address, or nullptr when the library lacks it.
void *lib_find(const char *name);

// The export's address; a missing export ends the program with a message
// naming it.
void *lib_need(const char *name);

// Every export this program calls, with the signatures the library gives
// them.
namespace lq {
const char *version();
const char *last_error();
int last_code();
const char *last_json();
int config(const char *key, const char *value);
int set_io(const velkor_io *io);
int use_fake();
int parse_ssdp(const char *packet);
const char *resolve_url(const char *base, const char *ref);
int parse_description(const char *xml, const char *location);
int device_count();
int find_device(const char *udn);
const char *device_json(int i);
int discover(int kind, int timeout_ms);
int parse_didl(const char *didl);
int item_count();
const char *item_json(int i);
int total_matches();
int update_id();
int browse(const char *udn, const char *object_id, int start, int count, int flag);
void cache_clear();
int cast_allow(const char *udn);
int cast_set_uri(const char *udn, const char *url, const char *mime, const char *title);
int cast_play(const char *udn);
int cast_pause(const char *udn);
int cast_stop(const char *udn);
int cast_seek(const char *udn, int seconds);
int cast_state(const char *udn);
int cast_position(const char *udn, int *pos_s, int *dur_s);
int cast_volume(const char *udn, int set);
int cast_mute(const char *udn, int set);
int sink_check(const char *udn, const char *mime);
int fake_ssdp(const char *packet, const char *from_ip);
const char *cast_poll(const char *udn);
const char *cast_caps(const char *udn);
int cast_skip(const char *udn, int dir);
int cast_item(const char *udn, int i, int flags);
const lqrch_handler *handler();  // lqrch_get

// Exports of newer libraries, which the program does without: nullptr
// when the library lacks them.
using cast_media_fn = int (*)(const char *udn, const char *url, const char *mime, const char *title, int flags);
cast_media_fn cast_media();
// lqdmc_item_meta_json(i); nullptr when the library lacks it.
const char *item_meta_json(int i);
// The UPnP error code of the last failure, 0 for none; a library without
// lqdmc_last_upnp_code gives the code its message names.
int last_upnp_code();
using search_fn = int (*)(const char *udn, const char *container_id, const char *criteria, const char *sort,
                          int start, int count);
search_fn search();
using browse_sorted_fn = int (*)(const char *udn, const char *object_id, const char *sort, int start, int count,
                                 int flag);
browse_sorted_fn browse_sorted();
using server_caps_fn = const char *(*)(const char *udn);
server_caps_fn server_caps();
using search_text_fn = const char *(*)(const char *udn, const char *text, int what);
search_text_fn search_text();
using cast_media_subtitle_fn = int (*)(const char *udn, const char *url, const char *mime, const char *title,
                                       const char *sub_url, const char *sub_mime, int flags);
cast_media_subtitle_fn cast_media_subtitle();
using cast_next_fn = int (*)(const char *udn, const char *url, const char *mime, const char *title);
cast_next_fn cast_next();
// The search that leaves the description fetches to the host's threads,
// and the fetch those threads run (lqdmc_discover_queue, lqdmc_fetch_pending).
using discover_queue_fn = int (*)(int kind, int timeout_ms);
discover_queue_fn discover_queue();
using fetch_pending_fn = int (*)(void);
fetch_pending_fn fetch_pending();
// The URL policy's redirect rule, for the transport (lqdmc_check_redirect).
using check_redirect_fn = int (*)(const char *from, const char *to);
check_redirect_fn check_redirect();
// The URL policy's refusals and the back-off (lqdmc_trust_json); "" when
// the library lacks it.
std::string trust_json();
// The words for a UPnP error code ("" when unknown or the library lacks
// the table).
std::string upnp_error_name(int code, int service);
}  // namespace lq

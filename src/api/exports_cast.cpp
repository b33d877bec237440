// The exported C interface of casting: the renderer allow-list, and
// transport and rendering control.  Thin forwarders that run the one-time
// initialisation first; the operations write the error text and the last
// code themselves.  Like every export, these let no exception out.
#include "cast/allow.h"
#include "cast/cast_media.h"
#include "cast/caps.h"
#include "cast/control.h"
#include "cast/poll.h"
#include "content/upnp_errors.h"
#include "frame/frame.h"
#include "lqdmc.h"

extern "C" {

// ---- allow-list ----------------------------------------------------------------------
LQDMC_API int lqdmc_cast_allow(const char *udn) {
  // Each function here except lqdmc_upnp_error_name makes this call itself, so a host may enter
  // through whichever one it likes; a new forwarder needs the same line ahead of its operation.
  lqdmc_init();
  return cast_allow(udn);
}

LQDMC_API void lqdmc_cast_clear(void) {
  lqdmc_init();
  cast_clear();
}

LQDMC_API int lqdmc_cast_allowed(const char *udn) {
  lqdmc_init();
  return cast_allowed(udn);
}

// ---- transport and rendering control ---------------------------------------------------
LQDMC_API int lqdmc_cast_set_uri(const char *udn, const char *url, const char *mime,
                                 const char *title) {
  lqdmc_init();
  return cast_set_uri(udn, url, mime, title);
}

LQDMC_API int lqdmc_cast_play(const char *udn) {
  lqdmc_init();
  // The AVTransport Play action takes a Speed argument besides the instance id, and "1" means
  // normal speed. Pause and Stop have no further argument, so they pass nullptr to the same
  // cast_simple.
  return cast_simple(udn, "Play", "<Speed>1</Speed>");
}

LQDMC_API int lqdmc_cast_pause(const char *udn) {
  lqdmc_init();
  return cast_simple(udn, "Pause", nullptr);
}

LQDMC_API int lqdmc_cast_stop(const char *udn) {
  lqdmc_init();
  return cast_simple(udn, "Stop", nullptr);
}

LQDMC_API int lqdmc_cast_seek(const char *udn, int seconds) {
  lqdmc_init();
  return cast_seek(udn, seconds);
}

LQDMC_API int lqdmc_cast_state(const char *udn) {
  lqdmc_init();
  return cast_state(udn);
}

LQDMC_API int lqdmc_cast_position(const char *udn, int *pos_s, int *dur_s) {
  lqdmc_init();
  // Both pointers go through untouched: results reach the caller's own variables directly, with no
  // intermediate copy here.
  return cast_position(udn, pos_s, dur_s);
}

LQDMC_API int lqdmc_cast_volume(const char *udn, int set) {
  lqdmc_init();
  return cast_volume(udn, set);
}

LQDMC_API int lqdmc_cast_mute(const char *udn, int set) {
  lqdmc_init();
  return cast_mute(udn, set);
}

LQDMC_API int lqdmc_sink_check(const char *udn, const char *mime) {
  lqdmc_init();
  return sink_check(udn, mime);
}

// ---- casting as a player wants it -------------------------------------------------------
static_assert(LQDMC_CAST_NO_STOP == CAST_NO_STOP && LQDMC_CAST_NO_SINK == CAST_NO_SINK &&
              LQDMC_CAST_NO_LADDER == CAST_NO_LADDER && LQDMC_CAST_NO_WAIT == CAST_NO_WAIT);
// The service number given to lqdmc_upnp_error_name is handed on without translation, so the
// public and internal constants must stay equal. Changing one side alone stops the build here
// instead of selecting the wrong service at run time; the flags of the cast_media exports rely on
// the assertion above in the same way.
static_assert(LQDMC_UPNP_ANY == UPNP_SVC_ANY && LQDMC_UPNP_AVTRANSPORT == UPNP_SVC_AVTRANSPORT &&
              LQDMC_UPNP_CONTENTDIRECTORY == UPNP_SVC_CONTENTDIRECTORY);

LQDMC_API int lqdmc_cast_media(const char *udn, const char *url, const char *mime,
                               const char *title, int flags) {
  lqdmc_init();
  return cast_media(udn, url, mime, title, flags);
}

LQDMC_API int lqdmc_cast_media_subtitle(const char *udn, const char *url, const char *mime,
                                        const char *title, const char *sub_url,
                                        const char *sub_mime, int flags) {
  lqdmc_init();
  // The argument order differs from the export's: flags comes before the two subtitle texts in
  // cast_media but last in the public signature. lqdmc_cast_media reaches the same function by
  // leaving those two out.
  return cast_media(udn, url, mime, title, flags, sub_url, sub_mime);
}

LQDMC_API int lqdmc_cast_item(const char *renderer_udn, int i, int flags) {
  lqdmc_init();
  return cast_item(renderer_udn, i, flags);
}

// ---- now playing, capabilities and the queue ---------------------------------------------
LQDMC_API const char *lqdmc_cast_poll(const char *udn) {
  lqdmc_init();
  // The pointer is returned as received, without a copy, so the text lives only as long as
  // cast_poll keeps it; lqdmc_cast_caps does likewise with cast_caps_json.
  return cast_poll(udn);
}

LQDMC_API const char *lqdmc_cast_caps(const char *udn) {
  lqdmc_init();
  return cast_caps_json(udn);
}

LQDMC_API int lqdmc_cast_next(const char *udn, const char *url, const char *mime,
                              const char *title) {
  lqdmc_init();
  return cast_next(udn, url, mime, title);
}

LQDMC_API int lqdmc_cast_skip(const char *udn, int dir) {
  lqdmc_init();
  return cast_skip(udn, dir);
}

// A constant table: no initialisation, no lock.
LQDMC_API const char *lqdmc_upnp_error_name(int code, int service) {
  // Passing LQDMC_UPNP_AVTRANSPORT, for example, arrives as UPNP_SVC_AVTRANSPORT, which the
  // assertions above guarantee.
  return upnp_error_name(code, service);
}

}  // extern "C"

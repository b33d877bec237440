// Transport and rendering control: the actions that make a renderer play a
// URL, steer it and read its state, sent through the SOAP action client.
// Each operation writes the error text and the last code itself and
// returns what its export returns: 0 or a value on success, a negative
// code on failure.
#pragma once

#include "base/text.h"
#include "discovery/device.h"

// Operations that change the renderer pass the allow-list guard first;
// the reading ones only need the renderer in the registry.
int cast_set_uri(const char *udn, const char *url, const char *mime, const char *title);
// An AVTransport action whose only argument besides InstanceID is the
// fixed text extra (NULL for none).
int cast_simple(const char *udn, const char *action, const char *extra);
int cast_seek(const char *udn, int seconds);
int cast_state(const char *udn);
int cast_position(const char *udn, int *pos_s, int *dur_s);
int cast_volume(const char *udn, int set);
int cast_mute(const char *udn, int set);
int sink_check(const char *udn, const char *mime);
// Next (dir > 0) or Previous (dir < 0); dir 0 is LQDMC_E_ARG.  A renderer
// whose service description lacks the action, or that answers UPnP error
// 401 or 602 to it, fails with LQDMC_E_UNKNOWN ("renderer has no Next").
int cast_skip(const char *udn, int dir);

// The registry record of a renderer, for the operations that need no
// allow-list entry: 0, or LQDMC_E_UNKNOWN with the message and the last
// code written.
int cast_dev_of(const char *udn, device_t *out);

// The UPnP class of a format: that of the media-class table's row for the
// MIME type (letter case ignored), else by its top-level type ("audio/",
// "image/"), else the video class.  mime NULL or "" is video.
constexpr char CLASS_VIDEO[] = "object.item.videoItem";
const char *mime_upnp_class(const char *mime);

// 0 stopped, 1 paused or idle, 2 playing or busy, for a TransportState
// text compared byte for byte; -1 for any other text.
int cast_state_from(const char *ts);
// Seconds in a renderer's time text: "H:M:S" (anything after the third
// number ignored), "M:S", or a leading decimal number; NULL or "" is 0.
// 0 with *out set, or -1 (a text of none of these forms, or a number
// beyond the range of int) with *out unchanged.
int hms_to_s(const char *s, int *out);

// The DIDL-Lite metadata document of SetAVTransportURI: one item with the
// title (none for NULL or ""), a res of url whose protocolInfo is
// "http-get:*:<mime>:<info>" (mime NULL or "": "video/mp4"), and the
// class klass.  With a subtitle (sub_url not NULL or ""), the document
// also declares the sec namespace and the item has the subtitle's
// elements (cast_put_subtitle) after the media's res.  Every text is
// XML-escaped.
void cast_put_metadata(sbuf *m, const char *url, const char *mime, const char *title,
                       const char *info, const char *klass, const char *sub_url = nullptr,
                       const char *sub_mime = nullptr);
// A subtitle in the two forms renderers read: Samsung's sec:CaptionInfoEx
// (its sec:type the MIME subtype without "x-" or parameters, "srt" for
// text/srt) and a res of the subtitle's own type (mime NULL or "":
// text/srt).  The document must declare xmlns:sec="http://www.sec.co.kr/".
void cast_put_subtitle(sbuf *m, const char *url, const char *mime);
// The arguments of SetAVTransportURI: InstanceID 0, url and the metadata
// document meta ("" for none), each escaped.
void cast_put_uri_args(sbuf *a, const char *url, const char *meta);

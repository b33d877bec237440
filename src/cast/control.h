// Transport and rendering control: the actions that make a renderer play a
// URL, steer it and read its state, sent through the SOAP action client.
// Each operation writes the error text and the last code itself and
// returns what its export returns: 0 or a value on success, a negative
// code on failure.
#pragma once

#include "base/text.h"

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
// "http-get:*:<mime>:<info>" (mime NULL or "": "video/mp4"), and the video
// class.  With a subtitle (sub_url not NULL or ""), the item also has a res
// of sub_url with protocolInfo "http-get:*:<sub_mime>:*" and a
// sec:CaptionInfoEx naming it, the two places renderers look for one.
// Every text is XML-escaped.
void cast_put_metadata(sbuf *m, const char *url, const char *mime, const char *title,
                       const char *info, const char *sub_url = nullptr,
                       const char *sub_mime = nullptr);
// Bytes of a CaptionInfoEx type with its terminator: the types renderers
// know ("srt", "smi", "sub", "vtt", "ass") are a few letters.
constexpr size_t CAPTION_TYPE_CAP = 16;
// The subtitle type of sec:CaptionInfoEx for a MIME type: its subtype
// without "x-" ("srt" for text/srt, "ass" for text/x-ass), written into out
// of out_cap bytes (cut to fit).
void cast_caption_type(const char *sub_mime, char *out, size_t out_cap);
// The arguments of SetAVTransportURI: InstanceID 0, url and the metadata
// document meta ("" for none), each escaped.
void cast_put_uri_args(sbuf *a, const char *url, const char *meta);

// Which URLs a device may make the library fetch or post to: the url_policy
// setting's rules for a LOCATION, the URLs inside a description, redirects
// and media URLs, and the count of what they refused.
#pragma once

#include <cstddef>
#include <string_view>

#include "frame/config.h"  // the URL_POLICY_ values

// What an address literal is.  Names (anything that is not an IPv4 or a
// bracketed IPv6 literal) are HOST_NAME.
enum host_class {
  HOST_NAME,
  HOST_PUBLIC,
  HOST_PRIVATE,    // 10/8, 172.16/12, 192.168/16, fc00::/7
  HOST_LOOPBACK,   // 127/8, ::1
  HOST_LINKLOCAL,  // 169.254/16, fe80::/10
  HOST_MULTICAST,  // 224/4, ff00::/8
  HOST_UNSPEC,     // 0.0.0.0/8, ::
};
host_class host_class_of(std::string_view host);

// Whether a text holds a byte that must never reach a request line or a
// header: a control character (below 0x20, or 0x7f).
bool has_ctl(std::string_view t);

// Whether a LOCATION may be fetched under the policy, the reply having come
// from sender (an address literal, IPv6 bracketed or not; NULL or "" when
// the host named no sender, as an injected reply may: the LOCATION's own
// host then stands for it).  0, or -1 with "LOCATION ... refused: ..." in err.
int trust_location(int policy, const char *location, const char *sender, char *err, size_t errn);
// Whether a URL named inside a description (what: "URLBase", "control URL",
// "event URL") may be used, the description having come from desc_url.
// 0, or -1 with "description refused: <what> <url> is not on <host>" (or
// another reason) in err.
int trust_device_url(int policy, const char *what, const char *url, const char *desc_url, char *err,
                     size_t errn);
// Whether a redirect from `from` to `to` may be followed (a description's
// GET; actions follow none under strict and lan).  0, or -1 with the reason.
int trust_redirect(int policy, const char *from, const char *to, char *err, size_t errn);
// Whether a media URL from a server may be handed on for playing: http or
// https, no control characters, no userinfo.
bool trust_media_url(const char *url);

// Refusals so far (all threads), and the last one's message; taken under
// g_lock by the caller or not: both are kept by trust_note_refusal.
void trust_note_refusal(const char *msg);
// Copies the count and the last message (into last, lastn bytes).
int trust_refusals(char *last, size_t lastn);
void trust_refusals_clear(void);  // test hook

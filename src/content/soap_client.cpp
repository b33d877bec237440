// The SOAP action client: the request envelope, the status rules and the
// response reader that picks one output argument or the UPnP error out of
// the event stream, without building a tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "content/soap_client.h"
#include "content/upnp_errors.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "lqdmc.h"
#include "markup/xml.h"

namespace {

// Hands a transport's text back exactly once.  A transport without free_buf
// cannot take it back; leaking is better than calling through NULL.
void io_release(const velkor_io *io, char *p) {
  if (p && io->free_buf) io->free_buf(io->ctx, p);
}

// The part of a qualified name after its first colon.
std::string_view local_of(std::string_view q) {
  size_t c = q.find(':');
  return c == std::string_view::npos ? q : q.substr(c + 1);
}

template <size_t N>
void copy_text(char (&dst)[N], std::string_view v, size_t max) {
  size_t n = utf8_keep(v.data(), v.size(), max < N - 1 ? max : N - 1);
  std::memcpy(dst, v.data(), n);
  dst[n] = 0;
}

// Gives an empty text room for n bytes at once: a captured Result is most
// of the body, and growing to it by doubling would copy it several times.
// Without the memory the text simply grows as usual.
void reserve(sbuf *b, size_t n) {
  if (b->p || b->oom) return;
  char *p = static_cast<char *>(lq_malloc(n + 1));
  if (!p) return;
  p[0] = 0;
  b->p = p;
  b->cap = n + 1;
}

// The state soap_extract keeps between events.
struct extract_state {
  char resp[SOAP_RESP_CAP];    // "<action>Response"
  char code_s[SOAP_CODE_CAP];  // errorCode text
  char desc_s[SOAP_DESC_CAP];  // errorDescription text
  sbuf acc;                    // captured text of the wanted argument
  int seen_resp = 0;           // a response element was seen
  int want_depth = -1;         // depth of the open response element, or -1
  int in_fault = 0;            // inside a Fault element
  int in_detail = 0;           // inside the UPnPError of a Fault
  int capturing = 0;           // inside the wanted direct child
  // With several wanted arguments: the list, and the text the one being
  // read goes to (NULL between them).
  soap_outs *outs = nullptr;
  sbuf *cur = nullptr;
  // Which detail field the text events go to: 1 errorCode, 2
  // errorDescription, 0 neither.
  int detail_field = 0;
  int root_open = 0;    // the root element has started and not ended
  int root_closed = 0;  // the root element has ended (the body is whole)
};

bool outs_oom(const soap_outs *o) {
  for (int k = 0; k < o->n; k++)
    if (o->vals[k].oom) return true;
  return false;
}

int reply(int rc, int code) {
  set_code(code);
  return rc;
}

// With take set, a successful text is handed over in *take (at most
// outn - 1 bytes, else refused as too large) and out is not used.
// service is the codes table's service for the words of a UPnP error.
// outs, when set, names several wanted arguments (want is then "").
int extract(const char *body, size_t len, const char *action, const char *want, int service, char *out,
            size_t outn, int *upnp_code, int *unfit, sbuf *take, char *err, size_t errn,
            soap_outs *outs = nullptr) {
  *upnp_code = 0;
  if (unfit) *unfit = SOAP_FITS;
  extract_state st{};
  st.outs = outs;
  std::snprintf(st.resp, sizeof st.resp, "%sResponse", action);
  char rerr[XML_ERR_CAP];
  xmlrd *x = xml_open(body, len, rerr, sizeof rerr);
  if (!x) {
    copy_field(err, errn, rerr);
    if (unfit && len > XML_MAX_INPUT) *unfit = SOAP_BODY_TOO_LARGE;
    return reply(-1, LQDMC_E_DATA);
  }
  sb_init(&st.acc);
  const std::string_view resp(st.resp);
  const std::string_view wanted(want ? want : "");

  int ev;
  const char *name;
  size_t namelen;
  for (;;) {
    // Text nobody awaits (the escaped Result, when a call wants another
    // argument, is most of every Browse body) is passed over unread.
    x->skip_text = st.capturing || st.cur || st.detail_field ? XML_TEXT_DELIVER : XML_TEXT_PASS;
    if ((ev = xml_next(x, &name, &namelen)) <= 0) break;
    int depth = xml_depth(x);
    if (ev == XML_EV_TEXT) {
      std::string_view t(name, namelen);
      if (st.capturing) sb_putn(&st.acc, t.data(), t.size());
      if (st.cur) sb_putn(st.cur, t.data(), t.size());
      if (st.detail_field == 1) copy_text(st.code_s, t, SOAP_CODE_CAP - 1);
      if (st.detail_field == 2) copy_text(st.desc_s, t, SOAP_DESC_MAX);
      continue;
    }
    std::string_view q(name, namelen);
    std::string_view loc = local_of(q);
    if (loc.size() > SOAP_LOCAL_CAP - 1) loc = loc.substr(0, SOAP_LOCAL_CAP - 1);
    if (ev == XML_EV_START) {
      // A self-closed element reports the depth of its parent and has no
      // end event of its own.
      if (!st.root_open && !st.root_closed) {
        if (depth == 0)
          st.root_closed = 1;
        else
          st.root_open = 1;
      }
      if (loc == "Fault") st.in_fault = 1;
      if (st.in_fault && loc == "UPnPError") st.in_detail = 1;
      if (st.in_detail) st.detail_field = loc == "errorCode" ? 1 : loc == "errorDescription" ? 2 : 0;
      if (loc == resp) {
        st.seen_resp = 1;
        st.want_depth = depth;
      }
      if (!wanted.empty() && loc == wanted && st.want_depth > 0 && depth == st.want_depth + 1) {
        st.capturing = 1;
        // The decoded text is never longer than what is left of the body.
        if (take) reserve(&st.acc, static_cast<size_t>(x->end - x->p));
      }
      if (st.outs && st.want_depth > 0 && depth == st.want_depth + 1) {
        for (int k = 0; k < st.outs->n; k++) {
          if (loc != st.outs->names[k] || (st.outs->seen >> k & 1u)) continue;
          st.outs->seen |= 1u << k;
          st.cur = &st.outs->vals[k];
          break;
        }
      }
    } else {  // XML_EV_END
      if (depth == 0 && st.root_open) {
        st.root_open = 0;
        st.root_closed = 1;
      }
      st.detail_field = 0;
      if (loc == "UPnPError") st.in_detail = 0;
      if (loc == "Fault") st.in_fault = st.in_detail = 0;
      if (loc == resp) st.want_depth = -1;
      if (!wanted.empty() && loc == wanted) st.capturing = 0;
      if (st.cur && depth == st.want_depth) st.cur = nullptr;
    }
  }
  // Input that stops, by its end or by a reader failure, while the root
  // element is open is not a whole answer: whatever it gathered may be cut.
  // A failure after the root has closed ends the reading like the end does.
  size_t at = ev == XML_EV_FAIL ? static_cast<size_t>(x->p - body) : len;
  bool broken = st.root_open != 0;
  char reason[XML_ERR_CAP];
  copy_field(reason, ev == XML_EV_FAIL ? x->err : "");
  xml_close(x);

  int rc;
  if (broken && ev == XML_EV_EOF) {
    std::snprintf(err, errn, "SOAP %s: truncated document at byte %zu: ends inside its root element", action, at);
    rc = reply(-1, LQDMC_E_DATA);
  } else if (broken && st.capturing) {
    std::snprintf(err, errn, "SOAP %s: %s at byte %zu inside %s", action, reason, at, want);
    rc = reply(-1, LQDMC_E_DATA);
  } else if (broken) {
    std::snprintf(err, errn, "SOAP %s: %s at byte %zu", action, reason, at);
    rc = reply(-1, LQDMC_E_DATA);
  } else if (st.code_s[0]) {
    *upnp_code = static_cast<int>(std::strtol(st.code_s, nullptr, 10));
    upnp_error_words(st.code_s, *upnp_code, service, st.desc_s, err, errn);
    rc = -1;
    set_code_upnp(LQDMC_E_UPNP, *upnp_code);
  } else if (!st.seen_resp) {
    std::snprintf(err, errn, "SOAP %s: no %s in the response", action, st.resp);
    rc = reply(SOAP_NO_RESPONSE, LQDMC_E_DATA);
  } else if (st.acc.oom || (st.outs && outs_oom(st.outs))) {
    std::snprintf(err, errn, "SOAP %s out of memory", want);
    rc = reply(-1, LQDMC_E_DATA);
  } else if (unfit && outn && st.acc.n > outn - 1) {
    *unfit = SOAP_ARG_TOO_LARGE;
    std::snprintf(err, errn, "SOAP %s: %s over %zu bytes", action, want, outn - 1);
    rc = reply(-1, LQDMC_E_DATA);
  } else if (take) {
    *take = st.acc;
    sb_init(&st.acc);
    rc = reply(0, LQDMC_OK);
  } else {
    if (outn) {
      size_t n = utf8_keep(sb_str(&st.acc), st.acc.n, outn - 1);
      if (n) std::memcpy(out, st.acc.p, n);
      out[n] = 0;
    }
    rc = reply(0, LQDMC_OK);
  }
  sb_free(&st.acc);
  return rc;
}

int action_call(const device_t *d, const char *svc_frag, const char *action, const char *args,
                const char *want, char *out, size_t outn, int *upnp_code, int *unfit, sbuf *take,
                long *status, char *err, size_t errn, soap_outs *outs = nullptr) {
  char url[SOAP_URL_CAP];
  if (cast_service_url(d, svc_frag, url, sizeof url) != 0) {
    std::snprintf(err, errn, "device has no %s service", svc_frag);
    return -1;
  }
  char svc[SOAP_SVC_CAP];
  std::snprintf(svc, sizeof svc, "urn:schemas-upnp-org:service:%s", svc_frag);
  char ct_hdr[SOAP_CT_CAP];
  std::snprintf(ct_hdr, sizeof ct_hdr, "text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"%s#%s\"", svc, action);

  const velkor_io *io = lqdmc_io_current();
  if (!io || !io->http_post) {
    copy_field(err, errn, "no velkor_io backend");
    return -1;
  }
  sbuf req;
  sb_init(&req);
  sb_puts(&req,
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
          "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>");
  sb_printf(&req, "<u:%s xmlns:u=\"%s\">", action, svc);
  sb_puts(&req, args ? args : "");
  sb_printf(&req, "</u:%s></s:Body></s:Envelope>", action);
  if (req.oom) {
    sb_free(&req);
    std::snprintf(err, errn, "SOAP %s out of memory", action);
    return reply(-1, LQDMC_E_NOMEM);
  }

  char *body = nullptr;
  char *terr = nullptr;
  long code = 0;
  int trc = io->http_post(io->ctx, url, sb_str(&req), ct_hdr, &body, &code, &terr);
  sb_free(&req);
  if (trc != 0 || !body) {
    std::snprintf(err, errn, "transport: %s", terr ? terr : "failed");
    io_release(io, terr);
    io_release(io, body);
    return reply(-1, LQDMC_E_NET);
  }
  io_release(io, terr);
  if (status) *status = code;
  const int service = upnp_service_of(svc_frag);
  if (code < 200 || code > 299) {
    // Devices send their Faults with status 500 (some with another status
    // outside 2xx): a whole Fault with a UPnP code is read as a 2xx one is;
    // any other answer, a Fault without a code or a cut one among them, is
    // told by its status.
    char ferr[MSG_CAP];
    char none[1];
    int fcode = 0;
    extract(body, std::strlen(body), action, "", service, none, sizeof none, &fcode, nullptr, nullptr, ferr,
            sizeof ferr);
    io_release(io, body);
    if (fcode != 0) {
      *upnp_code = fcode;
      copy_field(err, errn, ferr);
      set_code_upnp(LQDMC_E_UPNP, fcode);
      return -1;
    }
    std::snprintf(err, errn, "HTTP %ld from %s", code, url);
    return reply(-1, code == 401 || code == 403 ? LQDMC_E_AUTH : LQDMC_E_NET);
  }
  int rc = extract(body, std::strlen(body), action, want, service, out, outn, upnp_code, unfit, take, err, errn,
                   outs);
  io_release(io, body);
  return rc;
}

}  // namespace

int cast_service_url(const device_t *d, const char *svc_frag, char *out, size_t n) {
  size_t fl = std::strlen(svc_frag);
  for (int i = 0; i < d->nsvc && i < DEV_SVC_CAP; i++) {
    const char *t = d->svc[i].type;
    size_t tl = std::strlen(t);
    if (tl < fl || std::memcmp(t + tl - fl, svc_frag, fl) != 0) continue;
    copy_field(out, n, d->svc[i].control);
    return 0;
  }
  return -1;
}

int soap_action_arg(const device_t *d, const char *svc_frag, const char *action, const char *args,
                    const char *want, char *out, size_t outn, int *upnp_code, char *err, size_t errn) {
  return action_call(d, svc_frag, action, args, want, out, outn, upnp_code, nullptr, nullptr, nullptr, err,
                     errn);
}

int soap_action_whole(const device_t *d, const char *svc_frag, const char *action, const char *args,
                      const char *want, char *out, size_t outn, int *upnp_code, int *unfit, char *err,
                      size_t errn) {
  *unfit = SOAP_FITS;
  return action_call(d, svc_frag, action, args, want, out, outn, upnp_code, unfit, nullptr, nullptr, err,
                     errn);
}

int soap_action_text(const device_t *d, const char *svc_frag, const char *action, const char *args,
                     const char *want, size_t max_len, sbuf *text, int *upnp_code, int *unfit, char *err,
                     size_t errn) {
  *unfit = SOAP_FITS;
  sb_init(text);
  return action_call(d, svc_frag, action, args, want, nullptr, max_len + 1, upnp_code, unfit, text, nullptr,
                     err, errn);
}

int soap_action_fault(const device_t *d, const char *svc_frag, const char *action,
                      const char *args, const char *want, char *out, size_t outn, int *upnp_code,
                      long *status, char *err, size_t errn) {
  *status = 0;
  return action_call(d, svc_frag, action, args, want, out, outn, upnp_code, nullptr, nullptr, status, err,
                     errn);
}

int soap_extract(const char *body, size_t len, const char *action, const char *want, char *out,
                 size_t outn, int *upnp_code, int *unfit, char *err, size_t errn) {
  return extract(body, len, action, want, UPNP_SVC_ANY, out, outn, upnp_code, unfit, nullptr, err, errn);
}

int soap_action_outs(const device_t *d, const char *svc_frag, const char *action, const char *args,
                     soap_outs *outs, int *upnp_code, long *status, char *err, size_t errn) {
  *status = 0;
  outs->seen = 0;
  for (int k = 0; k < outs->n; k++) sb_init(&outs->vals[k]);
  char none[1];
  return action_call(d, svc_frag, action, args, "", none, sizeof none, upnp_code, nullptr, nullptr,
                     status, err, errn, outs);
}

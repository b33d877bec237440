/*
 * lqdmc_http.c - the reference host transport: velkor_io on libcurl.
 *
 * What the library expects of a transport (velkor-io.h), and how it is met:
 *  - a body is a 0-terminated text allocated here and released through
 *    free_buf, and so is an error text;
 *  - a POST's content type may carry a second header line after CR LF (the
 *    SOAP action travels that way); each line becomes its own header;
 *  - callbacks may run on several threads at once: every thread has its
 *    own curl handle; the per-device table below is the only state shared
 *    between them, behind one mutex that is never held across a transfer.
 *
 * Coalesced Browse.  The library reads one page of a ContentDirectory
 * folder with four Browse POSTs that are byte for byte the same (one per
 * output argument it takes from the answer).  Sending each to the server
 * costs four round trips and four times the server's own work per page,
 * which on a slow server (200 ms a page) dominates a listing.  Browse is a
 * read: answering the second, third and fourth from the first answer gives
 * the library exactly what the server would have said, provided nothing
 * could have changed the folder in between.  So an answer is reused only
 *  - for a POST whose SOAPACTION is ContentDirectory's Browse (or Search, read
 *    the same way), with the same
 *    URL, body and content-type text (SOAPACTION line included) as the POST
 *    the answer came for, and only an HTTP 200 answer;
 *  - within coalesce_ms (1 s) of that answer;
 *  - while no other request went to that device (same host and port) from
 *    any thread: any request in between, of any kind, ends the reuse, so an
 *    action that changes the server's content is always seen.
 * AVTransport, RenderingControl and ConnectionManager actions, GETs and any
 * POST that differs in one byte always go to the network.  A player's own
 * transport can do the same with one table like device_slot: the device's
 * count of requests sent, and the last Browse request and answer together
 * with the count at which it was sent.
 *
 * Connections the server closed.  Keeping the connection is what makes a
 * page cheap, but some servers close it after answering without saying so
 * (no "Connection: close").  Before a kept connection is used again it is
 * probed (readable with nothing to read means the server closed it); a
 * closed one is replaced by a fresh connection, and that device gets a
 * fresh connection for every later request (libupnp-based servers such as
 * gerbera and gmediarender close after every answer).  The race that is
 * left, the server closing while the request is on its way (before the
 * device is known to close), ends with no answer
 * on the kept connection.  libcurl then sends the request again on a
 * fresh connection by itself, rewinding the body it already sent; here a
 * POST's body is handed over by a read callback that allows that rewind
 * only where a resend is harmless, so the decision is ours: a GET or a
 * reading action (Browse, Search, GetPositionInfo and the other Get
 * actions) is sent again once; another POST only when its body never got
 * out, or the connection was reset (the server's socket closed with the
 * request unread: it cannot have acted on it); any other fails with a
 * text saying that it was not sent again because the action may have
 * taken effect.  Where libcurl did not resend a GET or a reading action
 * itself, this file does, once, on a fresh connection.
 */
#include "lqdmc_http.h"

#include <curl/curl.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

/* One device (host and port of its URLs) as coalescing sees it. */
typedef struct device_slot {
  char *authority;        /* NULL: the slot is free */
  unsigned long seq;      /* requests sent to the device so far */
  unsigned long used;     /* when the slot was last touched, for reuse */
  /* The last Browse sent and its answer, reusable while answer_seq == seq. */
  char *url, *body, *ct, *answer;
  long code;
  unsigned long answer_seq;
  long long answer_ms;
  /* The device closed a kept connection without saying so: it is sent
   * every later request on a fresh connection. */
  int closes;
} device_slot;

#define DEVICE_SLOTS 8

/* What lqdmc_http_open copies from the caller's options, and the state
 * the threads share. */
typedef struct http_ctx {
  long connect_ms;
  long total_ms;
  size_t max_body;
  char *user_agent;
  int no_reuse;
  long coalesce_ms; /* 0: no coalescing */
  /* Counters, atomic: exchanges run on many threads. */
  unsigned long exchanges, sent, connects, coalesced, stale, resent, browses, browses_sent;
  pthread_mutex_t mu; /* guards dev and tick; never held across a transfer */
  device_slot dev[DEVICE_SLOTS];
  unsigned long tick;
} http_ctx;

static void count(unsigned long *n, unsigned long by) { __atomic_fetch_add(n, by, __ATOMIC_RELAXED); }

/* ---- One curl handle per thread ---------------------------------------- */

/* A curl easy handle keeps its connections open between transfers, so a
 * handle that lives as long as its thread lets consecutive exchanges with a
 * device share one connection.  A handle must never be used by two threads
 * at once; one per thread needs no lock. */
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static pthread_key_t g_handle_key;
static int g_init_failed;

/* A thread's handle, and the connection its last exchange left open (the
 * socket and the host and port it goes to), probed before it is used. */
typedef struct thread_state {
  CURL *h;
  curl_socket_t sock;
  char authority[256];
} thread_state;

static void handle_free(void *p) {
  thread_state *t = (thread_state *)p;
  curl_easy_cleanup(t->h);
  free(t);
}

static void init_once(void) {
  /* curl_global_init is not thread-safe; the once-control runs it exactly
   * once, before any handle exists.  It is never undone: the process keeps
   * libcurl until it exits. */
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK ||
      pthread_key_create(&g_handle_key, handle_free) != 0)
    g_init_failed = 1;
}

static thread_state *thread_handle(void) {
  thread_state *t = (thread_state *)pthread_getspecific(g_handle_key);
  if (!t) {
    t = (thread_state *)calloc(1, sizeof *t);
    if (!t) return NULL;
    t->sock = CURL_SOCKET_BAD;
    t->h = curl_easy_init();
    if (!t->h || pthread_setspecific(g_handle_key, t) != 0) {
      if (t->h) curl_easy_cleanup(t->h);
      free(t);
      t = NULL;
    }
  }
  return t;
}

/* ---- Texts handed to the library ---------------------------------------- */

/* Error texts are copied like bodies; a NULL copy (no memory) is allowed,
 * the library then reports a transport error of its own. */
static char *text_dup(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = (char *)malloc(n);
  if (p) memcpy(p, s, n);
  return p;
}

static void http_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

/* ---- The response body ------------------------------------------------- */

typedef struct body_buf {
  char *p;
  size_t n, cap, max;
  int over;  /* the body passed max: the transfer was stopped */
  int nomem; /* growing the buffer failed: the transfer was stopped */
} body_buf;

static size_t on_body(char *data, size_t size, size_t nmemb, void *user) {
  body_buf *b = (body_buf *)user;
  size_t len = size * nmemb;
  if (len > b->max - b->n) {
    b->over = 1;
    return 0; /* anything but len stops the transfer */
  }
  if (b->n + len + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 16384;
    while (cap < b->n + len + 1) cap *= 2;
    char *grown = (char *)realloc(b->p, cap);
    if (!grown) {
      b->nomem = 1;
      return 0;
    }
    b->p = grown;
    b->cap = cap;
  }
  memcpy(b->p + b->n, data, len);
  b->n += len;
  b->p[b->n] = 0;
  return len;
}

/* ---- Request headers ---------------------------------------------------- */

/* Turns the content-type text into header lines: "Content-Type: " and its
 * first line, then every further CR LF separated line as it stands.  A
 * line that still holds a CR or LF, an empty line, or a further line
 * without a colon would let the text rewrite the request, so it is refused
 * (NULL result with *bad set). */
static struct curl_slist *ct_headers(const char *ct, int *bad) {
  struct curl_slist *list = NULL;
  const char *p = ct && *ct ? ct : "text/xml";
  int first = 1;
  *bad = 0;
  for (;;) {
    const char *end = strstr(p, "\r\n");
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == 0 || memchr(p, '\r', len) || memchr(p, '\n', len) ||
        (!first && !memchr(p, ':', len))) {
      *bad = 1;
      break;
    }
    size_t prefix = first ? strlen("Content-Type: ") : 0;
    char *line = (char *)malloc(prefix + len + 1);
    if (!line) break;
    memcpy(line, "Content-Type: ", prefix);
    memcpy(line + prefix, p, len);
    line[prefix + len] = 0;
    struct curl_slist *grown = curl_slist_append(list, line);
    free(line);
    if (!grown) break;
    list = grown;
    first = 0;
    if (!end) return list;
    p = end + 2;
  }
  curl_slist_free_all(list);
  return NULL;
}

/* ---- Coalescing -------------------------------------------------------------- */

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* "host:port" of a URL into buf (empty when the URL has none). */
static void authority_of(const char *url, char *buf, size_t n) {
  const char *p = strstr(url, "://");
  p = p ? p + 3 : url;
  size_t len = strcspn(p, "/?#");
  if (len >= n) len = n - 1;
  memcpy(buf, p, len);
  buf[len] = 0;
}

/* The SOAPACTION value that rides in the content-type text (the line
 * "SOAPACTION: "urn:...#Action""), without quotes or spaces; NULL when the
 * text has none. */
static const char *soap_action_value(const char *ct, size_t *len) {
  for (const char *p = ct ? strstr(ct, "\r\n") : NULL; p; p = strstr(p, "\r\n")) {
    p += 2;
    if (strncasecmp(p, "SOAPACTION:", 11) != 0) continue;
    const char *v = p + 11, *end = strstr(v, "\r\n");
    size_t n = end ? (size_t)(end - v) : strlen(v);
    while (n && (*v == ' ' || *v == '"')) v++, n--;
    while (n && (v[n - 1] == ' ' || v[n - 1] == '"')) n--;
    *len = n;
    return v;
  }
  return NULL;
}

/* Whether the content-type text names ContentDirectory's Browse or
 * Search as the SOAP action ("urn:schemas-upnp-org:service:
 * ContentDirectory:N#Browse"): both are reads whose page the library asks
 * for four times. */
static int is_browse(const char *ct) {
  static const char svc[] = "urn:schemas-upnp-org:service:ContentDirectory:";
  size_t len = 0;
  const char *v = soap_action_value(ct, &len);
  return v && len > sizeof svc - 1 + 7 && strncmp(v, svc, sizeof svc - 1) == 0 &&
         (memcmp(v + len - 7, "#Browse", 7) == 0 || memcmp(v + len - 7, "#Search", 7) == 0);
}

/* Whether the SOAP action only reads: Browse, Search, or one of the Get
 * actions (GetPositionInfo, GetTransportInfo, GetVolume, GetMute,
 * GetProtocolInfo, ...), which the UPnP AV services define without side
 * effects.  Such a request may be sent again. */
static int is_read_action(const char *ct) {
  size_t len = 0;
  const char *v = soap_action_value(ct, &len);
  const char *hash = v ? memchr(v, '#', len) : NULL;
  if (!hash) return 0;
  const char *a = hash + 1;
  size_t n = len - (size_t)(a - v);
  return (n == 6 && memcmp(a, "Browse", 6) == 0) || (n == 6 && memcmp(a, "Search", 6) == 0) ||
         (n > 3 && memcmp(a, "Get", 3) == 0 && a[3] >= 'A' && a[3] <= 'Z');
}

static void slot_forget_answer(device_slot *d) {
  free(d->url);
  free(d->body);
  free(d->ct);
  free(d->answer);
  d->url = d->body = d->ct = d->answer = NULL;
}

/* The device's slot (mu held); with make, a free or the least recently
 * used one is taken for it.  NULL when there is none (or no memory). */
static device_slot *slot_find(http_ctx *c, const char *auth, int make) {
  device_slot *old = &c->dev[0];
  for (int i = 0; i < DEVICE_SLOTS; i++) {
    device_slot *d = &c->dev[i];
    if (d->authority && strcmp(d->authority, auth) == 0) {
      d->used = ++c->tick;
      return d;
    }
    if (!d->authority || (old->authority && d->used < old->used)) old = d;
  }
  if (!make) return NULL;
  char *copy = text_dup(auth);
  if (!copy) return NULL;
  slot_forget_answer(old);
  free(old->authority);
  memset(old, 0, sizeof *old);
  old->authority = copy;
  old->used = ++c->tick;
  return old;
}

/* Whether the device is known to close kept connections silently; with
 * mark set, records that it does. */
static int device_closes(http_ctx *c, const char *auth, int mark) {
  pthread_mutex_lock(&c->mu);
  device_slot *d = slot_find(c, auth, mark);
  if (d && mark) d->closes = 1;
  int closes = d ? d->closes : 0;
  pthread_mutex_unlock(&c->mu);
  return closes;
}

/* Answers a Browse POST from the device's last answer when it may
 * (see the top of this file); 1 when it did. */
static int coalesce_answer(http_ctx *c, const char *auth, const char *url, const char *body,
                           const char *ct, char **out_body, long *http_code) {
  int hit = 0;
  pthread_mutex_lock(&c->mu);
  device_slot *d = slot_find(c, auth, 0);
  if (d && d->answer && d->answer_seq == d->seq && now_ms() - d->answer_ms <= c->coalesce_ms &&
      strcmp(d->url, url) == 0 && strcmp(d->body, body) == 0 && strcmp(d->ct, ct) == 0) {
    *out_body = text_dup(d->answer);
    *http_code = d->code;
    hit = *out_body != NULL;
  }
  pthread_mutex_unlock(&c->mu);
  return hit;
}

/* Counts a request about to go to the device; returns the count, which a
 * Browse answer is stored with.  Any request ends the reuse of the
 * device's last answer. */
static unsigned long note_sent(http_ctx *c, const char *auth) {
  unsigned long seq = 0;
  pthread_mutex_lock(&c->mu);
  device_slot *d = slot_find(c, auth, 1);
  if (d) {
    seq = ++d->seq;
    slot_forget_answer(d);
  }
  pthread_mutex_unlock(&c->mu);
  return seq;
}

/* Keeps a Browse answer for the POSTs that repeat it, unless another
 * request went to the device since this one was sent. */
static void coalesce_store(http_ctx *c, const char *auth, unsigned long seq, const char *url,
                           const char *body, const char *ct, const char *answer, long code) {
  pthread_mutex_lock(&c->mu);
  device_slot *d = slot_find(c, auth, 0);
  if (d && seq && d->seq == seq) {
    slot_forget_answer(d);
    d->url = text_dup(url);
    d->body = text_dup(body);
    d->ct = text_dup(ct);
    d->answer = text_dup(answer);
    d->code = code;
    d->answer_seq = seq;
    d->answer_ms = now_ms();
    if (!d->url || !d->body || !d->ct || !d->answer) slot_forget_answer(d); /* only a lost shortcut */
  }
  pthread_mutex_unlock(&c->mu);
}

/* ---- Kept connections ------------------------------------------------------- */

/* Whether the server has closed a kept connection: readable while no
 * answer is due means its end of stream, a reset, or bytes nobody asked
 * for; the connection is of no use for a new request in any of these. */
static int conn_closed(curl_socket_t sock) {
  if (sock == CURL_SOCKET_BAD) return 0;
  struct pollfd p = {sock, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return 1;
  char b;
  ssize_t n = recv(sock, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

/* A POST body handed to curl by a read callback, so that a resend (which
 * needs the body rewound) happens only when this file decides so. */
typedef struct upload {
  const char *p;
  size_t n, off;
  int repeatable; /* a resend cannot make it take effect twice */
  int rewound;    /* curl rewound it for a resend of its own */
  int refused;    /* curl asked to rewind for a resend of its own, and was refused */
  size_t handed;  /* bytes curl had taken when it asked (at least those it sent) */
  const char *errbuf; /* curl's error text of the exchange */
} upload;

/* Whether curl's error text tells of a reset (or a write after one): the
 * server's socket was closed with the request unread in it or arriving
 * after, so the server cannot have acted on it.  A server that read a
 * request whole and then closed sends an orderly end of stream instead. */
static int reset_seen(const char *errbuf) {
  return errbuf[0] && (strstr(errbuf, strerror(ECONNRESET)) || strstr(errbuf, strerror(EPIPE)));
}

static size_t on_read(char *buf, size_t size, size_t nitems, void *user) {
  upload *u = (upload *)user;
  size_t len = size * nitems;
  if (len > u->n - u->off) len = u->n - u->off;
  memcpy(buf, u->p + u->off, len);
  u->off += len;
  return len;
}

static int on_seek(void *user, curl_off_t offset, int origin) {
  upload *u = (upload *)user;
  if ((u->repeatable || reset_seen(u->errbuf)) && origin == SEEK_SET && offset == 0) {
    u->off = 0;
    u->rewound++;
    return CURL_SEEKFUNC_OK;
  }
  if (!u->refused) u->handed = u->off;
  u->refused = 1;
  return CURL_SEEKFUNC_CANTSEEK;
}

/* ---- One exchange --------------------------------------------------------- */

/* Failures that a connection closed under the request ends in. */
static int closed_under(CURLcode rc) {
  return rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
         rc == CURLE_SEND_FAIL_REWIND || rc == CURLE_PARTIAL_FILE;
}

static void set_common(http_ctx *c, CURL *h, const char *url, struct curl_slist *hdrs, char *errbuf,
                       body_buf *b) {
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); /* time-outs without SIGALRM: threads */
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, c->connect_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c->total_ms);
  curl_easy_setopt(h, CURLOPT_USERAGENT, c->user_agent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, b);
  /* A declared length over the cap fails before any byte is read. */
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)c->max_body);
  /* Devices sit on the local network: a proxy from the environment
   * (http_proxy) would send their traffic elsewhere. */
  curl_easy_setopt(h, CURLOPT_PROXY, "");
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

static int exchange(http_ctx *c, const char *url, const char *body, const char *ct,
                    char **out_body, long *http_code, char **out_err) {
  *out_body = NULL;
  *out_err = NULL;
  *http_code = 0;
  if (!url || !*url) {
    *out_err = text_dup("no URL");
    return -1;
  }
  count(&c->exchanges, 1);
  char auth[256];
  authority_of(url, auth, sizeof auth);
  const char *ct_text = ct && *ct ? ct : "text/xml";
  int browse = body && is_browse(ct_text);
  if (browse) count(&c->browses, 1);
  if (browse && c->coalesce_ms > 0 && coalesce_answer(c, auth, url, body, ct_text, out_body, http_code)) {
    count(&c->coalesced, 1);
    return 0;
  }
  thread_state *t = thread_handle();
  if (!t) {
    *out_err = text_dup("curl_easy_init failed");
    return -1;
  }
  CURL *h = t->h;

  struct curl_slist *hdrs = NULL;
  if (body) {
    int bad = 0;
    hdrs = ct_headers(ct, &bad);
    if (!hdrs) {
      *out_err = text_dup(bad ? "content type holds a malformed header line" : "out of memory");
      return -1;
    }
  }
  /* curl asks for "100-continue" before larger POST bodies, which costs a
   * round trip and confuses some small device servers. */
  struct curl_slist *grown = curl_slist_append(hdrs, "Expect:");
  if (!grown) {
    curl_slist_free_all(hdrs);
    *out_err = text_dup("out of memory");
    return -1;
  }
  hdrs = grown;

  /* A request that a resend cannot make take effect twice. */
  int repeatable = !body || is_read_action(ct_text);
  int fresh = c->no_reuse;
  if (!fresh && strcmp(t->authority, auth) == 0) {
    if (device_closes(c, auth, 0)) {
      /* Perhaps open now and closing while the request is on its way: a
       * device that closes after its answers gets no second request on a
       * connection (libupnp's servers close after every answer). */
      fresh = 1;
    } else if (conn_closed(t->sock)) {
      count(&c->stale, 1);
      device_closes(c, auth, 1);
      fresh = 1;
    }
  }
  unsigned long seq = 0;
  char errbuf[CURL_ERROR_SIZE];
  body_buf b;
  upload up;
  CURLcode rc;
  long conns = 0;
  for (int attempt = 0;; attempt++) {
    errbuf[0] = 0;
    memset(&b, 0, sizeof b);
    b.max = c->max_body;
    up.p = body;
    up.n = body ? strlen(body) : 0;
    up.off = 0;
    up.repeatable = repeatable;
    up.rewound = 0;
    up.refused = 0;
    up.handed = 0;
    up.errbuf = errbuf;
    /* Every exchange starts from the defaults; a reset keeps the handle's
     * open connections. */
    curl_easy_reset(h);
    set_common(c, h, url, hdrs, errbuf, &b);
    if (fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (c->no_reuse) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)up.n);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &up);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &up);
    } else {
      /* Some servers move their description; a SOAP POST is never
       * redirected (curl would turn it into a GET). */
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    }
    seq = note_sent(c, auth);
    count(&c->sent, 1);
    if (browse) count(&c->browses_sent, 1);
    rc = curl_easy_perform(h);
    conns = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &conns);
    if (conns > 0) count(&c->connects, (unsigned long)conns);
    if (up.rewound) count(&c->resent, (unsigned long)up.rewound);
    /* Another try only on a fresh connection, and only once, after a kept
     * connection closed under the request. */
    if (rc == CURLE_OK || attempt > 0 || !closed_under(rc) || (conns > 0 && !up.refused)) break;
    /* curl takes no more of the body than it has sent or is sending: a
     * body it never took whole cannot have reached the server whole. */
    device_closes(c, auth, 1);
    size_t taken = up.refused ? up.handed : up.off;
    if (!repeatable && taken >= up.n && !reset_seen(errbuf)) break;
    free(b.p);
    count(&c->resent, 1);
    fresh = 1;
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (rc == CURLE_OK && !c->no_reuse) curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock);
  t->sock = sock;
  memcpy(t->authority, auth, sizeof auth);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, NULL);
  curl_slist_free_all(hdrs);

  if (rc != CURLE_OK) {
    free(b.p);
    if (b.over || rc == CURLE_FILESIZE_EXCEEDED) {
      char msg[96];
      snprintf(msg, sizeof msg, "response body over the %lu-byte cap", (unsigned long)c->max_body);
      *out_err = text_dup(msg);
    } else if (up.refused && !repeatable) {
      *out_err = text_dup("the server closed the connection without answering; the request was not sent "
                          "again, as the action may have taken effect");
    } else if (b.nomem) {
      *out_err = text_dup("out of memory for the response body");
    } else {
      *out_err = text_dup(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    return -1;
  }
  if (!b.p) { /* an empty body is still a text */
    b.p = text_dup("");
    if (!b.p) {
      *out_err = text_dup("out of memory");
      return -1;
    }
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, http_code);
  if (browse && c->coalesce_ms > 0 && *http_code == 200)
    coalesce_store(c, auth, seq, url, body, ct_text, b.p, *http_code);
  *out_body = b.p;
  return 0;
}

static int http_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err) {
  return exchange((http_ctx *)ctx, url, NULL, NULL, out_body, http_code, out_err);
}

static int http_post(void *ctx, const char *url, const char *body, const char *ct, char **out_body,
                     long *http_code, char **out_err) {
  return exchange((http_ctx *)ctx, url, body ? body : "", ct, out_body, http_code, out_err);
}

/* ---- Opening and closing ------------------------------------------------ */

int lqdmc_http_open(velkor_io *io, const lqdmc_http_opts *opts) {
  memset(io, 0, sizeof *io);
  pthread_once(&g_once, init_once);
  if (g_init_failed) return -1;
  http_ctx *c = (http_ctx *)calloc(1, sizeof *c);
  if (!c) return -1;
  lqdmc_http_opts o = {0, 0, 0, NULL, 0, 0};
  if (opts) o = *opts;
  c->connect_ms = o.connect_ms > 0 ? o.connect_ms : LQDMC_HTTP_CONNECT_MS;
  c->total_ms = o.total_ms > 0 ? o.total_ms : LQDMC_HTTP_TOTAL_MS;
  c->max_body = o.max_body > 0 ? o.max_body : LQDMC_HTTP_MAX_BODY;
  c->no_reuse = o.no_reuse;
  c->coalesce_ms = o.coalesce_ms == 0 ? LQDMC_HTTP_COALESCE_MS : o.coalesce_ms > 0 ? o.coalesce_ms : 0;
  c->user_agent = text_dup(o.user_agent ? o.user_agent : "lqdmc-http");
  if (!c->user_agent || pthread_mutex_init(&c->mu, NULL) != 0) {
    free(c->user_agent);
    free(c);
    return -1;
  }
  io->ctx = c;
  io->http_get = http_get;
  io->http_post = http_post;
  io->free_buf = http_free;
  return 0;
}

void lqdmc_http_close(velkor_io *io) {
  if (!io || !io->ctx) return;
  http_ctx *c = (http_ctx *)io->ctx;
  for (int i = 0; i < DEVICE_SLOTS; i++) {
    slot_forget_answer(&c->dev[i]);
    free(c->dev[i].authority);
  }
  pthread_mutex_destroy(&c->mu);
  free(c->user_agent);
  free(c);
  memset(io, 0, sizeof *io);
  thread_state *t = (thread_state *)pthread_getspecific(g_handle_key);
  if (t) {
    pthread_setspecific(g_handle_key, NULL);
    handle_free(t);
  }
}

static unsigned long load(const unsigned long *n) { return __atomic_load_n(n, __ATOMIC_RELAXED); }

unsigned long lqdmc_http_connects(const velkor_io *io) {
  if (!io || !io->ctx) return 0;
  return load(&((http_ctx *)io->ctx)->connects);
}

void lqdmc_http_get_counts(const velkor_io *io, lqdmc_http_counts *out) {
  memset(out, 0, sizeof *out);
  if (!io || !io->ctx) return;
  const http_ctx *c = (const http_ctx *)io->ctx;
  out->exchanges = load(&c->exchanges);
  out->sent = load(&c->sent);
  out->connects = load(&c->connects);
  out->coalesced = load(&c->coalesced);
  out->stale = load(&c->stale);
  out->resent = load(&c->resent);
  out->browses = load(&c->browses);
  out->browses_sent = load(&c->browses_sent);
}

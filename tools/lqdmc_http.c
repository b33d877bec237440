/*
 * lqdmc_http.c - the reference host transport: velkor_io on libcurl.
 *
 * What the library expects of a transport (velkor-io.h), and how it is met:
 *  - a body is a 0-terminated text allocated here and released through
 *    free_buf, and so is an error text;
 *  - a POST's content type may carry a second header line after CR LF (the
 *    SOAP action travels that way); each line becomes its own header;
 *  - callbacks may run on several threads at once: every thread has its
 *    own curl handle, and nothing else here changes after opening.
 */
#include "lqdmc_http.h"

#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What lqdmc_http_open copies from the caller's options. */
typedef struct http_ctx {
  long connect_ms;
  long total_ms;
  size_t max_body;
  char *user_agent;
  int no_reuse;
  unsigned long connects; /* atomic: exchanges run on many threads */
} http_ctx;

/* ---- One curl handle per thread ---------------------------------------- */

/* A curl easy handle keeps its connections open between transfers, so a
 * handle that lives as long as its thread lets consecutive exchanges with a
 * device share one connection.  A handle must never be used by two threads
 * at once; one per thread needs no lock. */
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static pthread_key_t g_handle_key;
static int g_init_failed;

static void handle_free(void *h) { curl_easy_cleanup((CURL *)h); }

static void init_once(void) {
  /* curl_global_init is not thread-safe; the once-control runs it exactly
   * once, before any handle exists.  It is never undone: the process keeps
   * libcurl until it exits. */
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK ||
      pthread_key_create(&g_handle_key, handle_free) != 0)
    g_init_failed = 1;
}

static CURL *thread_handle(void) {
  CURL *h = (CURL *)pthread_getspecific(g_handle_key);
  if (!h) {
    h = curl_easy_init();
    if (h && pthread_setspecific(g_handle_key, h) != 0) {
      curl_easy_cleanup(h);
      h = NULL;
    }
  }
  return h;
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

/* ---- One exchange --------------------------------------------------------- */

static int exchange(http_ctx *c, const char *url, const char *body, const char *ct,
                    char **out_body, long *http_code, char **out_err) {
  *out_body = NULL;
  *out_err = NULL;
  *http_code = 0;
  if (!url || !*url) {
    *out_err = text_dup("no URL");
    return -1;
  }
  CURL *h = thread_handle();
  if (!h) {
    *out_err = text_dup("curl_easy_init failed");
    return -1;
  }
  /* Every exchange starts from the defaults; a reset keeps the handle's
   * open connections. */
  curl_easy_reset(h);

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

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;
  body_buf b = {NULL, 0, 0, c->max_body, 0, 0};

  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); /* time-outs without SIGALRM: threads */
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, c->connect_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c->total_ms);
  curl_easy_setopt(h, CURLOPT_USERAGENT, c->user_agent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &b);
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
  if (c->no_reuse) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)strlen(body));
  } else {
    /* Some servers move their description; a SOAP POST is never
     * redirected (curl would turn it into a GET). */
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  }

  CURLcode rc = curl_easy_perform(h);
  long conns = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &conns);
  if (conns > 0) __atomic_fetch_add(&c->connects, (unsigned long)conns, __ATOMIC_RELAXED);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, NULL);
  curl_slist_free_all(hdrs);

  if (rc != CURLE_OK) {
    free(b.p);
    if (b.over || rc == CURLE_FILESIZE_EXCEEDED) {
      char msg[96];
      snprintf(msg, sizeof msg, "response body over the %lu-byte cap", (unsigned long)c->max_body);
      *out_err = text_dup(msg);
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
  lqdmc_http_opts o = {0, 0, 0, NULL, 0};
  if (opts) o = *opts;
  c->connect_ms = o.connect_ms > 0 ? o.connect_ms : LQDMC_HTTP_CONNECT_MS;
  c->total_ms = o.total_ms > 0 ? o.total_ms : LQDMC_HTTP_TOTAL_MS;
  c->max_body = o.max_body > 0 ? o.max_body : LQDMC_HTTP_MAX_BODY;
  c->no_reuse = o.no_reuse;
  c->user_agent = text_dup(o.user_agent ? o.user_agent : "lqdmc-http");
  if (!c->user_agent) {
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
  free(c->user_agent);
  free(c);
  memset(io, 0, sizeof *io);
  CURL *h = (CURL *)pthread_getspecific(g_handle_key);
  if (h) {
    pthread_setspecific(g_handle_key, NULL);
    curl_easy_cleanup(h);
  }
}

unsigned long lqdmc_http_connects(const velkor_io *io) {
  if (!io || !io->ctx) return 0;
  return __atomic_load_n(&((http_ctx *)io->ctx)->connects, __ATOMIC_RELAXED);
}

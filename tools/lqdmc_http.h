/*
 * lqdmc_http.h - an HTTP transport for the media client library, on libcurl.
 *
 * The library does no HTTP of its own: the host hands it a velkor_io record
 * (velkor-io.h).  This is the record the lqdmc program uses, written to be
 * copied into a player as it is:
 *
 *   velkor_io io;
 *   lqdmc_http_opts opts = {0};            // zero fields take the defaults
 *   if (lqdmc_http_open(&io, &opts) == 0)
 *     lqdmc_set_io(&io);                   // the library copies the record
 *   ...
 *   lqdmc_set_io(NULL);                    // no library call may be running
 *   lqdmc_http_close(&io);
 *
 * Each thread that makes library calls gets one curl handle of its own,
 * kept for the thread's life, so consecutive exchanges with one device
 * share one TCP connection.
 *
 * Three things make it fit for real devices (lqdmc_http.c tells why each
 * is safe):
 *  - Coalesced Browse.  The library sends one ContentDirectory Browse page
 *    as four identical POSTs (one per output argument).  An identical
 *    Browse POST (same URL, body and content type with its SOAPACTION)
 *    that follows within coalesce_ms, with no other request to that device
 *    between, is answered from the answer just received: one network
 *    exchange per page.  Every other request always goes to the network.
 *  - Connections the server closed.  A kept connection the server has
 *    closed is noticed before it is used; a request that went out on one
 *    and got no answer is sent again once on a fresh connection when it
 *    cannot have taken effect twice (a GET, a Browse, or a request that
 *    never got out whole); any other request fails with a text saying so.
 *  - Counters (lqdmc_http_counts) for measuring all this.
 *
 * Plain C, needs only libcurl (Debian: libcurl4-openssl-dev) and pthreads.
 */
#ifndef LQDMC_HTTP_H
#define LQDMC_HTTP_H

#include <stddef.h>

#include "velkor-io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defaults of the fields below that are left at 0. */
#define LQDMC_HTTP_CONNECT_MS 3000L
#define LQDMC_HTTP_TOTAL_MS 15000L
#define LQDMC_HTTP_MAX_BODY ((size_t)16 << 20)

typedef struct lqdmc_http_opts {
  /* Longest wait for a TCP connection, in milliseconds (0: 3000). */
  long connect_ms;
  /* Longest time for one whole exchange, in milliseconds (0: 15000). */
  long total_ms;
  /* Largest response body accepted, in bytes (0: 16 MiB); a longer one
   * fails the exchange with an error text naming the cap. */
  size_t max_body;
  /* The User-Agent header; NULL: "lqdmc-http". Copied. */
  const char *user_agent;
  /* Non-zero: open a fresh connection for every exchange (for measuring
   * what reuse saves; a player leaves it 0). */
  int no_reuse;
  /* How long an identical Browse POST may be answered from the answer
   * just received, in milliseconds (0: 1000; negative: never, every POST
   * goes to the network). */
  long coalesce_ms;
  /* The rule a GET's redirect must pass to be followed (at most 5 are):
   * returns 0 to follow from `from` to `to`.  A player passes the
   * library's, lqdmc_check_redirect, so the url_policy setting holds for
   * redirects too; NULL: only to the same scheme, host and port.  A POST's
   * redirect is never followed. */
  int (*redirect_ok)(const char *from, const char *to);
} lqdmc_http_opts;

#define LQDMC_HTTP_COALESCE_MS 1000L

/* What a transport has done so far, all threads together. */
typedef struct lqdmc_http_counts {
  unsigned long exchanges; /* requests the library made */
  unsigned long sent;      /* requests that went to the network, resends included */
  unsigned long connects;  /* TCP connections opened */
  unsigned long coalesced; /* Browse POSTs answered from the answer before */
  unsigned long stale;     /* kept connections found closed before use */
  unsigned long resent;    /* requests sent again on a fresh connection */
  unsigned long browses;      /* Browse POSTs the library made */
  unsigned long browses_sent; /* Browse POSTs that went to the network, resends included */
} lqdmc_http_counts;

/* Fills *io with a transport using a copy of *opts (NULL: all defaults).
 * Returns 0, or -1 when libcurl could not be initialised or memory ran
 * out (*io is then zeroed).  io must not be NULL. */
int lqdmc_http_open(velkor_io *io, const lqdmc_http_opts *opts);

/* Releases what lqdmc_http_open made and the calling thread's curl handle;
 * other threads release theirs when they exit.  No exchange may be running
 * and the library must no longer hold the record (lqdmc_set_io(NULL) or
 * another transport first).  io NULL or already closed: nothing happens. */
void lqdmc_http_close(velkor_io *io);

/* A small pool of threads for the library's description fetches
 * (lqdmc_fetch_pending), so one slow or unreachable device never holds up
 * the others.  Each thread calls work() until it returns 0 (nothing
 * queued) after lqdmc_http_pool_stop; 2 (work waits on another thread)
 * makes it pause 5 ms.  Each thread gets its own curl handle, as any. */
typedef struct lqdmc_http_pool lqdmc_http_pool;

/* Starts threads (clamped to 1..16) calling work.  NULL when no thread
 * could be started. */
lqdmc_http_pool *lqdmc_http_pool_start(int threads, int (*work)(void));

/* Tells the threads to end once nothing is queued and waits for them up to
 * wait_ms (negative: as long as it takes).  Returns the number still
 * running (in a fetch that has not timed out yet); they end by themselves
 * and the pool is released by the last one.  p NULL: 0. */
int lqdmc_http_pool_stop(lqdmc_http_pool *p, long wait_ms);

/* Number of TCP connections this transport has opened so far (all threads
 * together); 0 for NULL. */
unsigned long lqdmc_http_connects(const velkor_io *io);

/* Fills *out with the transport's counters; all 0 for a NULL or closed io.
 * out must not be NULL. */
void lqdmc_http_get_counts(const velkor_io *io, lqdmc_http_counts *out);

#ifdef __cplusplus
}
#endif

#endif /* LQDMC_HTTP_H */

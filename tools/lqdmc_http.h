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
 * kept for the thread's life, so consecutive exchanges with one device (the
 * four Browse exchanges of a page) share one TCP connection.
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
} lqdmc_http_opts;

/* Fills *io with a transport using a copy of *opts (NULL: all defaults).
 * Returns 0, or -1 when libcurl could not be initialised or memory ran
 * out (*io is then zeroed).  io must not be NULL. */
int lqdmc_http_open(velkor_io *io, const lqdmc_http_opts *opts);

/* Releases what lqdmc_http_open made and the calling thread's curl handle;
 * other threads release theirs when they exit.  No exchange may be running
 * and the library must no longer hold the record (lqdmc_set_io(NULL) or
 * another transport first).  io NULL or already closed: nothing happens. */
void lqdmc_http_close(velkor_io *io);

/* Number of TCP connections this transport has opened so far (all threads
 * together); 0 for NULL. */
unsigned long lqdmc_http_connects(const velkor_io *io);

#ifdef __cplusplus
}
#endif

#endif /* LQDMC_HTTP_H */

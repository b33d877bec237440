/*
 * velkor-io.h - the transport record through which the library does HTTP.
 *
 * The host implements the callbacks; the library never performs HTTP on
 * its own.
 */
#ifndef VELKOR_IO_H
#define VELKOR_IO_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One transport: an opaque context and three callbacks.  The library keeps
 * its own copy of the record handed to lqdmc_set_io, so the record itself
 * may be temporary; ctx and the functions must stay usable for as long as
 * any library call may use them.
 *
 * Contract, as the library relies on it:
 *  - Before each call the library sets *out_body and *out_err to NULL and
 *    *http_code to 0.
 *  - Return 0: the exchange took place.  *out_body holds the response body,
 *    a 0-terminated text allocated by the transport, and *http_code the
 *    HTTP status.  The library reads the body, never changes it, and hands
 *    it back through free_buf exactly once.  0 with a NULL body counts as a
 *    failure.
 *  - Non-zero: failure.  *out_body stays NULL; *out_err may hold a
 *    0-terminated text describing the failure, allocated by the transport,
 *    which the library quotes in its own message and then hands back
 *    through free_buf exactly once.  An error text that comes together with
 *    a body is released at once and otherwise ignored.
 *  - ct of a POST is the complete content-type value to send; it may carry
 *    a further header line after a CR LF, which the transport sends as is.
 *  - Callbacks run on the thread of the library call that needs them, with
 *    no library lock held, and may run on several threads at once.
 */
typedef struct velkor_io {
  /* Passed unchanged as the first argument of every callback. */
  void *ctx;
  /* GET of url. */
  int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code,
                  char **out_err);
  /* POST of the text body to url with the content type ct. */
  int (*http_post)(void *ctx, const char *url, const char *body, const char *ct,
                   char **out_body, long *http_code, char **out_err);
  /* Releases a body or error text that this transport handed out. */
  void (*free_buf)(void *ctx, void *p);
} velkor_io;

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_IO_H */

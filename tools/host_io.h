// The program's transport as the library sees it: the libcurl transport
// (or a recording that answers instead), wrapped so that every exchange
// can be recorded and watched.
//
//   library -> descriptions fetched ahead -> recorder/watcher -> curl | replay
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lqdmc_http.h"
#include "velkor-io.h"

// One HTTP exchange as the transport saw it.
struct Exchange {
  std::string method;                // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // request header lines the library asked for
  std::string request;               // POST body
  int rc = 0;                        // the transport's result: 0 the exchange took place
  long status = 0;
  std::string body;                  // response body (rc 0)
  std::string error;                 // transport error text (rc non-zero)
  long ms = 0;                       // duration
};

// Picks the bottom of the stack: libcurl with the options of g_opt, or the
// given transport (a replay); then installs the stack in the library.
void io_use_curl();
void io_use(const velkor_io &bottom);
// The record the library uses (for the handler table, which takes one).
const velkor_io *io_record();

// One GET through the stack, for the program's own use; true when the
// exchange took place.
bool io_get(const std::string &url, std::string &body, long &status, std::string &err);
// Makes the library's next GET of url answer body without a new exchange.
void io_fetched_ahead(const std::string &url, const std::string &body);

// Called after every exchange (on the thread that made it).
void io_watch(std::function<void(const Exchange &)> fn);
// Every exchange so far, in order.
std::vector<Exchange> io_exchanges();
// TCP connections opened by the curl transport (0 for a replay).
unsigned long io_connects();
// The network transport's counters; false (and all 0) when none was opened.
bool io_counts(lqdmc_http_counts *out);

// The header lines of a content-type text: "Content-Type: " and its first
// line, then each further CR LF separated line.
std::vector<std::string> ct_lines(const char *ct);
// The SOAP action named by such header lines ("...:1#Browse"), or "".
std::string soap_action(const std::vector<std::string> &headers);

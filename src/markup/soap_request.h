// The SOAP action request parser: the Body's action element, its namespace
// URI and its arguments with their decoded values.
#pragma once

#include <cstddef>

// Capacities of a parsed SOAP action request (terminators included where
// a field is a text).  A UPnP control request is a few KiB; the caps keep a
// hostile one from costing more than one small scratch buffer.
constexpr size_t SOAP_MAX_BODY = 65536;  // request bytes accepted
constexpr int SOAP_MAX_DEPTH = 32;       // open elements
constexpr int SOAP_MAX_ARGS = 32;        // arguments of the action
constexpr size_t SOAP_NAME_CAP = 64;     // action and argument local names
constexpr size_t SOAP_NS_CAP = 128;      // namespace URI of the action
constexpr size_t SOAP_ERR_CAP = 128;     // failure message
constexpr size_t SOAP_MAX_VAL = 8192;    // bytes of one argument value

struct soap_arg {
  char name[SOAP_NAME_CAP];
  char *val;  // decoded text content, owned by the soap_req; "" when empty
};

struct soap_req {
  char action[SOAP_NAME_CAP];  // local name of the action element
  char ns[SOAP_NS_CAP];        // namespace URI of its prefix, "" if none
  soap_arg args[SOAP_MAX_ARGS];
  int nargs;
  char err[SOAP_ERR_CAP];
};

// Parses the n bytes at body (need not be terminated) as a SOAP action
// request into *r, which is cleared first.  0 on success (free with
// soap_free); -1 with the message in r->err, nargs 0 and nothing allocated.
int soap_parse(const char *body, size_t n, soap_req *r);
// Frees every argument value; r may be NULL.
void soap_free(soap_req *r);
// Value of the first argument named exactly name, or NULL.
const char *soap_arg_get(const soap_req *r, const char *name);

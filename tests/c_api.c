/* Compiled as C: every public header must be usable from a C host, and the
 * shared object must answer through them the way a player drives it: its
 * own transport record, an SSDP reply, the registry, DIDL-Lite items. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lqdmc.h"
#include "velkor-io.h"
#include "lqffa.h"
#include "lqrch.h"

/* Runs the library's C interface in one process, first in main and then in check_casting, with
   library state carried from one section to the next. A section installs a velkor_io whose
   callbacks serve canned text, injects an SSDP reply so that the library fetches the description
   through them, and then checks return codes, the last code and error, and the JSON. The callback
   contexts count the bodies handed out and released, so a leak shows as unequal counts. The order
   of the calls matters, because the registry, the item table, the browse cache and the allow-list
   outlive the calls that filled them. */
static int failures;

/* A failed condition is counted and the run goes on, so one run reports all broken checks it
   reaches. The condition is evaluated once, which matters because most conditions are API calls
   with effects. The last error is read after it, so the text printed belongs to the call just
   made. The do/while wrapper makes the macro one statement. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s (last error: %s)\n", __FILE__, \
              __LINE__, #cond, lqdmc_last_error());              \
      failures++;                                                \
    }                                                            \
  } while (0)

/* Must stay equal to the LOCATION in REPLY: host_get compares the whole string and refuses other
   URLs. */
static const char DESC_URL[] = "http://192.0.2.7:8200/desc.xml";
static const char DESC[] =
    "<?xml version=\"1.0\"?>"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>C host server</friendlyName>"
    "<UDN>uuid:0000c0de-0000-4000-8000-000000000001</UDN>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<controlURL>/ctl/cds</controlURL>"
    "</service></serviceList></device></root>";

static const char REPLY[] =
    "HTTP/1.1 200 OK\r\n"
    "CACHE-CONTROL: max-age=1800\r\n"
    "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "USN: uuid:0000c0de-0000-4000-8000-000000000001::urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "LOCATION: http://192.0.2.7:8200/desc.xml\r\n"
    "\r\n";

/* The host's transport: serves the one description, counts what it hands
 * out and what comes back. */
struct host_ctx {
  /* Counts calls, refused ones included, so it can exceed handed_out. */
  int gets;
  /* Goes up after a successful allocation, which lets it be compared directly with freed. */
  int handed_out;
  int freed;
};

/* Returns 0 with a malloc'ed body and status 200, or -1 with the outputs untouched. Ownership of
   the body passes to the library, which returns it through free_buf. */
static int host_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err) {
  struct host_ctx *h = (struct host_ctx *)ctx;
  (void)out_err;
  h->gets++;
  if (strcmp(url, DESC_URL) != 0) return -1;
  *out_body = (char *)malloc(sizeof DESC);
  if (!*out_body) return -1;
  /* sizeof takes in the terminating NUL. The callback passes no length, so the terminator is what
     marks the end of the body. */
  memcpy(*out_body, DESC, sizeof DESC);
  *http_code = 200;
  h->handed_out++;
  return 0;
}

/* Pairs with the malloc in the GET and POST callbacks: the buffers come from this program's
   allocator and go back to it. */
static void host_free(void *ctx, void *p) {
  struct host_ctx *h = (struct host_ctx *)ctx;
  h->freed++;
  free(p);
}

/* Browsing: a POST callback that answers every Browse with one page of two
 * objects, and counts the bodies handed out and released. */
static const char BROWSE_ANSWER[] =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>"
    "&lt;DIDL-Lite&gt;&lt;item id=\"a\" parentID=\"0\"&gt;&lt;dc:title&gt;A&lt;/dc:title&gt;"
    "&lt;upnp:class&gt;object.item&lt;/upnp:class&gt;&lt;/item&gt;&lt;container id=\"b\" parentID=\"0\"&gt;"
    "&lt;dc:title&gt;B&lt;/dc:title&gt;&lt;upnp:class&gt;object.container&lt;/upnp:class&gt;"
    "&lt;/container&gt;&lt;/DIDL-Lite&gt;</Result><NumberReturned>2</NumberReturned>"
    "<TotalMatches>2</TotalMatches><UpdateID>9</UpdateID></u:BrowseResponse></s:Body></s:Envelope>";

/* The library passes one context to its callbacks. Embedding host_ctx lets GET and POST bodies
   share one pair of counters, and browse_get and browse_free just forward the address of the inner
   record. */
struct browse_ctx {
  struct host_ctx get;
  int posts;
};

static int browse_post(void *ctx, const char *url, const char *body, const char *ct, char **out_body,
                       long *http_code, char **out_err) {
  struct browse_ctx *b = (struct browse_ctx *)ctx;
  (void)url;
  (void)body;
  (void)out_err;
  /* Counted before the action is looked at, so a POST refused below still adds to posts. The
     totals expected in main include such requests. */
  b->posts++;
  /* The SOAPACTION line arrives inside the content type argument, so that is where the action is
     recognised. Object id and paging arguments are ignored. */
  if (!strstr(ct, "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"")) return -1;
  *out_body = (char *)malloc(sizeof BROWSE_ANSWER);
  if (!*out_body) return -1;
  memcpy(*out_body, BROWSE_ANSWER, sizeof BROWSE_ANSWER);
  *http_code = 200;
  b->get.handed_out++;
  return 0;
}

static int browse_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err) {
  return host_get(&((struct browse_ctx *)ctx)->get, url, out_body, http_code, out_err);
}

static void browse_free(void *ctx, void *p) { host_free(&((struct browse_ctx *)ctx)->get, p); }

/* ---- casting: a renderer behind the host's own transport ---- */
static const char R_DESC_URL[] = "http://192.0.2.8:49152/desc.xml";
/* AVTransport is the sole service listed, which is why volume, mute and the sink check are
   expected to fail later even though the renderer is known. */
static const char R_DESC[] =
    "<?xml version=\"1.0\"?>"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
    "<friendlyName>C host renderer</friendlyName>"
    "<UDN>uuid:0000c0de-0000-4000-8000-000000000002</UDN>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<controlURL>/ctl/avt</controlURL>"
    "</service></serviceList></device></root>";
/* The LOCATION has to match R_DESC_URL for r_get to serve the description. */
static const char R_REPLY[] =
    "HTTP/1.1 200 OK\r\n"
    "CACHE-CONTROL: max-age=1800\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "USN: uuid:0000c0de-0000-4000-8000-000000000002::urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "LOCATION: http://192.0.2.8:49152/desc.xml\r\n"
    "\r\n";
/* The fraction in TrackDuration is deliberate input for the position check, which expects whole
   seconds. There is no response for GetCurrentTransportActions, so a poll has one error to report. */
static const char R_ANSWER[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
    "<CurrentTransportState>PLAYING</CurrentTransportState>"
    "</u:GetTransportInfoResponse>"
    "<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
    "<RelTime>0:00:10</RelTime><TrackDuration>0:01:00.250</TrackDuration>"
    "</u:GetPositionInfoResponse>"
    "<u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>"
    "<u:SetAVTransportURIResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>"
    "</s:Body></s:Envelope>";

/* Returns a malloc'ed copy including the terminator, or NULL when memory runs out, which r_get and
   r_post turn into -1. */
static char *dup_text(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = (char *)malloc(n);
  if (p) memcpy(p, s, n);
  return p;
}

static int r_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err) {
  struct host_ctx *h = (struct host_ctx *)ctx;
  (void)out_err;
  h->gets++;
  /* The URL test comes first and short-circuits, so a refused URL allocates nothing and leaves no
     body to account for. */
  if (strcmp(url, R_DESC_URL) != 0 || !(*out_body = dup_text(R_DESC))) return -1;
  *http_code = 200;
  h->handed_out++;
  return 0;
}

/* Answers every action with one body holding the responses of all the
 * actions the test sends; each reads only its own. */
static int r_post(void *ctx, const char *url, const char *body, const char *ct, char **out_body,
                  long *http_code, char **out_err) {
  struct host_ctx *h = (struct host_ctx *)ctx;
  (void)body;
  (void)ct;
  (void)out_err;
  if (strcmp(url, "http://192.0.2.8:49152/ctl/avt") != 0 || !(*out_body = dup_text(R_ANSWER)))
    return -1;
  *http_code = 200;
  /* GET and POST bodies share this counter, so a zero in it shows that neither callback has
     delivered a body. */
  h->handed_out++;
  return 0;
}

/* Walks the gates of a cast in order: the allow-list, then the arguments and the registry, then
   real exchanges with the renderer, and the allow-list again after it is cleared. h lives on this
   stack frame and the library holds its address, so the transport has to be removed before
   returning. */
static void check_casting(void) {
  /* Upper case on purpose: the description spells the id in lower case, and the allow-list is
     asked below without the "uuid:" prefix. The forms have to match as one device. */
  const char *udn = "uuid:0000C0DE-0000-4000-8000-000000000002";
  struct host_ctx h = {0, 0, 0};
  velkor_io io;
  int pos = -1, dur = -1;
  io.ctx = &h;
  io.http_get = r_get;
  io.http_post = r_post;
  io.free_buf = host_free;
  CHECK(lqdmc_set_io(&io) == 0);

  CHECK(lqdmc_cast_allow(NULL) == LQDMC_E_ARG);
  CHECK(lqdmc_cast_allowed(NULL) == 0);
  /* Refused before the registry is consulted, and without an exchange. */
  CHECK(lqdmc_cast_play(udn) == LQDMC_E_NOT_ALLOWED);
  CHECK(lqdmc_last_code() == LQDMC_E_NOT_ALLOWED);
  CHECK(lqdmc_cast_allow(udn) == 0);
  CHECK(lqdmc_cast_allowed("0000c0de-0000-4000-8000-000000000002") == 1);
  /* The renderer is allowed by now but not yet registered, so the unknown code is due. The null
     URL on the next line gives the argument code instead, which shows that arguments are judged
     before the registry. */
  CHECK(lqdmc_cast_set_uri(udn, "http://192.0.2.7/v.mp4", NULL, "Film") == LQDMC_E_UNKNOWN);
  CHECK(lqdmc_cast_set_uri(udn, NULL, NULL, NULL) == LQDMC_E_ARG);
  CHECK(lqdmc_cast_state(NULL) == LQDMC_E_ARG);
  CHECK(lqdmc_cast_position(udn, NULL, &dur) == LQDMC_E_ARG);
  CHECK(lqdmc_cast_seek(udn, -1) == LQDMC_E_ARG);
  /* 101 is expected to fail for the missing renderer, not as a bad argument. */
  CHECK(lqdmc_cast_volume(udn, 101) == LQDMC_E_UNKNOWN);
  CHECK(lqdmc_sink_check(udn, NULL) == LQDMC_E_ARG);
  /* The refusals above have to happen without a single body being delivered. */
  CHECK(h.handed_out == 0);

  /* Registers the renderer: the library follows LOCATION through r_get, and from here the same
     calls that failed above can succeed. */
  CHECK(lqdmc_fake_ssdp(R_REPLY, NULL) == 0);
  CHECK(lqdmc_cast_play(udn) == 0);
  CHECK(lqdmc_last_code() == 0);
  CHECK(lqdmc_last_upnp_code() == 0);
  CHECK(lqdmc_cast_state(udn) == 2);
  /* 0:00:10 gives 10, and 0:01:00.250 gives 60 with the quarter second dropped. Both variables
     began at -1, so a call that left them unset would fail here. */
  CHECK(lqdmc_cast_position(udn, &pos, &dur) == 0 && pos == 10 && dur == 60);
  /* No RenderingControl or ConnectionManager on this renderer. */
  CHECK(lqdmc_cast_volume(udn, -1) == LQDMC_E_UNKNOWN);
  CHECK(lqdmc_cast_mute(udn, -1) == LQDMC_E_UNKNOWN);
  CHECK(lqdmc_sink_check(udn, "http-get:*:video/mp4") == LQDMC_E_UNKNOWN);
  /* The whole cast in one call.  This renderer says PLAYING whatever it is
   * sent, so the Stop step, which would wait for it to stop, is off. */
  CHECK(lqdmc_cast_media(udn, "http://192.0.2.7/v.mp4", "video/mp4", "Film", LQDMC_CAST_NO_STOP) == 0);
  /* The whole text is compared, so field order counts. stopped_first is false because of
     LQDMC_CAST_NO_STOP. */
  CHECK(strcmp(lqdmc_last_json(),
               "{\"state\":\"PLAYING\",\"mime\":\"video/mp4\",\"metadata\":\"full-dlna\","
               "\"stopped_first\":false,\"attempts\":1}") == 0);
  CHECK(lqdmc_cast_media(udn, NULL, NULL, NULL, 0) == LQDMC_E_ARG);
  /* The URL is good here, so it is the flag value 64 that has to be refused. */
  CHECK(lqdmc_cast_media(udn, "http://192.0.2.7/v.mp4", NULL, NULL, 64) == LQDMC_E_ARG);
  CHECK(lqdmc_cast_media_subtitle(udn, "http://192.0.2.7/v.mp4", "video/mp4", "Film",
                                  "http://192.0.2.7/v.srt", NULL, LQDMC_CAST_NO_STOP) == 0);
  CHECK(strcmp(lqdmc_last_json(),
               "{\"state\":\"PLAYING\",\"mime\":\"video/mp4\",\"metadata\":\"full-dlna\","
               "\"stopped_first\":false,\"attempts\":1}") == 0);
  CHECK(lqdmc_cast_media_subtitle(udn, NULL, NULL, NULL, NULL, NULL, 0) == LQDMC_E_ARG);
  /* Now playing: the state and position come in; the transport actions,
   * which this renderer does not answer, are named in the errors.  Its
   * service descriptions cannot be fetched, so its caps say so. */
  CHECK(strstr(lqdmc_cast_poll(udn), "\"state\":\"PLAYING\",\"position_s\":10,\"duration_s\":60") != NULL);
  /* The poll's text is also kept as the last JSON, so it can be examined again without a second
     poll. */
  CHECK(strstr(lqdmc_last_json(), "\"errors\":{\"GetCurrentTransportActions\":") != NULL);
  /* Failure gives an empty string rather than NULL, so strcmp is usable directly. The && makes the
     poll run before its code is read. */
  CHECK(strcmp(lqdmc_cast_poll(NULL), "") == 0 && lqdmc_last_code() == LQDMC_E_ARG);
  CHECK(strstr(lqdmc_cast_caps(udn), "\"described\":false") != NULL);
  CHECK(lqdmc_cast_next(udn, NULL, NULL, NULL) == LQDMC_E_ARG);
  CHECK(lqdmc_cast_skip(udn, 0) == LQDMC_E_ARG);
  CHECK(lqdmc_cast_item(udn, -1, 0) == LQDMC_E_ARG);
  /* An error number is named in the context of a service: 714 has a name for AVTransport and none
     when the service is left open. */
  CHECK(strcmp(lqdmc_upnp_error_name(714, LQDMC_UPNP_AVTRANSPORT), "Illegal MIME-type") == 0);
  CHECK(strcmp(lqdmc_upnp_error_name(714, LQDMC_UPNP_ANY), "") == 0);
  CHECK(h.handed_out == h.freed);

  /* The renderer stays registered until lqdmc_devices_clear, so the refusals that follow can come
     from the allow-list alone. */
  lqdmc_cast_clear();
  CHECK(lqdmc_cast_pause(udn) == LQDMC_E_NOT_ALLOWED);
  CHECK(lqdmc_cast_stop(udn) == LQDMC_E_NOT_ALLOWED);
  CHECK(lqdmc_cast_mute(udn, 1) == LQDMC_E_NOT_ALLOWED);
  CHECK(lqdmc_cast_media(udn, "http://192.0.2.7/v.mp4", NULL, NULL, 0) == LQDMC_E_NOT_ALLOWED);
  CHECK(lqdmc_cast_media_subtitle(udn, "http://192.0.2.7/v.mp4", NULL, NULL, "http://192.0.2.7/v.srt",
                                  "text/srt", 0) == LQDMC_E_NOT_ALLOWED);
  lqdmc_devices_clear();
  CHECK(lqdmc_set_io(NULL) == 0);
}

int main(void) {
  /* These checks describe the state before the first failure and have to stay ahead of the other
     calls. The text functions are expected to return empty strings, not NULL. */
  CHECK(strcmp(lqdmc_version(), "1.0.0") == 0);
  CHECK(strcmp(lqdmc_last_error(), "") == 0);
  CHECK(lqdmc_last_code() == 0);
  CHECK(strcmp(lqdmc_last_json(), "") == 0);

  CHECK(lqdmc_config("nope", "1") == LQDMC_E_CONFIG);
  CHECK(lqdmc_last_code() == LQDMC_E_CONFIG);
  CHECK(strcmp(lqdmc_last_error(), "unknown config key") == 0);
  CHECK(lqdmc_config("ssdp_port", "1901") == 0);

  /* The record may live on the stack: the library keeps a copy. */
  struct host_ctx h = {0, 0, 0};
  {
    velkor_io io;
    /* The copy holds just a pointer to h, so h is declared outside this block and has to last as
       long as the transport is installed. */
    io.ctx = &h;
    io.http_get = host_get;
    /* A transport without POST is accepted; this section needs nothing but the description. */
    io.http_post = NULL;
    io.free_buf = host_free;
    CHECK(lqdmc_set_io(&io) == 0);
  }
  CHECK(lqdmc_parse_ssdp(REPLY) == 0);
  CHECK(strstr(lqdmc_last_json(), "\"packet_kind\":1") != NULL);

  CHECK(lqdmc_fake_ssdp(REPLY, "192.0.2.7") == 0);
  /* One GET in total also shows that lqdmc_parse_ssdp, called before the injection, fetched
     nothing. */
  CHECK(h.gets == 1 && h.handed_out == 1 && h.freed == 1);
  CHECK(lqdmc_device_count() == 1);
  /* The result is an index, here 0 for the first device, and the upper-case id has to find the
     lower-case one. */
  CHECK(lqdmc_find_device("uuid:0000C0DE-0000-4000-8000-000000000001") == 0);
  CHECK(strstr(lqdmc_device_json(0), "\"name\":\"C host server\"") != NULL);
  CHECK(strstr(lqdmc_device_json(0), "\"control\":\"http://192.0.2.7:8200/ctl/cds\"") != NULL);
  CHECK(lqdmc_forget("0000c0de-0000-4000-8000-000000000001") == 0);
  CHECK(lqdmc_device_count() == 0);
  CHECK(lqdmc_set_io(NULL) == 0);

  /* Fills the item table, which the stream_url check further down relies on. */
  CHECK(lqdmc_parse_didl(
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
            " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
            " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
            "<item id=\"1\" parentID=\"0\"><dc:title>Song</dc:title>"
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
            "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"42\">http://192.0.2.7/a.mp3</res>"
            "</item></DIDL-Lite>") == 0);
  CHECK(lqdmc_item_count() == 1);
  CHECK(strstr(lqdmc_last_json(), "\"count\":1") != NULL);
  CHECK(strcmp(lqdmc_best_res_url(0), "http://192.0.2.7/a.mp3") == 0);
  CHECK(strstr(lqdmc_item_meta_json(0), "\"best\":true") != NULL);
  /* With one item, index 1 is the first one out of range: the text is empty and the reason is in
     the last error. */
  CHECK(strcmp(lqdmc_item_meta_json(1), "") == 0);
  CHECK(strcmp(lqdmc_last_error(), "item_meta_json: index out of range") == 0);

  const char *u = lqdmc_resolve_url("http://192.0.2.7:8200/a/desc.xml", "../ctl");
  /* The last path segment is replaced and the dots are kept: "/a/" plus "../ctl" gives
     "/a/../ctl", not "/ctl". */
  CHECK(u != NULL && strcmp(u, "http://192.0.2.7:8200/a/../ctl") == 0);

  CHECK(lqdmc_use_curl() == LQDMC_E_NO_BUILTIN);
  CHECK(lqdmc_use_fake() == 0);
  CHECK(lqdmc_fake_set(DESC_URL, 200, DESC) == 0);
  CHECK(lqdmc_fake_ssdp(REPLY, NULL) == 0);
  CHECK(lqdmc_fake_calls(DESC_URL) == 1);
  CHECK(lqdmc_device_count() == 1);
  lqdmc_devices_clear();
  lqdmc_fake_reset();

  /* Host adapters: the handler table answers through its operations, the
   * item table still holds the record parsed above, and the "dlna" backend
   * registers once. */
  {
    /* Hides the outer h inside this block. */
    const lqrch_handler *h = lqrch_get();
    char out[128];
    CHECK(h != NULL && h == lqdmc_lqrch());
    CHECK(strcmp(h->runtime_type, "DLNA") == 0 && h->caps == 0x23);
    CHECK(h->validate(NULL, "{\"UDN\":\"uuid:c\"}", out, (int)sizeof out) == LQRCH_OK);
    CHECK(strcmp(out, "{\"RuntimeType\":\"DLNA\",\"UDN\":\"uuid:c\"}") == 0);
    /* Item "1" comes from the DIDL-Lite parsed earlier. This has to run before the browsing
       section, which replaces the table with its own two objects. */
    CHECK(h->stream_url(NULL, NULL, "{\"id\":\"1\"}", out, (int)sizeof out) == LQRCH_OK);
    CHECK(strcmp(out, "{\"url\":\"http://192.0.2.7/a.mp3\"}") == 0);
    CHECK(h->download(NULL, NULL, NULL, out, (int)sizeof out) == LQRCH_E_NOTSUPPORTED);
    CHECK(lqdmc_lqffa_register() == 0);
    CHECK(lqdmc_lqffa_register() == LQDMC_E_LIMIT);
    CHECK(strcmp(lqdmc_last_error(), "lqffa_register failed") == 0);
  }

  /* Browsing through the host's own POST callback. */
  {
    struct browse_ctx b = {{0, 0, 0}, 0};
    /* Filled by position, so it depends on the member order ctx, http_get, http_post, free_buf. */
    velkor_io io = {&b, browse_get, browse_post, browse_free};
    CHECK(lqdmc_set_io(&io) == 0);
    CHECK(lqdmc_fake_ssdp(REPLY, NULL) == 0);
    CHECK(lqdmc_browse(NULL, "0", 0, 0, 0) == LQDMC_E_ARG);
    CHECK(strcmp(lqdmc_last_error(), "browse: null arg") == 0);
    CHECK(lqdmc_browse("uuid:0000c0de-0000-4000-8000-000000000001", "0", -1, 0, 0) == LQDMC_E_ARG);
    CHECK(lqdmc_browse("uuid:nobody", "0", 0, 0, 0) == LQDMC_E_UPNP);
    /* The return value says the browse failed, while the last code gives the finer reason, an
       unknown device. */
    CHECK(lqdmc_last_code() == LQDMC_E_UNKNOWN);
    CHECK(strcmp(lqdmc_last_error(), "unknown device uuid:nobody") == 0);
    lqdmc_cache_clear();
    CHECK(lqdmc_browse("uuid:0000c0de-0000-4000-8000-000000000001", "0", 0, 0, 0) == 2);
    /* A listing is expected to cost four POSTs. The cached repeat leaves the count at 4, and after
       the cache is cleared another four make 8. */
    CHECK(b.posts == 4);
    CHECK(lqdmc_item_count() == 2 && lqdmc_total_matches() == 2 && lqdmc_update_id() == 9);
    CHECK(strstr(lqdmc_item_json(1), "\"folder\":true") != NULL);
    CHECK(lqdmc_browse("uuid:0000c0de-0000-4000-8000-000000000001", "0", 0, 0, 0) == 2);
    CHECK(b.posts == 4); /* from the cache */
    lqdmc_cache_clear();
    CHECK(lqdmc_browse("uuid:0000c0de-0000-4000-8000-000000000001", "0", 0, 0, 0) == 2);
    CHECK(b.posts == 8);
    /* Searching and sorting: the arguments, and an unsorted listing that
     * asks for no capabilities. */
    CHECK(lqdmc_search(NULL, "0", "*", "", 0, 0) == LQDMC_E_ARG);
    CHECK(lqdmc_search("uuid:nobody", NULL, NULL, NULL, 0, -1) == LQDMC_E_ARG);
    CHECK(lqdmc_search("uuid:nobody", NULL, NULL, NULL, 0, 0) == LQDMC_E_UPNP);
    CHECK(lqdmc_last_code() == LQDMC_E_UNKNOWN);
    CHECK(lqdmc_browse_sorted(NULL, "0", "+dc:title", 0, 0, 0) == LQDMC_E_ARG);
    CHECK(lqdmc_browse_sorted("uuid:0000c0de-0000-4000-8000-000000000001", "0", NULL, 0, 0, 0) == 2);
    CHECK(b.posts == 8); /* from the cache */
    CHECK(strcmp(lqdmc_server_caps(NULL), "") == 0 && lqdmc_last_code() == LQDMC_E_ARG);
    CHECK(strcmp(lqdmc_search_text("uuid:nobody", "x", LQDMC_FIND_TITLE), "") == 0);
    CHECK(lqdmc_last_code() == LQDMC_E_UNKNOWN);
    CHECK(b.get.handed_out == b.get.freed);
    /* The cache and registry are emptied for the sections after this, and the transport is removed
       before b goes out of scope. */
    lqdmc_cache_clear();
    lqdmc_devices_clear();
    CHECK(lqdmc_set_io(NULL) == 0);
  }

  /* The search, only in forms that never reach the network: this program
   * runs in the machine's own network namespace. */
  CHECK(lqdmc_discover(0, 1000) == LQDMC_E_ARG);
  CHECK(strcmp(lqdmc_last_error(), "discover: kind must be 1, 2 or 3") == 0);
  CHECK(lqdmc_discover(1, 99) == LQDMC_E_ARG);
  /* Has to come before the next calls: their arguments are valid, and scripted mode is what stops
     them from sending packets. */
  CHECK(lqdmc_use_fake() == 0);
  CHECK(lqdmc_discover(3, 500) == LQDMC_E_SSDP_OFF); /* scripted mode */
  CHECK(lqdmc_listen(-1) == LQDMC_E_ARG);
  CHECK(lqdmc_listen(100) == LQDMC_E_SSDP_OFF);
  /* No listener was started, so this also checks that stopping is allowed then. */
  lqdmc_listen_stop();
  CHECK(lqdmc_changes_json()[0] == '[');
  CHECK(lqdmc_discover_queue(4, 500) == LQDMC_E_ARG);
  CHECK(lqdmc_discover_queue(3, 500) == LQDMC_E_SSDP_OFF);
  CHECK(lqdmc_fetch_pending() == 0); /* nothing queued */
  /* The URL policy: its setting, its redirect rule and its account. */
  CHECK(lqdmc_config("url_policy", "lan") == 0);
  /* Under "lan" a move between two private hosts passes. A NULL value then restores the default,
     reported below as "strict", and the link-local target is refused. */
  CHECK(lqdmc_check_redirect("http://10.0.0.5/d.xml", "http://10.0.0.6/d.xml") == 0);
  CHECK(lqdmc_config("url_policy", NULL) == 0);
  CHECK(lqdmc_check_redirect("http://10.0.0.5/d.xml", "http://169.254.169.254/") == LQDMC_E_DATA);
  CHECK(lqdmc_check_redirect(NULL, "http://x/") == LQDMC_E_ARG);
  CHECK(strstr(lqdmc_trust_json(), "\"url_policy\":\"strict\"") != NULL);
  check_casting();

  if (failures) return 1;
  puts("ok");
  return 0;
}

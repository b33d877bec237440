// Transport and rendering control through the exports, against renderers
// served by the counting host transport: the request every operation sends,
// the version fallbacks, the codes of failed operations, and what each
// reading operation makes of a renderer's answers, hostile ones included.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "cast/control.h"
#include "cast_renderers.h"
#include "frame/frame.h"
#include "host_transport.h"
#include "lqdmc.h"
#include "markup/soap_request.h"

using namespace cast_test;

namespace {

const char R1[] = "uuid:Rend-0001";  // allowed, version-1 services

// The request body the SOAP client sends for action on the service
// fragment with the argument text args.
std::string request_body(const std::string &action, const std::string &frag,
                         const std::string &args) {
  // args goes in as it is, so the caller escapes the values first. The tests compare the whole
  // body byte for byte, which also fixes the order of the arguments.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:" + frag + "\">" + args + "</u:" +
         action + "></s:Body></s:Envelope>";
}

// XML escaping as the library writes it: the five special characters.
std::string esc(const std::string &s) {
  // Each character is looked at once, so an ampersand just written is not escaped again. Metadata
  // that already holds escaped text is passed through a second time on purpose: & becomes &amp;
  // and then &amp;amp;.
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default: o += c;
    }
  }
  return o;
}

const std::string DIDL_OPEN =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
    "<item id=\"\" parentID=\"\" restricted=\"1\">";
// The class is the same whatever the MIME type: set_uri with audio/mpeg is expected to send it
// too.
const std::string DIDL_CLOSE = "<upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";

// The fixture starts each test with renderer 1 known and allowed. The number given to add is the
// one that answer and control_of take to reach the same renderer.
class Control : public cast_fixture {
 protected:
  void SetUp() override {
    cast_fixture::SetUp();
    add(1, R1);
  }
  // The POSTs sent since the last forget_requests.
  std::vector<host_request> posts() {
    // Leaves out the other methods the transport records, so that only SOAP exchanges count. The
    // requests are copied, so later ones do not change a list already taken.
    std::vector<host_request> p;
    for (auto &r : h.requests())
      if (r.method == "POST") p.push_back(r);
    return p;
  }
};

// ---- requests ------------------------------------------------------------------------

TEST_F(Control, EveryOperationSendsItsRequest) {
  // This is the metadata as a document of its own, with title and URL escaped once. As an argument
  // it is escaped again, through esc(meta).
  const std::string meta = DIDL_OPEN + "<dc:title>Tom &amp; Jerry &lt;1&gt;</dc:title>" +
                           "<res protocolInfo=\"http-get:*:audio/mpeg:*\">"
                           "http://10.0.0.9/a.mp3?x=1&amp;y=&quot;2&quot;</res>" +
                           DIDL_CLOSE;
  struct c {
    const char *name;
    std::function<int()> op;
    const char *action, *frag;
    std::string args;
    // Commands return 0, while reading operations return the value read: 2 for PLAYING, 35 for the
    // volume, 1 for muted and 1 for a sink match.
    int result;
  };
  const std::string ch = "<InstanceID>0</InstanceID><Channel>Master</Channel>";
  // For volume and mute -1 means read, and other accepted values mean set. Mute turns 7 into a
  // DesiredMute of 1. Seek writes 3725 seconds as 1:02:05, which is 3600 + 2 * 60 + 5.
  const std::vector<c> cases = {
      {"set_uri",
       [] {
         return lqdmc_cast_set_uri(R1, "http://10.0.0.9/a.mp3?x=1&y=\"2\"", "audio/mpeg",
                                   "Tom & Jerry <1>");
       },
       "SetAVTransportURI", "AVTransport:1",
       "<InstanceID>0</InstanceID><CurrentURI>http://10.0.0.9/a.mp3?x=1&amp;y=&quot;2&quot;"
       "</CurrentURI><CurrentURIMetaData>" +
           esc(meta) + "</CurrentURIMetaData>",
       0},
      {"play", [] { return lqdmc_cast_play(R1); }, "Play", "AVTransport:1",
       "<InstanceID>0</InstanceID><Speed>1</Speed>", 0},
      {"pause", [] { return lqdmc_cast_pause(R1); }, "Pause", "AVTransport:1",
       "<InstanceID>0</InstanceID>", 0},
      {"stop", [] { return lqdmc_cast_stop(R1); }, "Stop", "AVTransport:1",
       "<InstanceID>0</InstanceID>", 0},
      {"seek", [] { return lqdmc_cast_seek(R1, 3725); }, "Seek", "AVTransport:1",
       "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>1:02:05</Target>", 0},
      {"state", [] { return lqdmc_cast_state(R1); }, "GetTransportInfo", "AVTransport:1",
       "<InstanceID>0</InstanceID>", 2},
      {"volume get", [] { return lqdmc_cast_volume(R1, -1); }, "GetVolume", "RenderingControl:1",
       ch, 35},
      {"volume set", [] { return lqdmc_cast_volume(R1, 100); }, "SetVolume", "RenderingControl:1",
       ch + "<DesiredVolume>100</DesiredVolume>", 0},
      {"mute get", [] { return lqdmc_cast_mute(R1, -1); }, "GetMute", "RenderingControl:1", ch, 1},
      {"mute set", [] { return lqdmc_cast_mute(R1, 7); }, "SetMute", "RenderingControl:1",
       ch + "<DesiredMute>1</DesiredMute>", 0},
      {"unmute", [] { return lqdmc_cast_mute(R1, 0); }, "SetMute", "RenderingControl:1",
       ch + "<DesiredMute>0</DesiredMute>", 0},
      {"sink", [] { return lqdmc_sink_check(R1, "http-get:*:video/mp4"); }, "GetProtocolInfo",
       "ConnectionManager:1", "", 1},
  };
  for (const char *a : {"SetAVTransportURI", "Play", "Pause", "Stop", "Seek"})
    answer(h, 1, "AVTransport:1", a);
  answer(h, 1, "AVTransport:1", "GetTransportInfo",
         "<CurrentTransportState>PLAYING</CurrentTransportState>");
  answer(h, 1, "RenderingControl:1", "GetVolume", "<CurrentVolume>35</CurrentVolume>");
  answer(h, 1, "RenderingControl:1", "SetVolume");
  answer(h, 1, "RenderingControl:1", "GetMute", "<CurrentMute>true</CurrentMute>");
  answer(h, 1, "RenderingControl:1", "SetMute");
  answer(h, 1, "ConnectionManager:1", "GetProtocolInfo",
         "<Source></Source><Sink>http-get:*:video/mp4:*</Sink>");
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    h.forget_requests();
    // The -99 is a marker that no operation records, so a 0 afterwards proves that the operation
    // stored its own success.
    set_code(-99);
    EXPECT_EQ(k.op(), k.result) << lqdmc_last_error();
    EXPECT_EQ(lqdmc_last_code(), 0);
    auto p = posts();
    // One request only: after a success on version 1 nothing is tried on version 2.
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].url, control_of(1, k.frag));
    EXPECT_EQ(p[0].action, k.action);
    EXPECT_EQ(p[0].body, request_body(k.action, k.frag, k.args));
  }
}

TEST_F(Control, EveryOperationReadsTheUPnPErrorOfAFaultSentWith500) {
  // Renderers send their Faults with status 500: each operation reports
  // the device's code as it does for a 2xx Fault, named in the words of
  // the action's service.
  struct c {
    const char *name;
    std::function<int()> op;
    const char *action, *frag;
    int upnp;
    // The words depend on the service: 710 is an unsupported seek mode for AVTransport, while the
    // same number from a ContentDirectory means a missing container.
    const char *msg;
  };
  const std::vector<c> cases = {
      {"set_uri", [] { return lqdmc_cast_set_uri(R1, "http://h/v.mkv", "video/x-matroska", "T"); },
       "SetAVTransportURI", "AVTransport:1", 714, "UPnP error 714 Illegal MIME-type"},
      {"play", [] { return lqdmc_cast_play(R1); }, "Play", "AVTransport:1", 701,
       "UPnP error 701 Transition not available"},
      {"pause", [] { return lqdmc_cast_pause(R1); }, "Pause", "AVTransport:1", 701,
       "UPnP error 701 Transition not available"},
      {"stop", [] { return lqdmc_cast_stop(R1); }, "Stop", "AVTransport:1", 705,
       "UPnP error 705 Transport is locked"},
      {"seek", [] { return lqdmc_cast_seek(R1, 30); }, "Seek", "AVTransport:1", 710,
       "UPnP error 710 Seek mode not supported"},
      {"state", [] { return lqdmc_cast_state(R1); }, "GetTransportInfo", "AVTransport:1", 718,
       "UPnP error 718 Invalid InstanceID"},
      {"position", [] { int p, d; return lqdmc_cast_position(R1, &p, &d); }, "GetPositionInfo",
       "AVTransport:1", 718, "UPnP error 718 Invalid InstanceID"},
      {"volume get", [] { return lqdmc_cast_volume(R1, -1); }, "GetVolume", "RenderingControl:1", 402,
       "UPnP error 402 Invalid Args"},
      {"volume set", [] { return lqdmc_cast_volume(R1, 50); }, "SetVolume", "RenderingControl:1", 501,
       "UPnP error 501 Action Failed"},
      {"mute get", [] { return lqdmc_cast_mute(R1, -1); }, "GetMute", "RenderingControl:1", 402,
       "UPnP error 402 Invalid Args"},
      {"mute set", [] { return lqdmc_cast_mute(R1, 1); }, "SetMute", "RenderingControl:1", 501,
       "UPnP error 501 Action Failed"},
      {"sink check", [] { return lqdmc_sink_check(R1, "video/mp4"); }, "GetProtocolInfo",
       "ConnectionManager:1", 401, "UPnP error 401 Invalid Action"},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    h.route_action(control_of(1, k.frag), k.action,
                   host_answer::ok(host_upnp_fault(k.upnp, ""), 500));
    set_code(-99);
    EXPECT_EQ(k.op(), LQDMC_E_UPNP);
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UPNP);
    EXPECT_EQ(lqdmc_last_upnp_code(), k.upnp);
    EXPECT_STREQ(lqdmc_last_error(), k.msg);
    // Without a readable Fault the status says it all, as before.
    h.route_action(control_of(1, k.frag), k.action, host_answer::ok("<html>500</html>", 500));
    // The page is not a SOAP Fault, so the failure counts as one of the network, and the UPnP code
    // of the call before must be cleared to 0.
    EXPECT_EQ(k.op(), LQDMC_E_NET);
    EXPECT_EQ(lqdmc_last_upnp_code(), 0);
    EXPECT_EQ(std::string(lqdmc_last_error()), "HTTP 500 from " + control_of(1, k.frag));
  }
}

TEST_F(Control, MetadataTakesItsDefaultsAndLeavesOutAnEmptyTitle) {
  answer(h, 1, "AVTransport:1", "SetAVTransportURI");
  struct c {
    const char *mime, *title;
    std::string meta;
  };
  const std::string res = "\">http://h/v</res>";
  // A null and an empty MIME type both become video/mp4. An empty title leaves out the dc:title
  // element, and a MIME type with parameters is kept whole.
  for (const c &k : {c{nullptr, nullptr, "<res protocolInfo=\"http-get:*:video/mp4:*" + res},
                     c{"", "", "<res protocolInfo=\"http-get:*:video/mp4:*" + res},
                     c{"video/x-matroska", "", "<res protocolInfo=\"http-get:*:video/x-matroska:*" + res},
                     c{"audio/L16;rate=44100", "T",
                       "<dc:title>T</dc:title><res protocolInfo=\"http-get:*:audio/L16;rate=44100:*" + res}}) {
    SCOPED_TRACE(k.meta);
    h.forget_requests();
    ASSERT_EQ(lqdmc_cast_set_uri(R1, "http://h/v", k.mime, k.title), 0) << lqdmc_last_error();
    auto p = posts();
    ASSERT_EQ(p.size(), 1u);
    soap_req r;
    // Parsing undoes one level of escaping, so the metadata argument comes back as the DIDL
    // document and can be compared directly.
    ASSERT_EQ(soap_parse(p[0].body.data(), p[0].body.size(), &r), 0) << r.err;
    EXPECT_STREQ(soap_arg_get(&r, "CurrentURI"), "http://h/v");
    EXPECT_EQ(std::string(soap_arg_get(&r, "CurrentURIMetaData")), DIDL_OPEN + k.meta + DIDL_CLOSE);
    soap_free(&r);
  }
}

TEST_F(Control, LongUrlIsSentWhole) {
  // Far more than a fixed 4 KiB argument text holds, and with characters
  // that grow when escaped twice.
  std::string url = "http://10.0.0.9/v.mkv?";
  while (url.size() < 6000) url += "a=1&b=2&";
  // The loop overshoots by up to one group, so the text is cut to exactly 6000 characters. Each
  // group a=1&b=2& of 8 characters takes 16 when escaped once and 24 when escaped twice.
  url.resize(6000);
  std::string title(900, 'T');
  answer(h, 1, "AVTransport:1", "SetAVTransportURI");
  ASSERT_EQ(lqdmc_cast_set_uri(R1, url.c_str(), "video/x-matroska", title.c_str()), 0)
      << lqdmc_last_error();
  auto p = posts();
  ASSERT_EQ(p.size(), 1u);
  std::string meta = DIDL_OPEN + "<dc:title>" + title + "</dc:title>" +
                     "<res protocolInfo=\"http-get:*:video/x-matroska:*\">" + esc(url) + "</res>" +
                     DIDL_CLOSE;
  // Comparing the whole body shows that neither the URL nor the metadata was cut on its way into
  // the request.
  EXPECT_EQ(p[0].body,
            request_body("SetAVTransportURI", "AVTransport:1",
                         "<InstanceID>0</InstanceID><CurrentURI>" + esc(url) +
                             "</CurrentURI><CurrentURIMetaData>" + esc(meta) +
                             "</CurrentURIMetaData>"));
  // Guards the test's own input: the body must really be several times larger than 4 KiB for the
  // comparison above to mean anything.
  EXPECT_GT(p[0].body.size(), 16000u);
}

TEST_F(Control, SetUriOutOfMemoryMakesNoExchange) {
  answer(h, 1, "AVTransport:1", "SetAVTransportURI");
  lq_alloc_fail(0, -1);
  // The result is kept and checked only after the failing allocations are switched off again, so
  // that the checks do not run under them.
  int rc = lqdmc_cast_set_uri(R1, "http://h/v", nullptr, "T");
  lq_alloc_fail(0, 0);
  EXPECT_EQ(rc, LQDMC_E_NOMEM);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NOMEM);
  EXPECT_STREQ(lqdmc_last_error(), "cast_set_uri: out of memory");
  // The memory is needed to build the arguments, so the failure comes before a request could be
  // sent.
  EXPECT_EQ(h.request_count(), 0u);
  // The same call succeeds once memory is back, so the failed one left nothing behind that blocks
  // it.
  EXPECT_EQ(lqdmc_cast_set_uri(R1, "http://h/v", nullptr, "T"), 0);
}

TEST_F(Control, SeekWritesHoursUnpadded) {
  answer(h, 1, "AVTransport:1", "Seek");
  struct c {
    int s;
    const char *target;
  };
  // Hours have no leading zero and do not wrap at 24, while minutes and seconds have two digits.
  // The largest int is 596523 hours, which is 2147482800 seconds, and the remaining 847 are 14:07.
  for (const c &k : {c{0, "0:00:00"}, c{59, "0:00:59"}, c{60, "0:01:00"}, c{3599, "0:59:59"},
                     c{3725, "1:02:05"}, c{86400, "24:00:00"}, c{360000, "100:00:00"},
                     c{2147483647, "596523:14:07"}}) {
    SCOPED_TRACE(k.target);
    h.forget_requests();
    ASSERT_EQ(lqdmc_cast_seek(R1, k.s), 0) << lqdmc_last_error();
    auto p = posts();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].arg("Target"), k.target);
  }
  h.forget_requests();
  set_code(-99);
  EXPECT_EQ(lqdmc_cast_seek(R1, -1), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "cast_seek: negative time");
  // This check returns its code and sets the message but leaves the recorded code alone, so the
  // marker is still there.
  EXPECT_EQ(lqdmc_last_code(), -99);
  EXPECT_EQ(h.request_count(), 0u);
}

// ---- arguments and lookups -------------------------------------------------------------

TEST_F(Control, ArgumentFailuresComeBeforeAnyExchange) {
  // Renderer 2 is known but not allowed, so a refusal for it differs from one for an unknown
  // device.
  add(2, "uuid:notallowed-2", V1, false);
  int pos = 5, dur = 5;
  struct c {
    const char *name;
    std::function<int()> op;
    int rc;
    const char *msg;
    // Failures found while looking up or admitting the device are recorded, while several checks
    // of an operation's own arguments only return their code. Callers can rely on the returned
    // value in both cases.
    int code;  // -99: unchanged
  };
  // Some cases fix the order of the checks. Volume 101 on an unknown device reports the device, so
  // the lookup comes before the range check, and only a known renderer gets the message about
  // 0..100.
  const std::vector<c> cases = {
      {"set_uri null url", [] { return lqdmc_cast_set_uri(R1, nullptr, nullptr, nullptr); },
       LQDMC_E_ARG, "cast_set_uri: null url", LQDMC_E_ARG},
      {"set_uri empty url", [] { return lqdmc_cast_set_uri(R1, "", nullptr, nullptr); },
       LQDMC_E_ARG, "cast_set_uri: null url", LQDMC_E_ARG},
      {"set_uri null udn", [] { return lqdmc_cast_set_uri(nullptr, "http://h/v", nullptr, nullptr); },
       LQDMC_E_ARG, "null udn", LQDMC_E_ARG},
      {"play null udn", [] { return lqdmc_cast_play(nullptr); }, LQDMC_E_ARG, "null udn",
       LQDMC_E_ARG},
      {"state null udn", [] { return lqdmc_cast_state(nullptr); }, LQDMC_E_ARG,
       "cast_state: null udn", -99},
      {"position null out", [&] { return lqdmc_cast_position(R1, nullptr, &dur); }, LQDMC_E_ARG,
       "cast_position: null out", -99},
      {"position null udn", [&] { return lqdmc_cast_position(nullptr, &pos, &dur); },
       LQDMC_E_UNKNOWN, "unknown device (null)", LQDMC_E_UNKNOWN},
      {"volume unknown", [] { return lqdmc_cast_volume("uuid:gone", 101); }, LQDMC_E_UNKNOWN,
       "unknown device uuid:gone", LQDMC_E_UNKNOWN},
      {"volume 101", [] { return lqdmc_cast_volume(R1, 101); }, LQDMC_E_ARG,
       "cast_volume: volume must be 0..100", -99},
      {"volume set not allowed", [] { return lqdmc_cast_volume("uuid:notallowed-2", 5); },
       LQDMC_E_NOT_ALLOWED, "cast refused: uuid:notallowed-2 is not on the allow-list (D13)",
       LQDMC_E_NOT_ALLOWED},
      {"mute null udn", [] { return lqdmc_cast_mute(nullptr, -1); }, LQDMC_E_UNKNOWN,
       "unknown device (null)", LQDMC_E_UNKNOWN},
      {"sink null mime", [] { return lqdmc_sink_check(R1, nullptr); }, LQDMC_E_ARG,
       "sink_check: null mime", -99},
      {"sink empty mime", [] { return lqdmc_sink_check(R1, ""); }, LQDMC_E_ARG,
       "sink_check: null mime", -99},
      {"sink unknown", [] { return lqdmc_sink_check("uuid:gone", "x"); }, LQDMC_E_UNKNOWN,
       "unknown device uuid:gone", LQDMC_E_UNKNOWN},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    set_code(-99);
    EXPECT_EQ(k.op(), k.rc);
    EXPECT_STREQ(lqdmc_last_error(), k.msg);
    EXPECT_EQ(lqdmc_last_code(), k.code);
  }
  // Covers the whole table, since the requests are not forgotten between the cases.
  EXPECT_EQ(h.request_count(), 0u);
}

TEST_F(Control, ReadingNeedsNoAllowListEntry) {
  add(2, "uuid:notallowed-2", V1, false);
  answer(h, 2, "AVTransport:1", "GetTransportInfo",
         "<CurrentTransportState>STOPPED</CurrentTransportState>");
  answer(h, 2, "AVTransport:1", "Play");
  // The UDN is given in another case than it was added with, and the device must still be found.
  EXPECT_EQ(lqdmc_cast_state("uuid:NOTALLOWED-2"), 0) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_cast_play("uuid:notallowed-2"), LQDMC_E_NOT_ALLOWED);
  // Play has an answer ready, so the zero shows that the refusal came from the library and not
  // from the renderer.
  EXPECT_EQ(h.count_action("Play"), 0u);
}

// ---- version fallbacks and the codes of failures ------------------------------------------

TEST_F(Control, VersionTwoServicesAreTriedAfterVersionOne) {
  add(2, "uuid:v2-2", {"AVTransport:2", "RenderingControl:2", "ConnectionManager:2"});
  answer(h, 2, "AVTransport:2", "Play");
  answer(h, 2, "RenderingControl:2", "GetVolume", "<CurrentVolume>7</CurrentVolume>");
  answer(h, 2, "ConnectionManager:2", "GetProtocolInfo", "<Sink>http-get:*:audio/mpeg:*</Sink>");
  // The marker shows that the success on version 2 is recorded as 0, with no trace of the version
  // 1 service that was looked for first.
  set_code(-99);
  EXPECT_EQ(lqdmc_cast_play("uuid:v2-2"), 0) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_last_code(), 0);
  EXPECT_EQ(lqdmc_cast_volume("uuid:v2-2", -1), 7) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_sink_check("uuid:v2-2", "http-get:*:audio/mpeg"), 1) << lqdmc_last_error();
  auto p = posts();
  // One request for each operation: a version missing from the description is passed over without
  // an exchange.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].url, control_of(2, "AVTransport:2"));
  EXPECT_EQ(p[1].url, control_of(2, "RenderingControl:2"));
  EXPECT_EQ(p[2].url, control_of(2, "ConnectionManager:2"));
}

TEST_F(Control, VersionOneFailureIsRetriedOnVersionTwo) {
  add(2, "uuid:both-2", {"AVTransport:1", "AVTransport:2", "RenderingControl:1"});
  // An empty 500 carries no Fault to read, yet the operation still goes on to the other version.
  h.route_action(control_of(2, "AVTransport:1"), "Stop", host_answer::ok("", 500));
  answer(h, 2, "AVTransport:2", "Stop");
  EXPECT_EQ(lqdmc_cast_stop("uuid:both-2"), 0) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_last_code(), 0);
  auto p = posts();
  ASSERT_EQ(p.size(), 2u);
  // The order matters as much as the number: version 1 is asked first, and version 2 only after it
  // has failed.
  EXPECT_EQ(p[0].url, control_of(2, "AVTransport:1"));
  EXPECT_EQ(p[1].url, control_of(2, "AVTransport:2"));
}

TEST_F(Control, RecordWithoutServicesMakesNoExchange) {
  add(2, "uuid:bare-2", {});
  // Starts from a recorded success, so a failure that forgot to record its code would show up as
  // 0.
  set_code(0);
  EXPECT_EQ(lqdmc_cast_play("uuid:bare-2"), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "device has no AVTransport:1 service");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
  // RenderingControl is always retried, so its message names version 2.
  EXPECT_EQ(lqdmc_cast_volume("uuid:bare-2", -1), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "device has no RenderingControl:2 service");
  EXPECT_EQ(lqdmc_sink_check("uuid:bare-2", "x"), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "device has no ConnectionManager:2 service");
  EXPECT_EQ(h.request_count(), 0u);
}

TEST_F(Control, VersionOneFaultStandsWhenVersionTwoIsMissing) {
  // Its message too: the version the renderer lacks says nothing of why
  // the one it has refused.
  h.route_action(control_of(1, "AVTransport:1"), "Pause",
                 host_answer::ok(host_upnp_fault(701, "Transition not available")));
  EXPECT_EQ(lqdmc_cast_pause(R1), LQDMC_E_UPNP);
  EXPECT_STREQ(lqdmc_last_error(), "UPnP error 701 Transition not available");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_upnp_code(), 701);
  // Version 2 is not in the description, so the retry ends at the lookup and sends nothing.
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(Control, FailedOperationsNeverReturnAStaleCode) {
  // A failure that records its code, a success that records 0, then a
  // renderer without the service: negative, and recorded.
  add(2, "uuid:avt-only-2", {"AVTransport:1"});
  // A 503 without a body is recorded as a network failure. The successful Stop then resets the
  // code to 0, which is the stale value the mute call must not leave in place.
  h.route_action(control_of(1, "AVTransport:1"), "Play", host_answer::ok("", 503));
  answer(h, 1, "AVTransport:1", "Stop");
  EXPECT_EQ(lqdmc_cast_play(R1), LQDMC_E_NET);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NET);
  EXPECT_EQ(lqdmc_cast_stop(R1), 0);
  EXPECT_EQ(lqdmc_last_code(), 0);
  EXPECT_EQ(lqdmc_cast_mute("uuid:avt-only-2", 1), LQDMC_E_UNKNOWN);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "device has no RenderingControl:2 service");

  // No transport at all, or one without POST: the client's own message,
  // with one version or both.
  add(3, "uuid:both-3", {"AVTransport:1", "AVTransport:2"});
  // Renderer 3 has to be added, and this control call made, while the transport still works; after
  // it is removed neither could reach a device.
  EXPECT_EQ(lqdmc_cast_stop(R1), 0);
  lqdmc_set_io(nullptr);
  EXPECT_EQ(lqdmc_cast_stop(R1), LQDMC_E_NO_BUILTIN);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NO_BUILTIN);
  EXPECT_STREQ(lqdmc_last_error(), "no velkor_io backend");
  // With both versions listed the second attempt fails for the same reason, so the message must
  // not turn into one about a missing service.
  EXPECT_EQ(lqdmc_cast_stop("uuid:both-3"), LQDMC_E_NO_BUILTIN);
  EXPECT_STREQ(lqdmc_last_error(), "no velkor_io backend");
  // A transport that exists but cannot POST must give the same code as no transport at all.
  velkor_io io = h.io_without_post();
  lqdmc_set_io(&io);
  EXPECT_EQ(lqdmc_cast_state(R1), LQDMC_E_NO_BUILTIN);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NO_BUILTIN);
}

TEST_F(Control, ExchangeFailuresGiveTheClientsCodes) {
  // Renderer 2 answers both versions alike, so the message is the client's
  // own for the version-2 attempt; R1 has no version 2, and its message is
  // that of version 1, whose code stands.  "URL" in a message stands for
  // the control URL of the attempt that made it.
  add(2, "uuid:both-2", {"AVTransport:1", "AVTransport:2"});
  struct c {
    const char *name;
    host_answer a;
    int rc;
    // Left empty where the wording is not checked, as for the answer with no body and the one with
    // a DOCTYPE.
    std::string msg;
    // Only the two Fault cases give a code. In the others the 0 is a real expectation: the old
    // UPnP code must be gone.
    int upnp = 0;
  };
  // Statuses 401 and 403 are told apart from the rest as LQDMC_E_AUTH, while 404 and a bare 500
  // are network failures. An envelope without the expected response element is bad data, not a
  // failure of the network.
  const std::vector<c> cases = {
      {"transport", host_answer::fail(std::string("connection refused")), LQDMC_E_NET,
       "transport: connection refused"},
      {"transport without text", host_answer::fail(), LQDMC_E_NET, "transport: failed"},
      {"no body", host_answer::ok("", 200), LQDMC_E_DATA, ""},
      {"403", host_answer::ok("", 403), LQDMC_E_AUTH, "HTTP 403 from URL"},
      {"401", host_answer::ok("", 401), LQDMC_E_AUTH, "HTTP 401 from URL"},
      {"404", host_answer::ok("", 404), LQDMC_E_NET, "HTTP 404 from URL"},
      {"500 without a body", host_answer::ok("", 500), LQDMC_E_NET, "HTTP 500 from URL"},
      {"fault", host_answer::ok(host_upnp_fault(718, "")), LQDMC_E_UPNP, "UPnP error 718 Invalid InstanceID",
       718},
      {"fault sent with 500", host_answer::ok(host_upnp_fault(701, "Transition not available"), 500),
       LQDMC_E_UPNP, "UPnP error 701 Transition not available", 701},
      {"no response", host_answer::ok(host_soap_envelope("")), LQDMC_E_DATA,
       "SOAP Play: no PlayResponse in the response"},
      {"doctype", host_answer::ok("<!DOCTYPE x><x/>"), LQDMC_E_DATA, ""},
  };
  // Replaces the first "URL" with the control address of the attempt, so that one table serves
  // both renderers. Messages without it pass unchanged.
  auto msg_for = [](std::string m, const std::string &url) {
    if (size_t p = m.find("URL"); p != std::string::npos) m.replace(p, 3, url);
    return m;
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    for (const char *f : {"AVTransport:1", "AVTransport:2"})
      h.route_action(control_of(2, f), "Play", k.a);
    h.route_action(control_of(1, "AVTransport:1"), "Play", k.a);
    // Plants an old UPnP code of 77, which the operation must replace with the code of the Fault
    // or clear to 0.
    set_code_upnp(0, 77);
    EXPECT_EQ(lqdmc_cast_play("uuid:both-2"), k.rc);
    EXPECT_EQ(lqdmc_last_code(), k.rc);
    EXPECT_EQ(lqdmc_last_upnp_code(), k.upnp);
    if (!k.msg.empty()) {
      // Both versions failed in the same way, so the address in the message is what shows that the
      // last attempt is the one reported.
      EXPECT_EQ(std::string(lqdmc_last_error()), msg_for(k.msg, control_of(2, "AVTransport:2")));
    }
    set_code_upnp(0, 77);
    EXPECT_EQ(lqdmc_cast_play(R1), k.rc);
    EXPECT_EQ(lqdmc_last_code(), k.rc);
    EXPECT_EQ(lqdmc_last_upnp_code(), k.upnp);
    if (!k.msg.empty()) {
      EXPECT_EQ(std::string(lqdmc_last_error()), msg_for(k.msg, control_of(1, "AVTransport:1")));
    }
  }
}

// ---- what the reading operations make of answers -------------------------------------------

TEST_F(Control, TransportStatesMapByteExact) {
  struct c {
    const char *ts;
    int state;
  };
  // 0 is stopped, 2 is playing or about to, and 1 takes in the paused states, no media and the
  // vendor's own. Case and spaces count: "playing" and "PLAYING " are not states. The -9 is the
  // result that a bad RelTime also gives, where the test of hostile answers calls it LQDMC_E_DATA.
  for (const c &k : {c{"STOPPED", 0}, c{"PAUSED_PLAYBACK", 1}, c{"PAUSED_RECORDING", 1},
                     c{"NO_MEDIA_PRESENT", 1}, c{"VENDOR_DEFINED", 1}, c{"PLAYING", 2},
                     c{"RECORDING", 2}, c{"TRANSITIONING", 2}, c{"playing", -9}, c{"", -9},
                     c{" PLAYING", -9}, c{"PLAYING ", -9}, c{"STOPPED_X", -9}}) {
    SCOPED_TRACE(k.ts);
    answer(h, 1, "AVTransport:1", "GetTransportInfo",
           std::string("<CurrentTransportState>") + k.ts + "</CurrentTransportState>");
    set_code(-99);
    EXPECT_EQ(lqdmc_cast_state(R1), k.state);
    EXPECT_EQ(lqdmc_last_code(), 0);  // the exchange itself succeeded
    if (k.state < 0) {
      EXPECT_EQ(std::string(lqdmc_last_error()),
                std::string("cast_state: unknown TransportState '") + k.ts + "'");
    }
  }
  // The helper has its own failure value of -1, which lqdmc_cast_state does not pass on as it is.
  EXPECT_EQ(cast_state_from(nullptr), -1);
}

TEST_F(Control, TimeTextsGiveSeconds) {
  struct c {
    const char *s;
    int rc, v;
  };
  // Fields are taken from the left, each step multiplying by 60, and after the third the rest is
  // ignored: 1:2:3:4 is 3600 + 120 + 3 = 3723. Digits count up to the first other character, so
  // "5x" is 5. A leading space is refused, but one after a colon is not. 596523:14:07 is the
  // largest int, and one second more is an error.
  for (const c &k : {c{"0:01:02.500", 0, 62}, c{"02:05", 0, 125}, c{"62", 0, 62},
                     c{"1:02:05", 0, 3725}, c{"10:00:00", 0, 36000}, c{"", 0, 0},
                     c{"NOT_IMPLEMENTED", -1, -7}, c{" 62", -1, -7}, c{"-5", -1, -7},
                     c{"1:2:3:4", 0, 3723}, c{"5:", 0, 5}, c{"5x", 0, 5}, c{"1: 2", 0, 62},
                     c{"99999999999", -1, -7}, c{"0:00:99999999999", -1, -7},
                     c{"596523:14:08", -1, -7}, c{"596523:14:07", 0, 2147483647},
                     // A time before the start is unreadable like the texts above.
                     c{"-1:00:00", -1, -7}, c{"-60:00", -1, -7}, c{"0:-1:00", -1, -7},
                     c{"1:-30:00", -1, -7}}) {
    SCOPED_TRACE(k.s);
    // The -7 shows whether the output was written: a text that cannot be read must leave it as it
    // was.
    int v = -7;
    EXPECT_EQ(hms_to_s(k.s, &v), k.rc);
    EXPECT_EQ(v, k.v);
  }
  int v = -7;
  // A null text counts like an empty one: it succeeds with 0 seconds, as for a renderer that
  // reports no time.
  EXPECT_EQ(hms_to_s(nullptr, &v), 0);
  EXPECT_EQ(v, 0);
}

TEST_F(Control, PositionReadsBothTimesInTwoExchanges) {
  struct c {
    const char *rel, *dur;
    int rc, pos, len;
    const char *msg;
  };
  // RelTime is judged before TrackDuration. A bad duration therefore still gives the position, 10
  // and 0, while a bad position gives 0 and 0 even though the duration could be read.
  for (const c &k : {c{"0:00:10", "0:03:00", 0, 10, 180, nullptr},
                     c{"0:00:10", "NOT_IMPLEMENTED", -9, 10, 0,
                       "cast_position: bad TrackDuration 'NOT_IMPLEMENTED'"},
                     c{"NOT_IMPLEMENTED", "0:03:00", -9, 0, 0,
                       "cast_position: bad RelTime 'NOT_IMPLEMENTED'"},
                     c{"-1:00:00", "0:03:00", -9, 0, 0, "cast_position: bad RelTime '-1:00:00'"},
                     c{"", "", 0, 0, 0, nullptr}}) {
    SCOPED_TRACE(k.rel);
    answer(h, 1, "AVTransport:1", "GetPositionInfo",
           std::string("<Track>1</Track><TrackDuration>") + k.dur +
               "</TrackDuration><RelTime>" + k.rel + "</RelTime>");
    h.forget_requests();
    // Both start at -1, so the zeros expected in the failing cases prove that the outputs were
    // written.
    int pos = -1, len = -1;
    set_code(-99);
    EXPECT_EQ(lqdmc_cast_position(R1, &pos, &len), k.rc);
    EXPECT_EQ(pos, k.pos);
    EXPECT_EQ(len, k.len);
    // The exchanges succeeded, so the recorded code is 0 even when the text in the answer makes
    // the call return -9.
    EXPECT_EQ(lqdmc_last_code(), 0);
    if (k.msg) {
      EXPECT_STREQ(lqdmc_last_error(), k.msg);
    }
    // Two requests even when RelTime is unreadable, so both exchanges are made before the first
    // text is judged.
    EXPECT_EQ(h.count_action("GetPositionInfo"), 2u);
  }
  // A failed exchange leaves both at 0.
  h.route_action(control_of(1, "AVTransport:1"), "GetPositionInfo", host_answer::ok("", 500));
  int pos = -1, len = -1;
  EXPECT_EQ(lqdmc_cast_position(R1, &pos, &len), LQDMC_E_NET);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(len, 0);
}

TEST_F(Control, VolumeAndMuteReadings) {
  struct v {
    const char *text;
    int result;
  };
  // A reading is not held to 0..100, so 250 comes back as it is. Text without leading digits reads
  // as 0 and "12abc" as 12, but a negative or overflowing number is an error, because a negative
  // result would look like an error code.
  for (const v &k : {v{"35", 35}, v{"0", 0}, v{"", 0}, v{"100", 100}, v{"250", 250},
                     v{"abc", 0}, v{"12abc", 12}, v{"-5", -9}, v{"99999999999", -9}}) {
    SCOPED_TRACE(k.text);
    answer(h, 1, "RenderingControl:1", "GetVolume",
           std::string("<CurrentVolume>") + k.text + "</CurrentVolume>");
    EXPECT_EQ(lqdmc_cast_volume(R1, -1), k.result);
    if (k.result < 0) {
      EXPECT_EQ(std::string(lqdmc_last_error()),
                std::string("cast_volume: bad CurrentVolume '") + k.text + "'");
    }
  }
  // Only the exact texts "1" and "true" mean muted. Other texts, "TRUE" and "1 " among them, read
  // as not muted and not as an error.
  for (const v &k : {v{"1", 1}, v{"true", 1}, v{"0", 0}, v{"false", 0}, v{"TRUE", 0}, v{"", 0},
                     v{"yes", 0}, v{"1 ", 0}}) {
    SCOPED_TRACE(k.text);
    answer(h, 1, "RenderingControl:1", "GetMute",
           std::string("<CurrentMute>") + k.text + "</CurrentMute>");
    EXPECT_EQ(lqdmc_cast_mute(R1, -1), k.result);
  }
}

TEST_F(Control, SinkEntriesMatchByTheirLeadingFields) {
  const std::string list = "http-get:*:video/mp4:*,http-get:*:audio/mpeg:*,"
                           "http-get:*:audio/L16;rate=44100:*, http-get:*:image/png:*,"
                           "http-get:*:audio/aac";
  answer(h, 1, "ConnectionManager:1", "GetProtocolInfo", "<Sink>" + list + "</Sink>");
  struct c {
    const char *mime;
    int result;
  };
  // The wanted text must start an entry and stop at its end or at a separator: audio/L16 matches
  // before ";rate", but audio/mp does not match audio/mpeg. Entries are not trimmed, so the one
  // written after ", " matches only when the space is asked for as well. A bare MIME type does not
  // start an entry and gives 0.
  for (const c &k : {c{"http-get:*:video/mp4", 1}, c{"http-get:*:audio/mpeg", 1},
                     c{"http-get:*:audio/mp", 0}, c{"video/mp4", 0}, c{"http-get:*:audio/L16", 1},
                     c{"http-get:*:video/mp4:*", 1}, c{"http-get:*:image/png", 0},
                     c{" http-get:*:image/png", 1}, c{"http-get:*:audio/aac", 1},
                     c{"http-get:*:audio/aa", 0}, c{"http-get", 1}}) {
    SCOPED_TRACE(k.mime);
    EXPECT_EQ(lqdmc_sink_check(R1, k.mime), k.result);
  }
  answer(h, 1, "ConnectionManager:1", "GetProtocolInfo", "<Sink></Sink>");
  // An empty list is a valid answer that matches nothing, so the result is 0 and not an error.
  EXPECT_EQ(lqdmc_sink_check(R1, "http-get:*:video/mp4"), 0);
}

// ---- hostile answers ---------------------------------------------------------------------

TEST_F(Control, HostileAnswersGiveAClearCode) {
  // A megabyte of position answer, and a Sink list of 100,000 entries: over
  // what the reader takes from a peer, so refused as malformed.
  std::string big = "<RelTime>0:00:01</RelTime><TrackDuration>0:00:02</TrackDuration>";
  while (big.size() < (1u << 20)) big += "<AbsTime>NOT_IMPLEMENTED</AbsTime>";
  // The two times at the front are well formed, so the refusal comes from the size of the answer
  // and not from its content.
  answer(h, 1, "AVTransport:1", "GetPositionInfo", big);
  int pos = -1, len = -1;
  EXPECT_EQ(lqdmc_cast_position(R1, &pos, &len), LQDMC_E_DATA);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_DATA);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(len, 0);
  std::string list;
  for (int i = 0; i < 100000; i++) list += "http-get:*:video/x-n" + std::to_string(i) + ":*,";
  answer(h, 1, "ConnectionManager:1", "GetProtocolInfo", "<Sink>" + list + "</Sink>");
  // The wanted entry is the second in the list, so a reader that matched before checking the size
  // would have found it.
  EXPECT_EQ(lqdmc_sink_check(R1, "http-get:*:video/x-n1"), LQDMC_E_DATA);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_DATA);

  // A RelTime of ten thousand digits is not a time.
  answer(h, 1, "AVTransport:1", "GetPositionInfo",
         "<RelTime>" + std::string(10000, '9') + "</RelTime><TrackDuration>1:00</TrackDuration>");
  EXPECT_EQ(lqdmc_cast_position(R1, &pos, &len), LQDMC_E_DATA);
  EXPECT_EQ(pos, 0);
  // Only the start of the message is compared, so the test does not depend on how much of the long
  // text is quoted.
  EXPECT_EQ(std::string(lqdmc_last_error()).rfind("cast_position: bad RelTime '99999", 0), 0u);

  // NUL bytes in the state: the text is not a state, whatever is read of it.
  std::string body = action_response("GetTransportInfo", "AVTransport:1",
                                     std::string("<CurrentTransportState>PLAY\0ING", 31) +
                                         "</CurrentTransportState>");
  // The length of 31 given above keeps the NUL byte inside the string: 23 characters of tag, PLAY,
  // the NUL and ING. Without it the text would end at PLAY.
  h.route_action(control_of(1, "AVTransport:1"), "GetTransportInfo", host_answer::ok(body));
  int rc = lqdmc_cast_state(R1);
  EXPECT_TRUE(rc == LQDMC_E_DATA) << rc << " " << lqdmc_last_error();
  answer(h, 1, "AVTransport:1", "GetTransportInfo",
         "<CurrentTransportState>PLAY&#0;ING</CurrentTransportState>");
  // The same byte written as a character reference, which arrives as ordinary characters and must
  // be refused as well.
  EXPECT_EQ(lqdmc_cast_state(R1), LQDMC_E_DATA);
}

TEST_F(Control, LongSinkListIsMatchedWithinItsCap) {
  // Some 200 KB of entries, the wanted one far beyond the bytes matched.
  std::string list;
  for (int i = 0; i < 8000; i++) list += "http-get:*:video/x-n" + std::to_string(i) + ":*,";
  list += "http-get:*:video/mp4:*";
  answer(h, 1, "ConnectionManager:1", "GetProtocolInfo", "<Sink>" + list + "</Sink>");
  // This list is small enough to be read, so an entry beyond the cap gives a plain 0 and not an
  // error. The next check finds an early entry in the same list.
  EXPECT_EQ(lqdmc_sink_check(R1, "http-get:*:video/mp4"), 0) << lqdmc_last_error();
  EXPECT_EQ(lqdmc_sink_check(R1, "http-get:*:video/x-n1"), 1);

  // The entry cut at the end of what is matched does not match by ending
  // there: "http-get:*:audio/mpeg" was only the start of a longer format.
  std::string pad = "http-get:*:x/";
  // The padding is worked out so that the wanted entry ends on byte 16383: 13 characters of
  // prefix, 16348 of p and 22 for the comma and the entry.
  pad += std::string(16383 - pad.size() - std::string(",http-get:*:audio/mpeg").size(), 'p');
  pad += ",http-get:*:audio/mpeg";
  ASSERT_EQ(pad.size(), 16383u);
  answer(h, 1, "ConnectionManager:1", "GetProtocolInfo", "<Sink>" + pad + "x:*</Sink>");
  // Here the real entry goes on with "x:*" just past the cap, so its visible part looks like a
  // full match. It must count as cut and give 0.
  EXPECT_EQ(lqdmc_sink_check(R1, "http-get:*:audio/mpeg"), 0);
  // Ending exactly at the cap without being cut, it does.
  answer(h, 1, "ConnectionManager:1", "GetProtocolInfo", "<Sink>" + pad + "</Sink>");
  // The bytes within the cap are the same as before. The only difference is that nothing follows,
  // so the entry is complete and matches.
  EXPECT_EQ(lqdmc_sink_check(R1, "http-get:*:audio/mpeg"), 1);
}

}  // namespace

TEST_F(Control, GarbageFromVersionOneKeepsItsOwnMessage) {
  // R1 has no AVTransport:2: the state read names what was wrong with the
  // answer of version 1, not the version the renderer never had.
  h.route_action(control_of(1, "AVTransport:1"), "GetTransportInfo", host_answer::ok("<<garbage>>"));
  EXPECT_EQ(lqdmc_cast_state(R1), LQDMC_E_DATA);
  std::string e = lqdmc_last_error();
  EXPECT_EQ(e.find("AVTransport:2"), std::string::npos) << e;
  // The message names the action whose answer could not be read, which tells a caller that the
  // renderer did reply.
  EXPECT_NE(e.find("SOAP GetTransportInfo"), std::string::npos) << e;
}

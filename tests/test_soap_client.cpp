// The SOAP action client: service lookup, the request as the transport sees
// it, the status rules, the response reader's table of Fault, capture and
// refusal cases, and every transport text released exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "content/soap_client.h"
#include "discovery/device.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "host_transport.h"
#include "lqdmc.h"
#include "markup/xml.h"

namespace {

// Checks a client that finds a service on a device, posts an action to its control URL and pulls
// one named argument out of the answer. Tests built on the fixture class install a fake transport,
// route an answer to a URL, make the call, then compare the return value, message, last code and
// UPnP code. Sentinel values planted before a call show which outputs it wrote. Teardown balances
// the buffers the transport handed out, so a leak or double release fails whichever test caused
// it. The truncation test skips the transport and feeds the response reader directly.
const char CD_URL[] = "http://10.0.0.9:8200/ctl/ContentDir";
const char AVT_URL[] = "http://10.0.0.9:8200/ctl/AVT";

std::string fixture(const std::string &name) {
  std::ifstream f(std::string(LQDMC_FIXTURES) + "/soap_response/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  // Reading goes through the stream buffer, so a file that opened leaves f good. One that did not
  // has failed without reaching its end, and the check names it. The function still returns, with
  // an empty string.
  EXPECT_TRUE(f.good() || f.eof()) << name;
  return s.str();
}

// The message the XML reader gives when it refuses to open a text.
std::string reader_msg(const std::string &s) {
  char err[XML_ERR_CAP] = "";
  xmlrd *x = xml_open(s.data(), s.size(), err, sizeof err);
  // The text given must be one the reader refuses; an accepted text fails here and would leave the
  // message empty.
  EXPECT_EQ(x, nullptr);
  xml_close(x);
  return err;
}

// Services keep the order of the list, which the first-match case relies on. The stored type is
// the full URN, so a fragment such as "AVTransport:1" is only its tail.
device_t device_with(const std::vector<host_service> &svcs) {
  device_t d{};
  for (auto &s : svcs) {
    device_svc &v = d.svc[d.nsvc++];
    copy_field(v.type, "urn:schemas-upnp-org:service:" + s.type);
    copy_field(v.control, s.control);
  }
  return d;
}

class SoapClient : public ::testing::Test {
 protected:
  void SetUp() override {
    lqdmc_init();
    lqdmc_io_override_clear();
    // The table is a member because its address is installed on the next line and must stay valid
    // until TearDown takes it out.
    io_ = h_.io();
    lqdmc_set_io(&io_);
    dev_ = device_with({{"ContentDirectory:1", CD_URL}, {"AVTransport:1", AVT_URL}});
  }
  void TearDown() override {
    // The transport is uninstalled before the accounts are checked, so nothing can reach this
    // test's table once the fixture is gone.
    lqdmc_set_io(nullptr);
    EXPECT_TRUE(h_.all_released_once()) << h_.account();
    EXPECT_EQ(h_.dirty_calls(), 0u);
  }

  // Browse on the ContentDirectory, wanting `want`.
  int browse(const char *want, std::string *out, size_t outn = 4096) {
    // outn is the whole buffer, terminator included. The 'x' filling keeps an unwritten buffer
    // from passing as an empty result.
    std::vector<char> buf(outn, 'x');
    // -99 marks the code as unwritten, so a test can tell "left alone" from "set to 0".
    code_ = -99;
    err_[0] = 0;
    int rc = soap_action_arg(&dev_, "ContentDirectory:1", "Browse", "<ObjectID>0</ObjectID>", want,
                             buf.data(), buf.size(), &code_, err_, sizeof err_);
    *out = rc == 0 ? std::string(buf.data()) : "";
    // On failure the caller's string has been emptied, so text from an earlier call cannot be
    // taken for this one's.
    return rc;
  }

  host_transport h_;
  velkor_io io_{};
  device_t dev_{};
  int code_ = 0;
  char err_[MSG_CAP] = {};
};

// The fragment must equal the tail of the type byte for byte. Version 2 therefore does not serve a
// request for version 1, and of two equal types the first in device order is used.
TEST(SoapClientService, FirstTypeEndingWithTheFragment) {
  device_t avt2 = device_with({{"AVTransport:2", "http://r/avt2"}, {"RenderingControl:1", "http://r/rc"}});
  device_t twice = device_with({{"ContentDirectory:1", "http://s/first"}, {"ContentDirectory:1", "http://s/second"}});
  // This type is shorter than one of the fragments tried on it, so the lookup has to compare
  // lengths before it can compare tails.
  device_t shorter = device_with({{"X:1", "http://s/x"}});
  struct {
    const device_t *d;
    const char *frag;
    int rc;
    const char *url;
  } cases[] = {
      {&avt2, "AVTransport:1", -1, "untouched"},
      {&avt2, "AVTransport:2", 0, "http://r/avt2"},
      {&avt2, "RenderingControl:1", 0, "http://r/rc"},
      {&twice, "ContentDirectory:1", 0, "http://s/first"},
      {&shorter, "urn:schemas-upnp-org:service:X:1+longer", -1, "untouched"},
      {&shorter, "x:1", -1, "untouched"},  // byte-exact, case-sensitive
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.frag);
    // The preset text must survive a failed lookup: out is written only when a service matches.
    char out[SOAP_URL_CAP] = "untouched";
    EXPECT_EQ(cast_service_url(c.d, c.frag, out, sizeof out), c.rc);
    EXPECT_STREQ(out, c.url);
  }
  char small[8];
  ASSERT_EQ(cast_service_url(&avt2, "AVTransport:2", small, sizeof small), 0);
  EXPECT_STREQ(small, "http://");
}

TEST_F(SoapClient, MissingServiceAndTransportFailBeforeAnyExchange) {
  // Both this code and the caller's code of 5 must come through unchanged: these failures are told
  // by the return value and message alone.
  set_code(-77);
  char out[64];
  int code = 5;
  EXPECT_EQ(soap_action_arg(&dev_, "AVTransport:2", "Play", "", "", out, sizeof out, &code, err_, sizeof err_), -1);
  EXPECT_STREQ(err_, "device has no AVTransport:2 service");
  // A backend that lacks the post function gets the same message as no backend at all.
  velkor_io no_post = h_.io_without_post();
  lqdmc_set_io(&no_post);
  EXPECT_EQ(soap_action_arg(&dev_, "AVTransport:1", "Play", "", "", out, sizeof out, &code, err_, sizeof err_), -1);
  EXPECT_STREQ(err_, "no velkor_io backend");
  lqdmc_set_io(nullptr);
  EXPECT_EQ(soap_action_arg(&dev_, "AVTransport:1", "Play", "", "", out, sizeof out, &code, err_, sizeof err_), -1);
  EXPECT_STREQ(err_, "no velkor_io backend");
  EXPECT_EQ(code, 5);
  EXPECT_EQ(get_code(), -77);
  EXPECT_EQ(h_.request_count(), 0u);
}

TEST_F(SoapClient, RequestIsTheEnvelopeWithTheActionLineInTheContentType) {
  h_.route(AVT_URL, host_answer::ok(host_soap_envelope(
                        "<u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>")));
  // The old "x" must be cleared: an empty want succeeds with an empty string instead of leaving
  // out as it was.
  char out[16] = "x";
  int code = 9;
  ASSERT_EQ(soap_action_arg(&dev_, "AVTransport:1", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>", "",
                            out, sizeof out, &code, err_, sizeof err_),
            0)
      << err_;
  EXPECT_STREQ(out, "");
  EXPECT_EQ(code, 0);
  auto reqs = h_.requests();
  // An assertion that stops the test, since the lines below index the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, AVT_URL);
  EXPECT_EQ(reqs[0].ct,
            "text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  EXPECT_EQ(reqs[0].action, "Play");
  // The argument text is placed between the action tags exactly as passed, so callers supply it as
  // ready markup. The call named only the fragment, yet the namespace is the full service type.
  EXPECT_EQ(reqs[0].body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<InstanceID>0</InstanceID><Speed>1</Speed></u:Play></s:Body></s:Envelope>");
}

TEST_F(SoapClient, OnlyTwoHundredsPassAndOthersAreReadOnlyForAUPnPError) {
  // The same valid answer is sent with every status that lacks a body of its own, so the 199, 300
  // and 404 rows show that the status outweighs a readable response.
  const std::string ok = host_browse_response("<DIDL-Lite/>", 0, 0);
  const std::string fault = host_upnp_fault(701, "No such object");
  const std::string no_detail = host_soap_envelope(
      "<s:Fault><faultcode>s:Server</faultcode><faultstring>Internal error</faultstring></s:Fault>");
  // The 12 is the length of "</errorCode>", so the text stops just after a complete 701. The Fault
  // is still unfinished, and its row expects the plain HTTP 500 message, not error 701.
  const std::string cut = fault.substr(0, fault.find("</errorCode>") + 12);
  const std::string http = std::string(" from ") + CD_URL;
  struct {
    const char *name;
    long status;
    const std::string body;
    int rc;
    int last;
    int upnp;         // the code handed back; -99 untouched
    // For a Fault without a description the message falls back on the code's own words: the 503
    // row sends 501 with none and gets "Action Failed".
    std::string msg;  // "" on success
  } cases[] = {
      {"200", 200, ok, 0, LQDMC_OK, 0, ""},
      {"204", 204, ok, 0, LQDMC_OK, 0, ""},
      {"299", 299, ok, 0, LQDMC_OK, 0, ""},
      {"199", 199, ok, -1, LQDMC_E_NET, -99, "HTTP 199" + http},
      {"300", 300, ok, -1, LQDMC_E_NET, -99, "HTTP 300" + http},
      {"404", 404, ok, -1, LQDMC_E_NET, -99, "HTTP 404" + http},
      {"401", 401, ok, -1, LQDMC_E_AUTH, -99, "HTTP 401" + http},
      {"403", 403, ok, -1, LQDMC_E_AUTH, -99, "HTTP 403" + http},
      // Devices send their Faults with status 500: read as a 2xx Fault is.
      {"500 Fault", 500, fault, -1, LQDMC_E_UPNP, 701, "UPnP error 701 No such object"},
      {"500 Fault of a code the table lacks", 500, host_upnp_fault(799, "Busy"), -1, LQDMC_E_UPNP, 799,
       "UPnP error 799 Busy"},
      {"another status with a Fault", 503, host_upnp_fault(501, ""), -1, LQDMC_E_UPNP, 501,
       "UPnP error 501 Action Failed"},
      {"500 without a body", 500, "", -1, LQDMC_E_NET, -99, "HTTP 500" + http},
      {"500 with a page", 500, "<html><body>Internal Server Error</body></html>", -1, LQDMC_E_NET, -99,
       "HTTP 500" + http},
      {"500 with text", 500, "Internal Server Error", -1, LQDMC_E_NET, -99, "HTTP 500" + http},
      {"500 Fault without UPnPError", 500, no_detail, -1, LQDMC_E_NET, -99, "HTTP 500" + http},
      {"500 Fault cut after its code", 500, cut, -1, LQDMC_E_NET, -99, "HTTP 500" + http},
      {"403 with a page", 403, "<html>Forbidden</html>", -1, LQDMC_E_AUTH, -99, "HTTP 403" + http},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    host_answer a = host_answer::ok(c.body, c.status);
    a.err = "stray error text";  // released at once, ignored
    h_.route(CD_URL, a);
    // Stale values that every row must replace, on success too.
    set_code_upnp(-77, 77);
    std::string out;
    EXPECT_EQ(browse("NumberReturned", &out), c.rc) << err_;
    EXPECT_EQ(get_code(), c.last);
    EXPECT_EQ(code_, c.upnp);
    // The two codes part on an HTTP failure: the caller's variable stays at -99 while the stored
    // UPnP code is reset to 0.
    EXPECT_EQ(get_upnp_code(), c.upnp > 0 ? c.upnp : 0);
    if (c.rc == 0)
      EXPECT_EQ(out, "0");
    else
      EXPECT_EQ(std::string(err_), c.msg);
  }
}

// A call counts as failed when the transport returns non-zero or gives no body. The message quotes
// the transport's error text if there is one and says "failed" if not.
TEST_F(SoapClient, TransportFailuresQuoteTheErrorTextAndReleaseIt) {
  struct {
    host_answer a;
    const char *msg;
  } cases[] = {
      {host_answer::fail(std::string("connect: refused")), "transport: connect: refused"},
      {host_answer::fail(), "transport: failed"},
      {[] {  // 0 with no body is a failure too
         host_answer a;
         a.err = "no body";
         return a;
       }(),
       "transport: no body"},
      {[] {  // a body that comes with a non-zero return is released
         host_answer a = host_answer::ok("<x/>");
         // The non-zero return wins over the body, which is not read as an answer but still has to
         // be released.
         a.rc = 7;
         return a;
       }(),
       "transport: failed"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.msg);
    set_code(0);
    h_.route(CD_URL, c.a);
    std::string out;
    EXPECT_EQ(browse("Result", &out), -1);
    EXPECT_STREQ(err_, c.msg);
    EXPECT_EQ(get_code(), LQDMC_E_NET);
    EXPECT_EQ(code_, -99);
  }
  // The three are the texts "connect: refused" and "no body" and the body "<x/>"; the bare failure
  // hands out nothing. TearDown then checks that each was released once.
  EXPECT_EQ(h_.handed_out(), 3u);
}

// The response reader over 2xx bodies: the case table of the client.
TEST_F(SoapClient, ResponseReadingTable) {
  std::string long_title(5000, 'a');
  // Indexes 0, 7 and so on to 4998 give 715 ampersands, each a reference once the response escapes
  // them.
  for (size_t i = 0; i < long_title.size(); i += 7) long_title[i] = '&';  // escaped: many references
  // The bare ampersands make this text ill-formed as XML, which does not matter: the client
  // returns Result as plain text and does not parse it.
  const std::string long_didl = "<DIDL-Lite><item><dc:title>" + long_title + "</dc:title></item></DIDL-Lite>";
  // One body serves two rows: it fails when Result is wanted and succeeds when NumberReturned is,
  // because references are decoded only in the wanted argument.
  const std::string bad_ref = host_soap_envelope(
      "<u:BrowseResponse><Result>ok &bogus; more</Result><NumberReturned>3</NumberReturned></u:BrowseResponse>");
  const std::string doctype = "<!DOCTYPE x [<!ENTITY a 'b'>]><u:BrowseResponse/>";
  struct row {
    const char *name;
    std::string body;
    const char *want;
    // 2 means the body was read without error but held neither the response nor a Fault; an empty
    // body counts as that too. -1 covers Faults and bodies the reader could not finish.
    int rc;
    int last;
    // Set from a complete Fault and 0 in all other rows. Unlike a failing HTTP status, a 2xx
    // answer does overwrite the caller's code.
    int upnp;
    std::string out;  // expected out on success, expected message otherwise
  };
  // Byte positions in the messages count from 0. In the row cut inside a tag, the pieces before
  // the broken end tag are 12, 8, 18, 8, 1 and 9 bytes long, which gives 56.
  row rows[] = {
      {"escaped Result, joined across text events", fixture("browse_escaped.xml"), "Result", 0, 0, 0,
       fixture("browse_escaped.result")},
      {"Result split by character references", fixture("browse_charrefs.xml"), "Result", 0, 0, 0,
       fixture("browse_charrefs.result")},
      {"a text of many events joined", host_browse_response(long_didl, 1, 1), "Result", 0, 0, 0, long_didl},
      {"another argument", fixture("browse_escaped.xml"), "UpdateID", 0, 0, 0, "17"},
      {"absent argument", fixture("browse_escaped.xml"), "Nope", 0, 0, 0, ""},
      {"want empty", fixture("browse_escaped.xml"), "", 0, 0, 0, ""},
      {"Result nested deeper is not captured",
       host_soap_envelope("<u:BrowseResponse><x><Result>deep</Result></x></u:BrowseResponse>"), "Result", 0, 0, 0,
       ""},
      {"a second occurrence appends",
       host_soap_envelope("<u:BrowseResponse><Result>ab</Result><Result>cd</Result></u:BrowseResponse>"),
       "Result", 0, 0, 0, "abcd"},
      {"prefixes are ignored",
       "<Envelope><Body><BrowseResponse><z:Result>v</z:Result></BrowseResponse></Body></Envelope>", "Result", 0, 0,
       0, "v"},
      {"Fault 701 with a description", fixture("fault_701.xml"), "Result", -1, LQDMC_E_UPNP, 701,
       "UPnP error 701 No such object"},
      {"Fault 701 without a description", fixture("fault_701_nodesc.xml"), "Result", -1, LQDMC_E_UPNP, 701,
       "UPnP error 701 No such object"},
      {"Fault whose description differs from the code's words", host_upnp_fault(720, "Cannot process"), "Result",
       -1, LQDMC_E_UPNP, 720, "UPnP error 720 Cannot process the request (\"Cannot process\")"},
      {"errorCode outside a Fault is no error",
       host_soap_envelope("<u:BrowseResponse><errorCode>701</errorCode><Result>r</Result></u:BrowseResponse>"),
       "Result", 0, 0, 0, "r"},
      {"neither response nor Fault", host_soap_envelope("<u:Other/>"), "Result", 2, LQDMC_E_DATA, 0,
       "SOAP Browse: no BrowseResponse in the response"},
      {"empty body", "", "Result", 2, LQDMC_E_DATA, 0, "SOAP Browse: no BrowseResponse in the response"},
      {"declaration refused by the reader", doctype, "Result", -1, LQDMC_E_DATA, 0, reader_msg(doctype)},
      {"bad markup after the answer is judged on what came before",
       "<u:BrowseResponse><Result>ok</Result></u:BrowseResponse><a &x;>", "Result", 0, 0, 0, "ok"},
      {"bad reference inside the wanted text", bad_ref, "Result", -1, LQDMC_E_DATA, 0,
       "SOAP Browse: bad entity at byte " + std::to_string(bad_ref.find("&bogus;")) + " inside Result"},
      {"text nobody wants is passed over unread", bad_ref, "NumberReturned", 0, 0, 0, "3"},
      {"cut inside the response", fixture("browse_escaped.xml").substr(0, 700), "Result", -1, LQDMC_E_DATA, 0,
       "SOAP Browse: truncated document at byte 700: ends inside its root element"},
      {"cut inside a tag", "<s:Envelope><s:Body><u:BrowseResponse><Result>x</Result></u:BrowseResp", "Result", -1,
       LQDMC_E_DATA, 0, "SOAP Browse: malformed end tag at byte 56"},
      {"cut inside a reference", "<s:Envelope><s:Body><u:BrowseResponse><Result>x&am", "Result", -1, LQDMC_E_DATA,
       0, ""},
      {"cut inside a Fault", fixture("fault_701.xml").substr(0, 390), "Result", -1, LQDMC_E_DATA, 0, ""},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    h_.route(CD_URL, host_answer::ok(r.body));
    set_code_upnp(-77, 77);
    std::string out;
    // The default 4096 bytes would cut the title of 5000 characters, so the table asks for a
    // larger buffer.
    EXPECT_EQ(browse(r.want, &out, 16384), r.rc);
    EXPECT_EQ(get_code(), r.last);
    EXPECT_EQ(code_, r.upnp);
    EXPECT_EQ(get_upnp_code(), r.upnp);
    if (r.rc == 0) {
      EXPECT_EQ(out, r.out);
    } else if (!r.out.empty()) {
      // Rows that fail with an empty expected text, such as the cut inside a reference, have only
      // their codes checked.
      EXPECT_EQ(std::string(err_), r.out);
    }
  }
}

TEST_F(SoapClient, TruncatedBodiesAreRefusedAtEveryCut) {
  // Whatever prefix of a whole answer arrives, it is never read as a
  // complete answer with a shorter Result.
  const std::string whole = fixture("browse_escaped.xml");
  const std::string result = fixture("browse_escaped.result");
  // The offset just past the last end tag. Cuts stay below it, so even the longest prefix lacks at
  // least the final '>'; anything longer would be a complete document.
  const size_t closed = whole.rfind("</s:Envelope>") + std::strlen("</s:Envelope>");
  for (size_t cut = 1; cut < closed; cut += 7) {
    std::string part = whole.substr(0, cut);
    std::vector<char> out(8192);
    // Both outputs must be written even when the call fails, so they start at a value that neither
    // check accepts.
    int upnp = -5, unfit = -5;
    char err[MSG_CAP] = "";
    int rc = soap_extract(part.data(), part.size(), "Browse", "Result", out.data(), out.size(), &upnp, &unfit, err,
                          sizeof err);
    SCOPED_TRACE(cut);
    // Any non-zero result will do, since an unusable body can give 2 or -1 depending on how much
    // of it arrived.
    EXPECT_NE(rc, 0) << out.data();
    EXPECT_EQ(unfit, SOAP_FITS);
    EXPECT_EQ(upnp, 0);
  }
}

TEST_F(SoapClient, LongTextsAreCutAtACharacterOrRefusedWhenWhole) {
  // "é" is two bytes: a cut at 4 bytes of "aéé" keeps "aé" (3 bytes).
  h_.route(CD_URL, host_answer::ok(host_browse_response("a\xC3\xA9\xC3\xA9", 1, 1)));
  std::string out;
  ASSERT_EQ(browse("Result", &out, 5), 0) << err_;
  EXPECT_EQ(out, "a\xC3\xA9");
  // Six bytes are just enough: one for "a", two for each "é" and one for the terminator.
  ASSERT_EQ(browse("Result", &out, 6), 0) << err_;
  EXPECT_EQ(out, "a\xC3\xA9\xC3\xA9");

  char buf[5];
  int upnp = 0, unfit = -1;
  // The same five-byte space that gave a shortened success above is a failure here, because this
  // call accepts only the whole value.
  EXPECT_EQ(soap_action_whole(&dev_, "ContentDirectory:1", "Browse", "", "Result", buf, sizeof buf, &upnp, &unfit,
                              err_, sizeof err_),
            -1);
  // The reason is separate from the return value, so a caller can tell a value too big for its
  // buffer from a body too big to read. The 4 in the message is the buffer less its terminator.
  EXPECT_EQ(unfit, SOAP_ARG_TOO_LARGE);
  EXPECT_STREQ(err_, "SOAP Browse: Result over 4 bytes");
  EXPECT_EQ(get_code(), LQDMC_E_DATA);

  // The value alone already fills the input limit, so the envelope around it is bound to push the
  // body over.
  std::string huge = host_browse_response(std::string(XML_MAX_INPUT, 'v'), 1, 1);
  h_.route(CD_URL, host_answer::ok(huge));
  EXPECT_EQ(soap_action_whole(&dev_, "ContentDirectory:1", "Browse", "", "Result", buf, sizeof buf, &upnp, &unfit,
                              err_, sizeof err_),
            -1);
  EXPECT_EQ(unfit, SOAP_BODY_TOO_LARGE);
  // This refusal comes from the XML reader itself, so it carries no "SOAP Browse:" in front.
  EXPECT_EQ(std::string(err_), "xml over " + std::to_string(XML_MAX_INPUT) + " bytes");
  EXPECT_EQ(get_code(), LQDMC_E_DATA);
}

TEST_F(SoapClient, EveryAllocationFailureIsReportedAndReleasesTheBody) {
  h_.route(CD_URL, host_answer::ok(fixture("browse_escaped.xml")));
  const std::string messages[] = {"SOAP Browse out of memory", "out of memory", "SOAP Result out of memory"};
  std::string out;
  bool captured_failed = false;
  // Each round lets one more allocation through before refusing. The loop ends at the first round
  // in which nothing was refused, so the test need not know how many allocations a call makes.
  for (long skip = 0;; skip++) {
    SCOPED_TRACE(skip);
    lq_alloc_fail(skip, -1);
    int rc = browse("Result", &out);
    // The count is read while the injection is still set. It is switched off before the checks, so
    // leaving the loop cannot leave it armed for later tests.
    long refused = lq_alloc_failed();
    lq_alloc_fail(0, 0);
    if (!refused) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(out, fixture("browse_escaped.result"));
      break;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_NE(std::find(std::begin(messages), std::end(messages), std::string(err_)), std::end(messages)) << err_;
    // Notes that some round failed on the Result text itself. Without this the loop could pass
    // having met only the earlier failures.
    captured_failed |= std::string(err_) == messages[2];
  }
  EXPECT_TRUE(captured_failed);
}

}  // namespace

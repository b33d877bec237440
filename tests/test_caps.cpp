// lqdmc_cast_caps from renderers' service descriptions served by the
// counting host transport, and what the other operations make of them:
// seek units, SetNextAVTransportURI and Next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cast/cast_media.h"
#include "cast/caps.h"
#include "cast/poll.h"
#include "cast_renderers.h"
#include "host_transport.h"
#include "lqdmc.h"

using namespace cast_test;

namespace {

// A service description with the actions and the state variable elements.
std::string scpd(const std::vector<std::string> &actions, const std::string &vars) {
  // Names and vars go into the document unescaped and in the order given, so a row can pass markup
  // of its own. The order counts: the caps JSON is expected to list the actions as the documents
  // do, those of AVTransport before those of RenderingControl.
  std::string a;
  for (const std::string &n : actions) a += "<action><name>" + n + "</name><argumentList/></action>";
  return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>" + a +
         "</actionList><serviceStateTable>" + vars + "</serviceStateTable></scpd>";
}

std::string var(const std::string &name, const std::string &inner) {
  return "<stateVariable sendEvents=\"no\"><name>" + name + "</name><dataType>string</dataType>" + inner +
         "</stateVariable>";
}

std::string values(const std::vector<std::string> &v) {
  std::string s = "<allowedValueList>";
  for (const std::string &e : v) s += "<allowedValue>" + e + "</allowedValue>";
  return s + "</allowedValueList>";
}

// The mode lists here are repeated word for word, in this order, in the expected JSON of
// TheDescriptionsSay, and Next depends on SetNextAVTransportURI being listed. A change here has to
// be made in those rows too.
const std::string AVT_SCPD =
    scpd({"SetAVTransportURI", "SetNextAVTransportURI", "Play", "Stop", "Seek", "Next", "Previous",
          "GetTransportInfo"},
         var("A_ARG_TYPE_SeekMode", values({"REL_TIME", "ABS_TIME", "TRACK_NR"})) +
             var("CurrentPlayMode", values({"NORMAL", "REPEAT_ALL", "SHUFFLE"})));

std::string rc_scpd(const std::string &range) {
  return scpd({"GetVolume", "SetVolume"}, var("Volume", range));
}

class Caps : public cast_fixture {
 protected:
  // The base fixture is set up first, then what the caps, cast and poll code remembers is dropped.
  // Without that a description read by an earlier test could answer for this one, and the counts
  // of requests would come out too low.
  void SetUp() override {
    cast_fixture::SetUp();
    caps_forget();
    cast_media_forget();
    poll_forget();
  }
  // Renderer n with its two descriptions answered as given ("" for a 404).
  void serve(int n, const std::string &udn, const std::string &avt, const std::string &rc) {
    add(n, udn);
    // The description is served at the control URL with /scpd.xml added. A 404 is a failed fetch,
    // which caps tries again; a 200 with a body that is no XML is a different case, not tried
    // again.
    h.route(control_of(n, "AVTransport:1") + "/scpd.xml", avt.empty() ? host_answer::ok("", 404) : host_answer::ok(avt));
    h.route(control_of(n, "RenderingControl:1") + "/scpd.xml",
            rc.empty() ? host_answer::ok("", 404) : host_answer::ok(rc));
    answer(h, n, "ConnectionManager:1", "GetProtocolInfo",
           "<Source></Source><Sink>http-get:*:audio/mpeg:*,http-get:*:video/mp4:DLNA.ORG_PN=AVC</Sink>");
  }
};

TEST_F(Caps, TheDescriptionsSay) {
  struct row {
    const char *name;
    std::string avt, rc;
    std::string json;
  };
  // The json field starts after the UDN, which the loop puts in front. A missing step reads as 1.
  // A range with its minimum above its maximum (9 to 3) drops the volume member but leaves
  // described true, while two failed descriptions leave just described and sink.
  const std::vector<row> rows = {
      {"0-100",
       AVT_SCPD,
       rc_scpd("<allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></allowedValueRange>"),
       "\"described\":true,\"seek_modes\":[\"REL_TIME\",\"ABS_TIME\",\"TRACK_NR\"],"
       "\"volume\":{\"min\":0,\"max\":100,\"step\":1},\"actions\":[\"SetAVTransportURI\",\"SetNextAVTransportURI\","
       "\"Play\",\"Stop\",\"Seek\",\"Next\",\"Previous\",\"GetTransportInfo\",\"GetVolume\",\"SetVolume\"],"
       "\"next\":true,\"play_modes\":[\"NORMAL\",\"REPEAT_ALL\",\"SHUFFLE\"],\"sink\":[\"audio/mpeg\",\"video/mp4\"]}"},
      {"0-31, no step",
       scpd({"Play"}, ""),
       rc_scpd("<allowedValueRange><minimum>0</minimum><maximum>31</maximum></allowedValueRange>"),
       "\"described\":true,\"seek_modes\":[],\"volume\":{\"min\":0,\"max\":31,\"step\":1},"
       "\"actions\":[\"Play\",\"GetVolume\",\"SetVolume\"],\"next\":false,\"play_modes\":[],"
       "\"sink\":[\"audio/mpeg\",\"video/mp4\"]}"},
      {"step 2, names after values",
       scpd({"Play"}, "<stateVariable><allowedValueList><allowedValue> TRACK_NR </allowedValue></allowedValueList>"
                      "<name>A_ARG_TYPE_SeekMode</name></stateVariable>"),
       rc_scpd("<allowedValueRange><minimum>0</minimum><maximum>60</maximum><step>2</step></allowedValueRange>"),
       "\"described\":true,\"seek_modes\":[\"TRACK_NR\"],\"volume\":{\"min\":0,\"max\":60,\"step\":2},"
       "\"actions\":[\"Play\",\"GetVolume\",\"SetVolume\"],\"next\":false,\"play_modes\":[],"
       "\"sink\":[\"audio/mpeg\",\"video/mp4\"]}"},
      {"no range, a bad one",
       AVT_SCPD,
       rc_scpd("<allowedValueRange><minimum>9</minimum><maximum>3</maximum></allowedValueRange>"),
       "\"described\":true,\"seek_modes\":[\"REL_TIME\",\"ABS_TIME\",\"TRACK_NR\"],"
       "\"actions\":[\"SetAVTransportURI\",\"SetNextAVTransportURI\",\"Play\",\"Stop\",\"Seek\",\"Next\","
       "\"Previous\",\"GetTransportInfo\",\"GetVolume\",\"SetVolume\"],\"next\":true,"
       "\"play_modes\":[\"NORMAL\",\"REPEAT_ALL\",\"SHUFFLE\"],\"sink\":[\"audio/mpeg\",\"video/mp4\"]}"},
      {"fetches fail", "", "", "\"described\":false,\"sink\":[\"audio/mpeg\",\"video/mp4\"]}"},
      {"not XML", "<scpd><actionList>", "&bogus;", "\"described\":false,\"sink\":[\"audio/mpeg\",\"video/mp4\"]}"},
  };
  int n = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string udn = "uuid:caps-" + std::to_string(n);
    h.clear_routes();
    serve(n++, udn, r.avt, r.rc);
    // Copied into a string, so that the comparison with the second call holds two separate texts
    // even if both calls return the same buffer.
    std::string j = lqdmc_cast_caps(udn.c_str());
    EXPECT_EQ(j, "{\"udn\":\"" + udn + "\"," + r.json);
    EXPECT_EQ(lqdmc_last_code(), 0);
    // Read once per description: the second call makes no exchange, unless
    // a fetch failed, which is tried again.
    h.forget_requests();
    EXPECT_EQ(std::string(lqdmc_cast_caps(udn.c_str())), j);
    // Two requests are the two descriptions that got a 404; the Sink list is not asked for again.
    // The row with bad XML expects 0, because its fetches succeeded and the unreadable result is
    // kept.
    EXPECT_EQ(h.request_count(), r.avt.empty() ? 2u : 0u);
  }
  EXPECT_STREQ(lqdmc_cast_caps("uuid:nobody"), "");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_cast_caps(nullptr), "");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_ARG);
}

TEST_F(Caps, AFailedFetchIsNoFailureOfThePoll) {
  serve(1, "uuid:caps-poll", "", "");
  answer(h, 1, "AVTransport:1", "GetTransportInfo", "<CurrentTransportState>STOPPED</CurrentTransportState>");
  EXPECT_NE(std::string(lqdmc_cast_caps("uuid:caps-poll")).find("\"described\":false"), std::string::npos);
  h.forget_requests();
  std::string p = lqdmc_cast_poll("uuid:caps-poll");
  // rfind with position 0 can match at the start alone, so this checks that the JSON begins with
  // the state and leaves the members after it open.
  EXPECT_EQ(p.rfind("{\"state\":\"STOPPED\"", 0), 0u) << p;
  // The poll itself never fetches a description.
  EXPECT_EQ(h.count_action(""), 0u);
}

TEST_F(Caps, SeekUsesTheUnitTheRendererLists) {
  struct row {
    const char *name;
    std::vector<std::string> modes;  // empty: no description read
    int rc;
    std::string unit;  // the Unit sent, "" for no exchange
  };
  // REL_TIME wins wherever it stands in the list, which is why the row with both puts ABS_TIME
  // first. With no description read, REL_TIME is assumed; a list that has neither time mode is a
  // refusal.
  const std::vector<row> rows = {
      {"not read", {}, 0, "REL_TIME"},
      {"both", {"ABS_TIME", "REL_TIME"}, 0, "REL_TIME"},
      {"absolute only", {"ABS_TIME", "TRACK_NR"}, 0, "ABS_TIME"},
      {"no time mode", {"TRACK_NR"}, LQDMC_E_UNKNOWN, ""},
  };
  int n = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string udn = "uuid:caps-seek-" + std::to_string(n);
    h.clear_routes();
    serve(n, udn, r.modes.empty() ? "" : scpd({"Seek"}, var("A_ARG_TYPE_SeekMode", values(r.modes))), "");
    answer(h, n, "AVTransport:1", "Seek");
    // Seek does not fetch a description by itself, so the caps call is what makes the listed modes
    // known. The first row skips it and still expects a single request, the Seek.
    if (!r.modes.empty()) lqdmc_cast_caps(udn.c_str());
    h.forget_requests();
    EXPECT_EQ(lqdmc_cast_seek(udn.c_str(), 75), r.rc) << lqdmc_last_error();
    if (r.unit.empty()) {
      EXPECT_EQ(h.request_count(), 0u);
      EXPECT_STREQ(lqdmc_last_error(), "renderer lists no time seek mode (it seeks by TRACK_NR)");
    } else {
      // An ASSERT, because requests()[0] below would read past the end of an empty list. The
      // target is 75 seconds written as hours, minutes and seconds: 75 = 60 + 15, so 0:01:15.
      ASSERT_EQ(h.request_count(), 1u);
      EXPECT_EQ(h.requests()[0].arg("Unit"), r.unit);
      EXPECT_EQ(h.requests()[0].arg("Target"), "0:01:15");
    }
    n++;
  }
}

TEST_F(Caps, NextAndSkipOnRenderersWithAndWithoutThem) {
  // Listed: SetNextAVTransportURI with the class of the format, Next.
  serve(1, "uuid:caps-next", AVT_SCPD, "");
  answer(h, 1, "AVTransport:1", "SetNextAVTransportURI");
  answer(h, 1, "AVTransport:1", "Next");
  answer(h, 1, "AVTransport:1", "Previous");
  // No caps call comes before this one: unlike Seek, this operation reads the description itself
  // when it is not known yet. The record therefore holds fetches as well as actions, and the loop
  // below picks out the action.
  ASSERT_EQ(lqdmc_cast_next("uuid:caps-next", "http://10.0.0.50/b.mp3", "audio/mpeg", "B & C"), 0)
      << lqdmc_last_error();
  EXPECT_STREQ(lqdmc_last_json(), "{\"mime\":\"audio/mpeg\",\"metadata\":\"full-dlna\",\"attempts\":1}");
  std::vector<host_request> q;
  for (const host_request &r : h.requests())
    if (r.action == "SetNextAVTransportURI") q.push_back(r);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].arg("NextURI"), "http://10.0.0.50/b.mp3");
  EXPECT_NE(q[0].arg("NextURIMetaData").find("object.item.audioItem.musicTrack"), std::string::npos);
  // The title is escaped twice, once as text of the metadata document and once more when that
  // document becomes a SOAP argument: & turns into &amp; and then into &amp;amp;. arg gives the
  // text as it stands in the request, so the search is for the double form.
  EXPECT_NE(q[0].arg("NextURIMetaData").find("B &amp;amp; C"), std::string::npos);
  // The sign chooses the action: 1 sends Next, -1 sends Previous, and 0 names no direction and is
  // an argument error.
  EXPECT_EQ(lqdmc_cast_skip("uuid:caps-next", 1), 0);
  EXPECT_EQ(lqdmc_cast_skip("uuid:caps-next", -1), 0);
  EXPECT_EQ(h.count_action("Next"), 1u);
  EXPECT_EQ(h.count_action("Previous"), 1u);
  EXPECT_EQ(lqdmc_cast_skip("uuid:caps-next", 0), LQDMC_E_ARG);

  // Not listed: refused before any action.
  serve(2, "uuid:caps-nonext", scpd({"Play", "Stop"}, ""), "");
  // The allow-list is looked at before the description, so the renderer has to be on it for the
  // refusals below to be about the missing actions.
  ASSERT_EQ(lqdmc_cast_allow("uuid:caps-nonext"), 0);
  EXPECT_EQ(lqdmc_cast_next("uuid:caps-nonext", "http://10.0.0.50/b.mp3", "audio/mpeg", ""), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "renderer has no SetNextAVTransportURI");
  EXPECT_EQ(lqdmc_cast_skip("uuid:caps-nonext", 1), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "renderer has no Next");
  // Renderer 1 was sent both actions above, yet zero is right here: the record of requests starts
  // again when serve adds the next renderer.
  EXPECT_EQ(h.count_action("SetNextAVTransportURI"), 0u);
  EXPECT_EQ(h.count_action("Next"), 0u);

  // No description, and the renderer says it has no such action.
  serve(3, "uuid:caps-unknown", "", "");
  // With no description to go by, the action is sent and the Fault decides. Codes 401 and 602 both
  // have to end in the same result and message as an action missing from a description that was
  // read.
  h.route_action(control_of(3, "AVTransport:1"), "SetNextAVTransportURI",
                 host_answer::ok(host_upnp_fault(401, "Invalid Action"), 500));
  h.route_action(control_of(3, "AVTransport:1"), "Previous",
                 host_answer::ok(host_upnp_fault(602, "Optional Action Not Implemented"), 500));
  EXPECT_EQ(lqdmc_cast_next("uuid:caps-unknown", "http://10.0.0.50/b.mp3", nullptr, ""), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "renderer has no SetNextAVTransportURI");
  EXPECT_EQ(lqdmc_cast_skip("uuid:caps-unknown", -1), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "renderer has no Previous");
  // Off the allow-list: refused first.
  lqdmc_cast_clear();
  // Renderer 1 lists both actions and took them earlier in this test, so emptying the allow-list
  // is the one thing that can refuse it now.
  EXPECT_EQ(lqdmc_cast_next("uuid:caps-next", "http://10.0.0.50/b.mp3", nullptr, ""), LQDMC_E_NOT_ALLOWED);
  EXPECT_EQ(lqdmc_cast_skip("uuid:caps-next", 1), LQDMC_E_NOT_ALLOWED);
}

}  // namespace

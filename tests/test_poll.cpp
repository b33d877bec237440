// lqdmc_cast_poll against renderers played by the counting host
// transport: what each answer becomes, how many exchanges a poll costs,
// and the "changed" list across polls.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "cast/caps.h"
#include "cast/poll.h"
#include "cast_renderers.h"
#include "host_transport.h"
#include "lqdmc.h"
#include <rapidjson/document.h>

using namespace cast_test;

namespace {

// A renderer's answers by action: the output arguments, or a UPnP error.
struct fake_renderer {
  std::string state = "PLAYING";
  // Values go into the response as they stand, without escaping, so a value that holds markup must
  // already be escaped by the test that sets it. An entry here becomes one element of the
  // GetPositionInfo answer.
  std::map<std::string, std::string> pos = {{"RelTime", "0:01:02"},
                                            {"TrackDuration", "0:03:25"},
                                            {"TrackURI", "http://10.0.0.50/a.mp3"},
                                            {"TrackMetaData", ""}};
  std::string volume = "35", mute = "0", actions = "Pause,Stop,Seek";
  std::map<std::string, int> refuse;  // action -> UPnP error
  // False sends GetCurrentTransportActions to the last branch of answer(), which gives UPnP error
  // 401, the same as for an action it does not know.
  bool has_actions = true;

  // Returns true when it has filled *a, a fault included. The object is read at the moment of the
  // request, so a test changes what a renderer says between two polls by setting its fields.
  bool answer(const host_request &q, host_answer *a) const {
    if (q.method != "POST") return false;
    // Looked up before any answer is built, so an entry in refuse overrides the normal answer of
    // that action. The fault travels with HTTP status 500.
    if (auto it = refuse.find(q.action); it != refuse.end()) {
      *a = host_answer::ok(host_upnp_fault(it->second, ""), 500);
      return true;
    }
    std::string inner, frag = "AVTransport:1";
    if (q.action == "GetTransportInfo") {
      inner = "<CurrentTransportState>" + state + "</CurrentTransportState>"
              "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>";
    } else if (q.action == "GetPositionInfo") {
      inner = "<Track>1</Track>";
      for (const auto &[k, v] : pos) inner += "<" + k + ">" + v + "</" + k + ">";
    } else if (q.action == "GetCurrentTransportActions" && has_actions) {
      inner = "<Actions>" + actions + "</Actions>";
    } else if (q.action == "GetVolume") {
      frag = "RenderingControl:1";
      inner = "<CurrentVolume>" + volume + "</CurrentVolume>";
    } else if (q.action == "GetMute") {
      frag = "RenderingControl:1";
      inner = "<CurrentMute>" + mute + "</CurrentMute>";
    } else {
      *a = host_answer::ok(host_upnp_fault(401, "Invalid Action"), 500);
      return true;
    }
    *a = host_answer::ok(action_response(q.action, frag, inner));
    return true;
  }
};

class Poll : public cast_fixture {
 protected:
  // Most tests poll the same UDN, so whatever was remembered for it must go first: the exchange
  // counts and the "changed" lists below depend on starting with nothing known.
  void SetUp() override {
    cast_fixture::SetUp();
    poll_forget();
    caps_forget();
  }
  // Renderer n answered by r (kept alive by the test).
  void serve(int n, const std::string &udn, const std::shared_ptr<fake_renderer> &r,
             const std::vector<std::string> &frags = V1) {
    add(n, udn, frags, false);
    // The handler holds its own shared pointer to the same object the test holds, so later writes
    // through r show in the next poll.
    h.on_request([r](const host_request &q, host_answer *a) { return r->answer(q, a); });
  }
  // One poll, parsed; the test fails on "" or unreadable JSON.
  rapidjson::Document poll(const char *udn) {
    // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
    // function returning a Document cannot do.
    rapidjson::Document d;
    std::string t = lqdmc_cast_poll(udn);
    EXPECT_NE(t, "") << lqdmc_last_error();
    d.Parse(t.c_str());
    EXPECT_FALSE(d.HasParseError()) << t;
    // After a parse error the document is made an empty object, so that HasMember in the calling
    // test stays a legal call and the test goes on to report its own failures.
    if (d.HasParseError()) d.SetObject();
    return d;
  }
  // Gives an empty list both for an empty array and for a key that is absent or no array. The
  // elements must be strings, as GetString requires.
  static std::vector<std::string> names(const rapidjson::Value &d, const char *k) {
    std::vector<std::string> v;
    if (d.IsObject() && d.HasMember(k) && d[k].IsArray())
      for (auto &e : d[k].GetArray()) v.push_back(e.GetString());
    return v;
  }
};

const char *const UDN = "uuid:poll-1";

TEST_F(Poll, OneReadOfEverythingInFiveExchangesThenFour) {
  auto r = std::make_shared<fake_renderer>();
  // Escaped once because the DIDL-Lite document travels as the text of an element inside the SOAP
  // answer. It carries two artists and two art URIs: the expected JSON keeps both artists but only
  // the first URI.
  r->pos["TrackMetaData"] = host_xml_escape(
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>So What</dc:title>"
      "<upnp:artist>Miles Davis</upnp:artist><upnp:artist>John Coltrane</upnp:artist>"
      "<upnp:album>Kind of Blue</upnp:album><upnp:albumArtURI>http://10.0.0.50/a.jpg</upnp:albumArtURI>"
      "<upnp:albumArtURI>http://10.0.0.50/b.jpg</upnp:albumArtURI>"
      "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>");
  serve(1, UDN, r);
  // Compared as raw text, so the order of the keys is checked too. 0:01:02 becomes 60 + 2 = 62
  // seconds and 0:03:25 becomes 3 * 60 + 25 = 205.
  EXPECT_EQ(std::string(lqdmc_cast_poll(UDN)),
            "{\"state\":\"PLAYING\",\"status\":\"OK\",\"position_s\":62,\"duration_s\":205,"
            "\"track_uri\":\"http://10.0.0.50/a.mp3\",\"track\":{\"title\":\"So What\","
            "\"artists\":[\"Miles Davis\",\"John Coltrane\"],\"album\":\"Kind of Blue\","
            "\"album_art\":\"http://10.0.0.50/a.jpg\",\"class\":\"object.item.audioItem.musicTrack\"},"
            "\"volume\":35,\"mute\":false,\"actions\":[\"Pause\",\"Stop\",\"Seek\"],"
            "\"changed\":[\"state\",\"status\",\"position_s\",\"duration_s\",\"track_uri\",\"track\","
            "\"volume\",\"mute\",\"actions\"]}");
  EXPECT_EQ(lqdmc_last_code(), 0);
  // One exchange each for the transport state, the position, the volume, the mute and the actions.
  EXPECT_EQ(h.request_count(), 5u);
  EXPECT_EQ(h.count_action("GetPositionInfo"), 1u);
  // The same answers again: four exchanges, nothing changed.
  h.forget_requests();
  EXPECT_EQ(names(poll(UDN), "changed"), std::vector<std::string>{});
  // The state is still PLAYING, so the actions are not asked for again and the remembered list
  // stands.
  EXPECT_EQ(h.request_count(), 4u);
  EXPECT_EQ(h.count_action("GetCurrentTransportActions"), 0u);
  // The position moves; then the state changes and the actions are read again.
  r->pos["RelTime"] = "0:01:03";
  h.forget_requests();
  EXPECT_EQ(names(poll(UDN), "changed"), std::vector<std::string>{"position_s"});
  EXPECT_EQ(h.request_count(), 4u);
  r->state = "PAUSED_PLAYBACK";
  r->actions = "Play,Stop,Seek";
  h.forget_requests();
  // RelTime is still 0:01:03 from the step before, so position_s is not in the list.
  EXPECT_EQ(names(poll(UDN), "changed"), (std::vector<std::string>{"state", "actions"}));
  EXPECT_EQ(h.request_count(), 5u);
  // A key that goes away has changed too.
  // Names escaped in the list, as rygel's renderer writes them.
  r->actions = "Stop,X_DLNA_PS=1/2\\,2\\,4, Seek";
  // The state has to change here as well, or the poll would keep the remembered actions and never
  // see the new text.
  r->state = "PLAYING";
  // A comma after a backslash belongs to the name and loses its backslash; a bare comma separates.
  // The blank before Seek is dropped.
  EXPECT_EQ(names(poll(UDN), "actions"), (std::vector<std::string>{"Stop", "X_DLNA_PS=1/2,2,4", "Seek"}));
  // No number can be read from this text, so "volume" drops out of the answer, and its going away
  // is what "changed" reports.
  r->volume = "loud";
  EXPECT_EQ(names(poll(UDN), "changed"), std::vector<std::string>{"volume"});
  EXPECT_TRUE(h.all_released_once()) << h.account();
}

// One renderer goes through all the texts. The vendor's own state comes out unchanged like the
// others, so no fixed list of states filters them.
TEST_F(Poll, EveryStateTextAsTheRendererSaysIt) {
  const char *states[] = {"PLAYING", "PAUSED_PLAYBACK", "STOPPED", "TRANSITIONING", "NO_MEDIA_PRESENT",
                          "X_VENDOR_BUFFERING"};
  auto r = std::make_shared<fake_renderer>();
  serve(1, UDN, r);
  for (const char *s : states) {
    SCOPED_TRACE(s);
    r->state = s;
    rapidjson::Document d = poll(UDN);
    ASSERT_TRUE(d.HasMember("state"));
    EXPECT_STREQ(d["state"].GetString(), s);
  }
}

TEST_F(Poll, KeysAbsentWhenTheRendererDoesNotSay) {
  // A value the renderer leaves empty, or fills with a text that tells no
  // time, volume or mute, leaves its key out; the metadata's rows tell what
  // becomes of "track".
  struct row {
    const char *name;
    // Holds only the differences from the defaults of fake_renderer. A row that sets just RelTime
    // still sends the default duration and URI, and an empty TrackMetaData.
    std::map<std::string, std::string> pos;
    std::string volume, mute;
    // Keys that must not be in the answer. A key that is missing for another reason is not
    // reported unless the row names it here.
    std::vector<std::string> absent;
    std::string track;  // the track JSON, "" for none
    bool error;         // an "errors" entry for TrackMetaData
  };
  // Left open on purpose: the rows add their elements and then close item and DIDL-Lite
  // themselves.
  const std::string didl_head = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                                "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"1\" parentID=\"0\">";
  // 100 * 1024 = 102400 characters, to show that a long title comes through whole.
  std::string big_title(100 * 1024, 'x');
  const std::vector<row> rows = {
      {"empty times", {{"RelTime", ""}, {"TrackDuration", ""}}, "35", "0", {"position_s", "duration_s"}, "", false},
      {"NOT_IMPLEMENTED times",
       {{"RelTime", "NOT_IMPLEMENTED"}, {"TrackDuration", "NOT_IMPLEMENTED"}, {"TrackMetaData", "NOT_IMPLEMENTED"}},
       "35", "0", {"position_s", "duration_s", "track"}, "", false},
      {"negative time", {{"RelTime", "-1:00:00"}}, "35", "0", {"position_s"}, "", false},
      {"no metadata, no URI", {{"TrackURI", ""}}, "", "maybe", {"track_uri", "track", "volume", "mute"}, "", false},
      {"garbage metadata", {{"TrackMetaData", "&lt;not xml"}}, "35", "true", {"track"}, "", true},
      {"metadata of another kind", {{"TrackMetaData", "&lt;x/&gt;"}}, "35", "1", {"track"}, "", true},
      {"creator, no artist",
       {{"TrackMetaData", host_xml_escape(didl_head + "<dc:title>T &amp; U</dc:title><dc:creator>Me</dc:creator>"
                                                  "</item></DIDL-Lite>")}},
       "35", "0", {}, "{\"title\":\"T & U\",\"artists\":[\"Me\"]}", false},
      // Decoded once too often by the renderer: no XML reader takes it, the
      // fields are read between their tags.
      {"decoded once too often",
       {{"TrackMetaData", host_xml_escape(didl_head + "<dc:title>Rock & Roll <Live></dc:title>"
                                                      "<upnp:artist>Zo\xc3\xab & the <Tags></upnp:artist>"
                                                      "<upnp:album>Caf&#xe9; &amp; Co</upnp:album></item></DIDL-Lite>")}},
       "35", "0", {}, "{\"title\":\"Rock & Roll <Live>\",\"artists\":[\"Zo\xc3\xab & the <Tags>\"],"
                       "\"album\":\"Caf\xc3\xa9 & Co\"}", false},
      {"100 KB title",
       {{"TrackMetaData", host_xml_escape(didl_head + "<dc:title>" + big_title + "</dc:title></item></DIDL-Lite>")}},
       "35", "0", {}, "{\"title\":\"" + big_title + "\"}", false},
  };
  int n = 1;
  for (const row &k : rows) {
    SCOPED_TRACE(k.name);
    auto r = std::make_shared<fake_renderer>();
    for (const auto &[a, v] : k.pos) r->pos[a] = v;
    r->volume = k.volume;
    r->mute = k.mute;
    // A new UDN for each row, so nothing remembered from the row before can take part. It is built
    // before n++ below, so the name and the renderer's number agree.
    std::string udn = "uuid:poll-absent-" + std::to_string(n);
    h.clear_routes();
    serve(n++, udn, r);
    rapidjson::Document d = poll(udn.c_str());
    for (const std::string &key : k.absent) EXPECT_FALSE(d.HasMember(key.c_str())) << key;
    // Compared with the row's flag in both directions: a row without the flag also fails when an
    // entry for TrackMetaData turns up.
    EXPECT_EQ(d.HasMember("errors") && d["errors"].HasMember("TrackMetaData"), k.error);
    if (!k.track.empty()) {
      // The raw text of the poll just made, so that the order of the fields and the escaping are
      // compared as well. It has to be read before another call replaces it.
      std::string t = lqdmc_last_json();
      // The failure message is cut to 300 characters, since one row's JSON holds a title of 100
      // KB.
      EXPECT_NE(t.find("\"track\":" + k.track), std::string::npos) << t.substr(0, 300);
    }
  }
}

TEST_F(Poll, AFailedReadingIsNamedAndTheRestAnswered) {
  auto r = std::make_shared<fake_renderer>();
  r->refuse["GetVolume"] = 501;
  serve(1, UDN, r);
  rapidjson::Document d = poll(UDN);
  EXPECT_FALSE(d.HasMember("volume"));
  EXPECT_TRUE(d.HasMember("mute"));
  EXPECT_TRUE(d.HasMember("state"));
  ASSERT_TRUE(d.HasMember("errors"));
  // The fake passes an empty text with its fault, so the words "Action Failed" come from the
  // number 501.
  EXPECT_STREQ(d["errors"]["GetVolume"].GetString(), "UPnP error 501 Action Failed");
  // One failed reading does not fail the poll. The call still counts as a success and the failure
  // shows only under "errors".
  EXPECT_EQ(lqdmc_last_code(), 0);

  // Every reading refused: the poll fails with the first one's message.
  for (const char *a : {"GetTransportInfo", "GetPositionInfo", "GetMute", "GetCurrentTransportActions"})
    r->refuse[a] = 501;
  // GetVolume is still refused from above, so these four complete the five readings and nothing is
  // left to report.
  EXPECT_STREQ(lqdmc_cast_poll(UDN), "");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UPNP);
  EXPECT_STREQ(lqdmc_last_error(), "cast_poll: GetTransportInfo: UPnP error 501 Action Failed");
  EXPECT_STREQ(lqdmc_cast_poll("uuid:nobody"), "");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_cast_poll(nullptr), "");
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_ARG);
}

TEST_F(Poll, RenderersWithoutRenderingControlOrTransportActions) {
  // No RenderingControl: no volume, no mute, no error, and no exchange for them.
  auto r = std::make_shared<fake_renderer>();
  serve(1, UDN, r, {"AVTransport:1", "ConnectionManager:1"});
  rapidjson::Document d = poll(UDN);
  EXPECT_FALSE(d.HasMember("volume"));
  EXPECT_FALSE(d.HasMember("mute"));
  EXPECT_FALSE(d.HasMember("errors"));
  // Transport state, position and actions: the volume and mute exchanges are not sent.
  EXPECT_EQ(h.request_count(), 3u);

  // No GetCurrentTransportActions (UPnP error 401): asked once, never again,
  // not even when the state changes; no "actions" key and no error.
  auto q = std::make_shared<fake_renderer>();
  q->has_actions = false;
  h.clear_routes();
  serve(2, "uuid:poll-2", q);
  d = poll("uuid:poll-2");
  EXPECT_FALSE(d.HasMember("actions"));
  EXPECT_FALSE(d.HasMember("errors"));
  EXPECT_EQ(h.count_action("GetCurrentTransportActions"), 1u);
  // With a renderer that has the action, a state change brings the fifth exchange back, as the
  // first test shows. Here the remembered 401 must keep it at four.
  q->state = "STOPPED";
  h.forget_requests();
  poll("uuid:poll-2");
  EXPECT_EQ(h.count_action("GetCurrentTransportActions"), 0u);
  EXPECT_EQ(h.request_count(), 4u);
}

TEST_F(Poll, TheFirstPollOfANewDescriptionNamesEveryKey) {
  auto r = std::make_shared<fake_renderer>();
  serve(1, UDN, r);
  poll(UDN);
  // Shows that the first poll was remembered, so the full list after the clear below can only come
  // from the new description.
  EXPECT_EQ(names(poll(UDN), "changed"), std::vector<std::string>{});
  lqdmc_devices_clear();
  serve(1, UDN, r);
  // Every key this renderer reports (it sends no TrackMetaData, so no track).
  EXPECT_EQ(names(poll(UDN), "changed").size(), 8u);
  EXPECT_EQ(h.count_action("GetCurrentTransportActions"), 1u);
}

}  // namespace

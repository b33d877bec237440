// lqdmc_cast_media against picky renderers played by the counting host
// transport: each refuses what a real renderer is known to refuse, and the
// rows check the exact actions sent, the JSON text, and that a second cast
// to the same renderer starts with what worked.  The waits run on a clock
// of the test's own, so no test waits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cast/cast_media.h"
#include "content/upnp_errors.h"
#include "base/text.h"
#include "cast_renderers.h"
#include "discovery/device.h"
#include "host_transport.h"
#include "lqdmc.h"
#include "markup/soap_request.h"

using namespace cast_test;

namespace {

// ---- the test's clock ----------------------------------------------------------------

uint64_t g_fake_ms;
// The length of each pause asked for, in order. The tests of the waits compare the whole list, so
// it has to be emptied wherever a count starts afresh.
std::vector<int> g_pauses;

uint64_t fake_now() { return g_fake_ms; }
// Notes the pause and moves the clock on by its length instead of sleeping. Moving the clock
// matters: a wait bounded by time would otherwise not reach its end.
void fake_pause(int ms) {
  g_pauses.push_back(ms);
  g_fake_ms += static_cast<uint64_t>(ms);
}

// ---- a picky renderer ----------------------------------------------------------------

// How a refusal is sent: a UPnP code with the renderer's description
// ("" for none), or HTTP 500 with a body that is no Fault (code PLAIN_500).
constexpr int PLAIN_500 = -500;
struct refusal {
  int code = 0;  // 0: accepted
  std::string desc;
};

// The script of one renderer, read when it is built and while it answers. The defaults make a
// renderer that takes everything at the first try, so a row sets just what it is picky about. The
// exception is frags, which goes to the registry and is not looked at by picky_renderer.
struct picky_cfg {
  std::vector<std::string> frags = V1;
  std::string state = "STOPPED";  // the transport state at the start
  bool locked = false;            // SetAVTransportURI gets 705 until a Stop...
  bool relock = false;            // ...and again once it plays
  std::string sink = "http-get:*:video/mp4:*,http-get:*:audio/mpeg:*";
  // Per metadata document (full-dlna, plain, minimal, empty); missing
  // entries are accepted.
  std::vector<refusal> refuse;
  std::string only_mime;     // 714 for a document naming any other type
  int transition_reads = 0;  // state reads saying TRANSITIONING after Play
  int play_refusals = 0;     // Plays answered 701 while TRANSITIONING
  long fault_status = 500;   // the status Faults are sent with
};

// The metadata document a SetAVTransportURI request carries, by name, and
// the MIME type in its protocolInfo ("" for none).
std::pair<std::string, std::string> meta_of(const host_request &q) {
  soap_req r;
  if (soap_parse(q.body.data(), q.body.size(), &r) != 0) return {"unreadable", ""};
  // Copied into a string before soap_free, since the argument's text belongs to the parsed
  // request. A request without the argument counts as one with an empty document.
  std::string m = soap_arg_get(&r, "CurrentURIMetaData") ? soap_arg_get(&r, "CurrentURIMetaData") : "";
  soap_free(&r);
  // The order of the tests decides. The full-dlna document has a upnp:class too, so DLNA.ORG_OP
  // must be looked for first, or it would be taken for plain. The test goes by content alone: a
  // server item's own document that holds DLNA.ORG_OP is called full-dlna as well.
  std::string kind = m.empty()                                   ? "empty"
                     : m.find("DLNA.ORG_OP") != std::string::npos ? "full-dlna"
                     : m.find("upnp:class") != std::string::npos  ? "plain"
                                                                  : "minimal";
  std::string mime;
  size_t a = m.find("http-get:*:");
  if (a != std::string::npos) {
    // Skips the 11 characters of the prefix and takes what stands before the next colon. For
    // http-get:*:video/mp4:* the type starts at 11, the colon is at 20, and the 9 characters
    // between are video/mp4. The first protocolInfo in the document is the one used.
    a += 11;
    mime = m.substr(a, m.find(':', a) - a);
  }
  return {kind, mime};
}

// The index into picky_cfg::refuse, in the order the cast tries the documents. The names must
// match those meta_of gives. An unreadable request gets -1, for which no refusal is looked up.
int meta_index(const std::string &kind) {
  const char *names[] = {"full-dlna", "plain", "minimal", "empty"};
  for (int i = 0; i < 4; i++)
    if (kind == names[i]) return i;
  return -1;
}

// A small state machine behind the host transport. An accepted URI leaves it STOPPED, or
// TRANSITIONING while refusals of Play are left; an accepted Play moves it on; reads of the state
// count down to PLAYING; Stop resets it and opens the lock. Its state lasts from one cast to the
// next, which the rows with two casts rely on.
class picky_renderer {
 public:
  // The members are initialised in the order they are declared, so cfg_ has to stay first: state_,
  // locked_ and play_refusals_ are read from it, not from the argument, which has been moved from
  // by then.
  explicit picky_renderer(picky_cfg c) : cfg_(std::move(c)), state_(cfg_.state), locked_(cfg_.locked),
                                          play_refusals_(cfg_.play_refusals) {}

  bool answer(const host_request &q, host_answer *a) {
    // False means that this renderer has no answer of its own. GETs end here, among them the fetch
    // of a device description while another renderer is being added.
    if (q.method != "POST") return false;
    const std::string &act = q.action;
    if (act == "GetTransportInfo") {
      // Counts down only after an accepted Play. With transition_reads at 4, four reads take
      // pending_ from 4 to 0 and still say TRANSITIONING, and the fifth says PLAYING: five reads
      // in all. A renderer that is TRANSITIONING because it refused Play stays so however often it
      // is read.
      if (playing_ && state_ == "TRANSITIONING") {
        if (pending_ > 0)
          pending_--;
        else
          state_ = "PLAYING";
      }
      *a = ok(act, "AVTransport:1", "<CurrentTransportState>" + state_ +
                                        "</CurrentTransportState><CurrentTransportStatus>OK"
                                        "</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>");
    } else if (act == "GetProtocolInfo") {
      *a = ok(act, "ConnectionManager:1", "<Source></Source><Sink>" + cfg_.sink + "</Sink>");
    } else if (act == "Stop") {
      // Stop opens the lock, whatever the state was. With relock set, the next accepted Play
      // closes it again, so the second cast meets the same lock as the first.
      state_ = "STOPPED";
      locked_ = false;
      playing_ = false;
      *a = ok(act, "AVTransport:1");
    } else if (act == "SetAVTransportURI") {
      auto [kind, mime] = meta_of(q);
      int i = meta_index(kind);
      // Documents past the end of refuse are accepted: a list of one entry refuses full-dlna and
      // takes the other three.
      refusal r = i >= 0 && static_cast<size_t>(i) < cfg_.refuse.size() ? cfg_.refuse[i] : refusal{};
      // The lock comes before any refusal of the document, so a locked renderer answers 705 to
      // whatever it is sent. The type is checked last, and the empty document passes that check
      // because it names no type.
      if (locked_) r = {705, "Transport is locked"};
      else if (!r.code && !cfg_.only_mime.empty() && !mime.empty() && mime != cfg_.only_mime)
        r = {714, "Illegal MIME-type"};
      if (r.code) {
        *a = refuse(r);
      } else {
        // A renderer with refusals of Play left reports TRANSITIONING after taking the URI, the
        // state in which its 701 makes sense and the cast tries again.
        state_ = play_refusals_ > 0 ? "TRANSITIONING" : "STOPPED";
        *a = ok(act, "AVTransport:1");
      }
    } else if (act == "Play") {
      if (play_refusals_ > 0) {
        // The count is used up for good. The second cast of the row with play_refusals 1 therefore
        // has its first Play accepted.
        play_refusals_--;
        *a = refuse({701, "Transition not available"});
      } else {
        playing_ = true;
        pending_ = cfg_.transition_reads;
        state_ = pending_ > 0 ? "TRANSITIONING" : "PLAYING";
        if (cfg_.relock) locked_ = true;
        *a = ok(act, "AVTransport:1");
      }
    } else {
      return false;
    }
    return true;
  }

 private:
  static host_answer ok(const std::string &act, const std::string &frag, const std::string &inner = "") {
    return host_answer::ok(action_response(act, frag, inner));
  }
  // PLAIN_500 is answered with an HTML page, in which no UPnP code can be found. The other codes
  // go out as a Fault with fault_status, which one row sets to 200 to check that a Fault is
  // recognised by its body and not by the HTTP status.
  host_answer refuse(const refusal &r) const {
    if (r.code == PLAIN_500) return host_answer::ok("<html><body>Internal Server Error</body></html>", 500);
    return host_answer::ok(host_upnp_fault(r.code, r.desc), cfg_.fault_status);
  }

  picky_cfg cfg_;
  std::string state_;
  bool locked_;
  int play_refusals_;
  bool playing_ = false;
  int pending_ = 0;
};

// The actions a cast sent, SetAVTransportURI with its document and type.
std::vector<std::string> actions_of(const std::vector<host_request> &rs) {
  // GETs are left out, so fetches of descriptions do not disturb the expected sequences. The URI
  // action gets its document and type added, as in "SetAVTransportURI plain video/mp4"; with the
  // empty document there is no type and the entry ends after "empty".
  std::vector<std::string> v;
  for (const host_request &q : rs) {
    if (q.method != "POST") continue;
    std::string s = q.action;
    if (s == "SetAVTransportURI") {
      auto [kind, mime] = meta_of(q);
      s += " " + kind + (mime.empty() ? "" : " " + mime);
    }
    v.push_back(s);
  }
  return v;
}

class CastMedia : public cast_fixture {
 protected:
  // The remembered forms and the pauses of earlier tests are dropped and the test's clock is put
  // in. The clock has to be in place before the first cast, or a wait would take real time.
  void SetUp() override {
    cast_fixture::SetUp();
    cast_media_forget();
    g_fake_ms = 1000000;
    g_pauses.clear();
    cast_media_clock(fake_now, fake_pause);
  }
  // Undoes SetUp in reverse: the clock functions come out first, then what the casts remembered,
  // then the base fixture.
  void TearDown() override {
    cast_media_clock(nullptr, nullptr);
    cast_media_forget();
    cast_fixture::TearDown();
  }
  // Renderer n played by a picky renderer of cfg.
  picky_renderer *play(int n, const std::string &udn, const picky_cfg &cfg, bool allow = true) {
    // Adding comes before the new handler is set, so the description is fetched while the handler
    // of an earlier renderer may still be in place; that one leaves GETs alone.
    add(n, udn, cfg.frags, allow);
    renderer_ = std::make_unique<picky_renderer>(cfg);
    picky_renderer *p = renderer_.get();
    // The handler holds a bare pointer, so renderer_ must outlive the requests. There is one
    // handler for the whole transport: after a second play, actions to the first renderer would be
    // answered by the new one too.
    h.on_request([p](const host_request &q, host_answer *a) { return p->answer(q, a); });
    return p;
  }
  std::unique_ptr<picky_renderer> renderer_;
};

// Lists Matroska under video/x-mkv alone, so a cast given video/x-matroska has to change the name,
// unless it is told not to read the list.
const char MKV_SINK[] = "http-get:*:video/x-mkv:*,http-get:*:audio/mpeg:*";
const char URL[] = "http://10.0.0.50:8200/MediaItems/22.mkv";

using seq = std::vector<std::string>;
const std::string GTI = "GetTransportInfo", GPI = "GetProtocolInfo";

// Takes a plain function pointer, which a lambda converts to as long as it captures nothing. It
// starts from the defaults and applies the changes, so the rows can build a configuration in
// place.
picky_cfg cfg(void (*set)(picky_cfg &)) {
  picky_cfg c;
  set(c);
  return c;
}

// Compared as text, so the order of the members counts. attempts counts the SetAVTransportURI
// requests of this cast, refused ones included. The state is empty for a cast that does not wait
// for PLAYING.
std::string json(const char *mime, const char *meta, bool stopped, int attempts,
                 const char *state = "PLAYING") {
  return std::string("{\"state\":\"") + state + "\",\"mime\":\"" + mime + "\",\"metadata\":\"" +
         meta + "\",\"stopped_first\":" + (stopped ? "true" : "false") +
         ",\"attempts\":" + std::to_string(attempts) + "}";
}

// A message with @AVT@ standing for renderer n's AVTransport control URL.
std::string with_avt(std::string m, int n) {
  // The control URL depends on the renderer's number, which is not known when the rows are
  // written. One mark is replaced, and a message without it comes back unchanged.
  size_t at = m.find("@AVT@");
  if (at != std::string::npos) m.replace(at, 5, control_of(n, "AVTransport:1"));
  return m;
}

// ---- the picky renderers -------------------------------------------------------------

TEST_F(CastMedia, PickyRenderersEachGetWhatTheyTake) {
  struct row {
    const char *name;
    picky_cfg cfg;
    const char *mime;
    int flags;
    int rc;                  // of both casts
    seq first, second;       // actions sent by the first and the second cast
    std::string json1, json2;  // "" for a failure
    std::string msg;         // the failure's message
  };
  // The second sequence shows what is remembered: the Sink list is not asked for again, and the
  // ladder starts at the document that worked. It has a Stop where the first cast left the
  // renderer playing. Where the documents were all refused nothing is remembered about them, and
  // the second cast starts at full-dlna again. A 705 counts as an attempt but does not move down
  // the ladder: the same document is sent again after the Stop.
  const std::vector<row> rows = {
      {"refuses the DLNA-flagged metadata with 714, takes the plain document",
       cfg([](picky_cfg &c) { c.refuse = {{714, "Illegal MIME-type"}}; }),
       "video/mp4", 0, 0,
       {GTI, GPI, "SetAVTransportURI full-dlna video/mp4", "SetAVTransportURI plain video/mp4", "Play", GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI plain video/mp4", "Play", GTI},
       json("video/mp4", "plain", false, 2), json("video/mp4", "plain", true, 1), ""},
      {"refuses every metadata but none, with HTTP 500 and no Fault",
       cfg([](picky_cfg &c) { c.refuse = {{PLAIN_500, ""}, {PLAIN_500, ""}, {PLAIN_500, ""}}; }),
       "video/mp4", 0, 0,
       {GTI, GPI, "SetAVTransportURI full-dlna video/mp4", "SetAVTransportURI plain video/mp4",
        "SetAVTransportURI minimal video/mp4", "SetAVTransportURI empty", "Play", GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI empty", "Play", GTI},
       json("video/mp4", "empty", false, 4), json("video/mp4", "empty", true, 1), ""},
      {"knows only video/x-mkv",
       cfg([](picky_cfg &c) { c.sink = MKV_SINK; c.only_mime = "video/x-mkv"; }),
       "video/x-matroska", 0, 0,
       {GTI, GPI, "SetAVTransportURI full-dlna video/x-mkv", "Play", GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI full-dlna video/x-mkv", "Play", GTI},
       json("video/x-mkv", "full-dlna", false, 1), json("video/x-mkv", "full-dlna", true, 1), ""},
      {"answers 705 until stopped",
       cfg([](picky_cfg &c) { c.state = "PLAYING"; c.locked = true; c.relock = true; }),
       "video/mp4", 0, 0,
       {GTI, "Stop", GTI, GPI, "SetAVTransportURI full-dlna video/mp4", "Play", GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI full-dlna video/mp4", "Play", GTI},
       json("video/mp4", "full-dlna", true, 1), json("video/mp4", "full-dlna", true, 1), ""},
      {"says STOPPED but answers 705 until stopped",
       cfg([](picky_cfg &c) { c.locked = true; c.relock = true; }),
       "video/mp4", 0, 0,
       {GTI, GPI, "SetAVTransportURI full-dlna video/mp4", "Stop", GTI,
        "SetAVTransportURI full-dlna video/mp4", "Play", GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI full-dlna video/mp4", "Play", GTI},
       json("video/mp4", "full-dlna", true, 2), json("video/mp4", "full-dlna", true, 1), ""},
      {"stays TRANSITIONING for a while",
       cfg([](picky_cfg &c) { c.transition_reads = 4; }),
       "video/mp4", 0, 0,
       {GTI, GPI, "SetAVTransportURI full-dlna video/mp4", "Play", GTI, GTI, GTI, GTI, GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI full-dlna video/mp4", "Play", GTI, GTI, GTI, GTI, GTI},
       json("video/mp4", "full-dlna", false, 1), json("video/mp4", "full-dlna", true, 1), ""},
      {"answers 701 to the first Play",
       cfg([](picky_cfg &c) { c.play_refusals = 1; }),
       "video/mp4", 0, 0,
       {GTI, GPI, "SetAVTransportURI full-dlna video/mp4", "Play", GTI, "Play", GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI full-dlna video/mp4", "Play", GTI},
       json("video/mp4", "full-dlna", false, 1), json("video/mp4", "full-dlna", true, 1), ""},
      {"refuses everything",
       cfg([](picky_cfg &c) { c.refuse = {{714, ""}, {716, "Resource not found"}, {PLAIN_500, ""}, {714, "Unsupported format"}}; }),
       "video/mp4", 0, LQDMC_E_UPNP,
       {GTI, GPI, "SetAVTransportURI full-dlna video/mp4", "SetAVTransportURI plain video/mp4",
        "SetAVTransportURI minimal video/mp4", "SetAVTransportURI empty"},
       {GTI, "SetAVTransportURI full-dlna video/mp4", "SetAVTransportURI plain video/mp4",
        "SetAVTransportURI minimal video/mp4", "SetAVTransportURI empty"},
       "", "",
       "cast_media: no metadata accepted: "
       "SetAVTransportURI full-dlna video/mp4: UPnP error 714 Illegal MIME-type; "
       "SetAVTransportURI plain video/mp4: UPnP error 716 Resource not found; "
       "SetAVTransportURI minimal video/mp4: HTTP 500 from @AVT@; "
       "SetAVTransportURI empty video/mp4: UPnP error 714 Illegal MIME-type (\"Unsupported format\")"},
      {"sends its Faults with status 200",
       cfg([](picky_cfg &c) { c.refuse = {{714, "Illegal MIME-type"}}; c.fault_status = 200; }),
       "video/mp4", 0, 0,
       {GTI, GPI, "SetAVTransportURI full-dlna video/mp4", "SetAVTransportURI plain video/mp4", "Play", GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI plain video/mp4", "Play", GTI},
       json("video/mp4", "plain", false, 2), json("video/mp4", "plain", true, 1), ""},
      {"has no ConnectionManager: the type goes as given",
       cfg([](picky_cfg &c) { c.frags = {"AVTransport:1"}; }),
       "video/x-matroska", 0, 0,
       {GTI, "SetAVTransportURI full-dlna video/x-matroska", "Play", GTI},
       {GTI, "Stop", GTI, "SetAVTransportURI full-dlna video/x-matroska", "Play", GTI},
       json("video/x-matroska", "full-dlna", false, 1), json("video/x-matroska", "full-dlna", true, 1), ""},
      {"every step turned off",
       cfg([](picky_cfg &c) { c.state = "PLAYING"; c.sink = MKV_SINK; }),
       "video/x-matroska",
       LQDMC_CAST_NO_STOP | LQDMC_CAST_NO_SINK | LQDMC_CAST_NO_LADDER | LQDMC_CAST_NO_WAIT, 0,
       {"SetAVTransportURI full-dlna video/x-matroska", "Play"},
       {"SetAVTransportURI full-dlna video/x-matroska", "Play"},
       json("video/x-matroska", "full-dlna", false, 1, ""),
       json("video/x-matroska", "full-dlna", false, 1, ""), ""},
      {"no ladder on a renderer that wants the plain document",
       cfg([](picky_cfg &c) { c.refuse = {{714, "Illegal MIME-type"}}; }),
       "video/mp4", LQDMC_CAST_NO_LADDER, LQDMC_E_UPNP,
       {GTI, GPI, "SetAVTransportURI full-dlna video/mp4"},
       {GTI, "SetAVTransportURI full-dlna video/mp4"},
       "", "",
       "cast_media: no metadata accepted: "
       "SetAVTransportURI full-dlna video/mp4: UPnP error 714 Illegal MIME-type"},
      {"locked, with Stop turned off",
       cfg([](picky_cfg &c) { c.locked = true; }),
       "video/mp4", LQDMC_CAST_NO_STOP, LQDMC_E_UPNP,
       {GPI, "SetAVTransportURI full-dlna video/mp4"},
       {"SetAVTransportURI full-dlna video/mp4"},
       "", "",
       "cast_media: SetAVTransportURI refused: "
       "SetAVTransportURI full-dlna video/mp4: UPnP error 705 Transport is locked"},
  };
  int n = 7;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string udn = "uuid:picky-" + std::to_string(n);
    // Takes the answers of the row before away, its handler included, before the next renderer is
    // added under a number and UDN of its own. What was remembered for one row then cannot help
    // another.
    h.clear_routes();
    play(n, udn, r.cfg);
    for (int cast = 0; cast < 2; cast++) {
      SCOPED_TRACE(cast == 0 ? "first cast" : "second cast");
      // Emptied before each of the two casts, so that the sequences hold neither the fetches made
      // while adding nor the actions of the first cast.
      h.forget_requests();
      int rc = lqdmc_cast_media(udn.c_str(), URL, r.mime, "Film", r.flags);
      EXPECT_EQ(rc, r.rc) << lqdmc_last_error();
      EXPECT_EQ(lqdmc_last_code(), r.rc);
      // The code of the last refusal, the one the message ends with.
      const size_t at = r.msg.rfind("UPnP error ");
      // The expected code is read from the expected message: 11 is the length of "UPnP error ",
      // and atoi stops at the blank after the digits. For the row that is refused everything the
      // third refusal has no code, but the last one gives 714. Where the cast succeeds, msg is
      // empty and the offset is not used.
      EXPECT_EQ(lqdmc_last_upnp_code(), r.rc == LQDMC_E_UPNP ? std::atoi(r.msg.c_str() + at + 11) : 0);
      EXPECT_EQ(actions_of(h.requests()), cast == 0 ? r.first : r.second);
      if (r.rc == 0)
        EXPECT_EQ(lqdmc_last_json(), cast == 0 ? r.json1 : r.json2);
      else
        EXPECT_EQ(lqdmc_last_error(), with_avt(r.msg, n));
    }
    n++;
  }
}

TEST_F(CastMedia, NotAllowedIsRefusedWithoutExchange) {
  // Added without being put on the allow-list, with a configuration that would accept everything,
  // so the list is the sole reason for the refusal.
  play(7, "uuid:picky-off", {}, false);
  for (int cast = 0; cast < 2; cast++) {
    EXPECT_EQ(lqdmc_cast_media("uuid:picky-off", URL, "video/mp4", "Film", 0), LQDMC_E_NOT_ALLOWED);
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NOT_ALLOWED);
    EXPECT_EQ(std::string(lqdmc_last_error()),
              "cast refused: uuid:picky-off is not on the allow-list (D13)");
    // Zero requests: not even the transport state is read. The second round checks that the first
    // refusal left nothing behind that would let the cast through.
    EXPECT_EQ(h.request_count(), 0u);
  }
}

// ---- the waits ------------------------------------------------------------------------

TEST_F(CastMedia, WaitForPlayingBacksOffAndEnds) {
  // The 1000 reads that say TRANSITIONING are far more than the wait makes, so the wait ends by
  // its time bound.
  play(7, "uuid:picky-slow", cfg([](picky_cfg &c) { c.transition_reads = 1000; }));
  EXPECT_EQ(lqdmc_cast_media("uuid:picky-slow", URL, "video/mp4", "", 0), LQDMC_E_NET);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NET);
  // From 5 ms doubling to 1 s, and the last pause ends at the bound.
  const std::vector<int> pauses = {5,    10,   20,   40,   80,   160,  320, 640, 1000,
                                   1000, 1000, 1000, 1000, 1000, 1000, 1000, 725};
  // The doubling pauses from 5 to 640 add up to 1275 ms, eight of 1000 bring that to 9275, and the
  // last is cut to 725 so that the sum is exactly 10000.
  EXPECT_EQ(g_pauses, pauses);
  // One read before the URI is set, one before each of the 17 pauses and one after the last: 19 in
  // all. The final read gives a renderer that starts during the last pause its chance.
  EXPECT_EQ(h.count_action("GetTransportInfo"), 1 + pauses.size() + 1);
  EXPECT_EQ(std::string(lqdmc_last_error()),
            "cast_media: not PLAYING 10000 ms after Play (TransportState TRANSITIONING): "
            "SetAVTransportURI full-dlna video/mp4: ok; Play: ok");
}

TEST_F(CastMedia, RendererSlowToStopIsCastToAllTheSame) {
  // Takes Stop but says PLAYING for ever; the URI is accepted.
  add(7, "uuid:picky-sticky", {"AVTransport:1"});
  // A handler of its own, because picky_renderer does obey Stop. The same PLAYING that makes the
  // wait after Stop run out ends the wait after Play at its first read.
  h.on_request([](const host_request &q, host_answer *a) {
    if (q.method != "POST") return false;
    std::string inner = q.action == "GetTransportInfo"
                            ? "<CurrentTransportState>PLAYING</CurrentTransportState>"
                            : "";
    *a = host_answer::ok(action_response(q.action, "AVTransport:1", inner));
    return true;
  });
  ASSERT_EQ(lqdmc_cast_media("uuid:picky-sticky", URL, "video/mp4", "", 0), 0) << lqdmc_last_error();
  // The wait for the stop has a shorter bound: 1275 ms of doubling pauses, three of 1000 and a
  // last one of 725 make 5000. Twelve pauses mean thirteen reads after the Stop, and then the cast
  // goes on instead of failing.
  EXPECT_EQ(g_pauses, (std::vector<int>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 725}));
  EXPECT_EQ(actions_of(h.requests()),
            (seq{GTI, "Stop", GTI, GTI, GTI, GTI, GTI, GTI, GTI, GTI, GTI, GTI, GTI, GTI, GTI,
                 "SetAVTransportURI full-dlna video/mp4", "Play", GTI}));
  // stopped_first says that a Stop was sent and not that the renderer came to rest, so it is true
  // here.
  EXPECT_EQ(lqdmc_last_json(), json("video/mp4", "full-dlna", true, 1));
}

TEST_F(CastMedia, PlayRefusals) {
  struct row {
    const char *name;
    std::string state_after_refusal;
    int refusal;     // the UPnP error every Play gets
    int accept_at;   // the Play that is taken (0: none)
    int rc;
    seq actions;
  };
  // The sequence of a cast that gives up: five Plays, with the state read after each refusal,
  // since that state decides whether another Play is worth sending.
  const seq five = {"SetAVTransportURI full-dlna video/mp4", "Play", GTI, "Play", GTI, "Play", GTI,
                    "Play", GTI, "Play", GTI};
  // The state read after a refusal decides. PLAYING counts as success although no Play was
  // accepted, and a 701 while STOPPED or TRANSITIONING is tried again, up to the fifth Play. A 716
  // ends the cast after one read.
  const std::vector<row> rows = {
      // Started by itself on the URI and refuses a Play it does not need.
      {"already playing", "PLAYING", 701, 0, 0, {"SetAVTransportURI full-dlna video/mp4", "Play", GTI}},
      // Still STOPPED right after taking the URI: a TV fetching the first
      // bytes.  Play again, as for TRANSITIONING, and bounded the same way.
      {"stopped for ever", "STOPPED", 701, 0, LQDMC_E_UPNP, five},
      {"stopped, then plays", "STOPPED", 701, 3, 0,
       {"SetAVTransportURI full-dlna video/mp4", "Play", GTI, "Play", GTI, "Play", GTI}},
      // A 716 while STOPPED is no renderer getting ready: the refusal stands.
      {"stopped, 716", "STOPPED", 716, 0, LQDMC_E_UPNP, {"SetAVTransportURI full-dlna video/mp4", "Play", GTI}},
      // Says TRANSITIONING for ever: five Plays in all.
      {"for ever transitioning", "TRANSITIONING", 701, 0, LQDMC_E_UPNP, five},
  };
  int n = 7;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string udn = "uuid:picky-play-" + std::to_string(n);
    h.clear_routes();
    add(n, udn, {"AVTransport:1"});
    h.forget_requests();
    // Cleared for each row, so the list checked after the loop holds the pauses of the last row
    // alone.
    g_pauses.clear();
    std::string st = r.state_after_refusal;
    int refusal = r.refusal, accept_at = r.accept_at;
    // The count is shared through a pointer because the handler is stored as a copy, and its
    // captured values are constant inside the lambda.
    auto plays = std::make_shared<int>(0);
    h.on_request([st, refusal, accept_at, plays](const host_request &q, host_answer *a) {
      if (q.method != "POST") return false;
      // This test does the counting, once per Play, since the branch below compares the action
      // alone. With accept_at 3 the first two Plays are refused and the third accepted. With 0 the
      // comparison cannot hold, as the count is at least 1 by then.
      if (q.action == "Play" && ++*plays == accept_at)
        *a = host_answer::ok(action_response("Play", "AVTransport:1"));
      else if (q.action == "Play")
        *a = host_answer::ok(host_upnp_fault(refusal, ""), 500);
      else if (q.action == "GetTransportInfo" && accept_at && *plays >= accept_at)
        *a = host_answer::ok(action_response(q.action, "AVTransport:1",
                                             "<CurrentTransportState>PLAYING</CurrentTransportState>"));
      else
        *a = host_answer::ok(action_response(q.action, "AVTransport:1",
                                             q.action == "GetTransportInfo"
                                                 ? "<CurrentTransportState>" + st + "</CurrentTransportState>"
                                                 : ""));
      return true;
    });
    EXPECT_EQ(lqdmc_cast_media(udn.c_str(), URL, "video/mp4", "", LQDMC_CAST_NO_STOP), r.rc)
        << lqdmc_last_error();
    EXPECT_EQ(actions_of(h.requests()), r.actions);
    if (r.rc) {
      // The Fault is sent with no description, so the words after the code have to come from the
      // library. The check is for the beginning of the message, because the rows that repeat Play
      // go on after it.
      std::string want = "cast_media: Play refused: SetAVTransportURI full-dlna video/mp4: ok; Play: UPnP error ";
      want += refusal == 701 ? "701 Transition not available" : "716 Resource not found";
      EXPECT_EQ(std::string(lqdmc_last_error()).rfind(want, 0), 0u) << lqdmc_last_error();
    }
    n++;
  }
  // Four pauses between five Plays, doubling from 50 to 400 ms, 750 ms in total. There is none
  // after the last refusal.
  EXPECT_EQ(g_pauses, (std::vector<int>{50, 100, 200, 400}));
}

// ---- formats and documents -----------------------------------------------------------

TEST_F(CastMedia, MimeTypeFromTheSinkList) {
  struct row {
    std::string sink;
    const char *given, *sent;
  };
  // The type is sent in the spelling of the list, so video/mp4 becomes Video/MP4. The given name
  // wins over another name of the format wherever both are listed, and a type that is not found
  // goes as given. With a null or empty type the search is for MP4, even though URL ends in .mkv.
  const std::vector<row> rows = {
      {"http-get:*:video/x-mkv:*", "video/x-matroska", "video/x-mkv"},
      {"http-get:*:video/mkv:*,http-get:*:video/x-mkv:*", "video/x-matroska", "video/x-mkv"},
      {"http-get:*:Video/MP4:*", "video/mp4", "Video/MP4"},
      {"http-get:*:video/x-matroska:*,http-get:*:video/x-mkv:*", "video/x-matroska", "video/x-matroska"},
      {" http-get:*:audio/mpeg:DLNA.ORG_PN=MP3 , http-get:*:audio/mp4:*", "audio/mp3", "audio/mpeg"},
      {"http-get:*:AUDIO/X-FLAC:*", "audio/flac", "AUDIO/X-FLAC"},
      {"http-get:*:audio/L16;rate=44100;channels=2:*,http-get:*:audio/x-wav:*", "audio/wav", "audio/x-wav"},
      // audio/L16 is no name of WAV.
      {"http-get:*:audio/L16;rate=44100;channels=2:*", "audio/wav", "audio/wav"},
      {"http-get:*:*:*", "video/x-matroska", "video/x-matroska"},
      {"http-get:*:video/mp4:*", "image/jpeg", "image/jpeg"},
      {"", "audio/mp3", "audio/mp3"},
      {"garbage,,:", "audio/mp3", "audio/mp3"},
      {"http-get:*:video/mp4:*", nullptr, "video/mp4"},
      {"http-get:*:video/x-mp4:*", "", "video/x-mp4"},
  };
  add(7, "uuid:picky-sink");
  for (const row &r : rows) {
    SCOPED_TRACE(r.sink + " / " + (r.given ? r.given : "(null)"));
    // The renderer is added once for all the rows, so the Sink list remembered from the row before
    // has to go; otherwise GetProtocolInfo would not be asked and the new list not seen.
    cast_media_forget();
    h.forget_requests();
    std::string sink = r.sink;
    h.on_request([sink](const host_request &q, host_answer *a) {
      if (q.method != "POST") return false;
      std::string frag = q.action == "GetProtocolInfo" ? "ConnectionManager:1" : "AVTransport:1";
      std::string inner = q.action == "GetProtocolInfo" ? "<Sink>" + sink + "</Sink>"
                          : q.action == "GetTransportInfo"
                              ? "<CurrentTransportState>PLAYING</CurrentTransportState>"
                              : "";
      *a = host_answer::ok(action_response(q.action, frag, inner));
      return true;
    });
    // Without the step that stops the renderer the state is not read first either, so the sequence
    // begins with GetProtocolInfo. The handler says PLAYING from the start, which ends the wait
    // after Play at once.
    ASSERT_EQ(lqdmc_cast_media("uuid:picky-sink", URL, r.given, "", LQDMC_CAST_NO_STOP), 0)
        << lqdmc_last_error();
    EXPECT_EQ(actions_of(h.requests()),
              (seq{GPI, "SetAVTransportURI full-dlna " + std::string(r.sent), "Play", GTI}));
  }
}

TEST_F(CastMedia, EverythingIsForgottenWithTheDescription) {
  // Refuses the full-dlna document, so the cast remembers "plain".
  picky_cfg c;
  c.refuse = {{714, ""}};
  play(7, "uuid:picky-new", c);
  ASSERT_EQ(lqdmc_cast_media("uuid:picky-new", URL, "video/mp4", "", LQDMC_CAST_NO_STOP), 0);
  // Another type on the same renderer: both the Sink list and the document that worked are
  // remembered for the renderer and not for the type. That gives one GetProtocolInfo over two
  // casts, and the plain document at the first attempt.
  ASSERT_EQ(lqdmc_cast_media("uuid:picky-new", URL, "audio/mpeg", "", LQDMC_CAST_NO_STOP), 0);
  EXPECT_EQ(h.count_action("GetProtocolInfo"), 1u);
  EXPECT_EQ(lqdmc_last_json(), json("audio/mpeg", "plain", false, 1));
  // Each way a renderer leaves the registry and comes back (a new device
  // or new firmware behind the UDN may take other forms): the Sink list is
  // asked again and the ladder starts at its top.
  const std::vector<std::pair<const char *, std::function<void()>>> leaves = {
      {"devices_clear", [] { lqdmc_devices_clear(); }},
      {"forget", [] { ASSERT_EQ(lqdmc_forget("uuid:picky-new"), 0); }},
      {"byebye", [] {
         // The byebye names the root device alone, with no message for its services, and that must
         // be enough to remove the renderer.
         ASSERT_EQ(lqdmc_fake_ssdp("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                   "NT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\n"
                                   "USN: uuid:picky-new::upnp:rootdevice\r\n\r\n",
                                   nullptr),
                   0);
       }},
  };
  size_t asked = 1;
  for (const auto &[name, leave] : leaves) {
    SCOPED_TRACE(name);
    leave();
    // Checked here as well, because an ASSERT that fails inside one of the lambdas returns from
    // the lambda and not from the test.
    ASSERT_EQ(lqdmc_device_count(), 0);
    devices_clock_shift(1000);
    // Brings back the registry entry alone. The picky renderer set by play still answers the
    // actions, so the cast meets the same refusal as at first.
    ASSERT_EQ(add_renderer(h, 7, "uuid:picky-new"), 0);
    h.forget_requests();
    ASSERT_EQ(lqdmc_cast_media("uuid:picky-new", URL, "audio/mpeg", "", LQDMC_CAST_NO_STOP), 0);
    EXPECT_EQ(h.count_action("GetProtocolInfo"), 1u);
    // Two attempts show that the remembered document is gone: full-dlna is sent and refused again
    // before plain is accepted.
    EXPECT_EQ(lqdmc_last_json(), json("audio/mpeg", "plain", false, 2));
    asked++;
  }
  // Expiry: the announced lifetime passes, and the grace after it (a tenth
  // of the lifetime).
  devices_clock_shift((1800 + 180) * 1000 + 1);
  // Nothing but the time was changed: 1800 s of lifetime and 180 s of grace make 1980000 ms, and
  // the extra millisecond goes past the end.
  ASSERT_EQ(lqdmc_device_count(), 0);
  ASSERT_EQ(add_renderer(h, 7, "uuid:picky-new"), 0);
  h.forget_requests();
  ASSERT_EQ(lqdmc_cast_media("uuid:picky-new", URL, "audio/mpeg", "", LQDMC_CAST_NO_STOP), 0);
  EXPECT_EQ(h.count_action("GetProtocolInfo"), 1u);
  EXPECT_EQ(lqdmc_last_json(), json("audio/mpeg", "plain", false, 2));
}

TEST_F(CastMedia, TheFourDocuments) {
  // Refuses every document, so each is sent once.
  play(7, "uuid:picky-docs", cfg([](picky_cfg &c) {
         c.refuse = {{714, ""}, {714, ""}, {714, ""}, {714, ""}};
       }));
  const char *url = "http://10.0.0.50/a b&c.mp3";
  // With neither the stop nor the Sink list, the cast sends the four SetAVTransportURI requests
  // and nothing else, which is why the loop below reads the requests without looking at the
  // action.
  ASSERT_EQ(lqdmc_cast_media("uuid:picky-docs", url, "audio/mpeg", "Tom & Jerry",
                             LQDMC_CAST_NO_STOP | LQDMC_CAST_NO_SINK),
            LQDMC_E_UPNP);
  std::vector<std::string> docs;
  for (const host_request &q : h.requests()) {
    soap_req r;
    ASSERT_EQ(soap_parse(q.body.data(), q.body.size(), &r), 0);
    // Parsing takes off the escaping of the SOAP argument, so the URL compares with what was
    // passed in, blank and & included. The documents keep their own level of escaping: &amp; in
    // the title and in the res text.
    EXPECT_STREQ(soap_arg_get(&r, "CurrentURI"), url);
    docs.push_back(soap_arg_get(&r, "CurrentURIMetaData"));
    soap_free(&r);
  }
  // The plain document is the one lqdmc_cast_set_uri sends.
  h.forget_requests();
  // Takes the picky renderer's handler away too; it would refuse this URI with 714 like the four
  // before.
  h.clear_routes();
  answer(h, 7, "AVTransport:1", "SetAVTransportURI");
  ASSERT_EQ(lqdmc_cast_set_uri("uuid:picky-docs", url, "audio/mpeg", "Tom & Jerry"), 0);
  soap_req r;
  ASSERT_EQ(soap_parse(h.requests()[0].body.data(), h.requests()[0].body.size(), &r), 0);
  std::string plain = soap_arg_get(&r, "CurrentURIMetaData");
  soap_free(&r);

  const std::string head =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"\" parentID=\"\" restricted=\"1\"><dc:title>Tom &amp; Jerry</dc:title>";
  const std::string tail =
      "\">http://10.0.0.50/a b&amp;c.mp3</res><upnp:class>object.item.videoItem</upnp:class>"
      "</item></DIDL-Lite>";
  // The cast names the class of the format; lqdmc_cast_set_uri's stays video.
  const std::string audio_tail =
      "\">http://10.0.0.50/a b&amp;c.mp3</res><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
      "</item></DIDL-Lite>";
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0], head + "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                            "DLNA.ORG_FLAGS=01700000000000000000000000000000" + audio_tail);
  // The same document from the two operations, apart from the class: lqdmc_cast_set_uri calls the
  // MP3 a videoItem, while the cast takes the class from the type.
  EXPECT_EQ(plain, head + "<res protocolInfo=\"http-get:*:audio/mpeg:*" + tail);
  EXPECT_EQ(docs[1], head + "<res protocolInfo=\"http-get:*:audio/mpeg:*" + audio_tail);
  // The minimal document has no upnp:class and does not declare the upnp namespace either. Its
  // protocolInfo ends in * like that of the plain one.
  EXPECT_EQ(docs[2],
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
            "<item id=\"\" parentID=\"\" restricted=\"1\"><dc:title>Tom &amp; Jerry</dc:title>"
            "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://10.0.0.50/a b&amp;c.mp3</res>"
            "</item></DIDL-Lite>");
  EXPECT_EQ(docs[3], "");
}

TEST_F(CastMedia, ASubtitleGoesIntoTheFullAndSpecDocumentsOnly) {
  play(7, "uuid:picky-subs", cfg([](picky_cfg &c) {
         c.refuse = {{714, ""}, {714, ""}, {714, ""}, {714, ""}};
       }));
  const char *url = "http://10.0.0.50/m.mkv";
  struct row {
    // type_and_mime packs two values, parted by a quote and a blank. It is the text that was
    // expected between the opening of sec:type and the type of the second res.
    const char *sub_url, *sub_mime, *type_and_mime;  // nullptr: no subtitle in any document
  } rows[] = {
      {"http://10.0.0.50/m.srt?a=1&b=2", nullptr, "srt\" text/srt"},
      {"http://10.0.0.50/m.srt?a=1&b=2", "", "srt\" text/srt"},
      {"http://10.0.0.50/m.srt?a=1&b=2", "text/x-ass", "ass\" text/x-ass"},
      {"http://10.0.0.50/m.srt?a=1&b=2", "text/vtt;charset=utf-8", "vtt\" text/vtt;charset=utf-8"},
      {"", "text/srt", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.sub_mime ? w.sub_mime : "(null)");
    h.forget_requests();
    // As the documents are all refused, one call shows the four of them and its result is a UPnP
    // error. Nothing is remembered either, so each row starts at the top of the ladder.
    ASSERT_EQ(lqdmc_cast_media_subtitle("uuid:picky-subs", url, "video/x-matroska", "M", w.sub_url,
                                        w.sub_mime, LQDMC_CAST_NO_STOP | LQDMC_CAST_NO_SINK),
              LQDMC_E_UPNP);
    std::vector<std::string> docs;
    for (const host_request &q : h.requests()) {
      soap_req r;
      ASSERT_EQ(soap_parse(q.body.data(), q.body.size(), &r), 0);
      docs.push_back(soap_arg_get(&r, "CurrentURIMetaData"));
      soap_free(&r);
    }
    ASSERT_EQ(docs.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
      SCOPED_TRACE(i);
      // The subtitle belongs to the first two documents, full-dlna and plain. The other two must
      // not mention it, nor may the sec namespace be declared where it is not used.
      bool with = w.type_and_mime && i < 2;
      EXPECT_EQ(docs[i].find("xmlns:sec=\"http://www.sec.co.kr/\"") != std::string::npos, with);
      if (!with) {
        EXPECT_EQ(docs[i].find("m.srt"), std::string::npos);
        continue;
      }
      // The part after the blank is the type sent, and the part before the quote is the short
      // name. From text/vtt;charset=utf-8 the name is vtt, without the parameter; from text/x-ass
      // it is ass, without the x-. No subtitle type gives srt and text/srt.
      std::string mime = std::string(w.type_and_mime).substr(std::string(w.type_and_mime).find(' ') + 1);
      std::string type = std::string(w.type_and_mime).substr(0, std::string(w.type_and_mime).find('"'));
      std::string sub = "http://10.0.0.50/m.srt?a=1&amp;b=2";
      // The subtitle's URL is given twice, in CaptionInfoEx and in a second res, for renderers
      // that look in one place or the other. It follows the res of the film, whose place as the
      // first must not change.
      EXPECT_NE(docs[i].find("http://10.0.0.50/m.mkv</res><sec:CaptionInfoEx sec:type=\"" + type + "\">" + sub +
                             "</sec:CaptionInfoEx><res protocolInfo=\"http-get:*:" + mime + ":*\">" + sub +
                             "</res><upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>"),
                std::string::npos)
          << docs[i];
    }
  }
  const std::string long_mime(128, 'x');
  EXPECT_EQ(lqdmc_cast_media_subtitle("uuid:picky-subs", url, nullptr, nullptr, "http://10.0.0.50/m.srt",
                                      long_mime.c_str(), 0),
            LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "cast_media: subtitle mime too long");
}

// ---- failures before any exchange, and the other operations ---------------------------

TEST_F(CastMedia, RefusedBeforeAnyExchange) {
  add(7, "uuid:picky-args");
  add(8, "uuid:picky-noavt", {"ConnectionManager:1"});
  // Has to live as long as the rows, which keep a pointer to its characters.
  const std::string long_mime(128, 'x');
  struct row {
    const char *udn, *url, *mime;
    int flags, rc;
    const char *msg;
  };
  // The calls differ from a good one in a single argument or in the device. Flag 16 is outside the
  // known bits, and the message prints it in hexadecimal.
  const std::vector<row> rows = {
      {"uuid:picky-args", nullptr, "video/mp4", 0, LQDMC_E_ARG, "cast_media: null url"},
      {"uuid:picky-args", "", "video/mp4", 0, LQDMC_E_ARG, "cast_media: null url"},
      {"uuid:picky-args", URL, "video/mp4", 16, LQDMC_E_ARG, "cast_media: unknown flags 0x10"},
      {"uuid:picky-args", URL, long_mime.c_str(), 0, LQDMC_E_ARG, "cast_media: mime too long"},
      {nullptr, URL, "video/mp4", 0, LQDMC_E_ARG, "null udn"},
      {"uuid:picky-noavt", URL, "video/mp4", 0, LQDMC_E_UNKNOWN, "device has no AVTransport:1 service"},
  };
  // Put on the allow-list without being added, so that the failure is about the unknown device and
  // not about the list.
  lqdmc_cast_allow("uuid:picky-gone");
  for (const row &r : rows) {
    SCOPED_TRACE(r.msg);
    EXPECT_EQ(lqdmc_cast_media(r.udn, r.url, r.mime, "", r.flags), r.rc);
    EXPECT_EQ(lqdmc_last_code(), r.rc);
    EXPECT_STREQ(lqdmc_last_error(), r.msg);
  }
  EXPECT_EQ(lqdmc_cast_media("uuid:picky-gone", URL, "video/mp4", "", 0), LQDMC_E_UNKNOWN);
  EXPECT_STREQ(lqdmc_last_error(), "unknown device uuid:picky-gone");
  EXPECT_EQ(h.request_count(), 0u);
}

TEST_F(CastMedia, OutOfMemorySendsNoUri) {
  play(7, "uuid:picky-oom", {});
  lq_alloc_fail(0, -1);
  // The result is kept in a variable and checked after the failing of allocations is turned off
  // again, so that the checks themselves and the next cast can allocate.
  int rc = lqdmc_cast_media("uuid:picky-oom", URL, "video/mp4", "", 0);
  lq_alloc_fail(0, 0);
  EXPECT_EQ(rc, LQDMC_E_NOMEM);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NOMEM);
  EXPECT_EQ(h.count_action("SetAVTransportURI"), 0u);
  // Nothing was remembered from the failed attempt: the list is asked for.
  h.forget_requests();
  // The same renderer casts normally afterwards, and has to be asked for its Sink list, which
  // shows that the failed call did not store a half-made one.
  ASSERT_EQ(lqdmc_cast_media("uuid:picky-oom", URL, "video/mp4", "", 0), 0) << lqdmc_last_error();
  EXPECT_EQ(h.count_action("GetProtocolInfo"), 1u);
}

TEST_F(CastMedia, OtherOperationsReadTheSame500FaultAsTheCast) {
  add(7, "uuid:picky-other", {"AVTransport:1", "AVTransport:2"});
  // Both AVTransport services give the same answer, so the result does not depend on which of them
  // the operation turns to.
  for (const char *f : {"AVTransport:1", "AVTransport:2"})
    h.route_action(control_of(7, f), "SetAVTransportURI",
                   host_answer::ok(host_upnp_fault(714, "Illegal MIME-type"), 500));
  EXPECT_EQ(lqdmc_cast_set_uri("uuid:picky-other", URL, "video/mp4", ""), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UPNP);
  EXPECT_EQ(lqdmc_last_upnp_code(), 714);
  EXPECT_STREQ(lqdmc_last_error(), "UPnP error 714 Illegal MIME-type");
  for (const char *f : {"AVTransport:1", "AVTransport:2"})
    h.route_action(control_of(7, f), "SetAVTransportURI", host_answer::ok("", 500));
  // A 500 without a Fault is a transport error and not a UPnP one, and the code 714 of the call
  // before must be gone. The message names the AVTransport:2 control URL.
  EXPECT_EQ(lqdmc_cast_set_uri("uuid:picky-other", URL, "video/mp4", ""), LQDMC_E_NET);
  EXPECT_EQ(lqdmc_last_upnp_code(), 0);
  EXPECT_EQ(std::string(lqdmc_last_error()), "HTTP 500 from " + control_of(7, "AVTransport:2"));
}

}  // namespace

// ---- the class of the format, items of a server, the whole call's bound ----------------

// The CurrentURIMetaData of the first SetAVTransportURI sent.
std::string first_document(const std::vector<host_request> &rs) {
  // Stops at the first URI action. An empty result can mean either that none was sent or that its
  // document was empty, so callers should expect some text in it.
  for (const host_request &q : rs) {
    if (q.action != "SetAVTransportURI") continue;
    soap_req r;
    if (soap_parse(q.body.data(), q.body.size(), &r) != 0) return "unreadable";
    std::string m = soap_arg_get(&r, "CurrentURIMetaData") ? soap_arg_get(&r, "CurrentURIMetaData") : "";
    soap_free(&r);
    return m;
  }
  return "";
}

TEST_F(CastMedia, TheDocumentsNameTheClassOfTheFormat) {
  struct row {
    const char *mime, *klass, *flags;
  };
  // The fourth field of protocolInfo expected for audio and video; the image rows spell out their
  // own, which differs in the flags.
  const char *AV = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  // The class follows the part before the slash, whatever its case, so Audio/X-Flac is a
  // musicTrack, and its spelling is kept in protocolInfo. A type that is neither audio nor image
  // counts as video.
  const std::vector<row> rows = {
      {"video/mp4", "object.item.videoItem", AV},
      {"video/x-matroska", "object.item.videoItem", AV},
      {"audio/flac", "object.item.audioItem.musicTrack", AV},
      {"Audio/X-Flac", "object.item.audioItem.musicTrack", AV},
      {"image/jpeg", "object.item.imageItem.photo",
       "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000"},
      {"image/x-unknown", "object.item.imageItem.photo",
       "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000"},
      {"application/octet-stream", "object.item.videoItem", AV},
  };
  play(7, "uuid:picky-class", cfg([](picky_cfg &c) { c.sink = ""; }));
  for (const row &r : rows) {
    SCOPED_TRACE(r.mime);
    cast_media_forget();
    h.forget_requests();
    ASSERT_EQ(lqdmc_cast_media("uuid:picky-class", URL, r.mime, "T", LQDMC_CAST_NO_STOP | LQDMC_CAST_NO_SINK), 0)
        << lqdmc_last_error();
    std::string doc = first_document(h.requests());
    EXPECT_NE(doc.find(std::string("<upnp:class>") + r.klass + "</upnp:class>"), std::string::npos) << doc;
    // The quote at the end closes the attribute, so the check fails if anything follows the flags.
    // The colon in front ties the type to its field.
    EXPECT_NE(doc.find(std::string(":") + r.mime + ":" + r.flags + "\""), std::string::npos) << doc;
  }
}

TEST_F(CastMedia, AnItemOfTheTableWithItsOwnMetadata) {
  const std::string didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:sec=\"http://www.sec.co.kr/\">"
      "<item id=\"a&amp;1\" parentID=\"9\" restricted=\"1\"><dc:title>Tom &amp; Jerry</dc:title>"
      "<upnp:class>object.item.audioItem.musicTrack</upnp:class><dc:date>1959-08-17</dc:date>"
      "<upnp:artist role=\"Performer\">Miles &amp; Co</upnp:artist><upnp:album>Kind &lt;of&gt; Blue</upnp:album>"
      "<upnp:albumArtURI xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" dlna:profileID=\"JPEG_TN\">"
      "http://10.0.0.50/art.jpg?a=1&amp;b=2</upnp:albumArtURI><upnp:genre>Jazz</upnp:genre>"
      "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\" size=\"4000\" "
      "duration=\"0:03:25.000\" bitrate=\"40000\" nrAudioChannels=\"2\">http://10.0.0.50/a&amp;b.mp3</res></item>"
      "<item id=\"v1\" parentID=\"9\" restricted=\"1\"><dc:title>Film</dc:title>"
      "<upnp:class>object.item.videoItem.movie</upnp:class>"
      "<res protocolInfo=\"http-get:*:video/x-matroska:DLNA.ORG_OP=01\" resolution=\"1920x1080\">"
      "http://10.0.0.50/f.mkv</res>"
      "<sec:CaptionInfoEx sec:type=\"srt\">http://10.0.0.50/f.srt</sec:CaptionInfoEx></item>"
      "<item id=\"i1\" parentID=\"9\" restricted=\"1\"><dc:title>Beach</dc:title>"
      "<upnp:class>object.item.imageItem.photo</upnp:class>"
      "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\">http://10.0.0.50/b.jpg</res></item>"
      "<container id=\"c1\" parentID=\"9\"><dc:title>Folder</dc:title>"
      "<upnp:class>object.container</upnp:class></container>"
      "</DIDL-Lite>";
  ASSERT_EQ(lqdmc_parse_didl(didl.c_str()), 0) << lqdmc_last_error();
  // The container counts as a record as well. It holds index 3, which the refusals at the end use
  // as a record without a resource.
  ASSERT_EQ(lqdmc_item_count(), 4);
  // The renderer names Matroska otherwise: the item's protocolInfo keeps
  // everything but that field.
  play(7, "uuid:picky-item", cfg([](picky_cfg &c) {
         c.sink = "http-get:*:audio/mpeg:*,http-get:*:video/x-mkv:*,http-get:*:image/jpeg:*";
       }));
  // The document is built anew and not copied from the server: the dlna namespace is declared at
  // the root and no longer on the albumArtURI element. The sec namespace is added just for the
  // item that has a caption.
  const std::string head =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"";
  struct row {
    int i;
    std::string url, mime, doc;
  };
  // Ids, dates, album data and the res attributes come through unchanged. Item 1 shows the two
  // changes: its type becomes video/x-mkv as in the Sink list, with the fourth field kept, and its
  // caption gains a second res of type text/srt.
  const std::vector<row> rows = {
      {0, "http://10.0.0.50/a&b.mp3", "audio/mpeg",
       head + "><item id=\"a&amp;1\" parentID=\"9\" restricted=\"1\"><dc:title>Tom &amp; Jerry</dc:title>"
              "<upnp:class>object.item.audioItem.musicTrack</upnp:class><dc:date>1959-08-17</dc:date>"
              "<upnp:artist role=\"Performer\">Miles &amp; Co</upnp:artist><upnp:album>Kind &lt;of&gt; Blue</upnp:album>"
              "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://10.0.0.50/art.jpg?a=1&amp;b=2</upnp:albumArtURI>"
              "<upnp:genre>Jazz</upnp:genre>"
              "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\" size=\"4000\" "
              "duration=\"0:03:25.000\" bitrate=\"40000\" nrAudioChannels=\"2\">http://10.0.0.50/a&amp;b.mp3</res>"
              "</item></DIDL-Lite>"},
      {1, "http://10.0.0.50/f.mkv", "video/x-mkv",
       head + " xmlns:sec=\"http://www.sec.co.kr/\"><item id=\"v1\" parentID=\"9\" restricted=\"1\">"
              "<dc:title>Film</dc:title><upnp:class>object.item.videoItem.movie</upnp:class>"
              "<res protocolInfo=\"http-get:*:video/x-mkv:DLNA.ORG_OP=01\" resolution=\"1920x1080\">"
              "http://10.0.0.50/f.mkv</res><sec:CaptionInfoEx sec:type=\"srt\">http://10.0.0.50/f.srt"
              "</sec:CaptionInfoEx><res protocolInfo=\"http-get:*:text/srt:*\">http://10.0.0.50/f.srt</res>"
              "</item></DIDL-Lite>"},
      {2, "http://10.0.0.50/b.jpg", "image/jpeg",
       head + "><item id=\"i1\" parentID=\"9\" restricted=\"1\"><dc:title>Beach</dc:title>"
              "<upnp:class>object.item.imageItem.photo</upnp:class>"
              "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\">http://10.0.0.50/b.jpg</res>"
              "</item></DIDL-Lite>"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.i);
    h.forget_requests();
    ASSERT_EQ(lqdmc_cast_item("uuid:picky-item", r.i, LQDMC_CAST_NO_STOP), 0) << lqdmc_last_error();
    EXPECT_EQ(lqdmc_last_json(), json(r.mime.c_str(), "item", false, 1));
    // Compared as a whole, so an element that is lost, added or moved shows. The text has one
    // level of escaping left, since first_document has parsed the SOAP request.
    EXPECT_EQ(first_document(h.requests()), r.doc);
    for (const host_request &q : h.requests()) {
      if (q.action != "SetAVTransportURI") continue;
      soap_req s;
      ASSERT_EQ(soap_parse(q.body.data(), q.body.size(), &s), 0);
      EXPECT_STREQ(soap_arg_get(&s, "CurrentURI"), r.url.c_str());
      soap_free(&s);
    }
  }
  // The item's own document refused: the ladder goes on with the "plain"
  // document, with the item's class and title.
  play(8, "uuid:picky-item-2", cfg([](picky_cfg &c) { c.refuse = {{714, ""}}; }));
  ASSERT_EQ(lqdmc_cast_item("uuid:picky-item-2", 0, LQDMC_CAST_NO_STOP), 0) << lqdmc_last_error();
  // Two attempts ending in plain: after the item's own document the ladder goes straight to plain,
  // and no full-dlna document is made up for the item.
  EXPECT_EQ(lqdmc_last_json(), json("audio/mpeg", "plain", false, 2));
  // The first entry says full-dlna because meta_of found DLNA.ORG_OP in the item's own document.
  // For the same reason the single entry in refuse applies to it.
  EXPECT_EQ(actions_of(h.requests()),
            (seq{GPI, "SetAVTransportURI full-dlna audio/mpeg", "SetAVTransportURI plain audio/mpeg", "Play", GTI}));

  // Records that cannot be cast, before any exchange.
  h.forget_requests();
  EXPECT_EQ(lqdmc_cast_item("uuid:picky-item", 3, 0), LQDMC_E_ARG);
  EXPECT_STREQ(lqdmc_last_error(), "cast_item: record 3 has no resource");
  // The records run from 0 to 3, so 4 is the first index past the end.
  EXPECT_EQ(lqdmc_cast_item("uuid:picky-item", 4, 0), LQDMC_E_ARG);
  EXPECT_EQ(lqdmc_cast_item("uuid:picky-item", -1, 0), LQDMC_E_ARG);
  EXPECT_EQ(lqdmc_cast_item("uuid:picky-item", 0, 64), LQDMC_E_ARG);
  EXPECT_EQ(h.request_count(), 0u);
  lqdmc_cast_clear();
  // The index is a good one here, so the refusal comes from the emptied allow-list.
  EXPECT_EQ(lqdmc_cast_item("uuid:picky-item", 0, 0), LQDMC_E_NOT_ALLOWED);
}

TEST_F(CastMedia, OneDeadlineForTheWholeCall) {
  // Every action answered after 14 s, and every document refused with a
  // 705 first: the longest road.  The cast stops at the bound, one answer
  // at most after it, and names what it sent.
  picky_cfg c = cfg([](picky_cfg &k) {
    k.state = "PLAYING";
    k.locked = true;
    k.refuse = {{714, ""}, {714, ""}, {714, ""}, {714, ""}};
  });
  add(7, "uuid:picky-slow", c.frags);
  renderer_ = std::make_unique<picky_renderer>(c);
  picky_renderer *p = renderer_.get();
  h.on_request([p](const host_request &q, host_answer *a) {
    // The clock moves before the answer is given, so the cast sees each reply 14 s after its
    // request. This is why the renderer is set up by hand here and not through play.
    g_fake_ms += 14000;
    return p->answer(q, a);
  });
  for (int bound : {30000, 1000}) {
    SCOPED_TRACE(bound);
    ASSERT_EQ(lqdmc_config("cast_deadline_ms", std::to_string(bound).c_str()), 0);
    uint64_t t0 = g_fake_ms;
    EXPECT_EQ(lqdmc_cast_media("uuid:picky-slow", URL, "video/mp4", "", 0), LQDMC_E_NET);
    // A request already sent is waited for, so the call may run over by one answer. With 30000 it
    // ends at 42 s, within 44; with 1000 the first answer, at 14 s, ends it, within 15.
    EXPECT_LE(g_fake_ms - t0, static_cast<uint64_t>(bound) + 14000u);
    std::string e = lqdmc_last_error();
    // The time that passed is left out of the comparison; the text after it is checked separately
    // below.
    EXPECT_EQ(e.rfind("cast_media: cast_deadline_ms (" + std::to_string(bound) + " ms) passed after ", 0), 0u) << e;
    // The first cast stops the renderer (Stop answered at 28 s, the state
    // read at 42 s); the second finds it stopped, past its bound already.
    EXPECT_NE(e.find(bound == 1000 ? " ms, before GetProtocolInfo: no action refused"
                                   : " ms, before GetProtocolInfo: Stop: ok"),
              std::string::npos) << e;
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NET);
  }
  // Null puts the setting's default back, so the last cast runs with the bound a caller gets
  // without configuring anything.
  ASSERT_EQ(lqdmc_config("cast_deadline_ms", nullptr), 0);
  uint64_t t0 = g_fake_ms;
  EXPECT_EQ(lqdmc_cast_media("uuid:picky-slow", URL, "video/mp4", "", 0), LQDMC_E_NET);
  // Again 30000 ms and one answer. The renderer is stopped and unlocked by now, so the road is
  // another one: state at 14 s, Sink list at 28 s, the first refused document at 42 s.
  EXPECT_LE(g_fake_ms - t0, 44000u);
}

// The library's own cost of a casting command: the time from the export's
// entry to the transport's http_post call, plus the time from that call's
// return to the export's result.  Casting waits on the renderer for
// milliseconds, so the renderer's time is left out: an in-memory transport
// answers at once and stamps its entry and exit, and only the time outside
// it is counted (manual timing, per call).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "lqdmc.h"
#include "velkor-io.h"

namespace {

using clk = std::chrono::steady_clock;

const char UDN[] = "uuid:5f9ec1b3-ed59-1900-4530-00a0dea3c102";
const char LOCATION[] = "http://192.168.1.42:49152/description.xml";

// The description of a typical renderer: the three services, version 1.
const char DESC[] =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
    "<friendlyName>Living room</friendlyName><manufacturer>Acme</manufacturer>"
    "<modelName>Renderer</modelName><UDN>uuid:5f9ec1b3-ed59-1900-4530-00a0dea3c102</UDN>"
    "<serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
    "<controlURL>/RenderingControl/ctrl</controlURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
    "<controlURL>/ConnectionManager/ctrl</controlURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
    "<controlURL>/AVTransport/ctrl</controlURL></service>"
    "</serviceList></device></root>";

const char REPLY[] =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
    "LOCATION: http://192.168.1.42:49152/description.xml\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "USN: uuid:5f9ec1b3-ed59-1900-4530-00a0dea3c102::urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "\r\n";

// The answer the renderer gives, as a typical renderer writes it.
std::string answer(const char *action, const char *svc, const char *inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                     "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                     "<u:") +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" + svc + "\">" + inner +
         "</u:" + action + "Response></s:Body></s:Envelope>";
}

struct stamp_io {
  std::string body;          // the answer to every POST...
  std::map<std::string, std::string> by_action;  // ...unless its action has one here
  clk::time_point in, out;   // last callback's entry and exit
  clk::duration inside{};    // time spent inside callbacks during one call
};
stamp_io g_io;

int io_get(void *, const char *url, char **body, long *code, char **) {
  if (std::strcmp(url, LOCATION) != 0) return -1;
  *body = strdup(DESC);
  *code = 200;
  return 0;
}

int io_post(void *, const char *, const char *, const char *ct, char **body, long *code, char **) {
  clk::time_point in = clk::now();
  const std::string *b = &g_io.body;
  if (!g_io.by_action.empty()) {
    const char *hash = std::strrchr(ct, '#');
    std::string action = hash ? std::string(hash + 1, std::strcspn(hash + 1, "\"")) : "";
    auto it = g_io.by_action.find(action);
    if (it != g_io.by_action.end()) b = &it->second;
  }
  *body = static_cast<char *>(std::malloc(b->size() + 1));
  std::memcpy(*body, b->c_str(), b->size() + 1);
  *code = 200;
  g_io.inside += clk::now() - in;
  return 0;
}

void io_free(void *, void *p) { std::free(p); }

const velkor_io IO = {nullptr, io_get, io_post, io_free};

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  lqdmc_set_io(&IO);
  if (lqdmc_fake_ssdp(REPLY, nullptr) != 0 || lqdmc_cast_allow(UDN) != 0) std::abort();
}

// Runs op once per iteration and counts the time outside the transport.
template <class F>
void run(benchmark::State &state, const std::string &body, F op) {
  setup_once();
  g_io.body = body;
  g_io.by_action.clear();
  for (auto _ : state) {
    g_io.inside = {};
    clk::time_point t0 = clk::now();
    int rc = op();
    clk::time_point t1 = clk::now();
    if (rc < 0) {
      state.SkipWithError(lqdmc_last_error());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0 - g_io.inside).count());
  }
}

void BM_set_uri_1k(benchmark::State &state) {
  // A 1 KiB media URL with a query, as a media server hands out, and a title
  // that needs escaping.
  std::string url = "http://192.168.1.20:8200/MediaItems/4711.mkv?token=";
  while (url.size() < 1024) url += "a1b2c3d4e5&amp=";
  url.resize(1024);
  run(state, answer("SetAVTransportURI", "AVTransport:1", ""), [&] {
    return lqdmc_cast_set_uri(UDN, url.c_str(), "video/x-matroska", "Film & \"Friends\" (2024)");
  });
}
BENCHMARK(BM_set_uri_1k)->UseManualTime();

void BM_play(benchmark::State &state) {
  run(state, answer("Play", "AVTransport:1", ""), [] { return lqdmc_cast_play(UDN); });
}
BENCHMARK(BM_play)->UseManualTime();

void BM_seek(benchmark::State &state) {
  run(state, answer("Seek", "AVTransport:1", ""), [] { return lqdmc_cast_seek(UDN, 3725); });
}
BENCHMARK(BM_seek)->UseManualTime();

void BM_state(benchmark::State &state) {
  run(state,
      answer("GetTransportInfo", "AVTransport:1",
             "<CurrentTransportState>PLAYING</CurrentTransportState>"
             "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"),
      [] { return lqdmc_cast_state(UDN); });
}
BENCHMARK(BM_state)->UseManualTime();

// Two exchanges: the figure is the library's share of both.
void BM_position(benchmark::State &state) {
  int pos, dur;
  run(state,
      answer("GetPositionInfo", "AVTransport:1",
             "<Track>1</Track><TrackDuration>1:32:05</TrackDuration>"
             "<TrackMetaData>NOT_IMPLEMENTED</TrackMetaData><TrackURI>http://h/v.mkv</TrackURI>"
             "<RelTime>0:12:34.500</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime>"
             "<RelCount>2147483647</RelCount><AbsCount>2147483647</AbsCount>"),
      [&] { return lqdmc_cast_position(UDN, &pos, &dur); });
}
BENCHMARK(BM_position)->UseManualTime();

void BM_volume_get(benchmark::State &state) {
  run(state, answer("GetVolume", "RenderingControl:1", "<CurrentVolume>35</CurrentVolume>"),
      [] { return lqdmc_cast_volume(UDN, -1); });
}
BENCHMARK(BM_volume_get)->UseManualTime();

void BM_volume_set(benchmark::State &state) {
  run(state, answer("SetVolume", "RenderingControl:1", ""),
      [] { return lqdmc_cast_volume(UDN, 40); });
}
BENCHMARK(BM_volume_set)->UseManualTime();

// A Sink list of 40 formats, about 4 KB, as a television lists them.
void BM_sink_check(benchmark::State &state) {
  std::string sink;
  const char *const mimes[] = {"video/mp4", "video/x-matroska", "video/mpeg", "audio/mpeg",
                               "audio/mp4", "image/jpeg", "audio/L16;rate=44100;channels=2",
                               "video/x-msvideo"};
  for (int i = 0; i < 40; i++) {
    if (i) sink += ',';
    sink += std::string("http-get:*:") + mimes[i % 8] + ":DLNA.ORG_PN=P" + std::to_string(i) +
            ";DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  }
  run(state, answer("GetProtocolInfo", "ConnectionManager:1",
                    ("<Source></Source><Sink>" + sink + "</Sink>").c_str()),
      [] { return lqdmc_sink_check(UDN, "http-get:*:video/x-msvideo"); });
}
BENCHMARK(BM_sink_check)->UseManualTime();

// The answers of a renderer playing a song: its state, its position with
// the track's metadata (about 700 bytes of escaped DIDL-Lite), its volume
// and mute, and its transport actions.
void now_playing_answers() {
  g_io.by_action = {
      {"GetTransportInfo",
       answer("GetTransportInfo", "AVTransport:1",
              "<CurrentTransportState>PLAYING</CurrentTransportState>"
              "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>")},
      {"GetPositionInfo",
       answer("GetPositionInfo", "AVTransport:1",
              "<Track>1</Track><TrackDuration>0:09:22</TrackDuration><TrackMetaData>"
              "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
              "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
              "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;"
              "&lt;item id=&quot;64$1$2&quot; parentID=&quot;64$1&quot; restricted=&quot;1&quot;&gt;"
              "&lt;dc:title&gt;So What&lt;/dc:title&gt;&lt;upnp:artist&gt;Miles Davis&lt;/upnp:artist&gt;"
              "&lt;upnp:album&gt;Kind of Blue&lt;/upnp:album&gt;"
              "&lt;upnp:albumArtURI&gt;http://192.168.1.20:8200/AlbumArt/17-4711.jpg&lt;/upnp:albumArtURI&gt;"
              "&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;"
              "&lt;res protocolInfo=&quot;http-get:*:audio/flac:*&quot; size=&quot;61234567&quot;&gt;"
              "http://192.168.1.20:8200/MediaItems/4711.flac&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"
              "</TrackMetaData><TrackURI>http://192.168.1.20:8200/MediaItems/4711.flac</TrackURI>"
              "<RelTime>0:02:13</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime>"
              "<RelCount>2147483647</RelCount><AbsCount>2147483647</AbsCount>")},
      {"GetVolume", answer("GetVolume", "RenderingControl:1", "<CurrentVolume>35</CurrentVolume>")},
      {"GetMute", answer("GetMute", "RenderingControl:1", "<CurrentMute>0</CurrentMute>")},
      {"GetCurrentTransportActions",
       answer("GetCurrentTransportActions", "AVTransport:1", "<Actions>Pause,Stop,Seek,Next,Previous</Actions>")},
  };
}

// One poll of a renderer whose actions are known: four exchanges.
void BM_poll(benchmark::State &state) {
  setup_once();
  now_playing_answers();
  if (!lqdmc_cast_poll(UDN)[0]) std::abort();  // reads the actions once
  for (auto _ : state) {
    g_io.inside = {};
    clk::time_point t0 = clk::now();
    const char *j = lqdmc_cast_poll(UDN);
    clk::time_point t1 = clk::now();
    if (!j[0]) {
      state.SkipWithError(lqdmc_last_error());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0 - g_io.inside).count());
  }
  g_io.by_action.clear();
}
BENCHMARK(BM_poll)->UseManualTime();

// What the same screen cost before: state, position (two exchanges),
// volume and mute, five exports and five exchanges, no metadata.
void BM_poll_by_five_exports(benchmark::State &state) {
  setup_once();
  now_playing_answers();
  int pos, dur;
  for (auto _ : state) {
    g_io.inside = {};
    clk::time_point t0 = clk::now();
    int rc = lqdmc_cast_state(UDN);
    if (rc >= 0) rc = lqdmc_cast_position(UDN, &pos, &dur);
    if (rc >= 0) rc = lqdmc_cast_volume(UDN, -1);
    if (rc >= 0) rc = lqdmc_cast_mute(UDN, -1);
    clk::time_point t1 = clk::now();
    if (rc < 0) {
      state.SkipWithError(lqdmc_last_error());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0 - g_io.inside).count());
  }
  g_io.by_action.clear();
}
BENCHMARK(BM_poll_by_five_exports)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

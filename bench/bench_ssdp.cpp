// ssdp_parse_packet over a set of search replies and NOTIFYs shaped like
// those of common servers and renderers, in ns per packet.  Beside it, the
// same classification done with one hdr() lookup per header, which is the
// obvious way to write it and the figure the single pass is meant to beat.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "discovery/ssdp.h"

namespace {

// Adjacent string literals join into one datagram, and the commas alone separate the entries, so
// dropping one would silently merge two packets. The set holds five 200 replies, three alive
// NOTIFYs, one byebye and one M-SEARCH, so most branches of the classification are reached in
// every round.
const char *const PACKETS[] = {
    // MiniDLNA search reply.
    "HTTP/1.1 200 OK\r\n"
    "CACHE-CONTROL: max-age=1810\r\n"
    "DATE: Tue, 04 Jun 2024 18:22:31 GMT\r\n"
    "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "USN: uuid:4d696e69-444c-164e-9d41-b827eb1e2f3a::urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "EXT:\r\n"
    "SERVER: Linux/6.1.21 DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.3\r\n"
    "LOCATION: http://192.168.1.20:8200/rootDesc.xml\r\n"
    "Content-Length: 0\r\n\r\n",
    // Media server on a NAS or a desktop, mixed-case names.
    "HTTP/1.1 200 OK\r\n"
    "Cache-Control: max-age=1800\r\n"
    "Ext: \r\n"
    "Location: http://192.168.1.10:32469/DeviceDescription.xml\r\n"
    "Server: Linux/5.15 UPnP/1.0 MediaServer/1.0\r\n"
    "St: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "Usn: uuid:0c2f3a1e-8b9d-4e5f-a6b7-c8d9e0f1a2b3::urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "Content-Length: 0\r\n\r\n",
    // Renderer built on a UPnP stack with lower-case headers and UPnP 1.1 extras.
    "HTTP/1.1 200 OK\r\n"
    "cache-control: max-age=1800\r\n"
    "date: Tue, 04 Jun 2024 18:22:32 GMT\r\n"
    "ext:\r\n"
    "location: http://192.168.1.42:49152/description.xml\r\n"
    "server: Linux/4.9.113 UPnP/1.0 GUPnP/1.2.4\r\n"
    "st: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "usn: uuid:5f9ec1b3-ed59-1900-4530-00a0dea3c102::urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "bootid.upnp.org: 17\r\n"
    "configid.upnp.org: 1\r\n"
    "content-length: 0\r\n\r\n",
    // Television answering ssdp:all with its root device.
    "HTTP/1.1 200 OK\r\n"
    "CACHE-CONTROL: max-age=1800\r\n"
    "DATE: Tue, 04 Jun 2024 18:22:33 GMT\r\n"
    "EXT:\r\n"
    "LOCATION: http://192.168.1.55:9197/dmr\r\n"
    "SERVER: SHP, UPnP/1.0, Samsung UPnP SDK/1.0\r\n"
    "ST: upnp:rootdevice\r\n"
    "USN: uuid:0a8b9c7d-0066-1000-8a3e-f47b095e1d22::upnp:rootdevice\r\n"
    "Content-Length: 0\r\n"
    "BOOTID.UPNP.ORG: 31\r\n"
    "CONFIGID.UPNP.ORG: 7\r\n\r\n",
    // Desktop media player's server.
    "HTTP/1.1 200 OK\r\n"
    "ST: urn:schemas-upnp-org:service:ContentDirectory:1\r\n"
    "USN: uuid:8b5f5d12-4a8c-4b1e-9d6e-3c2a1b0f9e8d::urn:schemas-upnp-org:service:ContentDirectory:1\r\n"
    "Location: http://192.168.1.30:2869/upnphost/udhisapi.dll?content=uuid:8b5f5d12-4a8c-4b1e-9d6e-3c2a1b0f9e8d\r\n"
    "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
    "01-NLS: 7f1c2c1d2e3f4a5b6c7d8e9f0a1b2c3d\r\n"
    "Cache-Control: max-age=900\r\n"
    "Server: Microsoft-Windows/10.0 UPnP/1.0 UPnP-Device-Host/1.0\r\n"
    "Ext: \r\n\r\n",
    // Speaker NOTIFY alive.
    "NOTIFY * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "CACHE-CONTROL: max-age = 1800\r\n"
    "LOCATION: http://192.168.1.33:1400/xml/device_description.xml\r\n"
    "NT: urn:schemas-upnp-org:device:ZonePlayer:1\r\n"
    "NTS: ssdp:alive\r\n"
    "SERVER: Linux UPnP/1.0 Sonos/79.1-52020 (ZPS9)\r\n"
    "USN: uuid:RINCON_48A6B8E0A1B201400::urn:schemas-upnp-org:device:ZonePlayer:1\r\n"
    "X-RINCON-HOUSEHOLD: Sonos_abcdefghijklmnopqrstuvwxyz\r\n"
    "X-RINCON-BOOTSEQ: 112\r\n"
    "BOOTID.UPNP.ORG: 112\r\n"
    "X-RINCON-WIFIMODE: 0\r\n"
    "X-RINCON-VARIANT: 1\r\n"
    "HOUSEHOLD.SMARTSPEAKER.AUDIO: Sonos_abcdefghijklmnopqrstuvwxyz.AbCdEfGhIj\r\n\r\n",
    // Media server NOTIFY alive for its root device.
    "NOTIFY * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "CACHE-CONTROL: max-age=1810\r\n"
    "LOCATION: http://192.168.1.20:8200/rootDesc.xml\r\n"
    "SERVER: Linux/6.1.21 DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.3\r\n"
    "NT: upnp:rootdevice\r\n"
    "USN: uuid:4d696e69-444c-164e-9d41-b827eb1e2f3a::upnp:rootdevice\r\n"
    "NTS: ssdp:alive\r\n\r\n",
    // Streaming stick NOTIFY alive for a service.
    "NOTIFY * HTTP/1.1\r\n"
    "Host: 239.255.255.250:1900\r\n"
    "Cache-Control: max-age=300\r\n"
    "NT: urn:schemas-upnp-org:service:AVTransport:1\r\n"
    "NTS: ssdp:alive\r\n"
    "Location: http://192.168.1.61:8060/dial/dd.xml\r\n"
    "USN: uuid:29600009-5406-1005-8080-1234567890ab::urn:schemas-upnp-org:service:AVTransport:1\r\n"
    "Server: Roku/12.5.0 UPnP/1.0 Roku/12.5.0\r\n\r\n",
    // NOTIFY byebye.
    "NOTIFY * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "NT: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "NTS: ssdp:byebye\r\n"
    "USN: uuid:5f9ec1b3-ed59-1900-4530-00a0dea3c102::urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "BOOTID.UPNP.ORG: 17\r\n"
    "CONFIGID.UPNP.ORG: 1\r\n\r\n",
    // Another control point's M-SEARCH, which every listener also hears.
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:dial-multiscreen-org:service:dial:1\r\n"
    "USER-AGENT: Android/14 UPnP/1.1 Player/3.2\r\n\r\n",
};

// Holds its own copy with a known size, so the timed loop passes a length without calling strlen.
struct packet {
  std::string text;
};

const std::vector<packet> &packets() {
  // Built once, on the first call, and shared by both benchmarks; the agreement check in run()
  // makes that call before timing begins.
  static const std::vector<packet> v = [] {
    std::vector<packet> out;
    for (const char *p : PACKETS) out.push_back({p});
    return out;
  }();
  return v;
}

// The same classification with one full scan per header.
int five_pass(const char *pkt, size_t n, ssdp_reply *r) {
  // Fields that a packet does not carry must read as zero, and run() compares whole structs with
  // memcmp, so padding and the bytes behind each string count too.
  std::memset(r, 0, sizeof *r);
  // A counter that is absent or malformed keeps SSDP_NO_ID, while a header holding "0" is stored
  // as a real 0.
  r->boot_id = r->config_id = SSDP_NO_ID;
  // The length test has to come first: the start-line comparisons below look at seven bytes of
  // pkt. Both bounds are inclusive.
  if (!pkt || n < SSDP_MIN_PACKET || n > SSDP_MAX_PACKET) return SSDP_NONE;
  auto counters = [&](void) {
    for (auto [name, out] : {std::pair{"BOOTID.UPNP.ORG", &r->boot_id}, std::pair{"CONFIGID.UPNP.ORG", &r->config_id}}) {
      size_t len = 0;
      const char *v = hdr(pkt, n, name, &len);
      // Accepts one to ten decimal digits and nothing else. The cap means strtoll sees at most
      // 9999999999, which fits a long long. "112" gives 112; "-1" or "1a" is skipped and leaves
      // the field as it was.
      if (!v || !len || len > 10 || std::string(v, len).find_first_not_of("0123456789") != std::string::npos)
        continue;
      *out = std::strtoll(std::string(v, len).c_str(), nullptr, 10);
    }
  };
  // Yields SSDP_DEFAULT_MAX_AGE when the header is missing, has no '=' or names an age outside the
  // accepted range; an odd value never rejects the packet.
  auto max_age = [&](void) {
    size_t len = 0;
    const char *v = hdr(pkt, n, "CACHE-CONTROL", &len);
    int age = SSDP_DEFAULT_MAX_AGE;
    if (v) {
      const char *eq = static_cast<const char *>(std::memchr(v, '=', len));
      if (eq) {
        // The value is not terminated inside the packet, so it is copied up to its end before
        // strtol reads it. strtol skips leading blanks, so "max-age = 1800" gives 1800 just as
        // "max-age=1800" does.
        long x = std::strtol(std::string(eq + 1, v + len).c_str(), nullptr, 10);
        if (x >= SSDP_MIN_MAX_AGE && x <= SSDP_MAX_MAX_AGE) age = static_cast<int>(x);
      }
    }
    return age;
  };
  // Each hdr() call below overwrites this length, so it must be tested and used before the next
  // lookup.
  size_t len = 0;
  if (str_nieq(pkt, "HTTP/1.", 7)) {
    // A response without 200 is ignored as SSDP_NONE; SSDP_BAD_REPLY is kept for a 200 reply whose
    // required headers are missing or too long.
    if (!memmem(pkt, n, " 200 ", 5)) return SSDP_NONE;
    const char *v = hdr(pkt, n, "ST", &len);
    if (!v || len >= SSDP_ST_CAP) return SSDP_BAD_REPLY;
    copy_field(r->st, std::string_view(v, len));
    v = hdr(pkt, n, "USN", &len);
    if (!v || len >= SSDP_USN_CAP) return SSDP_BAD_REPLY;
    copy_field(r->usn, std::string_view(v, len));
    v = hdr(pkt, n, "LOCATION", &len);
    // Unlike ST and USN, which may be empty here, a reply's LOCATION must have content.
    if (!v || !len || len >= SSDP_LOCATION_CAP) return SSDP_BAD_REPLY;
    copy_field(r->location, std::string_view(v, len));
    r->max_age_s = max_age();
    counters();
    return SSDP_REPLY;
  }
  if (str_nieq(pkt, "NOTIFY ", 7)) {
    const char *v = hdr(pkt, n, "NTS", &len);
    if (!v) return SSDP_NONE;
    // Testing the exact length first turns the prefix comparison into a full match, so
    // "ssdp:alive2", with 11 characters, is not taken for alive.
    bool alive = len == 10 && str_nieq(v, "ssdp:alive", 10);
    bool update = len == 11 && str_nieq(v, "ssdp:update", 11);
    if (!alive && !update && !(len == 11 && str_nieq(v, "ssdp:byebye", 11))) return SSDP_NONE;
    v = hdr(pkt, n, "NT", &len);
    if (!v || len >= SSDP_ST_CAP) return SSDP_NONE;
    copy_field(r->st, std::string_view(v, len));
    v = hdr(pkt, n, "USN", &len);
    // In a NOTIFY a missing or overlong USN leaves the field empty and the packet still counts,
    // where a search reply would be refused.
    if (v && len < SSDP_USN_CAP) copy_field(r->usn, std::string_view(v, len));
    counters();
    // A byebye returns before LOCATION and max-age are looked up, so location stays empty and
    // max_age_s stays 0.
    if (!alive && !update) return SSDP_BYEBYE;
    v = hdr(pkt, n, "LOCATION", &len);
    if (v && len < SSDP_LOCATION_CAP) copy_field(r->location, std::string_view(v, len));
    // An update carries its location but leaves max_age_s at 0; the cache lifetime is read for
    // alive and for search replies.
    if (update) return SSDP_UPDATE;
    r->max_age_s = max_age();
    return SSDP_ALIVE;
  }
  // Other start lines end here, such as the M-SEARCH in the set.
  return SSDP_NONE;
}

// The parser is a template argument, so each instance calls a function fixed at compile time and
// both are timed by the same loop.
template <int (*Parse)(const char *, size_t, ssdp_reply *)>
void run(benchmark::State &state) {
  const std::vector<packet> &set = packets();
  ssdp_reply r;
  // Both parsers must agree on every packet before their times mean
  // anything.
  for (const packet &p : set) {
    // Left uninitialised on purpose of the comparison: each parser has to fill its whole result,
    // since a stray byte in either one makes memcmp differ and skips the benchmark.
    ssdp_reply a, b;
    if (ssdp_parse_packet(p.text.data(), p.text.size(), &a) !=
            five_pass(p.text.data(), p.text.size(), &b) ||
        std::memcmp(&a, &b, sizeof a) != 0) {
      state.SkipWithError("parsers disagree");
      return;
    }
  }
  for (auto _ : state) {
    for (const packet &p : set) {
      int kind = Parse(p.text.data(), p.text.size(), &r);
      benchmark::DoNotOptimize(kind);
      // Keeps the stored fields observable, so the copying into r cannot be dropped as dead work.
      benchmark::DoNotOptimize(r);
    }
  }
  // One iteration goes through the whole set, so ten packets are counted for each.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
  // kIsRate divides the packet count by the elapsed time and kInvert turns that into seconds per
  // packet. For example, 1000 iterations are 10000 packets; in 0.002 s that is 5 million a second,
  // inverted to 2e-7 s, or 200 ns.
  state.counters["ns_per_packet"] = benchmark::Counter(
      static_cast<double>(state.iterations() * set.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ssdp_parse_packet(benchmark::State &state) { run<ssdp_parse_packet>(state); }
void BM_ssdp_five_pass_hdr(benchmark::State &state) { run<five_pass>(state); }

BENCHMARK(BM_ssdp_parse_packet);
BENCHMARK(BM_ssdp_five_pass_hdr);

}  // namespace

BENCHMARK_MAIN();

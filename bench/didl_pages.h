// Generated browse results for the benchmarks: 16 DIDL-Lite pages of 256
// objects each (4,096 objects), shaped like what real media servers return
// (the usual namespaces, containers mixed with items, several res elements
// per item with long URLs and DLNA protocolInfo, titles with entities and
// UTF-8), and the same pages each wrapped in a SOAP BrowseResponse whose
// Result carries the page escaped, as servers send it.  Deterministic: the
// same bytes on every run and machine.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace didl_bench {

constexpr int PAGES = 16;
constexpr int OBJECTS_PER_PAGE = 256;

// Small deterministic generator so the pages need no seed from outside.
struct lcg {
  uint32_t s;
  uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

inline void escape_into(std::string &out, const std::string &in) {
  out.reserve(out.size() + in.size() + in.size() / 3);
  for (char c : in) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

inline void add_fmt(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline void add_fmt(std::string &out, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Page p (0 to PAGES - 1) of the folder "64$2$1".
inline std::string didl_page(int p) {
  static const char *const titles[] = {
      "Caf\xc3\xa9 del Mar &amp; Friends",
      "Les Mis\xc3\xa9rables (Live) &quot;10th Anniversary&quot;",
      "Rock &amp; Roll Hall &lt;Classics&gt;",
      "\xe6\x9d\xb1\xe4\xba\xac Story \xe2\x80\x94 Director&apos;s Cut",
      "Sm\xc3\xb6rg\xc3\xa5sbord, Vol. 2",
      "Na\xc3\xafve Melody &#8211; Remastered",
      "Holiday Trip 2019 &#x2014; Beach",
      "The Long Road Home",
  };
  static const char *const artists[] = {"Bj\xc3\xb6rk", "Sigur R\xc3\xb3s", "Simon &amp; Garfunkel",
                                        "Mot\xc3\xb6rhead", "The Beatles", "Daft Punk"};
  static const char *const genres[] = {"Rock", "Pop", "Electronic", "Jazz &amp; Blues", "Classical"};
  lcg r{static_cast<uint32_t>(0x9e3779b9u ^ static_cast<uint32_t>(p) * 2654435761u)};
  std::string s;
  s.reserve(150000);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
       "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
       "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
       "xmlns:sec=\"http://www.sec.co.kr/\">\n";
  const char *host = "http://192.168.1.20:8200";
  for (int i = 0; i < OBJECTS_PER_PAGE; i++) {
    unsigned id = static_cast<unsigned>(p * OBJECTS_PER_PAGE + i);
    const char *title = titles[r.below(8)];
    if (i % 16 == 0) {
      add_fmt(s,
              "<container id=\"64$2$1$%u\" parentID=\"64$2$1\" restricted=\"1\" searchable=\"1\" "
              "childCount=\"%u\"><dc:title>%s %u</dc:title>"
              "<upnp:class>object.container.album.musicAlbum</upnp:class>"
              "<upnp:artist>%s</upnp:artist>"
              "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">%s/transcoder/jpegtnscaler.cgi/folderart/%u.jpg"
              "</upnp:albumArtURI></container>\n",
              id, r.below(40) + 1, title, id, artists[r.below(6)], host, id);
      continue;
    }
    bool video = r.below(3) == 0;
    add_fmt(s, "<item id=\"64$2$1$%u\" parentID=\"64$2$1\" restricted=\"1\">", id);
    add_fmt(s, "<dc:title>%s #%u</dc:title>", title, id);
    if (video) {
      s += "<upnp:class>object.item.videoItem.movie</upnp:class>";
      add_fmt(s, "<upnp:genre>%s</upnp:genre>", genres[r.below(5)]);
      add_fmt(s,
              "<res size=\"%u%05u\" duration=\"1:%02u:%02u.000\" resolution=\"1920x1080\" "
              "protocolInfo=\"http-get:*:video/x-matroska:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000\">%s/MediaItems/%u.mkv</res>",
              r.below(4000) + 1, r.below(100000), r.below(60), r.below(60), host, id);
      add_fmt(s,
              "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO;DLNA.ORG_OP=10;DLNA.ORG_CI=1\">"
              "%s/tc/%u.ts?p=HD&amp;br=8000</res>",
              host, id);
      add_fmt(s,
              "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\">%s/th/%u.jpg</res>",
              host, id);
    } else {
      s += "<upnp:class>object.item.audioItem.musicTrack</upnp:class>";
      add_fmt(s,
              "<upnp:artist>%s</upnp:artist>", artists[r.below(6)]);
      add_fmt(s,
              "<res size=\"%u\" duration=\"0:%02u:%02u.000\" "
              "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\">%s/MediaItems/%u.mp3</res>",
              3000000 + r.below(9000000), r.below(10), r.below(60), host, id);
      add_fmt(s,
              "<res protocolInfo=\"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM\">"
              "%s/tc/%u.lpcm</res>",
              host, id);
    }
    s += "</item>\n";
  }
  s += "</DIDL-Lite>";
  return s;
}

// The page wrapped as a ContentDirectory BrowseResponse.
inline std::string soap_page(const std::string &didl) {
  std::string s;
  s.reserve(didl.size() * 3 / 2 + 1024);
  s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
       "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>";
  escape_into(s, didl);
  add_fmt(s,
          "</Result><NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches>"
          "<UpdateID>17</UpdateID></u:BrowseResponse></s:Body></s:Envelope>\r\n",
          OBJECTS_PER_PAGE, PAGES * OBJECTS_PER_PAGE);
  return s;
}

// The 16 plain pages, built once.
inline const std::vector<std::string> &didl_pages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> v;
    for (int p = 0; p < PAGES; p++) v.push_back(didl_page(p));
    return v;
  }();
  return pages;
}

// The 16 pages wrapped in BrowseResponse envelopes, built once.
inline const std::vector<std::string> &didl_soap_pages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> v;
    for (const std::string &d : didl_pages()) v.push_back(soap_page(d));
    return v;
  }();
  return pages;
}

inline size_t total_bytes(const std::vector<std::string> &v) {
  size_t n = 0;
  for (const std::string &s : v) n += s.size();
  return n;
}

// A listing of PAGES pages of OBJECTS_PER_PAGE objects made of the objects
// of one captured page (a lab server's answer), repeated in turn with ids
// made unique: what the table holds for a large folder of that server.
// Pages hold as many objects as keep them under the reader's limit, at
// most OBJECTS_PER_PAGE, as a browse's halving of its page size would.
inline std::vector<std::string> repeated_pages(const std::string &captured, size_t page_max = 240 * 1024) {
  size_t body = captured.find('>', captured.find("<DIDL-Lite")) + 1;
  size_t end = captured.rfind("</DIDL-Lite>");
  std::string head = captured.substr(0, body);
  std::vector<std::string> objects;
  for (size_t at = body; at < end;) {
    size_t a = captured.find("<item", at), c = captured.find("<container", at);
    size_t start = a < c ? a : c;
    if (start >= end) break;
    const char *close = a < c ? "</item>" : "</container>";
    size_t stop = captured.find(close, start);
    if (stop == std::string::npos) break;
    stop += std::char_traits<char>::length(close);
    objects.push_back(captured.substr(start, stop - start));
    at = stop;
  }
  std::vector<std::string> pages;
  if (objects.empty()) return pages;
  size_t biggest = 0;
  for (const std::string &o : objects) biggest = o.size() > biggest ? o.size() : biggest;
  int per_page = OBJECTS_PER_PAGE;
  while (per_page > 1 && static_cast<size_t>(per_page) * (biggest + 16) + head.size() > page_max) per_page /= 2;
  int n = 0;
  for (int p = 0; p < PAGES * OBJECTS_PER_PAGE / per_page; p++) {
    std::string s = head + "\n";
    for (int i = 0; i < per_page; i++, n++) {
      std::string o = objects[static_cast<size_t>(n) % objects.size()];
      size_t id = o.find(" id=\"");
      if (id != std::string::npos) o.insert(id + 5, std::to_string(n) + "-");
      s += o + "\n";
    }
    pages.push_back(s + "</DIDL-Lite>\n");
  }
  return pages;
}

}  // namespace didl_bench

// A plain DIDL-Lite reader written straight from the documented rules,
// event by event through xml_next and xml_attr, with no shortcut of any
// kind.  didl_parse takes several shortcuts for speed (resources that no
// record can take are not copied, lengths come from the reader, the
// protocolInfo is split once); the tests and the fuzz target compare its
// records with these, field by field, to show that none of them changes a
// result.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "content/didl.h"
#include "markup/xml.h"

namespace didl_ref {

// One object as the rules describe it.
struct record {
  std::string id, parent, title, klass, date;
  int is_folder = 0, childcount = 0;
  std::string res_url, res_mime, res_protocol, res_duration, res_resolution, res_protocol_info;
  long long res_size = -1;
  // Every usable resource offered, in document order, the first
  // DIDL_MAX_RES of them: the playable one is chosen among these once the
  // object is read (settle).
  struct offered {
    std::string pi, url, size, dur, resol;
    bool sub;
  };
  std::vector<offered> all;
  std::vector<std::pair<std::string, std::string>> subs;  // url, mime
};

struct outcome {
  int rc = 0;            // the new record count or -1
  std::string err;       // the message when rc is -1
  bool partial = false;  // the table refused an object
  std::vector<record> items;
};

// Every cut falls between characters.
inline std::string cut(const std::string &s, size_t max) {
  return s.size() > max ? s.substr(0, utf8_keep(s.data(), s.size(), max)) : s;
}

inline std::string cut(const char *s, size_t max) { return cut(std::string(s ? s : ""), max); }

inline bool has(const std::string &hay, const char *needle) { return hay.find(needle) != std::string::npos; }

inline void split_protocol_info(const std::string &pi, std::string &proto, std::string &mime) {
  size_t c1 = pi.find(':');
  size_t c2 = c1 == std::string::npos ? c1 : pi.find(':', c1 + 1);
  size_t c3 = c2 == std::string::npos ? c2 : pi.find(':', c2 + 1);
  mime.clear();
  if (c3 == std::string::npos) {
    proto = cut(pi, DIDL_PROTO_MAX);
    return;
  }
  proto = cut(pi.substr(0, c1), DIDL_PROTO_MAX);
  mime = cut(pi.substr(c1 + 1, c3 - c1 - 1), DIDL_MIME_MAX);
  size_t c = mime.find(':');
  if (!mime.empty() && mime[0] == '*' && c != std::string::npos && c + 1 < mime.size()) mime = mime.substr(c + 1);
}

inline long long size_of(const std::string &s) {
  if (s.empty()) return 0;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || errno == ERANGE || v < 0) return 0;
  return v;
}

inline int count_of(const char *s) {
  if (!s) return 0;
  char *end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || v <= 0) return 0;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

inline void add_sub(record &r, const std::string &url, const std::string &mime) {
  if (r.subs.size() < static_cast<size_t>(DIDL_MAX_SUBS)) r.subs.emplace_back(cut(url, DIDL_URL_MAX), cut(mime, DIDL_MIME_MAX));
}

inline void offer(record &r, const std::string &pi, const std::string &url, const std::string &size,
                  const std::string &dur, const std::string &resol, bool is_sub) {
  std::string proto, mime;
  split_protocol_info(pi, proto, mime);
  if (is_sub) add_sub(r, url, mime);
  // Subtitles and resources of other protocols are kept among the object's
  // resources too, though never chosen.
  if (r.all.size() < static_cast<size_t>(DIDL_MAX_RES)) r.all.push_back({pi, url, size, dur, resol, is_sub});
}

inline std::string lower(std::string v) {
  for (char &c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return v;
}

// Chooses the record's playable resource: within the object's media class
// (audio, video or image by its class; a MIME type of none of these counts
// as the object's), never a thumbnail (a _TN/_SM profile, or an image of an
// audio or video object) for audio or video, a full-size profile before a
// thumbnail one, an original before a transcode (DLNA.ORG_CI=1), then
// strictly larger; with no candidate, the first HTTP non-thumbnail
// resource unless a later one is strictly larger.
inline void settle(record &r) {
  std::string cls = r.klass.rfind("object.item.audioItem", 0) == 0   ? "audio"
                    : r.klass.rfind("object.item.videoItem", 0) == 0 ? "video"
                    : r.klass.rfind("object.item.imageItem", 0) == 0 ? "image"
                                                                     : "";
  // 0 never, 1 only when nothing of the class is there, 2 a candidate.
  auto standing = [&](const record::offered &o, bool &thumb_pn, bool &transcode) {
    std::string proto, mime;
    split_protocol_info(o.pi, proto, mime);
    thumb_pn = transcode = false;
    if (o.sub || proto.size() < 8 || strncasecmp(proto.c_str(), "http-get", 8) != 0) return 0;
    std::vector<std::string> f;
    size_t at = 0;
    for (int k = 0; k < 3; k++) {
      size_t c = o.pi.find(':', at);
      if (c == std::string::npos) break;
      f.push_back(o.pi.substr(at, c - at));
      at = c + 1;
    }
    f.push_back(o.pi.substr(at));
    std::string format = f.size() > 2 ? f[2] : "", info = f.size() > 3 ? f[3] : "";
    std::string top = lower(format.substr(0, format.find('/')));
    if (format.find("subrip") != std::string::npos) top = "text";  // application/x-subrip
    // A parameter given twice counts as first given.
    bool pn_seen = false, ci_seen = false;
    for (size_t b = 0; b <= info.size();) {
      size_t e = info.find(';', b);
      if (e == std::string::npos) e = info.size();
      std::string p = info.substr(b, e - b);
      if (p.rfind("DLNA.ORG_PN=", 0) == 0 && !pn_seen) {
        pn_seen = true;
        std::string end = p.size() >= 15 ? p.substr(p.size() - 3) : "";
        thumb_pn = end == "_TN" || end == "_SM";
      }
      if (p.rfind("DLNA.ORG_CI=", 0) == 0 && !ci_seen) {
        ci_seen = true;
        transcode = p == "DLNA.ORG_CI=1";
      }
      b = e + 1;
    }
    bool av = cls == "audio" || cls == "video";
    if (thumb_pn && cls != "image") return 0;
    if (av && top == "image") return 0;
    if (cls.empty()) return 1;
    if (top == cls || (top != "audio" && top != "video" && top != "image" && top != "text")) return 2;
    return 1;
  };
  int best = -1, best_score = -1;
  long long best_size = 0;
  for (int pass = 2; pass >= 1 && best < 0; pass--) {
    for (size_t k = 0; k < r.all.size(); k++) {
      bool thumb_pn, transcode;
      if (standing(r.all[k], thumb_pn, transcode) != pass) continue;
      int score = pass == 2 ? (thumb_pn ? 0 : 2) + (transcode ? 0 : 1) : 0;
      long long sz = size_of(r.all[k].size);
      if (best < 0 || score > best_score || (score == best_score && sz > best_size))
        best = static_cast<int>(k), best_score = score, best_size = sz;
    }
  }
  if (best < 0) return;
  const record::offered &o = r.all[static_cast<size_t>(best)];
  std::string proto, mime;
  split_protocol_info(o.pi, proto, mime);
  r.res_url = cut(o.url, DIDL_URL_MAX);
  r.res_mime = mime;
  r.res_protocol = proto;
  r.res_protocol_info = cut(o.pi, DIDL_PINFO_MAX);
  r.res_size = best_size;
  r.res_duration = cut(o.dur, DIDL_ATTR_MAX);
  r.res_resolution = cut(o.resol, DIDL_ATTR_MAX);
}

// Reads one text into a table that already holds `start` records and has
// room for `cap`; the outcome holds only the records this text added.
inline outcome parse(const char *didl, int start = 0, int cap = DIDL_MAX_ITEMS) {
  outcome out;
  char err[MSG_CAP] = "";
  xmlrd *x = xml_open(didl, didl ? std::strlen(didl) : 0, err, sizeof err);
  if (!x) {
    out.rc = -1;
    out.err = err;
    return out;
  }
  int count = start;
  record *cur = nullptr;
  bool title = false, klass = false, date = false, res = false, caption = false;
  // A res element is offered once, at its own end tag, to the object it is
  // in; a res start inside another lets the outer one go.
  bool pending = false;
  std::string pinfo, size, dur, resol, url;
  // The whole text of each open element so far, joined from its text
  // events; "begun" once the first has come.
  std::string title_t, klass_t, date_t, caption_t;
  bool title_b = false, klass_b = false, date_b = false, url_b = false, caption_b = false;
  int caption_slot = -1;  // the subtitle the open caption element fills
  auto join = [](std::string &whole, bool &begun, const std::string &t) {
    whole = begun ? whole + t : t;
    begun = true;
  };
  for (;;) {
    const char *name;
    size_t n;
    int ev = xml_next(x, &name, &n);
    if (ev <= 0) {
      if (xml_finish(x, ev, "didl: ", err, sizeof err) == 0) break;
      xml_close(x);
      // The records read before the failure stay, each with its choice.
      for (record &r : out.items) settle(r);
      out.rc = -1;
      out.err = err;
      return out;
    }
    if (ev == 3) {
      if (!cur) continue;
      std::string t(name, n);
      if (title) {
        join(title_t, title_b, t);
        cur->title = cut(title_t, DIDL_TITLE_MAX);
      } else if (klass) {
        join(klass_t, klass_b, t);
        cur->klass = cut(klass_t, DIDL_CLASS_MAX);
      } else if (date) {
        join(date_t, date_b, t);
        cur->date = cut(date_t, DIDL_DATE_MAX);
      } else if (res) {
        join(url, url_b, t);
      } else if (caption) {
        // A subtitle URL that does not fit is no URL: its slot is given up.
        bool first = !caption_b;
        join(caption_t, caption_b, t);
        if (first && caption_t.size() <= DIDL_URL_MAX && cur->subs.size() < static_cast<size_t>(DIDL_MAX_SUBS)) {
          caption_slot = static_cast<int>(cur->subs.size());
          cur->subs.emplace_back(caption_t, "text/srt");
        } else if (caption_slot >= 0 && caption_t.size() > DIDL_URL_MAX) {
          cur->subs.erase(cur->subs.begin() + caption_slot);
          caption_slot = -1;
        } else if (caption_slot >= 0) {
          cur->subs[static_cast<size_t>(caption_slot)].first = caption_t;
        }
      }
      continue;
    }
    std::string local(name, n);
    size_t colon = local.find(':');
    if (colon != std::string::npos) local = local.substr(colon + 1);
    local = cut(local, 63);
    bool object = local == "item" || local == "container";
    if (ev == 1) {
      if (object) {
        title = klass = date = res = caption = pending = false;
        if (count >= cap) {
          out.partial = true;
          cur = nullptr;
          continue;
        }
        record r;
        r.id = cut(xml_attr(x, "id"), DIDL_ID_MAX);
        r.parent = cut(xml_attr(x, "parentID"), DIDL_ID_MAX);
        r.is_folder = local == "container";
        r.klass = r.is_folder ? "object.container.storageFolder" : "";
        r.childcount = count_of(xml_attr(x, "childCount"));
        out.items.push_back(r);
        cur = &out.items.back();
        count++;
        continue;
      }
      if (!cur) continue;
      if (local == "title") title = true, title_b = false;
      else if (local == "class") klass = true, klass_b = false;
      else if (local == "date") date = true, date_b = false;
      else if (local == "CaptionInfo" || local == "CaptionInfoEx") caption = true, caption_b = false, caption_slot = -1;
      else if (local == "res") {
        res = pending = true;
        url_b = false;
        pinfo = cut(xml_attr(x, "protocolInfo"), DIDL_PINFO_MAX);
        size = cut(xml_attr(x, "size"), 31);
        dur = cut(xml_attr(x, "duration"), 39);
        resol = cut(xml_attr(x, "resolution"), 31);
        url.clear();
      }
      continue;
    }
    if (object) {
      cur = nullptr;
      title = klass = date = res = caption = pending = false;
    } else if (local == "title") {
      title = false;
    } else if (local == "class") {
      klass = false;
    } else if (local == "date") {
      date = false;
    } else if (local == "CaptionInfo" || local == "CaptionInfoEx") {
      caption = false;
    } else if (local == "res") {
      if (cur && pending && !url.empty() && url.size() <= DIDL_URL_MAX)
        offer(*cur, pinfo, url, size, dur, resol, has(pinfo, ":text/") || has(pinfo, "application/smil"));
      res = pending = false;
    }
  }
  xml_close(x);
  for (record &r : out.items) settle(r);
  if (out.partial) {
    out.rc = -1;
    out.err = "DIDL over the item cap";
  } else {
    out.rc = count;
  }
  return out;
}

// The differences between record i of the table and a reference record,
// one field name per difference ("" when they agree).  The caller holds
// g_lock.
inline std::string diff(int i, const record &r) {
  std::string d;
  auto text = [&](const char *field, std::string_view got, const std::string &want) {
    if (got != want) d += std::string(field) + " ";
  };
  const didl_record it = item_record(i);
  text("id", it.id, r.id);
  text("parent", it.parent, r.parent);
  text("title", it.title, r.title);
  text("klass", it.klass, r.klass);
  text("date", it.date, r.date);
  if (it.is_folder != r.is_folder) d += "is_folder ";
  if (it.childcount != r.childcount) d += "childcount ";
  text("res_url", it.res_url, r.res_url);
  text("res_mime", it.res_mime, r.res_mime);
  text("res_protocol", it.res_protocol, r.res_protocol);
  text("res_duration", it.res_duration, r.res_duration);
  text("res_resolution", it.res_resolution, r.res_resolution);
  text("res_protocol_info", it.res_protocol_info, r.res_protocol_info);
  if (it.res_size != r.res_size) d += "res_size ";
  if (it.nsub != static_cast<int>(r.subs.size())) {
    d += "nsub ";
  } else {
    for (int k = 0; k < it.nsub; k++) {
      didl_sub s = item_sub(i, k);
      text("sub.url", s.url, r.subs[static_cast<size_t>(k)].first);
      text("sub.mime", s.mime, r.subs[static_cast<size_t>(k)].second);
    }
  }
  return d;
}

}  // namespace didl_ref

// The commands that read a media server's content: ls, tree, show and
// search (discover and info are in cmd_discover.cpp).
#include "commands.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <unordered_set>

#include "devices.h"
#include "host_io.h"
#include "json_read.h"
#include "lib.h"
#include "lqdmc_http.h"
#include "lqdmc.h"
#include "output.h"
#include "rapidjson/document.h"
#include "search.h"

namespace {

// The item table holds 4,096 records: a larger folder is listed in calls
// of at most that many, each from where the one before ended.
constexpr long CALL_MAX = 4096;

struct Listing {
  long shown = 0;        // objects listed
  long next = 0;         // the index after the last one listed
  int total = 0;         // TotalMatches of the last call (0: not reported)
  bool capped = false;   // a call stopped at browse_max_items
  bool repeated = false; // a call brought only objects listed already
};

// One library call of a listing: the records from start, at most count.
using Fetch = std::function<int(long start, long count)>;

Fetch browse_fetch(const Dev &server, const std::string &oid, const std::string &sort = "") {
  return [udn = server.udn, oid, sort](long start, long count) {
    if (sort.empty()) return lq::browse(udn.c_str(), oid.c_str(), (int)start, (int)count, 0);
    auto sorted = lq::browse_sorted();
    if (!sorted) fail_usage("ls", "--sort needs a library with lqdmc_browse_sorted");
    return sorted(udn.c_str(), oid.c_str(), sort.c_str(), (int)start, (int)count, 0);
  };
}

// Lists from offset, at most limit objects (0: to the end), handing the
// records of each call to take; returns 0, or a call's failure code (the
// records of the calls before it have been handed over).  The library
// holds browse_max_items at the running index, so the calls stop there
// however endless the server's pages; a call that brings no object this
// listing has not shown ends it too (a server sending the same objects
// again).
int list_pages(const Fetch &call, long offset, long limit, Listing &l,
               const std::function<void(std::vector<Item> &&)> &take, bool meta = false) {
  l = Listing{};
  l.next = offset;
  std::unordered_set<std::string> seen;
  for (;;) {
    long want = limit > 0 ? std::min(CALL_MAX, limit - l.shown) : CALL_MAX;
    int rc = call(l.next, want);
    if (rc < 0) return rc;
    bool cut = lq::last_code() == LQDMC_E_LIMIT;
    if (rc > 0 || l.total == 0) l.total = lq::total_matches();
    l.next += rc;
    std::vector<Item> fresh;
    for (auto &it : items_now(meta))
      if (seen.insert(it.id).second) fresh.push_back(std::move(it));
    if (rc > 0 && fresh.empty()) {
      l.repeated = true;
      return 0;
    }
    l.shown += (long)fresh.size();
    take(std::move(fresh));
    if (cut) {
      l.capped = true;
      return 0;
    }
    // A short call is the folder's end; a full one is followed by another
    // unless the folder's size says it ended exactly there.
    if (rc < want || (limit > 0 && l.shown >= limit) || (l.total > 0 && l.next >= l.total)) return 0;
    if (l.next > INT_MAX - CALL_MAX) return 0;
  }
}

// What a listing that stopped short says on stderr.
void listing_notes(const Listing &l, long offset, long limit) {
  if (l.capped && l.total > l.shown && l.total < INT_MAX)
    fprintf(stderr, "lqdmc: showing %ld of the %d objects the server reported (the cap is the setting browse_max_items)\n",
            l.shown, l.total);
  else if (l.capped)
    fprintf(stderr, "lqdmc: stopped after %ld objects at the setting browse_max_items (the server reported %s)\n",
            l.shown, l.total >= INT_MAX ? "no end" : l.total <= 0 ? "no total" : ("a total of " + std::to_string(l.total)).c_str());
  else if (l.repeated)
    fprintf(stderr, "lqdmc: the server sent objects listed already; the listing ends after %ld\n", l.shown);
  else if ((offset > 0 || limit > 0) && l.shown > 0 && l.next < l.total)
    fprintf(stderr, "lqdmc: objects %ld to %ld of %d; --offset %ld lists on\n", offset + 1, l.next, l.total, l.next);
}

// The failure of a listing, which ends the program.
// `doing` names what failed ("listing", or "reading" for one object's own
// metadata).
[[noreturn]] void fail_listing(const Dev &server, const std::string &oid, int rc, const char *doing = "listing") {
  int code = browse_code(rc);
  std::string hint;
  if (code == LQDMC_E_UNKNOWN)
    hint = "no object " + oid + " on this server: `lqdmc ls SERVER` shows the ids of the root's children";
  fail_lib(doing + (" " + oid) + " on " + server.name, code, hint, LQDMC_UPNP_CONTENTDIRECTORY);
}

// Lists a whole folder, however many calls it takes; failure ends the
// program.
std::vector<Item> list_folder(const Dev &server, const std::string &oid, Listing &l) {
  std::vector<Item> all;
  int rc;
  {
    ListingProgress p("listing " + server.name + " " + oid);
    rc = list_pages(browse_fetch(server, oid), 0, 0, l, [&](std::vector<Item> &&part) {
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    });
  }
  if (rc < 0) fail_listing(server, oid, rc);
  return all;
}

// ---- ls, tree ------------------------------------------------------------------

std::string shown_duration(const Item &it) {
  long long s = duration_s(it.duration);
  return s >= 0 ? hms(s) : it.duration;
}

bool playable(const std::string &url) {
  for (unsigned char ch : url)
    if (ch < 0x20 || ch == 0x7f) return false;
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

std::vector<std::string> ls_row(const Item &it, bool urls, bool people) {
  std::vector<std::string> row = {item_type(it), it.id, it.title + (it.folder ? "/" : "")};
  if (people) row.insert(row.end(), {it.artist, it.album});
  row.insert(row.end(),
             {shown_duration(it),
              it.folder ? (it.childcount > 0 ? std::to_string(it.childcount) + (it.childcount == 1 ? " entry" : " entries") : "")
                        : human_size(it.size),
              it.mime});
  // The library hands on only http(s) media URLs for playing; others are
  // shown as the server sent them, marked.
  if (urls) row.push_back(it.url.empty() || playable(it.url) ? it.url : "(not played) " + it.url);
  return row;
}

// The table of a listing (ls, search): type, id, title, duration, size and
// MIME type, with urls (-l) the URL, and then for a listing that holds
// music (by its items' class, or their MIME type where a server classes
// every file as a plain object.item) the ARTIST and ALBUM of each track.
Table listing_table(const std::vector<Item> &rows, bool urls) {
  bool people = urls && std::any_of(rows.begin(), rows.end(), [](const Item &it) {
                  bool music = std::string(item_type(it)) == "audio" || it.mime.compare(0, 6, "audio/") == 0;
                  return music && (!it.artist.empty() || !it.album.empty());
                });
  Table t;
  t.cols = {{"TYPE"}, {"ID", false, true, 6}, {"TITLE", false, true, 12}};
  if (people) t.cols.insert(t.cols.end(), {{"ARTIST", false, true, 8}, {"ALBUM", false, true, 8}});
  t.cols.insert(t.cols.end(), {{"DURATION", true}, {"SIZE", true}, {"MIME"}});
  if (urls) t.cols.push_back({"URL", false, true, 16});
  for (const Item &it : rows) t.add(ls_row(it, urls, people));
  return t;
}

}  // namespace

int cmd_ls(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "ls");
  std::string oid = a.pos.size() > 1 ? a.pos[1] : "0";
  long offset = a.has("--offset") ? parse_number("ls", "--offset", a.get("--offset"), 0, INT_MAX - CALL_MAX) : 0;
  long limit = a.has("--limit") ? parse_number("ls", "--limit", a.get("--limit"), 1, INT_MAX) : 0;
  bool urls = a.has("-l");
  std::string sort = a.get("--sort");
  if (a.has("--sort") && sort.empty()) fail_usage("ls", "--sort needs keys, e.g. +dc:title");
  Listing l;
  int rc;
  std::vector<Item> rows;
  {
    // JSON lines leave as each call's records arrive; a table needs them
    // all for its column widths.
    ListingProgress p("listing " + server.name + " " + oid);
    rc = list_pages(
        browse_fetch(server, oid, sort), offset, limit, l,
        [&](std::vector<Item> &&part) {
          for (auto &it : part) {
            if (g_opt.json) json_line(it.json);
            else rows.push_back(std::move(it));
          }
        },
        urls && !g_opt.json);
  }
  if (rc < 0) fail_listing(server, oid, rc);
  cache_worked(server);
  Table t = listing_table(rows, urls);
  if (!g_opt.json) {
    if (l.shown > 0) t.print();
    else if (offset > 0 && l.total > 0) printf("(no objects from index %ld: the folder holds %d)\n", offset, l.total);
    else printf("(empty folder)\n");
  }
  listing_notes(l, offset, limit);
  return EXIT_OK;
}

namespace {

struct TreeWalk {
  Dev server;
  int depth_max;
  int folders = 0;
  // The folders this walk has listed: a folder whose children carry its
  // own id or an ancestor's (a cycle) is shown once and marked after that.
  std::unordered_set<std::string> visited;

  // Lists oid (unless listed already) and prints its children, and theirs
  // down to depth_max.
  void walk(const std::string &oid, int depth, const std::string &indent,
            const std::vector<Item> *listed = nullptr) {
    std::vector<Item> items;
    bool capped = false;  // the folder's listing stopped at browse_max_items
    if (listed) {
      items = *listed;
    } else {
      ListingProgress p("tree: " + std::to_string(folders) + " folders listed, now " + oid);
      Listing l;
      int rc = list_pages(browse_fetch(server, oid), 0, 0, l, [&](std::vector<Item> &&part) {
        items.insert(items.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      });
      if (rc < 0) {
        // A folder that cannot be listed is shown as such; the rest of
        // the tree still is.
        if (!g_opt.json) print_line(indent + "└── (cannot list: " + std::string(lq::last_error()) + ")");
        return;
      }
      capped = l.capped;
    }
    folders++;
    visited.insert(oid);
    for (size_t i = 0; i < items.size(); i++) {
      const Item &it = items[i];
      bool last = i + 1 == items.size();
      bool repeat = it.folder && visited.count(it.id) > 0;
      if (g_opt.json) {
        json_line("{\"depth\":" + std::to_string(depth) + (repeat ? ",\"repeat\":true" : "") +
                  ",\"item\":" + it.json + "}");
      } else {
        std::string line = indent + (last ? "└── " : "├── ") + it.title;
        if (repeat) line += "/  (shown already: folder " + it.id + ", not walked again)";
        else if (it.folder) line += "/" + (it.childcount > 0 ? "  (" + std::to_string(it.childcount) + ")" : "");
        else {
          std::string d = shown_duration(it), s = human_size(it.size);
          if (!d.empty()) line += "  " + d;
          else if (!s.empty()) line += "  " + s;
        }
        print_line(line);
      }
      if (it.folder && !repeat && depth < depth_max) walk(it.id, depth + 1, indent + (last ? "    " : "│   "));
    }
    if (capped && !g_opt.json)
      print_line(indent + "    (the listing stopped after " + std::to_string(items.size()) +
                 " objects at the setting browse_max_items)");
  }
};

}  // namespace

int cmd_tree(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "tree");
  std::string oid = a.pos.size() > 1 ? a.pos[1] : "0";
  int depth = a.has("--depth") ? (int)parse_number("tree", "--depth", a.get("--depth"), 1, 64) : 3;
  if (!g_opt.json) print_line(server.name + (oid == "0" ? "" : " " + oid));
  // The first folder must list; deeper ones may fail and are marked.
  Listing l;
  std::vector<Item> first = list_folder(server, oid, l);
  TreeWalk w{server, depth, 0, {}};
  w.walk(oid, 1, "", &first);
  listing_notes(l, 0, 0);
  return EXIT_OK;
}

namespace {

// ---- show ------------------------------------------------------------------------

// A JSON value as a field line shows it: texts as they are, numbers in
// decimal, booleans as yes/no, arrays joined by ", " (a person with a role
// as "name (role)", album art as "url (profile)").
std::string shown_value(const rapidjson::Value &v) {
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsBool()) return v.GetBool() ? "yes" : "no";
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  if (v.IsNumber()) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", v.GetDouble());
    return buf;
  }
  if (v.IsObject()) {
    std::string main = str_of(v, v.HasMember("name") ? "name" : "url");
    std::string aux = str_of(v, v.HasMember("role") ? "role" : "profile");
    return aux.empty() ? main : main + " (" + aux + ")";
  }
  std::string out;
  if (v.IsArray())
    for (const rapidjson::Value &e : v.GetArray()) out += (out.empty() ? "" : ", ") + shown_value(e);
  return out;
}

// What the library's choice of the playable resource sees in one resource.
struct ResLook {
  std::string mime, top;
  bool http = false, sub = false, thumb_pn = false, converted = false, best = false;
  long long size = 0;
};

ResLook look_at(const rapidjson::Value &r) {
  ResLook l;
  l.mime = str_of(r, "mime");
  l.top = l.mime.substr(0, l.mime.find('/'));
  for (char &c : l.top) c = (char)tolower((unsigned char)c);
  std::string proto = str_of(r, "protocol");
  for (char &c : proto) c = (char)tolower((unsigned char)c);
  l.http = proto.compare(0, 8, "http-get") == 0;
  l.sub = l.top == "text" || l.mime.find("smil") != std::string::npos || l.mime.find("subrip") != std::string::npos;
  std::string pn = str_of(r, "pn");
  l.thumb_pn = pn.size() >= 3 && (pn.compare(pn.size() - 3, 3, "_TN") == 0 || pn.compare(pn.size() - 3, 3, "_SM") == 0);
  l.converted = r.HasMember("converted") && r["converted"].IsBool() && r["converted"].GetBool();
  l.best = r.HasMember("best") && r["best"].IsBool() && r["best"].GetBool();
  l.size = r.HasMember("size") && r["size"].IsInt64() ? r["size"].GetInt64() : 0;
  return l;
}

// One line on why resource k won or was passed over.  The library chooses
// within the object's media class (audio, video or image by its class; a
// type of none of these counts as the object's), never a thumbnail for
// audio or video, an original before a transcode, then the larger; with no
// candidate, the first of the rest unless a later one is larger.
std::string res_reason(const std::vector<ResLook> &all, size_t k, const std::string &klass) {
  std::string cls = klass.compare(0, 21, "object.item.audioItem") == 0   ? "audio"
                    : klass.compare(0, 21, "object.item.videoItem") == 0 ? "video"
                    : klass.compare(0, 21, "object.item.imageItem") == 0 ? "image"
                                                                         : "";
  auto thumbnail = [&](const ResLook &l) {
    return (l.thumb_pn && cls != "image") || ((cls == "audio" || cls == "video") && l.top == "image");
  };
  auto of_class = [&](const ResLook &l) {
    return !cls.empty() && (l.top == cls || (l.top != "audio" && l.top != "video" && l.top != "image"));
  };
  const ResLook &r = all[k];
  if (!r.http) return "not served over HTTP";
  if (r.sub) return "a subtitle";
  if (thumbnail(r)) return "thumbnail skipped";
  int candidates = 0, originals = 0;
  for (const ResLook &o : all)
    if (o.http && !o.sub && !thumbnail(o) && of_class(o)) candidates++, originals += !o.converted;
  std::string kind = cls.empty() ? "playable" : cls;
  if (r.best) {
    std::string what = std::string(r.converted ? "transcode " : "original ") + r.mime;
    if (!candidates) {
      std::string why = cls.empty() ? "no media class: first of the rest unless a later one is larger"
                                    : "no " + cls + " resource: first of the rest unless a later one is larger";
      return what + ", " + why;
    }
    if (candidates == 1) return what + ", the only " + kind + " resource";
    if (r.converted) return what + ", no original of " + std::to_string(candidates) + " " + kind + " resources";
    if (originals == 1)
      return what + ", the only original of " + std::to_string(candidates) + " " + kind + " resources";
    return what + ", largest of " + std::to_string(originals) + (originals == candidates ? " " : " original ") + kind +
           " resource" + (originals == 1 ? "" : "s");
  }
  if (candidates && !of_class(r)) return "not " + cls;
  if (r.converted && originals) return "transcode: an original comes first";
  return "not larger than the one chosen";
}

}  // namespace

int cmd_show(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "show");
  const std::string &oid = a.pos[1];
  int rc = lq::browse(server.udn.c_str(), oid.c_str(), 0, 0, 1);
  if (rc < 0) fail_listing(server, oid, rc, "reading");
  if (rc == 0) fail_lib("reading " + oid + " on " + server.name, LQDMC_E_UNKNOWN, "the server sent no object", 0);
  const char *mj = lq::item_meta_json(0);
  if (!mj) fail_lib("show", LQDMC_E_ARG, "this library has no lqdmc_item_meta_json: update it", 0);
  if (!*mj) fail_lib("reading " + oid + " on " + server.name, lq::last_code(), "", 0);
  if (g_opt.json) {
    json_line(mj);
    return EXIT_OK;
  }
  rapidjson::Document d;
  if (!json_parse(d, mj) || !d.IsObject())
    fail_lib("show", LQDMC_E_DATA, "the library's metadata is not JSON", 0);
  Table t;
  t.cols = {{""}, {"", false, true, 16}};
  for (auto &m : d.GetObject()) {
    std::string key = m.name.GetString();
    if (key == "res" || key == "subs") continue;
    for (char &c : key)
      if (c == '_') c = ' ';
    t.add({key, shown_value(m.value)});
  }
  t.print(false);
  if (d.HasMember("subs") && d["subs"].IsArray())
    for (const rapidjson::Value &s : d["subs"].GetArray())
      print_line("subtitle  " + str_of(s, "url") + " (" + str_of(s, "mime") + ")");
  if (!d.HasMember("res") || !d["res"].IsArray()) {
    printf("\n(no resources)\n");
    return EXIT_OK;
  }
  const rapidjson::Value &res = d["res"];
  std::vector<ResLook> looks;
  for (const rapidjson::Value &r : res.GetArray()) looks.push_back(look_at(r));
  for (rapidjson::SizeType k = 0; k < res.Size(); k++) {
    const rapidjson::Value &r = res[k];
    printf("\n");
    print_line("resource " + std::to_string(k + 1) + (looks[k].best ? " (best)" : "") + "  " + str_of(r, "url"));
    Table rt;
    rt.cols = {{""}, {"", false, true, 16}};
    rt.add({"  why", res_reason(looks, k, str_of(d, "class"))});
    for (auto &m : r.GetObject()) {
      std::string key = m.name.GetString();
      if (key == "url" || key == "best") continue;
      for (char &c : key)
        if (c == '_') c = ' ';
      rt.add({"  " + key, shown_value(m.value)});
    }
    rt.print(false);
  }
  if (d.HasMember("res_dropped")) printf("\n(%s more resources not kept)\n", shown_value(d["res_dropped"]).c_str());
  return EXIT_OK;
}

// ---- search --------------------------------------------------------------------

int cmd_search(const Args &a) {
  Dev server = device_resolve(a.pos[0], KIND_SERVER, "search");
  bool has_text = a.pos.size() > 1;
  std::string where = a.get("--where"), sort = a.get("--sort");
  if (!has_text && where.empty()) fail_usage("search", "give TEXT or --where CRITERIA");
  if (a.has("--sort") && sort.empty()) fail_usage("search", "--sort needs keys, e.g. +dc:title");
  int kinds = a.has("--albums") + a.has("--artists") + a.has("--tracks");
  if (kinds > 1) fail_usage("search", "--albums, --artists or --tracks, one of them");
  int what = a.has("--albums") ? LQDMC_FIND_ALBUM : a.has("--artists") ? LQDMC_FIND_ARTIST
           : a.has("--tracks")  ? LQDMC_FIND_TITLE : 0;
  auto search = lq::search();
  auto search_text = lq::search_text();
  if (!search || !search_text) fail_usage("search", "this library has no lqdmc_search");
  const std::string what_failed = "searching " + server.name;
  std::string criteria;
  if (has_text) {
    const char *c = search_text(server.udn.c_str(), a.pos[1].c_str(), what);
    if (!*c)
      fail_lib(what_failed, lq::last_code(),
               lq::last_code() == LQDMC_E_UNKNOWN ? "" : "`lqdmc info SERVER` shows what the server searches on; "
                                                         "--where CRITERIA sends criteria as written",
               LQDMC_UPNP_CONTENTDIRECTORY);
    criteria = c;
  }
  if (!where.empty()) criteria = criteria.empty() ? where : "(" + criteria + ") and (" + where + ")";
  std::string in = a.has("--in") ? a.get("--in") : "0";
  long offset = a.has("--offset") ? parse_number("search", "--offset", a.get("--offset"), 0, INT_MAX - CALL_MAX) : 0;
  long limit = a.has("--limit") ? parse_number("search", "--limit", a.get("--limit"), 1, INT_MAX) : 0;
  bool urls = a.has("-l");
  Fetch call = [&](long start, long count) {
    return search(server.udn.c_str(), in.c_str(), criteria.c_str(), sort.c_str(), (int)start, (int)count);
  };
  Listing l;
  int rc;
  std::vector<Item> rows;
  {
    ListingProgress p(what_failed);
    rc = list_pages(
        call, offset, limit, l,
        [&](std::vector<Item> &&part) {
          for (auto &it : part) {
            if (g_opt.json) json_line(it.json);
            else rows.push_back(std::move(it));
          }
        },
        urls && !g_opt.json);
  }
  if (rc < 0) {
    int code = browse_code(rc);
    std::string msg = lq::last_error();
    std::string hint;
    if (msg.find("search criteria") != std::string::npos)
      hint = "the criteria sent were: " + criteria;
    else if (msg.find("sort criteria") != std::string::npos)
      hint = "`lqdmc info SERVER` shows the keys the server sorts on";
    fail_lib(what_failed, code, hint, LQDMC_UPNP_CONTENTDIRECTORY);
  }
  if (!g_opt.json) {
    if (l.shown > 0) listing_table(rows, urls).print();
    else printf("(nothing found)\n");
  }
  listing_notes(l, offset, limit);
  return EXIT_OK;
}

// A media server's ContentDirectory over the counting host transport: a
// tree of objects answered page by page, the way a server answers Browse,
// for the tests and benchmarks of what browses.
//
//   host_transport h;
//   cds_server s(h, "uuid:srv-1", "http://10.0.0.9");
//   s.add_folder("64", "0", "Music");
//   s.add_item("i1", "64", "Song", "http://10.0.0.9/m/i1.mp3", 42);
//   cds_server::serve(h, {&s});
//   velkor_io io = h.io();
//   lqdmc_set_io(&io);
//   ASSERT_EQ(s.add_to_registry(), 0);
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_transport.h"

// Holds a tree of media objects and answers ContentDirectory Browse requests from it. add stores
// objects in one vector and indexes them by id and by parent; serve hooks a list of servers into
// the transport, where a POST whose URL and action match goes to that server's answer. answer
// looks the object up, renders DIDL-Lite through didl_of and wraps it in a response or a fault.
// The handler keeps pointers to the servers, so they must outlive its use, and objects added later
// are still seen.
struct cds_object {
  std::string id, parent, title;
  bool folder = false;
  std::string url;      // "" gives no resource
  long long size = -1;  // below 0 leaves the size attribute out
};

class cds_server {
 public:
  // Keeps a reference to the transport, which must outlive calls to add_to_registry. Paths
  // starting with a slash are appended to base, so base should have no trailing one.
  cds_server(host_transport &h, std::string udn, std::string base)
      : h_(h), udn_(std::move(udn)), base_(std::move(base)) {}

  const std::string &udn() const { return udn_; }
  std::string control() const { return base_ + "/ctl/cds"; }

  // The index is the size before the push, so both maps are filled first, and o is moved from last
  // because its keys are still needed. The parent need not exist yet. If an id is added twice,
  // lookups by id find the newer object, while both stay in their parents' listings.
  void add(cds_object o) {
    children_[o.parent].push_back(objects_.size());
    by_id_[o.id] = objects_.size();
    objects_.push_back(std::move(o));
  }
  void add_folder(const std::string &id, const std::string &parent, const std::string &title) {
    cds_object o;
    o.id = id;
    o.parent = parent;
    o.title = title;
    o.folder = true;
    add(std::move(o));
  }
  void add_item(const std::string &id, const std::string &parent, const std::string &title,
                const std::string &url, long long size = -1) {
    cds_object o;
    o.id = id;
    o.parent = parent;
    o.title = title;
    o.url = url;
    o.size = size;
    add(std::move(o));
  }

  // Serves the description and injects a search reply; the transport must
  // be installed.  lqdmc_fake_ssdp's result.
  int add_to_registry() { return host_add_server(h_, udn_, base_ + "/desc.xml", control()); }

  // Answers every Browse to one of the servers; other requests go to the
  // transport's fixed routes.
  static void serve(host_transport &h, std::vector<const cds_server *> servers) {
    // Captures a copy of the pointer list, so the caller's vector may go away but the servers may
    // not.
    h.on_request([servers](const host_request &r, host_answer *a) {
      for (const cds_server *s : servers)
        if (r.method == "POST" && r.url == s->control() && r.action == "Browse") {
          *a = s->answer(r);
          return true;
        }
      return false;
    });
  }

  // The DIDL-Lite element of one object.
  static std::string didl_of(const cds_object &o) {
    // The std::string around the first choice is needed because two char pointers cannot be joined
    // with +.
    std::string s = std::string(o.folder ? "<container" : "<item") + " id=\"" + attr(o.id) +
                    "\" parentID=\"" + attr(o.parent) + "\"><dc:title>" + host_xml_escape(o.title) +
                    "</dc:title><upnp:class>" +
                    (o.folder ? "object.container.storageFolder" : "object.item.audioItem.musicTrack") +
                    "</upnp:class>";
    if (!o.url.empty()) {
      s += "<res protocolInfo=\"http-get:*:audio/mpeg:*\"";
      // Zero is a real size and is written out; just negative values drop the attribute.
      if (o.size >= 0) s += " size=\"" + std::to_string(o.size) + "\"";
      s += ">" + host_xml_escape(o.url) + "</res>";
    }
    return s + (o.folder ? "</container>" : "</item>");
  }

 private:
  // Escapes in one pass, so the ampersand of an entity it has just written is not escaped again.
  static std::string attr(const std::string &v) {
    std::string o;
    for (char c : v) {
      if (c == '&') o += "&amp;";
      else if (c == '"') o += "&quot;";
      else if (c == '<') o += "&lt;";
      else o += c;
    }
    return o;
  }
  // Turns the escaped id of a request back into the raw form used as map key. Output is not
  // scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
  static std::string unescape(std::string v) {
    static const std::pair<const char *, char> ents[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string o;
    for (size_t i = 0; i < v.size();) {
      bool hit = false;
      for (auto &e : ents) {
        size_t n = std::strlen(e.first);
        if (v.compare(i, n, e.first) == 0) {
          o += e.second;
          i += n;
          hit = true;
          break;
        }
      }
      // An ampersand that starts none of the five entities is copied as it stands.
      if (!hit) o += v[i++];
    }
    return o;
  }


 public:
  // The answer to one Browse request of this server.
  host_answer answer(const host_request &r) const {
    const std::string oid = unescape(r.arg("ObjectID"));
    const std::string head =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    if (r.arg("BrowseFlag") == "BrowseMetadata") {
      auto it = by_id_.find(oid);
      // The root is made up on the fly unless a test has added its own object "0".
      if (oid == "0" && it == by_id_.end()) {
        cds_object root;
        root.id = "0";
        root.parent = "-1";
        root.title = "root";
        root.folder = true;
        return host_answer::ok(host_browse_response(head + didl_of(root) + "</DIDL-Lite>", 1, 1));
      }
      if (it == by_id_.end()) return host_answer::ok(host_upnp_fault(701, "No such object"));
      return host_answer::ok(
          host_browse_response(head + didl_of(objects_[it->second]) + "</DIDL-Lite>", 1, 1));
    }
    auto kids = children_.find(oid);
    // An item or empty folder has no entry in children_ but is known by id, so it gets an empty
    // listing. The fault is for ids that are neither known nor a parent nor "0".
    if (kids == children_.end() && oid != "0" && !by_id_.count(oid))
      return host_answer::ok(host_upnp_fault(701, "No such object"));
    // An empty list with static lifetime, so that k can be a reference in both cases without
    // copying.
    static const std::vector<size_t> none;
    const std::vector<size_t> &k = kids == children_.end() ? none : kids->second;
    // Clamped before the cast, since a negative value would turn into a huge unsigned one.
    size_t start = static_cast<size_t>(std::max(0L, r.arg_long("StartingIndex")));
    size_t count = static_cast<size_t>(std::max(0L, r.arg_long("RequestedCount")));
    std::string didl = head;
    size_t n = 0;
    // With 5 children, start 3 and count 10, two objects are written and n ends at 2. The response
    // still reports 5 as the total, which tells a client how far to page.
    for (size_t i = start; i < k.size() && n < count; i++, n++) didl += didl_of(objects_[k[i]]);
    didl += "</DIDL-Lite>";
    return host_answer::ok(
        host_browse_response(didl, static_cast<int>(n), static_cast<int>(k.size())));
  }

 private:

  host_transport &h_;
  std::string udn_, base_;
  // Objects are referred to by index, which stays valid when the vector grows, as pointers would
  // not.
  std::vector<cds_object> objects_;
  // The indexes are in order of adding, and that is the order of a listing.
  std::map<std::string, std::vector<size_t>> children_;
  std::map<std::string, size_t> by_id_;
};

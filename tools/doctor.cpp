// lqdmc doctor DEVICE: a check-up to paste into a report.  Every line says
// passed or failed and why, in words a user can act on.
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "rapidjson/document.h"
#include "devices.h"
#include "host_io.h"
#include "lib.h"
#include "output.h"
#include "session.h"

namespace {

// One finished check; detail is filled for passes as well as failures, and cmd_doctor counts the
// entries with passed false to choose the exit code.
struct Check {
  std::string name;
  bool passed;
  std::string detail;
};

std::vector<Check> g_checks;

void report(const std::string &name, bool passed, const std::string &detail) {
  g_checks.push_back({name, passed, detail});
  if (g_opt.json)
    json_line("{\"check\":" + json_quote(name) + ",\"passed\":" + (passed ? "true" : "false") +
              ",\"detail\":" + json_quote(detail) + "}");
  else
    print_line(std::string(passed ? "  pass  " : "  FAIL  ") + name + ": " + detail);
}

// Takes the library's last error text, so call it before another library call can replace that
// text.
std::string failure_words(int code) {
  std::string s = lq::last_error();
  const char *name = code_name(code);
  return *name ? s + " [" + name + "]" : s;
}

// Per page of a listing: how long its four Browse exchanges took and the
// TotalMatches it reported.
struct Pages {
  std::mutex mu;
  int posts = 0;
  long ms = 0;
  std::vector<long> page_ms;
  std::vector<std::string> totals;

  // There is one watcher slot and this function keeps the object's address: the object must not be
  // moved, and a second one takes the watch over from the first.
  Pages() {
    io_watch([this](const Exchange &e) {
      std::string a = soap_action(e.headers);
      if (a.size() < 7 || a.compare(a.size() - 7, 7, "#Browse") != 0) return;
      std::lock_guard<std::mutex> g(mu);
      ms += e.ms;
      // The first three exchanges of a page only add their time and the fourth closes it, so 8
      // Browse posts give two entries; an unfinished group gives none.
      if (++posts % 4) return;
      page_ms.push_back(ms);
      ms = 0;
      size_t p = e.body.find("<TotalMatches>");
      // The tag is 14 characters long: in "<TotalMatches>57</TotalMatches>" the text from p + 14
      // to the next '<' is "57".
      totals.push_back(p == std::string::npos ? "" : e.body.substr(p + 14, e.body.find('<', p + 14) - p - 14));
    });
  }
  ~Pages() { io_watch(nullptr); }
  // Whole milliseconds, rounded down: 40, 50 and 61 give 151 / 3 = 50. With no finished page the
  // result is 0 instead of a division by zero.
  long per_page() const {
    long sum = 0;
    for (long m : page_ms) sum += m;
    return page_ms.empty() ? 0 : sum / (long)page_ms.size();
  }
};

std::string plural(long n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Compares the end of the service type, so the URN prefix does not matter, while ":AVTransport:1"
// still does not match ":AVTransport:10".
bool has_service(const Dev &d, const std::string &frag) {
  for (auto &s : d.services)
    if (s.first.size() >= frag.size() && s.first.compare(s.first.size() - frag.size(), frag.size(), frag) == 0)
      return true;
  return false;
}

// Lists the root twice, first with the page size in force and then in halves, and compares object
// ids and totals. It stops early when there is no service to browse, a browse fails or the root is
// too small to split.
void check_server(const Dev &d) {
  // The library browses version 1, or the lowest later version listed.
  bool cd = false;
  for (const char *v : {":ContentDirectory:1", ":ContentDirectory:2", ":ContentDirectory:3", ":ContentDirectory:4"})
    cd = cd || has_service(d, v);
  if (!cd) {
    report("browse", false, "no ContentDirectory service (versions 1 to 4), so the library cannot browse this server");
    return;
  }
  std::vector<std::string> ids;
  int n, total;
  {
    Pages pages;
    lq::cache_clear();
    n = lq::browse(d.udn.c_str(), "0", 0, 0, 0);
    if (n < 0) {
      int code = browse_code(n);
      report("root browse", false, failure_words(code));
      return;
    }
    total = lq::total_matches();
    for (const Item &it : items_now()) ids.push_back(it.id);
    report("root browse", true,
           plural(n, "object", "objects") + " in " + plural((long)pages.page_ms.size(), "page", "pages") +
               ", TotalMatches " + std::to_string(total) + ", " + std::to_string(pages.per_page()) + " ms per page");
    if (total != n)
      report("root count", false, "the server listed " + std::to_string(n) + " objects but reported TotalMatches " +
                                      std::to_string(total));
  }
  // One object cannot fill two pages; this counts as passed so that an empty or tiny root does not
  // make the whole check-up fail.
  if (n < 2) {
    report("paging", true, "not checked: the root holds fewer than 2 objects");
    return;
  }
  // The root again in pages of half its size: the same objects must come,
  // in the same order, and every page must tell the same TotalMatches.
  std::string page = std::to_string((n + 1) / 2), before = "256";
  for (auto &s : session_settings())
    if (s.first == "browse_page") before = s.second.empty() ? "256" : s.second;
  lq::config("browse_page", page.c_str());
  Pages pages;
  lq::cache_clear();
  int m = lq::browse(d.udn.c_str(), "0", 0, 0, 0);
  // Put back before the result is looked at, so that the failure return below also leaves the
  // session's own page size in force.
  lq::config("browse_page", before.c_str());
  if (m < 0) {
    report("paging", false, "the second page failed: " + failure_words(browse_code(m)));
    return;
  }
  std::vector<std::string> again;
  for (const Item &it : items_now()) again.push_back(it.id);
  bool agree = true;
  // atoi makes 0 of an empty text, so a reply without the tag counts as a disagreement unless the
  // first total was 0 too.
  for (const std::string &t : pages.totals) agree = agree && atoi(t.c_str()) == total;
  std::string timing = std::to_string(pages.per_page()) + " ms per page";
  // Tested first, because a server that sends everything in one page could pass both comparisons
  // below without any paging having taken place.
  if (pages.page_ms.size() < 2)
    report("paging", false, "asked for pages of " + page + ", the server sent all " + std::to_string(m) +
                                " objects in one (it ignores RequestedCount)");
  else if (again != ids)
    report("paging", false, "pages of " + page + " gave " + std::to_string(m) +
                                " objects, not the same as the listing in one page");
  else if (!agree)
    report("paging", false, "TotalMatches differs between pages");
  else
    report("paging", true, plural((long)pages.page_ms.size(), "page", "pages") + " of " + page +
                               " gave the same " + std::to_string(m) + " objects, TotalMatches agrees, " + timing);
}

// A missing AVTransport is reported but does not end the function, so formats and state are still
// asked for. An unreadable transport state does end it, and the volume is then left out.
void check_renderer(const Dev &d) {
  if (!has_service(d, ":AVTransport:1") && !has_service(d, ":AVTransport:2"))
    report("casting", false, "no AVTransport service, so nothing can be cast to this renderer");
  struct Fmt {
    const char *label;
    std::vector<const char *> mimes;
  } fmts[] = {{"MP3", {"audio/mpeg"}},
              {"FLAC", {"audio/flac", "audio/x-flac"}},
              {"AAC", {"audio/mp4", "audio/aac", "audio/x-aac", "audio/vnd.dlna.adts"}},
              {"MP4/H.264", {"video/mp4"}},
              {"MKV", {"video/x-matroska", "video/x-mkv"}}};
  std::string yes, no;
  // The break on an error leaves only the inner loop; this flag also stops the outer one and holds
  // back the summary, so that "formats" is reported once.
  bool readable = true;
  for (const Fmt &f : fmts) {
    bool ok = false;
    for (const char *m : f.mimes) {
      // Negative is an error, 0 a no, positive a yes. One accepted name is enough: FLAC tries
      // audio/flac, then audio/x-flac only if the first was refused.
      int rc = lq::sink_check(d.udn.c_str(), (std::string("http-get:*:") + m).c_str());
      if (rc < 0) {
        report("formats", false, "the Sink list cannot be read: " + failure_words(rc));
        readable = false;
        break;
      }
      if (rc) {
        ok = true;
        break;
      }
    }
    if (!readable) break;
    std::string &list = ok ? yes : no;
    list += (list.empty() ? "" : ", ") + std::string(f.label);
  }
  if (readable)
    report("formats", !yes.empty(),
           yes.empty() ? "accepts none of MP3, FLAC, AAC, MP4/H.264, MKV"
                       : "accepts " + yes + (no.empty() ? "" : "; not " + no));
  int s = lq::cast_state(d.udn.c_str());
  if (s < 0) {
    report("transport state", false, failure_words(s));
    return;
  }
  report("transport state", true, s == 0 ? "stopped" : s == 1 ? "paused or no media" : "playing");
  // With -1 the call is used to read the volume, not to set one; a negative result is an error
  // code.
  int v = lq::cast_volume(d.udn.c_str(), -1);
  report("volume", v >= 0, v >= 0 ? std::to_string(v) : failure_words(v));
}

}  // namespace

// What the URL policy refused and which hosts are backed off in this run:
// a refusal is never a failure of the device checked, but it explains one
// that is missing.
void check_trust() {
  rapidjson::Document j;
  std::string t = lq::trust_json();
  if (t.empty() || j.Parse(t.c_str()).HasParseError() || !j.IsObject()) return;
  // RapidJSON's j[k] needs the member to exist, so both helpers test for it first and fall back to
  // 0 or an empty text.
  auto num = [&](const char *k) { return j.HasMember(k) && j[k].IsInt() ? j[k].GetInt() : 0; };
  auto str = [&](const char *k) { return j.HasMember(k) && j[k].IsString() ? std::string(j[k].GetString()) : ""; };
  int refused = num("refused");
  std::string detail = "url_policy " + str("url_policy") + ", " + plural(refused, "URL", "URLs") + " refused";
  if (refused) detail += " (last: " + str("last_refused") + ")";
  int backed = num("backed_off");
  if (backed) detail += ", " + plural(backed, "host", "hosts") + " backed off after failing";
  report("network edge", true, detail);
}

// Needs at least one positional argument. device_resolve ends the program when it finds no device,
// so the checks below always have one.
int cmd_doctor(const Args &a) {
  Dev d = device_resolve(a.pos[0], KIND_ANY, "doctor");
  if (!g_opt.json)
    print_line("lqdmc doctor: " + d.name + " (" + (d.kind == 1 ? "media server" : "renderer") + "), library " +
               lq::version());
  report("description", true,
         "read from " + d.location + ": " + d.manufacturer + " " + d.model + ", " + d.udn);
  std::string svcs;
  for (auto &s : d.services) {
    std::string t = s.first;
    const std::string pre = "urn:schemas-upnp-org:service:";
    if (t.compare(0, pre.size(), pre) == 0) t.erase(0, pre.size());
    svcs += (svcs.empty() ? "" : ", ") + t;
  }
  report("services", !d.services.empty(), d.services.empty() ? "the description lists none" : svcs);
  if (d.kind == KIND_SERVER) check_server(d);
  else check_renderer(d);
  // Comes after the device checks so that refusals and back-offs they caused are counted too.
  check_trust();
  int failed = 0;
  for (auto &c : g_checks) failed += !c.passed;
  if (!g_opt.json) print_line(failed ? "  " + plural(failed, "check", "checks") + " failed" : "  all checks passed");
  return failed ? EXIT_FAIL : EXIT_OK;
}

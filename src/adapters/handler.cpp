// The content-source handler "DLNA": settings checks, folder listings and
// stream URLs as JSON texts, over the browse operation and the item table.
#include "adapters/handler.h"

#include <cstddef>
#include <cstring>

#include "adapters/adapters.h"
#include "base/plat.h"
#include "base/text.h"
#include "content/browse.h"
#include "content/didl.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "lq_rapidjson.h"
#include "lqdmc.h"
#include "lqffa_internal.h"
#include "lqrch.h"

namespace {

// The UDN and object ids the handler passes on are cut to the size of the
// item record's id field.
constexpr size_t ID_CAP = 80;
// Capability word the host framework reads; its bits are the framework's.
constexpr uint32_t DLNA_CAPS = 0x23;
// The deepest output is an array of objects: two levels, with room to spare.
constexpr size_t WRITER_LEVELS = 4;
// Backing store of the writer's level stack, so writing allocates nothing.
constexpr size_t WRITER_ARENA = 256;
// A record's title made valid UTF-8: each byte may become a U+FFFD of
// three bytes.
constexpr size_t SHOWN_TITLE_CAP = 3 * DIDL_TITLE_MAX + 1;

// Writes the text into the caller's buffer while it fits and counts every
// byte, so one pass both delivers a text that fits and measures one that
// does not.  room leaves the last byte of the buffer for the terminator.
struct out_stream {
  typedef char Ch;
  char *out;
  size_t room;
  size_t n = 0;
  out_stream(char *o, int cap) : out(o), room(o && cap > 0 ? static_cast<size_t>(cap) - 1 : 0) {}
  void Put(char c) {
    if (n < room) out[n] = c;
    n++;
  }
  void Flush() {}
};

// Every operation leaves a terminated text in a buffer it is given, "" until
// it has a result to deliver.
void out_empty(char *out, int cap) {
  if (out && cap > 0) out[0] = 0;
}

typedef rapidjson::Writer<out_stream, rapidjson::UTF8<>, rapidjson::UTF8<>,
                          rapidjson::MemoryPoolAllocator<>, rapidjson::kWriteValidateEncodingFlag>
    json_writer;

// One JSON output of an operation: the stream over the caller's buffer and
// the writer over it.
class json_pass {
 public:
  json_pass(char *out, int cap)
      : out_(out), cap_(cap), os_(out, cap), pool_(arena_, sizeof arena_), w_(os_, &pool_, WRITER_LEVELS) {}
  json_writer &w() { return w_; }
  // A text that is not UTF-8 is refused before the writer sees it: the
  // writer's own check reads past a sequence cut short by the terminator.
  bool text(const char *s) { return lqffa__utf8_valid(s) && w_.String(s, static_cast<rapidjson::SizeType>(std::strlen(s))); }
  // A title is only shown, never sent back: bytes that are not UTF-8 become
  // U+FFFD, as in every other JSON text the library writes, and the entry
  // stays in the listing.
  bool title(const char *s) {
    if (lqffa__utf8_valid(s)) return text(s);
    char shown[SHOWN_TITLE_CAP];
    utf8_clean_copy(shown, sizeof shown, s);
    return text(shown);
  }
  size_t need() const { return os_.n + 1; }
  // Terminates a text that fits; otherwise leaves "" in the buffer.
  bool deliver() {
    if (out_ && cap_ > 0 && os_.n < static_cast<size_t>(cap_)) {
      out_[os_.n] = 0;
      return true;
    }
    clear();
    return false;
  }
  void clear() { out_empty(out_, cap_); }
  bool has_room() const { return out_ && cap_ > 0; }

 private:
  char *out_;
  int cap_;
  out_stream os_;
  alignas(std::max_align_t) char arena_[WRITER_ARENA];
  rapidjson::MemoryPoolAllocator<> pool_;
  json_writer w_;
};

// The settings' "UDN", cut to fit an id field; false when there is none.
bool settings_udn(const rapidjson::Document &d, char (&udn)[ID_CAP]) {
  std::string_view s = json_text_member(d, "UDN");
  if (s.empty()) return false;
  copy_field(udn, s);
  return true;
}

// The handler's code for a failed browse, chosen by the library's last code.
int code_of_browse(int last) {
  switch (last) {
    case LQDMC_E_AUTH:
      return LQRCH_E_AUTH;
    case LQDMC_E_UNKNOWN:
      return LQRCH_E_NOTFOUND;
    case LQDMC_E_DATA:
      return LQRCH_E_PROTOCOL;
    default:
      return LQRCH_E_NETWORK;
  }
}

int h_validate(const velkor_io *, const char *settings_json, char *out, int cap) {
  lqdmc_init();
  out_empty(out, cap);
  rapidjson::Document d;
  if (!json_object_parse(d, settings_json)) {
    set_err("settings_json is not a JSON object");
    return LQRCH_E_CONFIG;
  }
  char udn[ID_CAP];
  if (!settings_udn(d, udn)) {
    set_err("DLNA settings need UDN");
    return LQRCH_E_CONFIG;
  }
  json_pass p(out, cap);
  json_writer &w = p.w();
  bool ok = w.StartObject() && w.Key("RuntimeType") && p.text("DLNA") && w.Key("UDN") &&
            p.text(udn) && w.EndObject();
  if (!ok) {
    p.clear();
    set_err("DLNA settings: UDN is not UTF-8");
    return LQRCH_E_PROTOCOL;
  }
  if (!p.has_room()) return LQRCH_OK;
  if (!p.deliver()) {
    set_err("output buffer too small");
    return LQRCH_E_BUFFER;
  }
  return LQRCH_OK;
}

// One record of the item table as an entry object of the listing.
bool entry_json(json_pass &p, const item_view &r) {
  json_writer &w = p.w();
  return w.StartObject() && w.Key("name") && p.title(r.title) && w.Key("path") && p.text(r.id) &&
         w.Key("folder") && w.Bool(r.is_folder != 0) && w.Key("size") &&
         w.Int64(r.res_size < 0 ? -1 : r.res_size) && w.Key("backend_id") && p.text(r.id) &&
         w.Key("locator") && p.text(r.res_url) && w.EndObject();
}

// The listing's JSON array, written from the browse's own records while
// the table still holds them.
struct list_writing {
  json_pass *p;
  bool ok;
};

void write_listing(void *ctx) {
  list_writing *lw = static_cast<list_writing *>(ctx);
  json_writer &w = lw->p->w();
  bool ok = w.StartArray();
  const int n = item_count();
  for (int i = 0; ok && i < n; i++) ok = entry_json(*lw->p, item_at(i));
  lw->ok = ok && w.EndArray();
}

// h_list without the transport override, so every return below leaves it
// to the caller to remove.
int list_folder(const char *settings_json, const char *folder_id, char *out, int cap) {
  rapidjson::Document d;
  char udn[ID_CAP];
  if (!json_object_parse(d, settings_json) || !settings_udn(d, udn)) {
    set_err("DLNA settings need UDN");
    return LQRCH_E_CONFIG;
  }
  char folder[ID_CAP] = "0";
  if (folder_id && *folder_id) {
    copy_field(folder, folder_id);
  } else {
    std::string_view oid = json_text_member(d, "ObjectID");
    if (!oid.empty()) copy_field(folder, oid);
  }
  char msg[MSG_CAP];
  msg[0] = 0;
  // The array is written while the browse still holds g_lock: another host
  // thread's browse may replace the table as soon as it is released.
  json_pass p(out, cap);
  list_writing lw{&p, false};
  if (browse_invoke_use(udn, folder, 0, 0, 0, write_listing, &lw, msg, sizeof msg) < 0) {
    set_err("%s", msg);
    return code_of_browse(get_code());
  }
  if (!lw.ok) {
    p.clear();
    set_err("DLNA listing holds an id or URL that is not UTF-8");
    return LQRCH_E_PROTOCOL;
  }
  if (!p.deliver()) {
    set_err("output buffer too small: need %u bytes", static_cast<unsigned>(p.need()));
    return LQRCH_E_BUFFER;
  }
  return LQRCH_OK;
}

int h_list(const velkor_io *io, const char *settings_json, const char *folder_id, char *out,
           int cap) {
  lqdmc_init();
  out_empty(out, cap);
  lqdmc_io_override(io);
  int rc = list_folder(settings_json, folder_id, out, cap);
  lqdmc_io_override_clear();
  return rc;
}

int h_stream_url(const velkor_io *, const char *, const char *entry_json, char *out, int cap) {
  lqdmc_init();
  out_empty(out, cap);
  rapidjson::Document d;
  if (!json_object_parse(d, entry_json)) {
    set_err("entry_json is not a JSON object");
    return LQRCH_E_CONFIG;
  }
  char id[ID_CAP] = "";
  for (const char *key : {"id", "backend_id", "path"}) {
    std::string_view s = json_text_member(d, key);
    if (s.empty()) continue;
    copy_field(id, s);
    break;
  }
  // An entry without an id names no object; it must not pick up the URL of
  // whichever record happens to have no id either.
  char url[ITEM_URL_CAP] = "";
  if (id[0]) {
    plat_guard g(&g_lock);
    const int n = item_count();
    for (int i = 0; i < n; i++) {
      item_view r = item_at(i);
      if (std::strcmp(r.id, id) != 0) continue;
      copy_field(url, r.res_url);
      break;
    }
  }
  if (!url[0]) {
    set_err("entry id not in the last listing (browse first)");
    return LQRCH_E_NOTFOUND;
  }
  json_pass p(out, cap);
  json_writer &w = p.w();
  if (!(w.StartObject() && w.Key("url") && p.text(url) && w.EndObject())) {
    p.clear();
    set_err("entry URL is not UTF-8");
    return LQRCH_E_PROTOCOL;
  }
  if (!p.deliver()) {
    set_err("output buffer too small");
    return LQRCH_E_BUFFER;
  }
  return LQRCH_OK;
}

int h_download(const velkor_io *, const char *, const char *, char *out, int cap) {
  lqdmc_init();
  out_empty(out, cap);
  set_err("DLNA sources do not download");
  return LQRCH_E_NOTSUPPORTED;
}

const lqrch_handler g_lqrch = {
    "DLNA", DLNA_CAPS, h_validate, h_list, h_stream_url, h_download,
};

}  // namespace

const lqrch_handler *lqdmc_lqrch_handler(void) { return &g_lqrch; }

// What the two host adapters share.
#include "adapters/adapters.h"

#include <cstring>

#include "content/didl.h"
#include "discovery/trust.h"
#include "lqffa_internal.h"

item_view item_at(int i) {
  const didl_record r = item_record(i);
  // A server's media URL is handed on for streaming only when it is
  // http(s) and clean: a file:, rtsp: or smb: URL, or one with a control
  // character or userinfo, reaches neither adapter's host.
  const char *url = trust_media_url(r.res_url.data()) ? r.res_url.data() : "";
  return item_view{r.id.data(), r.title.data(), r.is_folder, r.res_size, url};
}

bool json_object_parse(rapidjson::Document &d, const char *text) {
  if (!text) text = "";
  // Checked before RapidJSON sees the text: its own UTF-8 check reads past
  // a sequence cut short by the terminator, and it turns an escaped lone
  // surrogate into bytes that are not UTF-8 instead of refusing them.
  if (!lqffa__utf8_valid(text) || !lqffa__json_escapes_valid(text)) return false;
  d.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text);
  return !d.HasParseError() && d.IsObject();
}

std::string_view json_text_member(const rapidjson::Value &obj, const char *name) {
  rapidjson::Value::ConstMemberIterator m = obj.FindMember(name);
  if (m == obj.MemberEnd() || !m->value.IsString()) return {};
  std::string_view s(m->value.GetString(), m->value.GetStringLength());
  if (s.empty() || std::memchr(s.data(), 0, s.size())) return {};
  return s;
}

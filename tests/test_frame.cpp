// The exported frame: error slot, result slot, configuration.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "content/didl.h"
#include "discovery/registry.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "lqdmc.h"

namespace {

// A copy of the configuration record, taken under the library lock.
cfg_t cfg_snapshot() {
  // Applies the defaults if no library call has been made yet. It runs before the lock is taken,
  // and the record is copied for the return while the guard still holds it.
  lqdmc_init();
  plat_guard g(&g_lock);
  return g_cfg;
}

// Puts every setting back to its default so tests run in any order.
void cfg_restore_all() {
  // Three calls are enough for the whole record: null for any one integer key restores the
  // integers and ssdp_disable together, while the two addresses are restored one at a time.
  ASSERT_EQ(lqdmc_config("browse_page", nullptr), 0);
  ASSERT_EQ(lqdmc_config("ssdp_group", nullptr), 0);
  ASSERT_EQ(lqdmc_config("ssdp_if", nullptr), 0);
}

void expect_defaults(const cfg_t &c) {
  EXPECT_STREQ(c.ssdp_group, "239.255.255.250");
  EXPECT_EQ(c.ssdp_port, 1900);
  EXPECT_EQ(c.ssdp_ttl, 2);
  EXPECT_EQ(c.browse_page, 256);
  EXPECT_EQ(c.browse_max_items, 100000);
  EXPECT_EQ(c.browse_cache_ms, 30000);
  EXPECT_EQ(c.device_max, 64);
  EXPECT_EQ(c.desc_max_bytes, 262144);
  EXPECT_EQ(c.ssdp_disable, 0);
  EXPECT_STREQ(c.ssdp_if, "all");
  EXPECT_EQ(c.cast_deadline_ms, 30000);
}

// The configuration is shared by the whole process, so it is restored before a test, whatever ran
// earlier, and again after it, for tests such as DefaultsAppliedByFirstCall that use no fixture.
class Config : public testing::Test {
 protected:
  void SetUp() override { cfg_restore_all(); }
  void TearDown() override { cfg_restore_all(); }
};

}  // namespace

// Must stay the first test of the file: it reads the slots as load left
// them (ctest also runs every test in a process of its own).
TEST(Frame, FreshProcessSlotsAreEmpty) {
  // Both text slots must be readable strings before any other call, so a caller can print them
  // without checking for null.
  ASSERT_NE(lqdmc_last_error(), nullptr);
  EXPECT_STREQ(lqdmc_last_error(), "");
  ASSERT_NE(lqdmc_last_json(), nullptr);
  EXPECT_STREQ(lqdmc_last_json(), "");
  EXPECT_EQ(lqdmc_last_code(), 0);
  EXPECT_STREQ(lqdmc_version(), "1.0.0");
}

TEST(Frame, DefaultsAppliedByFirstCall) { expect_defaults(cfg_snapshot()); }

TEST(Frame, ErrorTextCutToCapacity) {
  // Twice the capacity, so the text has to be cut. The marker sits at ERR_CAP - 2, since the last
  // byte of the slot holds the terminator.
  std::string longer(2 * ERR_CAP, 'm');
  longer[ERR_CAP - 2] = 'L';  // the last character that fits
  set_code(5);
  set_err("%s", longer.c_str());
  EXPECT_EQ(std::strlen(lqdmc_last_error()), ERR_CAP - 1);
  EXPECT_EQ(lqdmc_last_error()[ERR_CAP - 2], 'L');
  EXPECT_EQ(lqdmc_last_code(), 5);  // set_err never records a code

  // A text of exactly ERR_CAP - 1 bytes fills the slot and must come back uncut.
  std::string exact(ERR_CAP - 1, 'e');
  set_err("%s", exact.c_str());
  EXPECT_EQ(lqdmc_last_error(), exact);
  set_err("%s", "50% done");  // outside text stays an argument
  EXPECT_STREQ(lqdmc_last_error(), "50% done");
  // Leaves no code behind for later tests in the same process.
  set_code(0);
}

// The error text is valid UTF-8 whatever a message quotes: bytes that are
// not UTF-8 become U+FFFD, and the cut falls between characters.
TEST(Frame, ErrorTextIsValidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string yen = "\xC2\xA5", han = "\xE6\xBC\xA2";
  // The impossible bytes C0 AF and ED A0 80 are replaced one by one, giving two and three marks,
  // but a character that merely breaks off, such as E6 BC, gives a single mark. In the last row
  // ERR_CAP - 1 bytes are available for text and "a" takes one, so whole three-byte characters can
  // fill at most ERR_CAP - 2.
  struct {
    std::string quoted, shown;
  } cases[] = {
      {"name \xFF here", "name " + fffd + " here"},
      {"\xC0\xAF", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"lone \xC3", "lone " + fffd},
      {"cut \xE6\xBC", "cut " + fffd},
      {yen + han, yen + han},
      // Three-byte characters from byte 1 on: the one that would reach
      // past the last byte of the slot is left out whole.
      {"a" + [&] { std::string s; for (size_t i = 0; i < ERR_CAP; i += 3) s += han; return s; }(),
       "a" + [&] { std::string s; for (size_t i = 0; i + 3 <= ERR_CAP - 2; i += 3) s += han; return s; }()},
  };
  for (auto &c : cases) {
    set_err("%s", c.quoted.c_str());
    EXPECT_EQ(lqdmc_last_error(), c.shown);
  }
}

// ---- result slot --------------------------------------------------------------------

namespace {

// Builds a text of n bytes that ends in a marker, so a cut shows.
void fill(sbuf *b, size_t n, char c) {
  // Empties the buffer first, so that repeated calls do not add up. n must be at least 1, because
  // the marker goes to n - 1.
  sb_reset(b);
  std::string s(n, c);
  s[n - 1] = '$';
  sb_putn(b, s.data(), s.size());
}

}  // namespace

TEST(Frame, ResultPutSmallOrWholeOnHeap) {
  lqdmc_init();
  // Held for the whole test because g_small and g_result are read directly. lqdmc_last_json is
  // called with the lock held, so it must not wait for it on this thread.
  plat_guard g(&g_lock);
  sbuf b;
  sb_init(&b);

  // The longest text that still fits the small slot together with its terminator.
  fill(&b, SMALL_CAP - 1, 's');
  const char *r = result_put("item_json", &b, true);
  EXPECT_EQ(r, g_small);
  EXPECT_EQ(g_result, nullptr);
  EXPECT_EQ(std::string(r), std::string(sb_str(&b)));
  EXPECT_EQ(lqdmc_last_json(), g_small);

  // One byte more no longer fits the small text and is handed over whole.
  fill(&b, SMALL_CAP, 'h');
  r = result_put("item_json", &b, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, g_result);
  EXPECT_EQ(std::strlen(r), SMALL_CAP);
  EXPECT_EQ(std::string(lqdmc_last_json()), std::string(sb_str(&b)));
  EXPECT_EQ(g_small[0], 's');  // the small text was left alone

  // A short text without drop_heap leaves the heap text in force.
  sb_reset(&b);
  sb_puts(&b, "{\"a\":1}");
  r = result_put("device_json", &b, false);
  // The caller gets its own short text, but lqdmc_last_json prefers the heap text for as long as
  // there is one, so the two pointers differ here.
  EXPECT_EQ(r, g_small);
  EXPECT_STREQ(r, "{\"a\":1}");
  ASSERT_NE(g_result, nullptr);
  EXPECT_EQ(lqdmc_last_json(), g_result);

  // With drop_heap the heap text goes, and the short text is the last one.
  sb_reset(&b);
  sb_puts(&b, "{\"b\":2}");
  r = result_put("parse_ssdp", &b, true);
  EXPECT_EQ(r, g_small);
  EXPECT_EQ(g_result, nullptr);
  EXPECT_STREQ(lqdmc_last_json(), "{\"b\":2}");

  // An empty result is an empty string and not null, since null stands for failure. The same holds
  // below for a buffer whose memory has been freed.
  sb_reset(&b);
  r = result_put("parse_ssdp", &b, true);
  EXPECT_STREQ(r, "");
  sb_free(&b);
  r = result_put("parse_ssdp", &b, true);  // never allocated
  EXPECT_STREQ(r, "");
}

TEST(Frame, ResultPutOutOfMemory) {
  lqdmc_init();
  plat_guard g(&g_lock);
  sbuf b;
  sb_init(&b);
  sb_puts(&b, "{}");
  // Puts a known text in the small slot and drops any heap text, so the checks below can tell what
  // a failure left in place.
  result_put("x", &b, true);

  sbuf bad;
  sb_init(&bad);
  // Set by hand, this stands for a buffer that ran out of memory while it was being built. Such a
  // text must be refused, and the previous small text must survive.
  bad.oom = 1;
  EXPECT_EQ(result_put("device_json", &bad, true), nullptr);
  EXPECT_STREQ(lqdmc_last_error(), "device_json: out of memory");
  EXPECT_STREQ(g_small, "{}");

  // A long text whose heap copy cannot be made: nothing half-stored, the
  // slot falls back to the small text.
  fill(&b, SMALL_CAP + 10, 'q');
  // Armed after the buffer has been filled, so the failure hits the copy into the heap slot and
  // not the growth of the buffer.
  lq_alloc_fail(0, 1);
  const char *r = result_put("item_json", &b, false);
  lq_alloc_fail(0, 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_STREQ(lqdmc_last_error(), "item_json: out of memory");
  EXPECT_EQ(g_result, nullptr);
  EXPECT_STREQ(lqdmc_last_json(), "{}");
  sb_free(&b);
}

TEST(Frame, ResultHeapSetCopiesExactly) {
  lqdmc_init();
  plat_guard g(&g_lock);
  // The length decides and not a terminator: 5 of the 8 bytes are taken, and the copy is
  // terminated after them.
  ASSERT_EQ(result_heap_set("[1,2]xyz", 5), 1);
  EXPECT_STREQ(lqdmc_last_json(), "[1,2]");
  lq_alloc_fail(0, 1);
  // A failed copy also gives up the heap text that was there before, "[1,2]", so no outdated
  // result can be taken for the new one.
  EXPECT_EQ(result_heap_set("[3]", 3), 0);
  lq_alloc_fail(0, 0);
  EXPECT_EQ(g_result, nullptr);
  ASSERT_EQ(result_heap_set("[4,5]", 5), 1);
  // The source lies inside the text being replaced: from "[4,5]", offset 1 and length 3 give
  // "4,5". The copy has to be made before the old text is freed.
  ASSERT_EQ(result_heap_set(g_result + 1, 3), 1);  // from its own text
  EXPECT_STREQ(lqdmc_last_json(), "4,5");
  ASSERT_EQ(result_heap_set("", 0), 1);
  EXPECT_STREQ(lqdmc_last_json(), "");
  // The pointer must be cleared along with the memory, or later calls would read and free the old
  // text again.
  std::free(g_result);
  g_result = nullptr;
}

// ---- configuration --------------------------------------------------------------------

namespace {

// One accepted setting: the text passed in, the field of cfg_t it should land in, and the value
// expected there after clamping.
struct int_case {
  const char *key, *value;
  int cfg_t::*field;
  int want;
};

// Leading blanks, a sign and leading zeros are accepted, and a value outside the range of its key
// moves to the nearer limit: port 70000 becomes 65535 and -80 becomes 1. Because the upper bits
// are dropped first, a huge number need not end at the upper limit: device_max 4294967297 becomes
// 1 and not 64, and browse_cache_ms -4294967295, which is 1 - 2^32, also becomes 1.
constexpr int_case INT_CASES[] = {
    {"ssdp_port", "0", &cfg_t::ssdp_port, 1},
    {"ssdp_port", "70000", &cfg_t::ssdp_port, 65535},
    {"ssdp_port", "-80", &cfg_t::ssdp_port, 1},
    {"ssdp_port", "+80", &cfg_t::ssdp_port, 80},
    {"ssdp_port", " 80", &cfg_t::ssdp_port, 80},
    {"ssdp_port", "\t\n80", &cfg_t::ssdp_port, 80},
    {"ssdp_port", "00080", &cfg_t::ssdp_port, 80},
    {"ssdp_port", "65535", &cfg_t::ssdp_port, 65535},
    {"ssdp_port", "4294967297", &cfg_t::ssdp_port, 1},
    {"ssdp_ttl", "256", &cfg_t::ssdp_ttl, 255},
    {"ssdp_ttl", "0", &cfg_t::ssdp_ttl, 1},
    {"ssdp_ttl", "1", &cfg_t::ssdp_ttl, 1},
    {"browse_page", "5000", &cfg_t::browse_page, 1024},
    {"browse_page", "1024", &cfg_t::browse_page, 1024},
    {"browse_max_items", "0", &cfg_t::browse_max_items, 1},
    {"browse_max_items", "1000001", &cfg_t::browse_max_items, 1000000},
    {"browse_cache_ms", "-5", &cfg_t::browse_cache_ms, 0},
    {"browse_cache_ms", "0", &cfg_t::browse_cache_ms, 0},
    {"browse_cache_ms", "9999999", &cfg_t::browse_cache_ms, 3600000},
    // The low 32 bits are taken before clamping: 2^32 + 1 is 1, 2^32 is 0.
    {"browse_cache_ms", "4294967297", &cfg_t::browse_cache_ms, 1},
    {"browse_cache_ms", "4294967296", &cfg_t::browse_cache_ms, 0},
    {"browse_cache_ms", "-4294967295", &cfg_t::browse_cache_ms, 1},
    {"device_max", "100", &cfg_t::device_max, 64},
    {"device_max", "4294967297", &cfg_t::device_max, 1},
    {"device_max", "0", &cfg_t::device_max, 1},
    {"desc_max_bytes", "10", &cfg_t::desc_max_bytes, 1024},
    {"desc_max_bytes", "99999999", &cfg_t::desc_max_bytes, 8388608},
    {"desc_max_bytes", "8388608", &cfg_t::desc_max_bytes, 8388608},
    {"cast_deadline_ms", "0", &cfg_t::cast_deadline_ms, 100},
    {"cast_deadline_ms", "5000", &cfg_t::cast_deadline_ms, 5000},
    {"cast_deadline_ms", "99999999", &cfg_t::cast_deadline_ms, 3600000},
};

}  // namespace

TEST_F(Config, IntegersClampedSilently) {
  for (const int_case &c : INT_CASES) {
    SCOPED_TRACE(testing::Message() << c.key << "=\"" << c.value << "\"");
    // Cleared so the check after the call proves that clamping is not reported as an error.
    set_code(0);
    EXPECT_EQ(lqdmc_config(c.key, c.value), 0);
    EXPECT_EQ(cfg_snapshot().*c.field, c.want);
    EXPECT_EQ(lqdmc_last_code(), 0);
  }
}

TEST_F(Config, NonIntegersRejectedAndFieldKept) {
  // The number must run to the end of the text: "80 " and "80\n" fail although blanks in front are
  // accepted. Blanks or a sign without digits fail too, as do hex and exponent forms.
  const char *bad[] = {"80 ", "8a0", "", " ", "+", "-", "0x10", "80\n", "1e3", "abc"};
  const char *keys[] = {"ssdp_port",       "ssdp_ttl",   "browse_page",    "browse_max_items",
                        "browse_cache_ms", "device_max", "desc_max_bytes", "cast_deadline_ms"};
  for (const char *key : keys) {
    // Gives the field a value that a refused call could be seen to change. It is clamped where
    // needed, for example to 255 for ssdp_ttl and 1024 for browse_page. For device_max the result,
    // 64, is also the default.
    ASSERT_EQ(lqdmc_config(key, "1030"), 0);
    cfg_t before = cfg_snapshot();
    for (const char *v : bad) {
      SCOPED_TRACE(testing::Message() << key << "=\"" << v << "\"");
      set_code(0);
      EXPECT_EQ(lqdmc_config(key, v), LQDMC_E_CONFIG);
      EXPECT_EQ(lqdmc_last_code(), LQDMC_E_CONFIG);
      EXPECT_EQ(std::string(lqdmc_last_error()), std::string(key) + " must be an integer");
      cfg_t after = cfg_snapshot();
      // Comparing the whole record shows that a refused value changes no other setting either.
      EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    }
  }
}

TEST_F(Config, AddressKeys) {
  struct {
    const char *value;
    bool ok;
  } cases[] = {
      {"192.168.1.10", true},
      {"224.0.0.1", true},
      {"0.0.0.0", true},
      {"010.001.000.009", true},
      {"239.255.255.250 ", false},
      {" 239.255.255.250", false},
      {"", false},
      {"1.2.3", false},
      {"1.2.3.4.", false},
      {"256.0.0.1", false},
      {"0004.1.1.1", false},
      {"localhost", false},
  };
  std::string sixty_four(64, '1');
  // Puts a dot at 1, 5, 9 and so on up to 61, which gives digits and dots in 64 characters. With
  // its terminator the text would not fit the 64-byte field.
  for (int i = 0; i < 63; i += 4) sixty_four[i + 1] = '.';
  struct {
    const char *key, *msg;
    char (cfg_t::*field)[64];
  } keys[] = {
      {"ssdp_group", "ssdp_group must be an IPv4 literal", &cfg_t::ssdp_group},
      {"ssdp_if", "ssdp_if must be an IPv4 literal", &cfg_t::ssdp_if},
  };
  for (const auto &k : keys) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << k.key << "=\"" << c.value << "\"");
      // A known address goes in before each case, so a refusal can be seen to keep it.
      ASSERT_EQ(lqdmc_config(k.key, "10.9.8.7"), 0);
      set_code(0);
      // An accepted value must write no message, which shows only if the slot starts out empty.
      set_err("%s", "");
      EXPECT_EQ(lqdmc_config(k.key, c.value), c.ok ? 0 : LQDMC_E_CONFIG);
      cfg_t now = cfg_snapshot();
      EXPECT_STREQ(now.*k.field, c.ok ? c.value : "10.9.8.7");
      EXPECT_EQ(lqdmc_last_code(), c.ok ? 0 : LQDMC_E_CONFIG);
      EXPECT_STREQ(lqdmc_last_error(), c.ok ? "" : k.msg);
    }
    SCOPED_TRACE("64 characters");
    EXPECT_EQ(lqdmc_config(k.key, sixty_four.c_str()), LQDMC_E_CONFIG);
    EXPECT_STREQ(lqdmc_last_error(), k.msg);
    EXPECT_STREQ(cfg_snapshot().*k.field, "10.9.8.7");
  }
}

TEST_F(Config, SsdpDisableWords) {
  // Only the exact words "true" and "1" switch the setting on. Any other text switches it off and
  // is not an error, unlike with the integer keys.
  struct {
    const char *value;
    int want;
  } cases[] = {
      {"true", 1}, {"1", 1},    {"TRUE", 0}, {"True", 0}, {"0", 0},
      {"yes", 0},  {"", 0},     {" 1", 0},   {"1 ", 0},   {"true ", 0},
      {"01", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    // Starts from the opposite state, so the call under test has to change the setting to pass.
    ASSERT_EQ(lqdmc_config("ssdp_disable", c.want ? "0" : "1"), 0);
    set_code(0);
    EXPECT_EQ(lqdmc_config("ssdp_disable", c.value), 0);
    EXPECT_EQ(cfg_snapshot().ssdp_disable, c.want);
    EXPECT_EQ(lqdmc_ssdp_disabled(), c.want);
    EXPECT_EQ(lqdmc_last_code(), 0);
  }
}

namespace {

// Moves each setting away from its default, to values within range so that none is clamped.
// Without that, a restore could not be told from a setting that had never changed.
void change_everything() {
  const char *settings[][2] = {
      {"ssdp_port", "80"},           {"ssdp_ttl", "9"},          {"browse_page", "7"},
      {"browse_max_items", "5"},     {"browse_cache_ms", "0"},   {"device_max", "3"},
      {"desc_max_bytes", "2048"},    {"ssdp_disable", "true"},   {"ssdp_group", "224.0.0.9"},
      {"ssdp_if", "127.0.0.1"},      {"cast_deadline_ms", "900"},
  };
  for (const auto &s : settings) ASSERT_EQ(lqdmc_config(s[0], s[1]), 0) << s[0];
}

}  // namespace

// Null for any one of these nine keys restores all nine, ssdp_disable among them, and leaves the
// two addresses alone.
TEST_F(Config, NullValueRestoresIntegersTogether) {
  const char *keys[] = {"ssdp_port",       "ssdp_ttl",       "browse_page",    "browse_max_items",
                        "browse_cache_ms", "device_max",     "desc_max_bytes", "ssdp_disable",
                        "cast_deadline_ms"};
  for (const char *key : keys) {
    SCOPED_TRACE(key);
    change_everything();
    EXPECT_EQ(lqdmc_config(key, nullptr), 0);
    cfg_t c = cfg_snapshot();
    EXPECT_STREQ(c.ssdp_group, "224.0.0.9");
    EXPECT_STREQ(c.ssdp_if, "127.0.0.1");
    // The addresses were checked above; putting their defaults into this local copy lets the
    // shared check cover the remaining fields.
    copy_field(c.ssdp_group, "239.255.255.250");
    copy_field(c.ssdp_if, "all");
    expect_defaults(c);
  }
}

TEST_F(Config, NullValueRestoresOneAddress) {
  change_everything();
  cfg_t before = cfg_snapshot();
  EXPECT_EQ(lqdmc_config("ssdp_if", nullptr), 0);
  cfg_t c = cfg_snapshot();
  EXPECT_STREQ(c.ssdp_if, "all");
  // Undoes the one expected change in the copy, so that equal bytes mean nothing else moved. The
  // comparison includes the bytes after the terminator, so copy_field must leave those as the
  // setting call did.
  copy_field(c.ssdp_if, "127.0.0.1");
  EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);

  EXPECT_EQ(lqdmc_config("ssdp_group", nullptr), 0);
  c = cfg_snapshot();
  EXPECT_STREQ(c.ssdp_group, "239.255.255.250");
  // Restoring an address does not restore the integers: the port set by change_everything is still
  // in force.
  EXPECT_EQ(c.ssdp_port, 80);
  EXPECT_EQ(c.ssdp_disable, 1);
}

TEST_F(Config, UnknownKeys) {
  // Keys must match in full and in case: a trailing space or a mere prefix such as "ssdp" is
  // unknown, and so is a null key.
  const char *keys[] = {nullptr, "SSDP_PORT", "Ssdp_port", "ssdp_port ", "", "nope", "ssdp"};
  for (const char *key : keys) {
    SCOPED_TRACE(key ? key : "(null)");
    set_code(0);
    set_err("%s", "");
    cfg_t before = cfg_snapshot();
    EXPECT_EQ(lqdmc_config(key, "1"), LQDMC_E_CONFIG);
    // The key is checked for null values too, so an unknown key cannot set off a restore.
    EXPECT_EQ(lqdmc_config(key, nullptr), LQDMC_E_CONFIG);
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_CONFIG);
    EXPECT_STREQ(lqdmc_last_error(), "unknown config key");
    cfg_t after = cfg_snapshot();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  }
}

// Successful calls clear neither the code nor the text, and a later failure replaces an earlier
// one. A caller therefore has to go by the return value, because the slots may describe an older
// call.
TEST_F(Config, FailureStaysRecordedAfterSuccess) {
  set_code(0);
  ASSERT_EQ(lqdmc_config("bogus", "1"), LQDMC_E_CONFIG);
  ASSERT_EQ(lqdmc_config("ssdp_ttl", "x"), LQDMC_E_CONFIG);
  EXPECT_EQ(lqdmc_config("ssdp_port", "1901"), 0);
  EXPECT_EQ(lqdmc_config("ssdp_group", nullptr), 0);
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_CONFIG);
  EXPECT_STREQ(lqdmc_last_error(), "ssdp_ttl must be an integer");
  EXPECT_EQ(cfg_snapshot().ssdp_port, 1901);
}

// Media-serving utilities: extension table, protocolInfo, byte ranges,
// dates, hashes, identifiers and natural order.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/media.h"
#include "base/text.h"

namespace {

// Writes two lowercase digits per byte, high nibble first, so a digest can be compared with the
// reference text as it stands: 0xa9 becomes "a9".
std::string hex(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Runs protocol_info on a fresh buffer and copies the text into a std::string before sb_free,
// because the buffer's text must not be read after it is freed. A null row is passed straight
// through, which the ProtocolInfo test relies on.
std::string info_of(const mime_ent *m) {
  sbuf b;
  sb_init(&b);
  protocol_info(&b, m);
  std::string s = sb_str(&b);
  sb_free(&b);
  return s;
}

// The expected fourth field for video and audio. The image text below differs only at the start of
// the flags, 017 against 00F, so a mix-up of the two classes shows up as a failed comparison.
const char *const AV_4TH = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
const char *const IMG_4TH = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

}  // namespace

TEST(Media, TableRowsAndOrder) {
  // The count is asserted first because the checks below index the table by it, and a count larger
  // than the array would read past its end.
  ASSERT_EQ(sizeof MIMES / sizeof MIMES[0], MIMES_COUNT);
  EXPECT_STREQ(MIMES[0].ext, "mp4");
  EXPECT_STREQ(MIMES[18].ext, "rmvb");
  EXPECT_STREQ(MIMES[19].ext, "mp3");
  EXPECT_STREQ(MIMES[28].ext, "jpg");
  EXPECT_STREQ(MIMES[36].ext, "srt");
  EXPECT_STREQ(MIMES[MIMES_COUNT - 1].ext, "smi");
  EXPECT_STREQ(MIMES[MIMES_COUNT - 1].mime, "application/smil");
  // Classes come in blocks: 19 video, 9 audio, 8 image, 6 subtitle rows.
  for (size_t i = 0; i < MIMES_COUNT; i++) {
    // The limits are running totals of the block sizes: 19, then 19 + 9 = 28, then 28 + 8 = 36. A
    // row added to one block moves each later limit here, as well as the fixed indexes checked
    // above.
    int want = i < 19 ? MC_VIDEO : i < 28 ? MC_AUDIO : i < 36 ? MC_IMAGE : MC_SUB;
    EXPECT_EQ(MIMES[i].mclass, want) << MIMES[i].ext;
  }
}

// The extension is the text after the last dot of the last path component, compared without regard
// to case. Both slashes end a component, so "dir.mp4\file" has no extension, while ".mp4" counts
// as one even with nothing before the dot.
TEST(Media, MimeLookup) {
  struct {
    const char *name;
    const char *mime;  // nullptr: no row
  } cases[] = {
      {"Movie.MKV", "video/x-matroska"},
      {"a.b.mp3", "audio/mpeg"},
      {"photo.heif", "image/heic"},
      {"x.Ts", "video/mp2t"},
      {"/dir.d/file.smi", "application/smil"},
      {"song.xyz", nullptr},
      {"README", nullptr},
      {"ends.", nullptr},
      {"dir.d/file", nullptr},
      {"dir.mp4\\file", nullptr},
      {"x.mp", nullptr},     // a prefix of a row is not a match
      {"x.mp44", nullptr},   // nor is a longer text
      {".mp4", "video/mp4"},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const mime_ent *m = mime_lookup(c.name);
    if (!c.mime) {
      EXPECT_EQ(m, nullptr);
    } else {
      // A missing row has to stop the test here, since the next line reads through the pointer.
      ASSERT_NE(m, nullptr);
      EXPECT_STREQ(m->mime, c.mime);
    }
  }
  EXPECT_EQ(mime_lookup(nullptr), nullptr);
  // The first row of a type wins: "mp4" is row 1, not "m4v".
  EXPECT_EQ(mime_lookup("a.mp4"), &MIMES[0]);
}

TEST(Media, ClassTexts) {
  EXPECT_STREQ(mclass_upnp(MC_VIDEO), "object.item.videoItem");
  EXPECT_STREQ(mclass_upnp(MC_AUDIO), "object.item.audioItem.musicTrack");
  EXPECT_STREQ(mclass_upnp(MC_IMAGE), "object.item.imageItem.photo");
  // Classes without a UPnP class give an empty string rather than null, so the result can be used
  // as text without a check.
  EXPECT_STREQ(mclass_upnp(MC_SUB), "");
  EXPECT_STREQ(mclass_upnp(MC_NONE), "");
  EXPECT_STREQ(dlna_4th(MC_VIDEO), AV_4TH);
  EXPECT_STREQ(dlna_4th(MC_AUDIO), AV_4TH);
  EXPECT_STREQ(dlna_4th(MC_IMAGE), IMG_4TH);
  EXPECT_STREQ(dlna_4th(MC_SUB), "*");
  EXPECT_STREQ(dlna_4th(99), "*");
}

TEST(Media, ProtocolInfo) {
  EXPECT_EQ(info_of(mime_lookup("a.mp3")), std::string("http-get:*:audio/mpeg:") + AV_4TH);
  EXPECT_EQ(info_of(mime_lookup("a.png")), std::string("http-get:*:image/png:") + IMG_4TH);
  EXPECT_EQ(info_of(mime_lookup("a.srt")), "http-get:*:text/srt:*");
  // A row without a MIME type leaves the third field empty, but its class still chooses the
  // fourth. With no row at all, as in the last check, the fourth field falls back to "*".
  mime_ent nomime = {"x", nullptr, MC_VIDEO};
  EXPECT_EQ(info_of(&nomime), std::string("http-get:*::") + AV_4TH);
  EXPECT_EQ(info_of(nullptr), "http-get:*::*");
}

TEST(Media, ProtocolInfoList) {
  sbuf b;
  sb_init(&b);
  protocol_info_list(&b);
  std::string s = sb_str(&b);
  sb_free(&b);
  std::vector<std::string> vals;
  for (size_t start = 0;;) {
    size_t comma = s.find(',', start);
    // For the last value comma is npos, so the length is far larger than what remains and substr
    // stops at the end of the text. The value is stored before the loop tests for the end, so the
    // last one is not lost.
    vals.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // There are fewer values than table rows because rows that share a MIME type yield one entry.
  // The assertion also guards front() and back(), which need a non-empty list.
  ASSERT_EQ(vals.size(), 30u);
  EXPECT_EQ(vals.front(), std::string("http-get:*:video/mp4:") + AV_4TH);
  EXPECT_EQ(vals.back(), "http-get:*:application/smil:*");
  std::set<std::string> uniq(vals.begin(), vals.end());
  EXPECT_EQ(uniq.size(), vals.size());
  EXPECT_EQ(s.find(' '), std::string::npos);
  EXPECT_EQ(uniq.count(std::string("http-get:*:video/mp2t:") + AV_4TH), 1u);
}

// Three outcomes are told apart: 0 for one usable range, 416 for a well-formed range that selects
// no byte of the resource, and -1 for a header that is malformed, absent or lists several ranges.
// A negative size also gives -1.
TEST(Media, RangeParse) {
  struct {
    const char *hdr;
    long long size;
    int rc;
    // Both ends are inclusive offsets. With size 1000, "-200" means the last 200 bytes, 1000 - 200
    // = 800 to 999, and "-2000" is cut to start at 0. An end of 9223372036854775807 is cut to 999,
    // but one more than that no longer fits a long long and makes the header malformed.
    long long a, b;
  } cases[] = {
      {"bytes=0-499", 1000, 0, 0, 499},
      {"bytes=500-", 1000, 0, 500, 999},
      {"bytes=-200", 1000, 0, 800, 999},
      {"bytes=-2000", 1000, 0, 0, 999},
      {"bytes=900-5000", 1000, 0, 900, 999},
      {"bytes=999-999", 1000, 0, 999, 999},
      {" \tBYTES = 10 - 20 \t", 1000, 0, 10, 20},
      {"bytes=-1", 1, 0, 0, 0},
      {"bytes=0-9223372036854775807", 1000, 0, 0, 999},
      {"bytes=1000-", 1000, 416, 0, 0},
      {"bytes=5000-6000", 1000, 416, 0, 0},
      {"bytes=-0", 1000, 416, 0, 0},
      {"bytes=0-", 0, 416, 0, 0},
      {"bytes=-5", 0, 416, 0, 0},
      {"bytes=0-0", 0, 416, 0, 0},
      {"bytes=5-3", 1000, -1, 0, 0},
      {"bytes=0-1,5-6", 1000, -1, 0, 0},
      {"bytes=-1,-2", 1000, -1, 0, 0},
      {"items=0-1", 1000, -1, 0, 0},
      {"bytes 0-1", 1000, -1, 0, 0},
      {"bytesx=0-1", 1000, -1, 0, 0},
      {"bytes=", 1000, -1, 0, 0},
      {"bytes=-", 1000, -1, 0, 0},
      {"bytes=- 5", 1000, -1, 0, 0},
      {"bytes=+5-", 1000, -1, 0, 0},
      {"bytes=5", 1000, -1, 0, 0},
      {"bytes=5-x", 1000, -1, 0, 0},
      {"bytes=9223372036854775808-", 1000, -1, 0, 0},
      {"bytes=-9223372036854775808", 1000, -1, 0, 0},
      {"", 1000, -1, 0, 0},
      {"bytes=0-1", -1, -1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.hdr) + " size " + std::to_string(c.size));
    // A parsed offset is not negative, so -7 surviving the call proves that a failed parse leaves
    // both outputs alone.
    long long a = -7, b = -7;
    EXPECT_EQ(range_parse(c.hdr, c.size, &a, &b), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(a, c.a);
      EXPECT_EQ(b, c.b);
    } else {
      EXPECT_EQ(a, -7);
      EXPECT_EQ(b, -7);
    }
  }
  long long a, b;
  EXPECT_EQ(range_parse(nullptr, 1000, &a, &b), -1);
}

// Expected texts from python3: datetime.datetime(1970,1,1) +
// timedelta(seconds=t), formatted with strftime("%Y-%m-%dT%H:%M:%S") and
// email.utils.formatdate(t, usegmt=True) (strftime for negative t).
TEST(Media, Dates) {
  struct {
    // The instants sit on the edges of calendar rules: 2000 and 2400 have a 29 February, 2100 has
    // none, so 4107542399 is 28 February and one second later is 1 March. 2147483648 is the first
    // value beyond a signed 32-bit count, and the negative ones need division that rounds towards
    // the past.
    int64_t t;
    const char *iso;
    const char *http;
  } cases[] = {
      {0, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1234567890, "2009-02-13T23:31:30", "Fri, 13 Feb 2009 23:31:30 GMT"},
      {951782400, "2000-02-29T00:00:00", "Tue, 29 Feb 2000 00:00:00 GMT"},
      {951868799, "2000-02-29T23:59:59", "Tue, 29 Feb 2000 23:59:59 GMT"},
      {1709210096, "2024-02-29T12:34:56", "Thu, 29 Feb 2024 12:34:56 GMT"},
      {2147483647, "2038-01-19T03:14:07", "Tue, 19 Jan 2038 03:14:07 GMT"},
      {2147483648, "2038-01-19T03:14:08", "Tue, 19 Jan 2038 03:14:08 GMT"},
      {4102444800, "2100-01-01T00:00:00", "Fri, 01 Jan 2100 00:00:00 GMT"},
      {4107542399, "2100-02-28T23:59:59", "Sun, 28 Feb 2100 23:59:59 GMT"},
      {4107542400, "2100-03-01T00:00:00", "Mon, 01 Mar 2100 00:00:00 GMT"},
      {13574584800, "2400-02-29T06:00:00", "Tue, 29 Feb 2400 06:00:00 GMT"},
      {253402300799, "9999-12-31T23:59:59", "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-1, "1969-12-31T23:59:59", "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-31536000, "1969-01-01T00:00:00", "Wed, 01 Jan 1969 00:00:00 GMT"},
      {-2203891200, "1900-03-01T00:00:00", "Thu, 01 Mar 1900 00:00:00 GMT"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.t);
    char iso[ISO8601_CAP], http[HTTP_DATE_CAP];
    iso8601(c.t, iso);
    http_date(c.t, http);
    EXPECT_STREQ(iso, c.iso);
    EXPECT_STREQ(http, c.http);
  }
}

TEST(Media, DatesAtTheEndsOfInt64) {
  // The extreme instants must still be written whole: guard bytes after the
  // stated capacity stay untouched and the texts end with their fixed tail.
  for (int64_t t : {INT64_MAX, INT64_MIN, INT64_MIN + 1}) {
    SCOPED_TRACE(t);
    char iso[ISO8601_CAP + 8], http[HTTP_DATE_CAP + 8];
    std::memset(iso, 'G', sizeof iso);
    std::memset(http, 'G', sizeof http);
    iso8601(t, iso);
    http_date(t, http);
    // Strictly less, because the capacity has to hold the terminator too.
    EXPECT_LT(std::strlen(iso), ISO8601_CAP);
    EXPECT_LT(std::strlen(http), HTTP_DATE_CAP);
    // A text written past its capacity in one run would hit this byte first, so checking the first
    // guard byte is enough to notice it.
    EXPECT_EQ(iso[ISO8601_CAP], 'G');
    EXPECT_EQ(http[HTTP_DATE_CAP], 'G');
    EXPECT_EQ(std::string(http).substr(std::strlen(http) - 4), " GMT");
  }
  char iso[ISO8601_CAP];
  iso8601(INT64_MAX, iso);
  // The year alone has 12 digits, which makes the text 27 characters against 19 for a four-digit
  // year. ISO8601_CAP must therefore be sized for these extremes, not for ordinary dates.
  EXPECT_STREQ(iso, "292277026596-12-04T15:30:07");
}

TEST(Media, Fnv1a64) {
  // Hashing no bytes returns the starting value unchanged, which is what lets a hash be continued
  // over empty pieces and a null pointer be passed with length 0.
  EXPECT_EQ(fnv1a64("", 0, 12345), 12345u);
  EXPECT_EQ(fnv1a64(nullptr, 0, FNV1A64_BASIS), FNV1A64_BASIS);
  // Published FNV-1a 64 test vectors.
  EXPECT_EQ(fnv1a64("a", 1, FNV1A64_BASIS), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar", 6, FNV1A64_BASIS), 0x85944171f73967e8ull);
  // Continuing over pieces equals hashing the whole.
  EXPECT_EQ(fnv1a64("bar", 3, fnv1a64("foo", 3, FNV1A64_BASIS)), fnv1a64("foobar", 6, FNV1A64_BASIS));
  // Bytes above 0x7F are taken unsigned.
  EXPECT_EQ(fnv1a64("\xff", 1, 0), 0xffull * 1099511628211ull);
}

// An identifier is exactly 16 lowercase hex digits, padded with zeros on the left. The rejected
// texts each break one part of that: upper case, 15 or 18 digits, a letter beyond f, nothing at
// all, or a space.
TEST(Media, IdHexAndValid) {
  char out[ID_HEX_CAP];
  id_hex(255, out);
  EXPECT_STREQ(out, "00000000000000ff");
  id_hex(UINT64_MAX, out);
  EXPECT_STREQ(out, "ffffffffffffffff");
  id_hex(0x0123456789abcdefull, out);
  EXPECT_STREQ(out, "0123456789abcdef");
  EXPECT_EQ(id_valid(out), 1);
  struct {
    const char *s;
    int ok;
  } cases[] = {
      {"00000000000000ff", 1}, {"00000000000000FF", 0}, {"0000000000000ff", 0},
      {"000000000000000ff", 0}, {"00000000000000fg", 0}, {"", 0}, {"0000000000000 ff", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(id_valid(c.s), c.ok);
  }
  EXPECT_EQ(id_valid(nullptr), 0);
}

// Digests from python3: hashlib.sha1(data).hexdigest().
TEST(Media, Sha1MatchesReference) {
  struct {
    // The lengths surround the 64-byte block. Padding needs one marker byte and an 8-byte length,
    // so 55 + 1 + 8 = 64 still fits one block, while 56 spills into a second.
    std::string data;
    const char *digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data.size());
    unsigned char d[SHA1_LEN];
    sha1(c.data.data(), c.data.size(), d);
    EXPECT_EQ(hex(d, sizeof d), c.digest);
  }
}

// UUIDs from python3: str(uuid.uuid5(uuid.NAMESPACE_URL, name)).
TEST(Media, UuidV5MatchesReference) {
  struct {
    const char *name;
    const char *uuid;
  } cases[] = {
      {"http://example.com/", "0a300ee9-f9e4-5697-a51a-efc7fafaba67"},
      {"http://192.168.1.10:8200/MediaItems/22.mkv", "793d3ec3-4a9e-512c-ad67-947bfd0db59b"},
      {"file:///storage/emulated/0/Movies/a b.mp4", "25586271-2684-5957-a768-711f120f18f3"},
      {"", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char out[UUID_CAP];
    uuid_v5_url(c.name, out);
    EXPECT_STREQ(out, c.uuid);
    // Index 14 opens the third group, after 8 digits, a dash, 4 digits and a dash, and holds the
    // version.
    EXPECT_EQ(out[14], '5');
  }
  char out[UUID_CAP];
  // A null name hashes like the empty one, so the UUID matches the last row of the table.
  uuid_v5_url(nullptr, out);
  EXPECT_STREQ(out, "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
}

TEST(Media, UuidV5NeedsNoMemory) {
  // The digest is streamed, so a refused allocation cannot change the UUID.
  lq_alloc_fail(0, -1);
  char out[UUID_CAP];
  uuid_v5_url("http://example.com/", out);
  // The failure is lifted before the check so that it cannot reach the tests that run later in the
  // same process.
  lq_alloc_fail(0, 0);
  EXPECT_STREQ(out, "0a300ee9-f9e4-5697-a51a-efc7fafaba67");
}

TEST(Media, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    char out[UUID_CAP];
    uuid_v4(out);
    // The length is asserted first because the checks below read fixed positions, and because
    // strchr also finds the terminator when asked for a zero byte.
    ASSERT_EQ(std::strlen(out), UUID_CAP - 1);
    for (int j : {8, 13, 18, 23}) EXPECT_EQ(out[j], '-');
    EXPECT_EQ(out[14], '4');
    // Index 19 opens the fourth group. Its top two bits are fixed to 10, which leaves only the
    // digits 8, 9, a and b.
    EXPECT_NE(std::strchr("89ab", out[19]), nullptr);
    for (int j = 0; j < 36; j++) {
      if (out[j] != '-') {
        EXPECT_NE(std::strchr("0123456789abcdef", out[j]), nullptr) << out;
      }
    }
    seen.insert(out);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Media, Natcmp) {
  struct {
    const char *a, *b;
    // The exact sign value is expected, not just a negative or positive number. Digit runs compare
    // by value, other bytes with case folded, and full ties byte by byte: "File2" and "file02"
    // tie, then 'F' (0x46) sorts before 'f' (0x66). The very long runs exceed 64 bits, so their
    // value cannot be taken through an integer.
    int want;
  } cases[] = {
      {"track2", "track10", -1},
      {"Track10", "track9", 1},
      {"a01", "a1", -1},  // equal by value; the byte-wise tie-break decides
      {"a1", "a01", 1},
      {"File2", "file02", -1},
      {"abc", "abcd", -1},
      {"abc", "ABC", 1},
      {"abc", "abc", 0},
      {"", "", 0},
      {"", "a", -1},
      {"x00", "x0", 1},
      {"x0", "x", 1},
      {"a10b", "a10c", -1},
      {"a99999999999999999999999", "a100000000000000000000000", -1},
      {"1", "a", -1},
      {"a\xe9", "a\x7f", 1},  // bytes above 0x7F compare unsigned
      {"a_", "aB", -1},       // 'b' (0x62) is above '_' (0x5F) once folded
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(natcmp(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign, or a sort using this order could give
    // inconsistent results.
    EXPECT_EQ(natcmp(c.b, c.a), -c.want);
  }
  EXPECT_EQ(natcmp(nullptr, nullptr), 0);
  // Null sorts before the empty string instead of being equal to it, though two nulls are equal.
  EXPECT_EQ(natcmp(nullptr, ""), -1);
  EXPECT_EQ(natcmp("", nullptr), 1);
}

// The renderer allow-list and the casting guard, driven through the
// exports: the counting host transport answers the description fetches of
// injected renderers and records every request, so a refused command can
// be seen to cause no exchange.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "cast/allow.h"
#include "cast_renderers.h"
#include "discovery/device.h"
#include "frame/frame.h"
#include "host_transport.h"
#include "lqdmc.h"

using namespace cast_test;

namespace {

const char UDN[] = "uuid:AbC-1";

class Allow : public cast_fixture {
 protected:
  // Something other than every code the allow-list could record.
  static void mark_code() { set_code(-99); }
};

TEST_F(Allow, KeysFoldCaseAndDropPrefixAndType) {
  ASSERT_EQ(lqdmc_cast_allow(UDN), 0);
  struct c {
    const char *udn;
    int allowed;
  };
  for (const c &k : {c{"uuid:AbC-1", 1}, c{"abc-1", 1}, c{"ABC-1", 1}, c{"uuid:abc-1", 1},
                     c{"uuid:ABC-1::urn:schemas-upnp-org:device:MediaRenderer:1", 1},
                     c{"abc-12", 0}, c{"abc-", 0}, c{"UUID:abc-1", 0}, c{"", 0}}) {
    SCOPED_TRACE(k.udn);
    EXPECT_EQ(lqdmc_cast_allowed(k.udn), k.allowed);
  }
  EXPECT_EQ(lqdmc_cast_allowed(nullptr), 0);
  EXPECT_STREQ(g_allow[0], "abc-1");
}

TEST_F(Allow, RefusesNullAndEmptyKeysWithoutRecordingACode) {
  struct c {
    const char *udn;
    const char *msg;
  };
  for (const c &k : {c{nullptr, "cast_allow: null udn"}, c{"", "cast_allow: empty udn"},
                     c{"uuid:", "cast_allow: empty udn"},
                     c{"uuid:::urn:x", "cast_allow: empty udn"}}) {
    SCOPED_TRACE(k.msg);
    mark_code();
    EXPECT_EQ(lqdmc_cast_allow(k.udn), LQDMC_E_ARG);
    EXPECT_STREQ(lqdmc_last_error(), k.msg);
    EXPECT_EQ(lqdmc_last_code(), -99);
  }
  EXPECT_EQ(g_nallow, 0);
}

TEST_F(Allow, DuplicatesAreKeptOnceAndTheListHoldsItsCapacity) {
  EXPECT_EQ(lqdmc_cast_allow("uuid:R-0"), 0);
  EXPECT_EQ(lqdmc_cast_allow("r-0"), 0);
  EXPECT_EQ(g_nallow, 1);
  for (int i = 1; i < ALLOW_CAP; i++)
    ASSERT_EQ(lqdmc_cast_allow(("uuid:r-" + std::to_string(i)).c_str()), 0) << i;
  EXPECT_EQ(g_nallow, ALLOW_CAP);

  mark_code();
  EXPECT_EQ(lqdmc_cast_allow("uuid:r-extra"), LQDMC_E_LIMIT);
  EXPECT_STREQ(lqdmc_last_error(), "allow-list full");
  EXPECT_EQ(lqdmc_last_code(), -99);
  EXPECT_EQ(lqdmc_cast_allowed("r-extra"), 0);
  // A renderer already on the full list is still "added".
  EXPECT_EQ(lqdmc_cast_allow("uuid:R-31"), 0);
  EXPECT_EQ(g_nallow, ALLOW_CAP);
  for (int i = 0; i < ALLOW_CAP; i++) EXPECT_STREQ(g_allow[i], ("r-" + std::to_string(i)).c_str());

  lqdmc_cast_clear();
  EXPECT_EQ(g_nallow, 0);
  EXPECT_EQ(lqdmc_cast_allowed("r-0"), 0);
  EXPECT_EQ(lqdmc_cast_allow("uuid:r-extra"), 0);
}

TEST_F(Allow, KeysAreCutLikeRegistryKeys) {
  // A key longer than the field is cut as the registry cuts it, so the
  // renderer still matches its registry record.
  std::string longid(200, 'q');
  ASSERT_EQ(lqdmc_cast_allow(("uuid:" + longid).c_str()), 0);
  EXPECT_EQ(std::string(g_allow[0]), longid.substr(0, DEV_UDN_CAP - 1));
  EXPECT_EQ(lqdmc_cast_allowed(longid.substr(0, DEV_UDN_CAP - 1).c_str()), 1);
}

TEST_F(Allow, GuardRefusesInItsOrderAndFillsTheRecord) {
  add(1, "uuid:AbC-1", V1, false);
  add(2, "uuid:other-2", V1, false);
  ASSERT_EQ(lqdmc_cast_allow("abc-1"), 0);
  ASSERT_EQ(lqdmc_cast_allow("uuid:lost-3"), 0);

  struct c {
    const char *udn;
    int rc;
    const char *msg;
  };
  for (const c &k : {c{nullptr, LQDMC_E_ARG, "null udn"},
                     // Known to the registry but never allowed.
                     c{"uuid:other-2", LQDMC_E_NOT_ALLOWED,
                       "cast refused: uuid:other-2 is not on the allow-list (D13)"},
                     // Neither allowed nor known: the allow test comes first.
                     c{"uuid:Nowhere-9", LQDMC_E_NOT_ALLOWED,
                       "cast refused: uuid:Nowhere-9 is not on the allow-list (D13)"},
                     // Allowed, but discovery never found it.
                     c{"uuid:LOST-3", LQDMC_E_UNKNOWN, "unknown device uuid:LOST-3"}}) {
    SCOPED_TRACE(k.msg);
    device_t d{};
    char err[MSG_CAP] = "";
    mark_code();
    EXPECT_EQ(guarded(k.udn, &d, err, sizeof err), k.rc);
    EXPECT_STREQ(err, k.msg);
    EXPECT_EQ(lqdmc_last_code(), k.rc);
  }

  device_t d{};
  char err[MSG_CAP] = "";
  ASSERT_EQ(guarded("ABC-1", &d, err, sizeof err), 0);
  EXPECT_STREQ(d.udn, "uuid:AbC-1");
  EXPECT_EQ(d.nsvc, 3);
  EXPECT_EQ(std::string(d.svc[0].control), control_of(1, "AVTransport:1"));
}

TEST_F(Allow, RefusedCommandsMakeNoExchange) {
  add(1, "uuid:abc-1", V1, false);
  ASSERT_EQ(lqdmc_cast_allow("uuid:abc-1"), 0);
  lqdmc_cast_clear();
  size_t before = h.request_count();
  // Every changing command after the clear is refused before the network.
  struct c {
    const char *name;
    int rc;
  };
  for (const c &k : {c{"set_uri", lqdmc_cast_set_uri("uuid:abc-1", "http://h/v.mp4", nullptr, "")},
                     c{"play", lqdmc_cast_play("uuid:abc-1")},
                     c{"pause", lqdmc_cast_pause("uuid:abc-1")},
                     c{"stop", lqdmc_cast_stop("uuid:abc-1")},
                     c{"seek", lqdmc_cast_seek("uuid:abc-1", 5)},
                     c{"volume", lqdmc_cast_volume("uuid:abc-1", 50)},
                     c{"mute", lqdmc_cast_mute("uuid:abc-1", 1)}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.rc, LQDMC_E_NOT_ALLOWED);
  }
  EXPECT_EQ(lqdmc_last_code(), LQDMC_E_NOT_ALLOWED);
  EXPECT_STREQ(lqdmc_last_error(), "cast refused: uuid:abc-1 is not on the allow-list (D13)");
  EXPECT_EQ(h.request_count(), before);
}

}  // namespace

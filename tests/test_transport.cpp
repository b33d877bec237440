// Transport selection and the callback contract as the library keeps it:
// which record is in force, and that every text a transport hands out comes
// back through free_buf exactly once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "base/plat.h"
#include "frame/config.h"
#include "frame/frame.h"
#include "frame/transport.h"
#include "io/io_curl.h"
#include "io/io_fake.h"
#include "lqdmc.h"

namespace {

const char DESC[] =
    "<root><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>S</friendlyName><UDN>uuid:feed</UDN></device></root>";
const char NOT_MEDIA[] =
    "<root><device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
    "<UDN>uuid:feed</UDN></device></root>";
const char REPLY[] =
    "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:feed::upnp:rootdevice\r\n"
    "LOCATION: http://10.0.0.2:80/d.xml\r\n\r\n";

// A host transport that answers every GET as told and keeps account of the
// texts it handed out.
struct host_io {
  int rc = 0;
  const char *body = DESC;  // nullptr: hand out no body
  const char *err = nullptr;
  int gets = 0;
  int dirty_out = 0;  // calls whose out-parameters were not reset first
  int bad_frees = 0;  // free_buf of a text not handed out (or twice)
  std::set<void *> live;

  char *hand_out(const char *s) {
    char *p = strdup(s);
    live.insert(p);
    return p;
  }
};

int host_get(void *ctx, const char *, char **out_body, long *code, char **out_err) {
  host_io *h = static_cast<host_io *>(ctx);
  h->gets++;
  if (*out_body || *out_err || *code) h->dirty_out++;
  if (h->body) *out_body = h->hand_out(h->body);
  if (h->err) *out_err = h->hand_out(h->err);
  *code = 200;
  return h->rc;
}

void host_free(void *ctx, void *p) {
  host_io *h = static_cast<host_io *>(ctx);
  if (!h->live.erase(p)) {
    h->bad_frees++;
    return;
  }
  std::free(p);
}

velkor_io record_for(host_io *h) { return velkor_io{h, host_get, nullptr, host_free}; }

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    lqdmc_init();
    lqdmc_io_override_clear();
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
    lqdmc_config("ssdp_disable", "0");
  }
  void TearDown() override {
    lqdmc_io_override_clear();
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
  }
};

TEST_F(Transport, NothingInstalledMeansNoBackend) {
  EXPECT_EQ(lqdmc_io_current(), nullptr);
  EXPECT_EQ(lqdmc_fake_ssdp(REPLY, nullptr), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "no velkor_io backend");
}

TEST_F(Transport, InstalledRecordIsCopied) {
  host_io h;
  {
    velkor_io temp = record_for(&h);
    EXPECT_EQ(lqdmc_set_io(&temp), 0);
    temp.http_get = nullptr;  // the library kept its own copy
  }
  const velkor_io *io = lqdmc_io_current();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->ctx, &h);
  EXPECT_EQ(io->http_get, &host_get);
  // Without a POST callback descriptions are still fetched.
  EXPECT_EQ(io->http_post, nullptr);
  EXPECT_EQ(lqdmc_fake_ssdp(REPLY, nullptr), 0);
  EXPECT_EQ(h.gets, 1);
  EXPECT_EQ(lqdmc_device_count(), 1);
  // Uninstalling brings back the state at load.
  EXPECT_EQ(lqdmc_set_io(nullptr), 0);
  EXPECT_EQ(lqdmc_io_current(), nullptr);
}

TEST_F(Transport, RecordWithoutGetIsNoBackend) {
  host_io h;
  velkor_io r = record_for(&h);
  r.http_get = nullptr;
  lqdmc_set_io(&r);
  EXPECT_EQ(lqdmc_fake_ssdp(REPLY, nullptr), LQDMC_E_DATA);
  EXPECT_STREQ(lqdmc_last_error(), "no velkor_io backend");
}

TEST_F(Transport, NoBuiltInTransport) {
  host_io h;
  velkor_io r = record_for(&h);
  lqdmc_set_io(&r);
  set_err("earlier message");
  EXPECT_EQ(lqdmc_use_curl(), LQDMC_E_NO_BUILTIN);
  EXPECT_STREQ(lqdmc_last_error(), "earlier message");
  EXPECT_EQ(lqdmc_io_curl(), nullptr);
  ASSERT_NE(lqdmc_io_current(), nullptr);
  EXPECT_EQ(lqdmc_io_current()->ctx, &h);
}

TEST_F(Transport, ScriptedModeDisablesSsdpUntilConfigured) {
  EXPECT_EQ(lqdmc_use_fake(), 0);
  EXPECT_EQ(lqdmc_io_current(), lqdmc_io_fake());
  EXPECT_EQ(lqdmc_ssdp_disabled(), 1);
  host_io h;
  velkor_io r = record_for(&h);
  lqdmc_set_io(&r);
  EXPECT_EQ(lqdmc_io_current()->ctx, &h);
  EXPECT_EQ(lqdmc_ssdp_disabled(), 1);
  lqdmc_config("ssdp_disable", "0");
  EXPECT_EQ(lqdmc_ssdp_disabled(), 0);
}

TEST_F(Transport, OverrideHidesTheInstalledRecord) {
  host_io installed, over;
  velkor_io a = record_for(&installed), b = record_for(&over);
  lqdmc_set_io(&a);
  lqdmc_io_override(&b);
  EXPECT_EQ(lqdmc_io_current(), &b);  // not copied
  EXPECT_EQ(lqdmc_fake_ssdp(REPLY, nullptr), 0);
  EXPECT_EQ(over.gets, 1);
  EXPECT_EQ(installed.gets, 0);
  lqdmc_io_override_clear();
  EXPECT_EQ(lqdmc_io_current()->ctx, &installed);
  // An override also stands in for no installed record at all.
  lqdmc_set_io(nullptr);
  lqdmc_io_override(&b);
  EXPECT_EQ(lqdmc_io_current(), &b);
}

// Every way a description fetch can end: the outcome, and every text handed
// back exactly once.
TEST_F(Transport, EveryTextIsReleasedOnce) {
  struct c {
    const char *name;
    int rc;
    const char *body, *err;
    int result;
    const char *msg;  // nullptr: success
  };
  const c cases[] = {
      {"body", 0, DESC, nullptr, 0, nullptr},
      {"body with an error text", 0, DESC, "warning", 0, nullptr},
      {"failure with text", 7, nullptr, "connection reset", LQDMC_E_DATA,
       "description fetch failed: connection reset"},
      {"failure without text", -1, nullptr, nullptr, LQDMC_E_DATA,
       "description fetch failed: transport error"},
      {"failure with a body too", 1, DESC, "odd", LQDMC_E_DATA,
       "description fetch failed: odd"},
      {"zero with no body", 0, nullptr, "empty reply", LQDMC_E_DATA,
       "description fetch failed: empty reply"},
      {"zero with no body nor text", 0, nullptr, nullptr, LQDMC_E_DATA,
       "description fetch failed: transport error"},
      {"unreadable body", 0, "<root></root>", nullptr, LQDMC_E_DATA, "description has no UDN"},
      {"not a media device", 0, NOT_MEDIA, nullptr, LQDMC_E_DATA,
       "uuid:feed is urn:schemas-upnp-org:device:Basic:1: not a media device (Hue-style false "
       "positive dropped)"},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.name);
    lqdmc_devices_clear();
    host_io h;
    h.rc = k.rc;
    h.body = k.body;
    h.err = k.err;
    velkor_io r = record_for(&h);
    lqdmc_set_io(&r);
    EXPECT_EQ(lqdmc_fake_ssdp(REPLY, nullptr), k.result);
    if (k.msg) {
      EXPECT_STREQ(lqdmc_last_error(), k.msg);
    }
    EXPECT_EQ(lqdmc_device_count(), k.msg ? 0 : 1);
    EXPECT_EQ(h.gets, 1);
    EXPECT_EQ(h.dirty_out, 0);
    EXPECT_TRUE(h.live.empty());
    EXPECT_EQ(h.bad_frees, 0);
  }
}

// A transport without free_buf cannot take its texts back; the library must
// not call through the missing pointer.
TEST_F(Transport, MissingFreeBufIsNotCalled) {
  static char body[sizeof DESC];
  std::memcpy(body, DESC, sizeof DESC);
  velkor_io r{nullptr,
              [](void *, const char *, char **b, long *code, char **) {
                *b = body;
                *code = 200;
                return 0;
              },
              nullptr, nullptr};
  lqdmc_set_io(&r);
  EXPECT_EQ(lqdmc_fake_ssdp(REPLY, nullptr), 0);
  EXPECT_EQ(lqdmc_device_count(), 1);
}

// A callback may block for as long as the network takes: neither lock may be
// held while it runs, so another thread can take both meanwhile.
TEST_F(Transport, NoLockIsHeldDuringTheCallback) {
  static bool free_during_call;
  velkor_io r{nullptr,
              [](void *, const char *, char **b, long *code, char **) {
                std::thread other([] {
                  free_during_call = true;
                  for (plat_mutex *m : {&g_lock, &g_io_lock}) {
                    if (pthread_mutex_trylock(m) != 0) {
                      free_during_call = false;
                      continue;
                    }
                    pthread_mutex_unlock(m);
                  }
                });
                other.join();
                *b = strdup(DESC);
                *code = 200;
                return 0;
              },
              nullptr, [](void *, void *p) { std::free(p); }};
  lqdmc_set_io(&r);
  free_during_call = false;
  EXPECT_EQ(lqdmc_fake_ssdp(REPLY, nullptr), 0);
  EXPECT_TRUE(free_during_call);
}

}  // namespace

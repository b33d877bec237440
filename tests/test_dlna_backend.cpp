// The "dlna" folder-access backend: paths, configurations, registration,
// and paging through a server over a counting host transport, all through
// the folder-access library as its hosts drive it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapters/dlna_backend.h"
#include "base/text.h"
#include "cds_server.h"
#include "host_transport.h"
#include "lqdmc.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

// Runs the backend two ways: by calling the registered operations directly, where exact codes and
// cursors matter, and through the library calls a host makes. This plain fixture gives each test a
// reset library with one fresh registration. The server fixture derived from it adds a fake
// transport, two servers with a small object tree, and an open session on the first server.
// Listings, error slots, device registry and browse cache are shared state outside the fixtures,
// so a test has to read a listing or an error before the next call replaces it.
class DlnaBackend : public ::testing::Test {
 protected:
  // The reset has to come first: a second registration under the same id is refused, so a leftover
  // one would fail the assertion.
  void SetUp() override {
    lqffa_reset();
    ASSERT_EQ(lqdmc_lqffa_register(), 0) << lqdmc_last_error();
  }
  void TearDown() override { lqffa_reset(); }
  // The registered copy, to call an operation as the library would.
  static const lqffa_backend *reg() { return lqffa__find("dlna"); }
};

// The path is cut at its first slash only, so "a/b/c" gives container "a" and child "b/c". The
// return value says whether a container was named: "/x" still fills the child but returns false.
TEST(DlnaPath, Split) {
  struct tc {
    const char *path;
    bool names;
    std::string container, child;
  } cases[] = {
      {"0", true, "0", ""},
      {"64/0", true, "64", "0"},
      {"64/Music", true, "64", "Music"},
      {"a/b/c", true, "a", "b/c"},
      {"64/", true, "64", ""},
      {"/x", false, "", "x"},
      {"", false, "", ""},
      {nullptr, false, "", ""},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    dlna_path p;
    // Filling the record with 'x' makes an output that was left unwritten or unterminated show up
    // in the comparisons below.
    std::memset(&p, 'x', sizeof p);
    EXPECT_EQ(split_path(c.path, &p), c.names);
    // For a null path only the return value is checked, not the contents of the record.
    if (c.path) {
      EXPECT_EQ(p.container, c.container);
      EXPECT_EQ(p.child, c.child);
    }
  }
  // Each part is cut to its field.
  const std::string big = std::string(200, 'c') + "/" + std::string(300, 't');
  dlna_path p;
  // The child is expected to be 't' characters throughout, so it must be read from after the slash
  // in the source and not from where the shortened container ends. One byte of each field is kept
  // for the terminator.
  ASSERT_TRUE(split_path(big.c_str(), &p));
  EXPECT_EQ(std::string(p.container), std::string(DLNA_CONTAINER_CAP - 1, 'c'));
  EXPECT_EQ(std::string(p.child), std::string(DLNA_CHILD_CAP - 1, 't'));
}

TEST_F(DlnaBackend, Registration) {
  EXPECT_EQ(lqffa_backend_count(), 1);
  EXPECT_STREQ(lqffa_backend_id(0), "dlna");
  EXPECT_EQ(lqffa_backend_caps(0), 0x11);
  // With no stat operation the library has nothing to call for lqffa_get, which is why that call
  // ends in "cannot stat" further down.
  EXPECT_EQ(reg()->stat, nullptr);
  EXPECT_NE(reg()->ctx, nullptr);
  void *first_ctx = reg()->ctx;

  lqdmc_config("browse_page", "nope");  // sets a last code of its own
  const int last = lqdmc_last_code();
  // A refused registration fills two error slots: the general text in this library and the precise
  // reason in the folder-access library. It leaves the last code alone, so the code from the bad
  // configuration value above must still be there.
  EXPECT_EQ(lqdmc_lqffa_register(), LQDMC_E_LIMIT);
  EXPECT_STREQ(lqdmc_last_error(), "lqffa_register failed");
  EXPECT_STREQ(lqffa_last_error(), "register: id 'dlna' already registered");
  EXPECT_EQ(lqdmc_last_code(), last);
  // The first registration keeps working, on its own context.
  EXPECT_EQ(lqffa_backend_count(), 1);
  EXPECT_EQ(reg()->ctx, first_ctx);
  // The configured server need not be known at this point; opening succeeds with a udn that this
  // test adds to no registry.
  EXPECT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:x\"}"), 0) << lqffa_last_error();
  EXPECT_EQ(lqffa_get("0", nullptr), LQFFA_E_UNSUPPORTED);
  EXPECT_STREQ(lqffa_last_error(), "backend 'dlna' cannot stat");
  lqffa_close();
}

TEST_F(DlnaBackend, RegistrationOutOfMemory) {
  // Undoes the registration made by SetUp, so the call below gets as far as allocating and is not
  // refused as a duplicate.
  lqffa_reset();
  // Lets no allocation through before the failure and fails one; the pair 0, 0 switches the
  // failures off again.
  lq_alloc_fail(0, 1);
  EXPECT_EQ(lqdmc_lqffa_register(), LQDMC_E_NOMEM);
  lq_alloc_fail(0, 0);
  EXPECT_STREQ(lqdmc_last_error(), "out of memory");
  EXPECT_EQ(lqffa_backend_count(), 0);
  // The failed attempt must leave nothing half registered, or this retry would be refused.
  EXPECT_EQ(lqdmc_lqffa_register(), 0);
}

TEST_F(DlnaBackend, ConfigurationRefusals) {
  // An extra key is ignored, but udn must be a non-empty string under exactly that lower-case
  // name. Text that is not valid UTF-8, such as the overlong pair C0 AF, and a trailing comma both
  // count as not being JSON.
  struct tc {
    const char *cfg;
    int rc;
    const char *msg;
  } cases[] = {
      {"{\"udn\":\"uuid:s\"}", 0, ""},
      {"{\"udn\":\"uuid:s\",\"other\":[1]}", 0, ""},
      {"{}", 8, "config needs udn"},
      {"{\"udn\":\"\"}", 8, "config needs udn"},
      {"{\"udn\":7}", 8, "config needs udn"},
      {"{\"UDN\":\"uuid:s\"}", 8, "config needs udn"},
      {"[1]", 8, "config_json is not a JSON object"},
      {"", 8, "config_json is not a JSON object"},
      {nullptr, 8, "config_json is not a JSON object"},
      {"{\"udn\":\"\xC0\xAF\"}", 8, "config_json is not a JSON object"},
      {"{\"udn\":\"a\",}", 8, "config_json is not a JSON object"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.cfg ? c.cfg : "(null)");
    // Without this, an accepted row, which expects an empty text, would see the message of an
    // earlier refusal.
    lqffa__clear_error();
    EXPECT_EQ(reg()->open(reg()->ctx, c.cfg), c.rc);
    EXPECT_STREQ(lqffa_last_error(), c.msg);
    // Close also runs after a refused open, so it has to cope with a context on which nothing was
    // opened.
    reg()->close(reg()->ctx);
  }
  // Through the library: its own check of the text comes first, the
  // backend's wording stands for its own refusals.
  EXPECT_EQ(lqffa_open("dlna", "{\"udn\":\"\"}"), 8);
  EXPECT_STREQ(lqffa_last_error(), "config needs udn");
  // Null gets a different answer here than in the direct call above: the complaint is about udn,
  // so what reaches the backend already parses as an object.
  EXPECT_EQ(lqffa_open("dlna", nullptr), 8);
  EXPECT_STREQ(lqffa_last_error(), "config needs udn");
  // The wording differs from the backend's own "config_json is not a JSON object", which shows
  // that the library stopped this text before the backend saw it.
  EXPECT_EQ(lqffa_open("dlna", "[1]"), 8);
  EXPECT_STREQ(lqffa_last_error(), "config must be a JSON object");
}

TEST_F(DlnaBackend, PageRecordAndEmptyPaths) {
  ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:s\"}"), 0);
  lqffa_item items[2];
  lqffa_page page{};
  page.struct_size = sizeof page;
  // Three incomplete page records are refused in turn: none at all, one without an item array, and
  // one whose capacity is still 0.
  EXPECT_EQ(reg()->list(reg()->ctx, "0", nullptr), LQFFA_E_INVALID_ARG);
  EXPECT_EQ(reg()->list(reg()->ctx, "0", &page), LQFFA_E_INVALID_ARG);
  page.items = items;
  EXPECT_EQ(reg()->list(reg()->ctx, "0", &page), LQFFA_E_INVALID_ARG);
  page.cap = 2;
  lqffa__clear_error();
  // The page record is now complete, so the path decides. A path without a container is not found,
  // and the backend leaves no text about it; the library then words the error itself, as "list
  // '/a': not_found" shows below.
  EXPECT_EQ(reg()->list(reg()->ctx, "", &page), LQFFA_E_NOT_FOUND);
  EXPECT_EQ(reg()->list(reg()->ctx, "/1", &page), LQFFA_E_NOT_FOUND);
  EXPECT_STREQ(lqffa_last_error(), "");

  EXPECT_EQ(lqffa_locator(""), nullptr);
  EXPECT_EQ(lqffa_last_code(), 3);
  EXPECT_STREQ(lqffa_last_error(), "empty path");
  EXPECT_EQ(lqffa_list("/a"), 3);
  EXPECT_STREQ(lqffa_last_error(), "list '/a': not_found");
}

// The backend over a server in the registry, served by the host's transport.
class DlnaServer : public DlnaBackend {
 protected:
  // Must stay declared before the two servers: members are built in declaration order, and both
  // servers take the transport in their initializers.
  host_transport h;
  cds_server srv{h, "uuid:srv-1", "http://10.0.0.9"};
  cds_server other{h, "uuid:srv-2", "http://10.0.0.10"};
  velkor_io io{};

  // The base part registers the backend, then the registry and the cache are emptied so nothing
  // from an earlier test is found. The transport is set before the servers are added, and the
  // session is opened last.
  void SetUp() override {
    DlnaBackend::SetUp();
    lqdmc_devices_clear();
    lqdmc_cache_clear();
    // LargeFolder counts exchanges on the basis of this page size.
    lqdmc_config("browse_page", "256");
    io = h.io();
    ASSERT_EQ(lqdmc_set_io(&io), 0);
    ASSERT_EQ(srv.add_to_registry(), 0) << lqdmc_last_error();
    ASSERT_EQ(other.add_to_registry(), 0) << lqdmc_last_error();
    // The order of these calls is the order of the children: in "0" the folder "64" has index 0,
    // i1 to i3 have 1 to 3 and "c5" has 4. Cursors, index paths and expected names rely on it.
    // Item i2 shares the title "Music" with the folder on purpose, to test which of the two a
    // title picks.
    srv.add_folder("64", "0", "Music");
    srv.add_item("i1", "0", "Song", "http://10.0.0.9/m/i1.mp3", 42);
    srv.add_item("i2", "0", "Music", "http://10.0.0.9/m/i2.mp3");  // no size attribute
    srv.add_item("i3", "0", "", "http://10.0.0.9/m/i3.mp3", 3);   // no title
    srv.add_folder("c5", "0", "Fifth");
    srv.add_item("64a", "64", "In 64", "http://10.0.0.9/m/64a.mp3", 7);
    srv.add_folder("64b", "64", "Sub");
    other.add_item("o1", "0", "Elsewhere", "http://10.0.0.10/o1.mp3", 1);
    cds_server::serve(h, {&srv, &other});
    ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:srv-1\"}"), 0) << lqffa_last_error();
  }
  void TearDown() override {
    // Resetting comes before the account is read, so that anything given back when the session
    // ends is counted too.
    lqffa_reset();
    EXPECT_TRUE(h.all_released_once()) << h.account();
    // The transport has to be unset here, because h and io are destroyed with the fixture while
    // the library lives on.
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
    lqdmc_cache_clear();
  }
  // The names of the current listing's entries, in order.
  static std::vector<std::string> names() {
    std::vector<std::string> v;
    for (int i = 0; i < lqffa_count(); i++) v.push_back(lqffa_item_name(lqffa_item_at(i)));
    return v;
  }
};

TEST_F(DlnaServer, PagesFollowCursors) {
  lqffa_item items[2];
  // A cursor is the decimal index of the first child to return. With five children and room for
  // two, no cursor gives 0 and 1 and then "2", "2" gives 2 and 3 and then "4", and "4" gives the
  // last one and no cursor. A negative or non-numeric cursor starts from the beginning, and one
  // past the end gives an empty last page, not an error.
  struct step {
    const char *cursor;
    size_t count;
    int more;
    const char *next;
  } steps[] = {
      {nullptr, 2, 1, "2"}, {"2", 2, 1, "4"}, {"4", 1, 0, nullptr},
      {"-5", 2, 1, "2"},    {"abc", 2, 1, "2"}, {"99", 0, 0, nullptr},
  };
  for (const step &st : steps) {
    SCOPED_TRACE(st.cursor ? st.cursor : "(null)");
    // A zeroed record for each step keeps the count and cursor of the step before from passing as
    // results.
    lqffa_page page{};
    page.struct_size = sizeof page;
    page.items = items;
    page.cap = 2;
    page.cursor = st.cursor;
    ASSERT_EQ(reg()->list(reg()->ctx, "0", &page), 0);
    EXPECT_EQ(page.count, st.count);
    EXPECT_EQ(page.more, st.more);
    if (st.next) {
      EXPECT_STREQ(page.next_cursor, st.next);
    } else {
      EXPECT_EQ(page.next_cursor, nullptr);
    }
  }
  // Through the library, pages of 2 give the whole folder.
  ASSERT_EQ(lqffa_set_page_size(2), 0);
  ASSERT_EQ(lqffa_list("0"), 0);
  EXPECT_EQ(lqffa_more(), 1);
  // Returns 1 while a further page remains and 0 once the last one is in. The pages add up: the
  // names below cover all three, 2 + 2 + 1.
  EXPECT_EQ(lqffa_list_next(), 1);
  EXPECT_EQ(lqffa_list_next(), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Music", "Song", "Music", "i3", "Fifth"}));
}

// Memory running out at any allocation of a listing (the browse's, the
// item table's, the entry texts', the folder-access library's) fails that
// listing with a clear code, or costs only a shortcut, and loses nothing:
// the next listing is whole.
TEST_F(DlnaServer, OutOfMemoryAtEachAllocationOfAListing) {
  int entry_texts = 0;  // failures that hit the backend's own text copies
  // Number of allocations let through before one fails. It grows by one each round, so the failure
  // moves along the listing until a round ends without reaching it.
  long skip = 0;
  for (;; skip++) {
    SCOPED_TRACE(skip);
    // A fresh context each time, so its entry texts are allocated again.
    ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:srv-1\"}"), 0) << lqffa_last_error();
    // A cached browse would skip the request and its allocations, so the cache is emptied before
    // the failure is armed.
    lqdmc_cache_clear();
    lq_alloc_fail(skip, 1);
    int rc = lqffa_list_all("0");
    long failed = lq_alloc_failed();
    lq_alloc_fail(0, 0);
    if (!failed) {  // every allocation of the listing has failed once
      EXPECT_EQ(rc, 0);
      break;
    }
    // Some allocations only save work (a cache entry): the listing then
    // succeeds whole.
    if (rc == 0) EXPECT_EQ(names(), (std::vector<std::string>{"Music", "Song", "Music", "i3", "Fifth"}));
    else EXPECT_TRUE(rc == LQFFA_E_OOM || rc == LQFFA_E_TRANSPORT) << rc << " " << lqffa_last_error();
    // The code alone does not tell whose allocation failed, so the wording is used to pick out the
    // backend's own text copies.
    if (rc == LQFFA_E_OOM && std::string(lqffa_last_error()).find("out of memory") != std::string::npos)
      entry_texts++;
    // Lists again in the same session, without reopening, to prove that the failure left the
    // context usable.
    ASSERT_EQ(lqffa_list_all("0"), 0) << lqffa_last_error();
    EXPECT_EQ(names(), (std::vector<std::string>{"Music", "Song", "Music", "i3", "Fifth"}));
  }
  // Guards against a loop that ends at once and so tests nothing: at least four different
  // allocations must have been hit.
  EXPECT_GT(skip, 3);
  EXPECT_GE(entry_texts, 1);
}

TEST_F(DlnaServer, Entries) {
  ASSERT_EQ(lqffa_list_all("0"), 0);
  ASSERT_EQ(lqffa_count(), 5);
  EXPECT_EQ(lqffa_rejected(), 0);
  // A folder carries neither size nor locator, and its size reads as -1. An item without a size
  // attribute still has the size field set, with the value 0, and an item without a title takes
  // its id as its name.
  struct want {
    const char *name, *path;
    int folder;
    unsigned fields;
    long long size;
    const char *locator;
  } w[] = {
      {"Music", "64", 1, F_ID, -1, ""},
      {"Song", "i1", 0, F_ID | F_SIZE | F_LOCATOR, 42, "http://10.0.0.9/m/i1.mp3"},
      {"Music", "i2", 0, F_ID | F_SIZE | F_LOCATOR, 0, "http://10.0.0.9/m/i2.mp3"},
      {"i3", "i3", 0, F_ID | F_SIZE | F_LOCATOR, 3, "http://10.0.0.9/m/i3.mp3"},
      {"Fifth", "c5", 1, F_ID, -1, ""},
  };
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    const lqffa_item *it = lqffa_item_at(i);
    EXPECT_STREQ(lqffa_item_name(it), w[i].name);
    EXPECT_STREQ(lqffa_item_path(it), w[i].path);
    EXPECT_STREQ(lqffa_item_backend_id(it), w[i].path);
    EXPECT_EQ(lqffa_item_is_folder(it), w[i].folder);
    EXPECT_EQ(lqffa_item_fields(it), w[i].fields);
    EXPECT_EQ(lqffa_item_size(it), w[i].size);
    EXPECT_STREQ(lqffa_item_locator(it), w[i].locator);
  }
  // A folder entry's path lists it.
  const std::string folder = lqffa_item_path(lqffa_item_at(0));
  // The path was copied into a string first, because this call replaces the listing that the entry
  // belongs to.
  ASSERT_EQ(lqffa_list_all(folder.c_str()), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"In 64", "Sub"}));
}

TEST_F(DlnaServer, ChildSelection) {
  // What follows the slash is an index from 0 or an exact title. "0/1" is the second child, "0/5"
  // is one past the last of five, and "0/music" fails on its case. With nothing after the slash
  // the whole container is listed.
  struct tc {
    const char *path;
    int rc;
    const char *name;
  } cases[] = {
      {"0/1", 0, "Song"},     {"0/Music", 0, "Music"}, {"0/4", 0, "Fifth"},
      {"0/Fifth", 0, "Fifth"}, {"0/5", 3, ""},         {"0/Nothing", 3, ""},
      {"0/music", 3, ""},     {"64/0", 0, "In 64"},    {"0/", 0, "Music"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lqffa_list(c.path), c.rc);
    if (c.rc) continue;
    ASSERT_GE(lqffa_count(), 1);
    EXPECT_STREQ(lqffa_item_name(lqffa_item_at(0)), c.name);
    // True when there is text after the slash; such a path must give exactly one entry and no
    // further page. Each path in the table has a slash, so strchr finds one.
    if (std::strchr(c.path, '/')[1]) {
      EXPECT_EQ(lqffa_count(), 1);
      EXPECT_EQ(lqffa_more(), 0);
    }
  }
  // "Music" picks the first child of that title: the folder, not the item.
  ASSERT_EQ(lqffa_list("0/Music"), 0);
  EXPECT_STREQ(lqffa_item_path(lqffa_item_at(0)), "64");
}

TEST_F(DlnaServer, Locators) {
  // Code 3 means that the path leads to nothing with a resource: a folder, a missing title or an
  // index past the end. Code 5 is for a request that the server itself refused, and its message
  // comes through.
  struct tc {
    const char *path;
    const char *url;  // nullptr: refused
    int code;
    const char *msg;
  } cases[] = {
      {"64/0", "http://10.0.0.9/m/64a.mp3", 0, ""},
      {"0/1", "http://10.0.0.9/m/i1.mp3", 0, ""},
      {"64/Music", nullptr, 3, "no locator for this path"},
      {"64/1", nullptr, 3, "no locator for this path"},  // a folder
      {"64/9", nullptr, 3, "no locator for this path"},
      // A bare object id: the object's own resource.
      {"i1", "http://10.0.0.9/m/i1.mp3", 0, ""},
      {"64a", "http://10.0.0.9/m/64a.mp3", 0, ""},
      {"64", nullptr, 3, "no locator for this path"},
      {"0", nullptr, 3, "no locator for this path"},
      {"nope", nullptr, 5, "UPnP error 701 No such object"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.path);
    const char *got = lqffa_locator(c.path);
    if (c.url) {
      ASSERT_NE(got, nullptr) << lqffa_last_error();
      EXPECT_STREQ(got, c.url);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(lqffa_last_code(), c.code);
      EXPECT_STREQ(lqffa_last_error(), c.msg);
    }
  }
  // Each entry of a listing resolves by its path to its own locator.
  ASSERT_EQ(lqffa_list_all("0"), 0);
  for (int i = 0; i < lqffa_count(); i++) {
    const lqffa_item *it = lqffa_item_at(i);
    SCOPED_TRACE(lqffa_item_path(it));
    const std::string want = lqffa_item_locator(it);
    const char *got = lqffa_locator(std::string(lqffa_item_path(it)).c_str());
    // Folders list with an empty locator, and asking for one by path must be refused as well.
    if (want.empty()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got, want);
    }
  }
  h.forget_requests();
  ASSERT_NE(lqffa_locator("i1"), nullptr);
  // A bare id costs one metadata request and no listing of its parent. The request is sent
  // although "i1" was already resolved in the table above, so that answer did not come from the
  // browse cache.
  ASSERT_EQ(h.count_action("Browse"), 1u);
  EXPECT_EQ(h.requests()[0].arg("BrowseFlag"), "BrowseMetadata");
  EXPECT_EQ(h.requests()[0].arg("ObjectID"), "i1");
}

TEST_F(DlnaServer, BrowseFailures) {
  // Opening with an unknown udn succeeds; the server is looked up when something is browsed, so
  // the failure shows there.
  ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:nobody\"}"), 0);
  EXPECT_EQ(lqffa_list("0"), 5);
  EXPECT_STREQ(lqffa_last_error(), "list '0': transport");
  EXPECT_EQ(lqffa_locator("0/1"), nullptr);
  EXPECT_EQ(lqffa_last_code(), 5);
  // The locator call passes on the precise reason, whereas the failed list above has the library's
  // general "transport" wording.
  EXPECT_STREQ(lqffa_last_error(), "unknown device uuid:nobody");
  ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:srv-1\"}"), 0);
  EXPECT_EQ(lqffa_list("nope"), 5);
}

TEST_F(DlnaServer, FaultsSentWith500ReadAsThoseSentWith200) {
  for (long status : {200L, 500L}) {
    SCOPED_TRACE(status);
    // Each request gets the same fault document, and just the HTTP status differs between the two
    // rounds.
    h.on_request([status](const host_request &, host_answer *a) {
      *a = host_answer::ok(host_upnp_fault(701, "No such object"), status);
      return true;
    });
    EXPECT_EQ(lqffa_list("gone"), 5);
    // The folder-access library reports its transport code 5, while this library keeps both its
    // own code and the UPnP number of the same fault.
    EXPECT_EQ(lqdmc_last_code(), LQDMC_E_UNKNOWN);
    EXPECT_EQ(lqdmc_last_upnp_code(), 701);
    EXPECT_EQ(lqffa_locator("gone/1"), nullptr);
    EXPECT_EQ(lqffa_last_code(), 5);
    EXPECT_STREQ(lqffa_last_error(), "UPnP error 701 No such object");
    EXPECT_EQ(lqdmc_last_upnp_code(), 701);
  }
}

TEST_F(DlnaServer, ReopenWithAnotherServer) {
  ASSERT_EQ(lqffa_list_all("0"), 0);
  EXPECT_EQ(lqffa_count(), 5);
  void *ctx = reg()->ctx;
  lqffa_close();
  ASSERT_EQ(lqffa_open("dlna", "{\"udn\":\"uuid:srv-2\"}"), 0);
  // The context belongs to the registration and outlives a session, so the listing below also
  // proves that nothing of the first server's five entries is carried over.
  EXPECT_EQ(reg()->ctx, ctx);
  ASSERT_EQ(lqffa_list_all("0"), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"Elsewhere"});
}

// Titles the library's validation refuses: each such entry is left out and
// counted, the rest of the folder is listed.
TEST_F(DlnaServer, InvalidEntriesAreRejected) {
  // A slash and the two dot names cannot stand as one path part, and the last two are not valid
  // UTF-8: a lone lead byte and an encoded surrogate.
  const std::string bad[] = {"a/b", "..", ".", "caf\xE9", "\xED\xA0\x80"};
  int k = 0;
  for (const std::string &t : bad) srv.add_item("bad" + std::to_string(k++), "64b", t, "http://x/1", 1);
  // A control character is accepted. The literal is split because "b" is a hex digit and would
  // otherwise be read as part of the escape.
  srv.add_item("ctl", "64b", "a\x01" "b", "http://10.0.0.9/m/ctl.mp3", 1);
  // An overlong title is not refused but shortened: the entry is kept with a name of at most 250
  // bytes.
  srv.add_item("long", "64b", std::string(10240, 'n'), "http://10.0.0.9/m/long.mp3", 2);
  ASSERT_EQ(lqffa_list_all("64b"), 0);
  EXPECT_EQ(lqffa_rejected(), 5);
  // Rejected entries do not fail the listing: the code stays 0 although the error text names a
  // rejected entry.
  EXPECT_EQ(lqffa_last_code(), 0);
  EXPECT_EQ(std::string(lqffa_last_error()).rfind("rejected entry: ", 0), 0u);
  ASSERT_EQ(lqffa_count(), 2);
  EXPECT_STREQ(lqffa_item_name(lqffa_item_at(0)), "a\x01" "b");
  EXPECT_LE(std::strlen(lqffa_item_name(lqffa_item_at(1))), 250u);
}

// A few hundred objects: two browse pages per listing call, so pages of 64
// cost a full browse each; a page as large as the folder costs one.
TEST_F(DlnaServer, LargeFolder) {
  for (int i = 0; i < 300; i++)
    srv.add_item("big" + std::to_string(i), "c5", "Track " + std::to_string(i),
                 "http://10.0.0.9/m/" + std::to_string(i) + ".mp3", i);
  h.forget_requests();
  ASSERT_EQ(lqffa_set_page_size(64), 0);
  ASSERT_EQ(lqffa_list_all("c5"), 0);
  ASSERT_EQ(lqffa_count(), 300);
  for (int i = 0; i < 300; i++)
    ASSERT_STREQ(lqffa_item_path(lqffa_item_at(i)), ("big" + std::to_string(i)).c_str());
  // 300 entries in pages of 64 take four full pages and one of 44. Each of the five calls browses
  // the whole folder, in browse pages of 256 and 44 objects.
  EXPECT_EQ(h.count_action("Browse"), 5u * 8u);  // 5 pages, 2 browse pages of 4 exchanges each
  h.forget_requests();
  ASSERT_EQ(lqffa_set_page_size(4096), 0);
  ASSERT_EQ(lqffa_list_all("c5"), 0);
  EXPECT_EQ(lqffa_count(), 300);
  EXPECT_EQ(h.count_action("Browse"), 8u);
}

}  // namespace

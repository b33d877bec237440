// The folder-access library through a scripted backend of the test's own:
// registry, error model, validation, paging, cancellation, memory
// exhaustion, lookups, locators, joins and the JSON interchange.

#include <cstdarg>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/text.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

// ===== the scripted backend ==============================================

constexpr uint32_t F_EVERY = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;

// Every text a scripted item points at lives here until the next reset.
std::deque<std::string> g_pool;
// Stores a copy in g_pool and returns a pointer to it. A deque's push_back leaves the elements
// already in it where they are, so earlier pointers stay good while the pool grows. They end when
// SetUp clears the pool, so no result may be kept from one test to the next.
const char *S(const std::string &s) {
  g_pool.push_back(s);
  return g_pool.back().c_str();
}

// Zeroing first gives an item with no field bits and null optional texts. Size and mtime are then
// set to -1, the value that reads as absent. Name and path are kept as bare pointers, so the
// caller's text must outlive the item; literals or S() do.
lqffa_item item(const char *name, const char *path, int folder = 0) {
  lqffa_item it;
  std::memset(&it, 0, sizeof it);
  it.struct_size = sizeof it;
  it.name = name;
  it.path = path;
  it.is_folder = folder;
  it.size = -1;
  it.mtime_ms = -1;
  return it;
}

// What the scripted backend does; tests set fields, SetUp resets them.
struct script {
  // The items hold bare pointers, so their texts must live until the last listing that serves
  // them.
  std::vector<lqffa_item> entries;  // served in pages from the cursor offset
  size_t page_limit = 0;            // 0: fill the whole capacity
  // 0 lets the callback do its work. Any other value is returned as it stands, before the page,
  // item or locator is filled in, and may lie outside the library's own codes on purpose.
  int open_rc = 0, list_rc = 0, stat_rc = 0, locator_rc = 0;
  int list_rc_from_call = 0;        // list_rc applies from this list call on (1-based; 0: all)
  bool own_message = false;         // store a message with the code it returns
  long report_extra = 0;            // added to the count reported
  long overrun = -1;                // index past cap to write into (relative to cap)
  bool more_without_cursor = false;
  bool empty_cursor = false;
  bool poll_cancel = false;         // return 7 when the flag is up after filling
  lqffa_item stat_item = item("x", "/x");
  std::string locator_text = "loc://x";
  bool locator_fill_all = false;    // fill all n bytes, no terminator
  std::string locator_fill_tail;    // bytes placed at the very end when filling
  bool close_in_list = false;       // the backend closes the library from list
  // Observations.
  int opens = 0, lists = 0, stats = 0, locators = 0, closes = 0;
  // A null config is recorded as "<null>", so a test can tell it from the "{}" that the library
  // passes in its place.
  std::string last_cfg;
  std::vector<std::string> cursors;  // cursor seen by each list call ("<null>")
  // Raw addresses, for comparing identity. The text behind them belongs to the library and may be
  // gone by the time a test looks.
  std::vector<const void *> cursor_ptrs;
  // The next_cursor text of a page points here, and the following page with a cursor overwrites
  // it. A library that held on to the pointer instead of copying the text would see its cursor
  // change under it.
  char cursor_buf[32] = "";
};
// The backend callbacks ignore their context pointer and work on this one object, so tests script
// and observe the backend without passing anything through the library.
script g;

// Counts the call before deciding the result, so a failing open is still seen in opens. The
// message is stored only together with a nonzero code, as a backend that explains its own failure
// would do.
int tb_open(void *, const char *cfg) {
  g.opens++;
  g.last_cfg = cfg ? cfg : "<null>";
  if (g.open_rc && g.own_message) lqffa__fail(g.open_rc, "scripted open failure");
  return g.open_rc;
}

// Serves one page: it records the call, then either closes the library, fails, or copies entries
// from the offset in the cursor. Recording comes first so that calls which fail are counted and
// their cursors can be compared with those of a retry.
int tb_list(void *, const char *, lqffa_page *p) {
  g.lists++;
  g.cursors.push_back(p->cursor ? p->cursor : "<null>");
  g.cursor_ptrs.push_back(p->cursor);
  // Returns success with the page untouched, after the library has been closed beneath its own
  // call. The library has to notice that from its own state, as the return code does not tell it.
  if (g.close_in_list) {
    lqffa_close();
    return 0;
  }
  // g.lists already counts this call, hence the 1-based threshold. With list_rc 5 and
  // list_rc_from_call 2 the first page is served and the second call returns 5, as do the later
  // ones until a test changes list_rc.
  if (g.list_rc && (g.list_rc_from_call == 0 || g.lists >= g.list_rc_from_call)) {
    if (g.own_message) lqffa__fail(g.list_rc, "scripted list failure");
    return g.list_rc;
  }
  // The cursor is the decimal index of the next entry, and null means the start. Five entries in
  // pages of two give the cursors null, "2" and "4".
  size_t off = p->cursor ? std::strtoul(p->cursor, nullptr, 10) : 0;
  size_t cap = p->cap;
  // The limit can only shrink the page. p->cap itself is left alone because the overrun below
  // counts from it.
  if (g.page_limit && g.page_limit < cap) cap = g.page_limit;
  size_t n = 0;
  while (n < cap && off + n < g.entries.size()) {
    p->items[n] = g.entries[off + n];
    n++;
  }
  // Counts from the capacity the library gave, not from the reduced one: 0 hits the first item
  // past the end, LQFFA_PAGE_GUARD - 1 the last guard item. A test must stay below
  // LQFFA_PAGE_GUARD, since the write is real and would otherwise land beyond the guard items.
  if (g.overrun >= 0) p->items[p->cap + static_cast<size_t>(g.overrun)].name = "spill";
  // Reports a count apart from what was written: four entries filled and report_extra 1 make 5 for
  // a capacity of 4.
  p->count = n + static_cast<size_t>(g.report_extra);
  // On the last page more and next_cursor are not written at all, so the end of the listing relies
  // on the library handing over a page whose more is 0. The two breach flags force the branch even
  // when no entries remain.
  if (off + n < g.entries.size() || g.more_without_cursor || g.empty_cursor) {
    p->more = 1;
    std::snprintf(g.cursor_buf, sizeof g.cursor_buf, "%zu", off + n);
    // A missing cursor is chosen before an empty one, so more_without_cursor wins if a test sets
    // both.
    p->next_cursor = g.more_without_cursor ? nullptr : g.empty_cursor ? "" : g.cursor_buf;
  }
  // The flag is polled after the page is filled, so a cancelled call leaves entries and a count
  // behind that the library must not keep. The atomic load allows for the flag being raised by
  // another thread during the call.
  if (g.poll_cancel && __atomic_load_n(p->cancel, __ATOMIC_ACQUIRE)) return LQFFA_E_CANCELLED;
  return 0;
}

// Copies the scripted item whole, including its struct_size and its bare text pointers. An invalid
// stat_item is passed on unchecked, which is how the tests reach the library's own validation.
int tb_stat(void *, const char *, lqffa_item *out) {
  g.stats++;
  if (g.stat_rc) {
    if (g.own_message) lqffa__fail(g.stat_rc, "scripted stat failure");
    return g.stat_rc;
  }
  *out = g.stat_item;
  return 0;
}

// Three outcomes in order: a failure code with out untouched, a buffer filled to its last byte
// without a terminator, or an ordinary text that snprintf cuts and terminates.
int tb_locator(void *, const char *, char *out, size_t n) {
  g.locators++;
  if (g.locator_rc) {
    if (g.own_message) lqffa__fail(g.locator_rc, "scripted locator failure");
    return g.locator_rc;
  }
  if (g.locator_fill_all) {
    std::memset(out, 'a', n);
    // Places the tail so that its last byte is the last byte of the buffer, which lets a test
    // choose exactly what the library's terminator will overwrite. The tail must not be longer
    // than n; an empty one leaves just the 'a' bytes.
    std::memcpy(out + n - g.locator_fill_tail.size(), g.locator_fill_tail.data(),
                g.locator_fill_tail.size());
    return 0;
  }
  std::snprintf(out, n, "%s", g.locator_text.c_str());
  return 0;
}

// Just counts. Tests read closes to prove that a close happened once, or that a failed open was
// not followed by one.
void tb_close(void *) { g.closes++; }

// Builds a complete, valid record that a test then spoils. stat is set whatever caps says, so a
// record without CAP_STAT still carries a function that the library has to ignore. The id pointer
// is not copied here and must live until registration.
lqffa_backend backend(const char *id, uint32_t caps = CAP_BIT0 | CAP_STAT) {
  lqffa_backend b;
  std::memset(&b, 0, sizeof b);
  b.struct_size = sizeof b;
  b.id = id;
  b.capabilities = caps;
  b.open = tb_open;
  b.list = tb_list;
  b.stat = tb_stat;
  b.locator = tb_locator;
  b.close = tb_close;
  return b;
}

// n files /d/f0, /d/f1, ... each with a size.
std::vector<lqffa_item> files(size_t n, const char *dir = "/d") {
  // The size of each file is its index, so a test can check order, gaps and repeats through
  // lqffa_item_size alone. Names and paths go through S(), as the strings built in the loop die
  // with each round.
  std::vector<lqffa_item> v;
  for (size_t i = 0; i < n; i++) {
    std::string name = "f" + std::to_string(i);
    lqffa_item it = item(S(name), S(std::string(dir) + "/" + name));
    it.fields = F_SIZE;
    it.size = static_cast<int64_t>(i);
    v.push_back(it);
  }
  return v;
}

// The library and the script are both global state, so each test is bracketed by a return to the
// start on both sides. The order inside SetUp matters more than it looks.
class Lqffa : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failure injection is switched off first, so that the reset after it does not run with
    // allocations failing.
    lq_alloc_fail(0, 0);
    // Has to come before the script is replaced: resetting closes a backend that is still open,
    // which calls tb_close and raises g.closes. The other way round, a test could start with a
    // close already counted.
    lqffa_reset();
    g = script();
    // Cleared after g, whose entries may point into the pool.
    g_pool.clear();
  }
  // Repeats the clean-up because a failed ASSERT leaves a test at once, possibly with an
  // allocation failure still armed or a backend still open.
  void TearDown() override {
    lq_alloc_fail(0, 0);
    lqffa_reset();
  }
  // Registers and opens the scripted backend "tb".
  void open_tb(uint32_t caps = CAP_BIT0 | CAP_STAT) {
    // A local record is enough, as registration makes its own copy (see
    // RegisterKeepsANormalisedCopy).
    lqffa_backend b = backend("tb", caps);
    ASSERT_EQ(lqffa_register(&b), 0);
    ASSERT_EQ(lqffa_open("tb", nullptr), 0);
  }
  // Checks the code and the text as a pair, since they are stored together. Code 0 may still come
  // with a text: the note about a rejected entry is kept that way.
  void expect_error(int code, const std::string &msg) {
    EXPECT_EQ(lqffa_last_code(), code);
    EXPECT_EQ(std::string(lqffa_last_error()), msg);
  }
};

// Declared apart from its definition because GCC does not accept the attribute on a definition in
// this position. It lets the compiler check each expected message's arguments against its format.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Builds an expected message in a buffer of the library's own message size, so a text that is too
// long is cut at LQFFA_ERR_CAP - 1 characters here as well.
std::string fmt(const char *f, ...) {
  char buf[LQFFA_ERR_CAP];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// ===== registry and error model ==========================================

TEST_F(Lqffa, RegisterIdentifiers) {
  // The edges of the identifier rule: one character is enough, a hyphen may end an id but not
  // start it, and LQFFA_ID_MAX characters pass while one more fails.
  struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},   {"7", true},      {"a-", true},     {std::string(LQFFA_ID_MAX, 'z'), true},
      {"", false},   {"A", false},     {"-a", false},    {"a_b", false},
      {"a.b", false}, {std::string(LQFFA_ID_MAX + 1, 'z'), false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.id);
    // Starts each row with an empty registry, so an accepted id is at index 0 and a refused one
    // leaves the count at 0.
    lqffa_reset();
    lqffa_backend b = backend(c.id.c_str());
    int rc = lqffa_register(&b);
    if (c.ok) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(std::string(lqffa_backend_id(0)), c.id);
    } else {
      EXPECT_EQ(rc, LQFFA_E_INVALID_ARG);
      expect_error(LQFFA_E_INVALID_ARG, "register: id must match [a-z0-9][a-z0-9-]{0,31}");
      EXPECT_EQ(lqffa_backend_count(), 0);
    }
  }
  // A null id needs its own case, as the table holds std::string and cannot carry one.
  lqffa_backend b = backend("x");
  b.id = nullptr;
  EXPECT_EQ(lqffa_register(&b), LQFFA_E_INVALID_ARG);
}

// Fixes the order in which registration checks a record: struct size, id, required functions,
// unknown capability bits, stat missing for CAP_STAT, and last the duplicate id.
TEST_F(Lqffa, RegisterChecksInOrder) {
  lqffa_backend first = backend("one");
  ASSERT_EQ(lqffa_register(&first), 0);
  // Each record breaks one rule and every later one; the first must win.
  struct {
    const char *what;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*spoil)(lqffa_backend *);
    int code;
    std::string msg;
  } cases[] = {
      {"small struct", [](lqffa_backend *b) { b->struct_size = 8; b->id = "BAD"; }, 9,
       fmt("register: struct_size %u < v1 size %u", 8u, unsigned(LQFFA_BACKEND_V1_SIZE))},
      {"bad id", [](lqffa_backend *b) { b->id = "BAD"; b->open = nullptr; }, 9,
       "register: id must match [a-z0-9][a-z0-9-]{0,31}"},
      {"no open", [](lqffa_backend *b) { b->open = nullptr; b->capabilities = 0x3F; }, 9,
       "register 'two': open/list/locator/close required"},
      {"no list", [](lqffa_backend *b) { b->list = nullptr; }, 9,
       "register 'two': open/list/locator/close required"},
      {"no locator", [](lqffa_backend *b) { b->locator = nullptr; }, 9,
       "register 'two': open/list/locator/close required"},
      {"no close", [](lqffa_backend *b) { b->close = nullptr; }, 9,
       "register 'two': open/list/locator/close required"},
      {"unknown caps", [](lqffa_backend *b) { b->capabilities = 0x3F; b->stat = nullptr; }, 9,
       "register 'two': unknown capability bits 0x20"},
      {"stat missing", [](lqffa_backend *b) { b->stat = nullptr; b->id = "one"; }, 9,
       "register 'one': CAP_STAT without stat()"},
      {"duplicate", [](lqffa_backend *b) { b->id = "one"; }, 9,
       "register: id 'one' already registered"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh valid record called "two", so a message that names 'two' shows
    // that the id had already been accepted when the later rule failed.
    lqffa_backend b = backend("two");
    c.spoil(&b);
    EXPECT_EQ(lqffa_register(&b), c.code);
    expect_error(c.code, c.msg);
    // The count stays at the one backend registered above, so a refused record leaves no half-made
    // entry behind.
    EXPECT_EQ(lqffa_backend_count(), 1);
  }
  EXPECT_EQ(lqffa_register(nullptr), 9);
  expect_error(9, "register: NULL backend");
  // The refused duplicate must not have replaced or disturbed the first entry.
  EXPECT_EQ(lqffa__find("one")->open, tb_open);
}

TEST_F(Lqffa, RegisterKeepsANormalisedCopy) {
  // A longer, later-version record with extra fields after the first nine.
  struct {
    // Must be the first member: the library is handed &big.b and sees the larger struct_size as a
    // record that goes on past the fields it knows.
    lqffa_backend b;
    uint64_t extra;
  } big;
  std::memset(&big, 0, sizeof big);
  big.b = backend("big", CAP_BIT0 | CAP_BIT4);  // no CAP_STAT, but a stat given
  // backend() set the size of the plain record. Raising it to the whole struct announces the extra
  // bytes, which registration must accept and leave out.
  big.b.struct_size = sizeof big;
  big.extra = 42;
  char id[] = "big";
  big.b.id = id;
  ASSERT_EQ(lqffa_register(&big.b), 0);
  id[0] = 'x';  // the caller's text may be temporary
  const lqffa_backend *r = lqffa__find("big");
  ASSERT_NE(r, nullptr);
  // The copy is brought to the known layout: struct_size is cut down to the v1 size, and stat
  // becomes null because CAP_STAT was not announced. Code that holds a registered record can rely
  // on both.
  EXPECT_EQ(r->struct_size, LQFFA_BACKEND_V1_SIZE);
  EXPECT_EQ(r->stat, nullptr);
  EXPECT_STREQ(r->id, "big");
  EXPECT_EQ(lqffa_backend_caps(0), int(CAP_BIT0 | CAP_BIT4));
  EXPECT_EQ(lqffa__find(nullptr), nullptr);
  EXPECT_EQ(lqffa__find("BIG"), nullptr);
  EXPECT_STREQ(lqffa_backend_id(-1), "");
  // The index equal to the count is one past the last entry and gives -1, which cannot be mistaken
  // for a set of capabilities. An index of -1 gives an empty id above.
  EXPECT_EQ(lqffa_backend_caps(lqffa_backend_count()), -1);
}

// Fills every slot, checks the refusal, then removes one entry from the middle. Removal closes the
// gap, so indexes after it drop by one and the freed slot is the last.
TEST_F(Lqffa, RegistryFullAndRemoval) {
  std::vector<std::string> ids;
  for (int i = 0; i < LQFFA_REG_CAP; i++) ids.push_back("b" + std::to_string(i));
  for (auto &id : ids) {
    lqffa_backend b = backend(id.c_str());
    ASSERT_EQ(lqffa_register(&b), 0);
  }
  lqffa_backend extra = backend("extra");
  EXPECT_EQ(lqffa_register(&extra), LQFFA_E_OOM);
  expect_error(LQFFA_E_OOM, fmt("register: registry full (%d)", LQFFA_REG_CAP));
  EXPECT_EQ(lqffa__unregister("b3"), 0);
  // 1 says that nothing was removed, here because the id has already gone; a null id gives the
  // same answer.
  EXPECT_EQ(lqffa__unregister("b3"), 1);
  EXPECT_EQ(lqffa__unregister(nullptr), 1);
  EXPECT_STREQ(lqffa_backend_id(3), "b4");  // later entries moved down
  EXPECT_EQ(lqffa_register(&extra), 0);
  EXPECT_STREQ(lqffa_backend_id(LQFFA_REG_CAP - 1), "extra");
}

TEST_F(Lqffa, RegisterOutOfMemory) {
  lqffa_backend b = backend("tb");
  // The first argument is the number of allocations let through, the second how many fail after
  // that. (0, 1) fails the very next one, and (0, 0) switches failure off.
  lq_alloc_fail(0, 1);
  EXPECT_EQ(lqffa_register(&b), LQFFA_E_OOM);
  lq_alloc_fail(0, 0);
  expect_error(LQFFA_E_OOM, "out of memory");
  EXPECT_EQ(lqffa_backend_count(), 0);
  // The same record registers at the second attempt, so the failed one left neither an entry nor a
  // claimed id.
  EXPECT_EQ(lqffa_register(&b), 0);
}

// The open backend sits in the middle of the registry. Removing the entry before it moves it down
// one place, so whatever the library uses to remember the open backend must follow that move.
TEST_F(Lqffa, RemovalKeepsTheOpenBackend) {
  lqffa_backend a = backend("a"), b = backend("b"), c = backend("c");
  ASSERT_EQ(lqffa_register(&a), 0);
  ASSERT_EQ(lqffa_register(&b), 0);
  ASSERT_EQ(lqffa_register(&c), 0);
  ASSERT_EQ(lqffa_open("b", "{}"), 0);
  g.entries = files(2);
  EXPECT_EQ(lqffa__unregister("a"), 0);
  EXPECT_EQ(g.closes, 0);
  EXPECT_EQ(lqffa_list("/d"), 0);  // still open and reachable
  EXPECT_EQ(lqffa_count(), 2);
  EXPECT_EQ(lqffa_get("/x", nullptr), 0);
  // The name in the JSON is taken after the move, so it shows that the open backend is still
  // identified as b and not as the neighbour that shares its old index.
  EXPECT_NE(std::string(lqffa_result_json()).find("\"backend\":\"b\""), std::string::npos);
  // Removing the open backend closes it, drops its listing, and leaves the library with nothing
  // open, as the next three checks show.
  EXPECT_EQ(lqffa__unregister("b"), 0);  // the open one: closed first
  EXPECT_EQ(g.closes, 1);
  EXPECT_EQ(lqffa_count(), 0);
  EXPECT_EQ(lqffa_list("/d"), LQFFA_E_NOT_OPEN);
}

// Sets one thing of each kind first: an open backend, a page size, a partial listing, an owned
// result and an error. Reset has to undo them all, and must close the backend while doing so.
TEST_F(Lqffa, ResetReturnsToTheStart) {
  open_tb();
  g.entries = files(3);
  ASSERT_EQ(lqffa_set_page_size(2), 0);
  ASSERT_EQ(lqffa_list("/d"), 0);
  // Ownership of the text passes to the library, so the test does not free it.
  lqffa__set_result_owned(lqffa__strdup("{\"x\":1}"));
  lqffa__fail(3, "left over");
  lqffa_reset();
  EXPECT_EQ(g.closes, 1);
  EXPECT_EQ(lqffa_backend_count(), 0);
  EXPECT_EQ(lqffa_count(), 0);
  expect_error(0, "");
  EXPECT_STREQ(lqffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,"
               "\"items\":[]}");
  open_tb();
  g.lists = 0;
  ASSERT_EQ(lqffa_list("/d"), 0);
  EXPECT_EQ(lqffa_count(), 3);  // page size back to the default
}

TEST_F(Lqffa, StrerrorAndVersion) {
  struct {
    int code;
    const char *name;
  } cases[] = {{0, "ok"},           {1, "no_backend"}, {2, "not_open"},  {3, "not_found"},
               {4, "access"},       {5, "transport"},  {6, "unsupported"}, {-7, "cancelled"},
               {8, "bad_config"},   {9, "invalid_arg"}, {-10, "oom"},     {11, "unknown"},
               {-11, "unknown"},    {INT_MIN, "unknown"}, {INT_MAX, "unknown"}};
  // Known codes give the same name with either sign, as lqffa_list_next returns them negated.
  // INT_MIN is in the table because it has no positive counterpart to turn into.
  for (auto &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(lqffa_strerror(c.code), c.name);
  }
  EXPECT_STREQ(lqffa_version(), "1.0.0");
}

TEST_F(Lqffa, FailFormatsAndCuts) {
  // The code is handed back, so a caller can store the message and return the code in one
  // statement.
  EXPECT_EQ(lqffa__fail(3, "x %d %s", 5, "y"), 3);
  expect_error(3, "x 5 y");
  std::string longer(2 * LQFFA_ERR_CAP, 'm');
  lqffa__fail(4, "%s", longer.c_str());
  // Twice the capacity goes in and LQFFA_ERR_CAP - 1 characters remain, the last byte being the
  // terminator.
  EXPECT_EQ(std::strlen(lqffa_last_error()), LQFFA_ERR_CAP - 1);
  // The slot's own text as an argument.
  lqffa__fail(4, "again: %s", lqffa_last_error());
  // The prefix is seven characters, so the eighth must be the first m of the old text. It would
  // not be there if the slot were overwritten before its own text had been read as an argument.
  EXPECT_EQ(std::string(lqffa_last_error()).substr(0, 8), "again: m");
  lqffa__clear_error();
  expect_error(0, "");
}

// A backend may return only codes the library knows. Anything else becomes a transport error whose
// message carries the raw number, for each of the four callbacks.
TEST_F(Lqffa, OutOfTaxonomyCodes) {
  open_tb();
  g.entries = files(1);
  // -3 is the negative of a known code and 42 is beyond the range. lqffa_strerror would give -3 a
  // name, but as a backend's return value it counts as unknown.
  for (int bad : {-3, 42}) {
    SCOPED_TRACE(bad);
    g.list_rc = bad;
    EXPECT_EQ(lqffa_list("/d"), LQFFA_E_TRANSPORT);
    expect_error(5, fmt("backend list returned out-of-taxonomy code %d", bad));
    g.list_rc = 0;
    g.stat_rc = bad;
    EXPECT_EQ(lqffa_get("/x", nullptr), LQFFA_E_TRANSPORT);
    expect_error(5, fmt("backend stat returned out-of-taxonomy code %d", bad));
    g.stat_rc = 0;
    g.locator_rc = bad;
    // A locator is returned as a pointer, so its failure shows as null and the code has to be read
    // from the error slot.
    EXPECT_EQ(lqffa_locator("/x"), nullptr);
    expect_error(5, fmt("backend locator returned out-of-taxonomy code %d", bad));
    g.locator_rc = 0;
    g.open_rc = bad;
    EXPECT_EQ(lqffa_open("tb", nullptr), LQFFA_E_TRANSPORT);
    expect_error(5, fmt("backend open returned out-of-taxonomy code %d", bad));
    g.open_rc = 0;
    // The failed open above has already closed the earlier session, so the next round needs a new
    // one.
    ASSERT_EQ(lqffa_open("tb", nullptr), 0);
  }
}

// ===== open ==============================================================

TEST_F(Lqffa, Open) {
  lqffa_backend b = backend("tb");
  ASSERT_EQ(lqffa_register(&b), 0);
  EXPECT_EQ(lqffa_open("nope", nullptr), LQFFA_E_NO_BACKEND);
  expect_error(1, "no backend 'nope'");
  EXPECT_EQ(lqffa_open(nullptr, nullptr), LQFFA_E_NO_BACKEND);
  expect_error(1, "no backend '(null)'");
  for (const char *cfg : {"[]", "{,}", "{\"a\":1,}", "/*c*/{}", "{} x", "\"s\"", "",
                          "{\"a\":\"\xC0\x80\"}", "{\"a\":\"\xF2", "{\"a\":\"\\udc00\"}"}) {
    SCOPED_TRACE(cfg);
    EXPECT_EQ(lqffa_open("tb", cfg), LQFFA_E_BAD_CONFIG);
    expect_error(8, "config must be a JSON object");
  }
  // None of the refused configs reached the backend: the check comes before its open is called.
  EXPECT_EQ(g.opens, 0);
  ASSERT_EQ(lqffa_open("tb", nullptr), 0);
  EXPECT_EQ(g.last_cfg, "{}");
  ASSERT_EQ(lqffa_open("tb", " {\"k\":[1]} "), 0);
  // The text is passed on byte for byte, with the surrounding blanks; it is checked but not
  // rewritten.
  EXPECT_EQ(g.last_cfg, " {\"k\":[1]} ");
  EXPECT_EQ(g.closes, 1);  // the second open closed the first
  // A failing open leaves nothing open and does not call close.
  g.open_rc = 3;
  EXPECT_EQ(lqffa_open("tb", nullptr), 3);
  expect_error(3, "open 'tb': not_found");
  // The count goes from 1 to 2 because opening first closes the session that was running. The
  // backend whose open fails is not closed, as it never opened; the second failure below therefore
  // leaves the count at 2.
  EXPECT_EQ(g.closes, 2);
  EXPECT_EQ(lqffa_list("/"), LQFFA_E_NOT_OPEN);
  g.own_message = true;
  EXPECT_EQ(lqffa_open("tb", nullptr), 3);
  expect_error(3, "scripted open failure");
  EXPECT_EQ(g.closes, 2);
}

// ===== UTF-8 and validation ==============================================

TEST_F(Lqffa, Utf8Check) {
  struct {
    const char *s;
    int ok;
  } cases[] = {
      {"", 1},
      {"plain ascii", 1},
      {"\x7F", 1},
      {"\xC2\x80", 1},
      {"\xDF\xBF", 1},
      {"\xE2\x82\xAC", 1},  // euro sign
      {"\xE0\xA0\x80", 1},
      {"\xED\x9F\xBF", 1},  // last before the surrogates
      {"\xEE\x80\x80", 1},
      {"\xF0\x90\x80\x80", 1},
      {"\xF0\x9F\x8E\xB5", 1},
      {"\xF4\x8F\xBF\xBF", 1},  // U+10FFFF
      {"\xC0\x80", 0},          // overlong zero
      {"\xC1\xBF", 0},
      {"\xE0\x9F\xBF", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xED\xBF\xBF", 0},
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\x80", 0},              // lone continuation
      {"a\xBF", 0},
      {"\xE2\x82", 0},          // cut short by the terminator
      {"\xF0\x9F\x8E", 0},
      {"\xC2", 0},
      {"\xC2\x41", 0},
      {"\xE2\x28\xA1", 0},
      {"\xF0\x9F\x8E\x41", 0},
  };
  for (auto &c : cases) {
    // Printed through PrintToString so that invalid bytes show as escapes in a failure report.
    SCOPED_TRACE(testing::PrintToString(std::string(c.s)));
    // The texts have no length of their own, so a sequence cut short is found by meeting the
    // terminator, which is not a continuation byte. The check must stop there and not read the
    // bytes the lead byte promises.
    EXPECT_EQ(lqffa__utf8_valid(c.s), c.ok);
  }
  EXPECT_EQ(lqffa__utf8_valid(nullptr), 0);
}

// The function under test judges surrogate escapes inside strings and nothing else. A result of 1
// therefore does not mean valid JSON: an unfinished string passes, and rejecting it is left to the
// parser.
TEST_F(Lqffa, JsonEscapesStandForCharacters) {
  struct {
    const char *s;
    int ok;
  } cases[] = {
      {"", 1},
      {"[\"a\\u00e9\"]", 1},
      {"[\"\\uD83C\\uDFB5\"]", 1},
      {"[\"\\udc00\"]", 0},
      {"{\"\\uDFFF\":1}", 0},
      {"[\"\\ud83c\"]", 0},
      {"[\"\\ud83c\\u0041\"]", 0},
      {"[\"\\ud83c\\ud83c\"]", 0},
      {"[\"\\\\udc00\"]", 1},        // an escaped backslash, then text
      {"[\"\\\"\\udc00\"]", 0},     // an escaped quote leaves the string open
      {"[\"a\"] \\udc00", 1},         // not in a string: the parser's concern
      // Cut short by the terminator: nothing past it is read.
      {"[\"\\", 1},
      {"[\"\\u12", 1},
      {"[\"\\ud83c", 0},
      {"[\"\\ud83c\\", 0},
      {"[\"\\ud83c\\udf", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.s);
    char *t = lqffa__strdup(c.s);  // exactly sized, so a read past the end shows
    EXPECT_EQ(lqffa__json_escapes_valid(t), c.ok);
    std::free(t);
  }
  EXPECT_EQ(lqffa__json_escapes_valid(nullptr), 0);
}

// Many rows break two neighbouring rules at once, and the reason returned must be that of the
// earlier one. This fixes the order of the checks as well as the checks themselves.
TEST_F(Lqffa, ValidationRulesInOrder) {
  struct vcase {
    const char *what;
    lqffa_item it;
    const char *listed;
    // Nonzero applies the rules for a looked-up item: an empty name is accepted and the self-loop
    // check is skipped, since a root may have no name and a lookup lists no folder. The other
    // rules hold in both modes.
    int stat_mode;
    const char *why;  // nullptr: accepted
  };
  // Takes the item by value, so each row changes its own copy and good stays valid for the next.
  auto with = [](lqffa_item it, void (*f)(lqffa_item *)) {
    f(&it);
    return it;
  };
  const lqffa_item good = item("n", "/d/n");
  std::vector<vcase> cases = {
      {"good", good, "/d", 0, nullptr},
      {"name NULL", with(good, [](lqffa_item *i) { i->name = nullptr; i->path = nullptr; }),
       nullptr, 0, "name is NULL"},
      {"empty name", with(good, [](lqffa_item *i) { i->name = ""; i->path = ""; }), nullptr, 0,
       "empty name"},
      {"empty name under stat", with(good, [](lqffa_item *i) { i->name = ""; }), nullptr, 1,
       nullptr},
      {"dot", with(good, [](lqffa_item *i) { i->name = "."; }), nullptr, 1,
       "name is '.' or '..' (cycle)"},
      {"dotdot", with(good, [](lqffa_item *i) { i->name = ".."; i->path = ""; }), nullptr, 0,
       "name is '.' or '..' (cycle)"},
      {"three dots", with(good, [](lqffa_item *i) { i->name = "..."; }), nullptr, 0, nullptr},
      {"slash", with(good, [](lqffa_item *i) { i->name = "a/b"; i->path = ""; }), nullptr, 0,
       "name contains '/'"},
      {"name utf8", with(good, [](lqffa_item *i) { i->name = "\xC0\x80"; i->path = ""; }),
       nullptr, 0, "name is not valid UTF-8"},
      {"surrogate", with(good, [](lqffa_item *i) { i->name = "\xED\xA0\x80"; }), nullptr, 0,
       "name is not valid UTF-8"},
      {"above max", with(good, [](lqffa_item *i) { i->name = "\xF4\x90\x80\x80"; }), nullptr, 0,
       "name is not valid UTF-8"},
      {"cut short", with(good, [](lqffa_item *i) { i->name = "a\xE2\x82"; }), nullptr, 0,
       "name is not valid UTF-8"},
      {"euro", with(good, [](lqffa_item *i) { i->name = "\xE2\x82\xAC"; }), nullptr, 0, nullptr},
      {"note", with(good, [](lqffa_item *i) { i->name = "\xF0\x9F\x8E\xB5"; }), nullptr, 0,
       nullptr},
      {"path NULL", with(good, [](lqffa_item *i) { i->path = nullptr; i->is_folder = 5; }),
       nullptr, 0, "path is empty"},
      {"path empty", with(good, [](lqffa_item *i) { i->path = ""; }), nullptr, 1,
       "path is empty"},
      {"path utf8", with(good, [](lqffa_item *i) { i->path = "/\xFF"; i->is_folder = 5; }),
       "/\xFF", 0, "path is not valid UTF-8"},
      {"self loop", with(good, [](lqffa_item *i) { i->path = "/d"; i->is_folder = 5; }), "/d", 0,
       "path equals the listed folder (self-loop)"},
      {"self loop slash", with(good, [](lqffa_item *i) { i->path = "/d/"; }), "/d", 0,
       "path equals the listed folder (self-loop)"},
      {"self loop listed slashes", with(good, [](lqffa_item *i) { i->path = "/d"; }), "/d//", 0,
       "path equals the listed folder (self-loop)"},
      {"root equals empty", with(good, [](lqffa_item *i) { i->path = "///"; }), "", 0,
       "path equals the listed folder (self-loop)"},
      {"doubled slash inside", with(good, [](lqffa_item *i) { i->path = "//d"; }), "/d", 0,
       nullptr},
      {"self loop under stat", with(good, [](lqffa_item *i) { i->path = "/d/"; }), "/d", 1,
       nullptr},
      {"folder 2", with(good, [](lqffa_item *i) { i->is_folder = 2; i->size = -2;
                                                   // The size is wrong here too, -2 with its bit set,
                                                   // so this row also shows that the folder flag is
                                                   // checked before the size.
                                                   i->fields = F_SIZE; }),
       nullptr, 0, "is_folder not 0/1"},
      {"folder -1", with(good, [](lqffa_item *i) { i->is_folder = -1; }), nullptr, 0,
       "is_folder not 0/1"},
      {"folder 1", with(good, [](lqffa_item *i) { i->is_folder = 1; }), nullptr, 0, nullptr},
      {"negative size", with(good, [](lqffa_item *i) { i->fields = F_SIZE | F_MTIME;
                                                        // Size and mtime are both negative with their bits
                                                        // set; the size is the one reported.
                                                        i->size = -1; i->mtime_ms = -1; }),
       nullptr, 0, "F_SIZE with negative size"},
      {"size 0", with(good, [](lqffa_item *i) { i->fields = F_SIZE; i->size = 0; }), nullptr, 0,
       nullptr},
      {"negative size no bit", with(good, [](lqffa_item *i) { i->size = -7; }), nullptr, 0,
       nullptr},
      {"negative mtime", with(good, [](lqffa_item *i) { i->fields = F_MTIME | F_YEAR;
                                                         // F_YEAR is set while the year is still 0, which is
                                                         // out of range as well, so the mtime rule must come
                                                         // before the year rule.
                                                         i->mtime_ms = -5; }),
       nullptr, 0, "F_MTIME with negative mtime"},
      {"year 1799", with(good, [](lqffa_item *i) { i->fields = F_YEAR; i->year = 1799; }),
       nullptr, 0, "F_YEAR outside 1800..9999"},
      {"year 10000", with(good, [](lqffa_item *i) { i->fields = F_YEAR | F_TITLE;
                                                     // F_TITLE is set with a null title, so the year has
                                                     // to be checked before the title.
                                                     i->year = 10000; }),
       nullptr, 0, "F_YEAR outside 1800..9999"},
      {"year 1800", with(good, [](lqffa_item *i) { i->fields = F_YEAR; i->year = 1800; }),
       nullptr, 0, nullptr},
      {"year 9999", with(good, [](lqffa_item *i) { i->fields = F_YEAR; i->year = 9999; }),
       nullptr, 0, nullptr},
      {"year without bit", with(good, [](lqffa_item *i) { i->year = -3; }), nullptr, 0, nullptr},
      {"null title", with(good, [](lqffa_item *i) { i->fields = F_TITLE | F_ID; }), nullptr, 0,
       "F_TITLE with NULL title"},
      {"title utf8", with(good, [](lqffa_item *i) { i->fields = F_TITLE | F_ID;
                                                     // The lone lead byte is the fault to report; F_ID
                                                     // with a null id would be the next one.
                                                     i->title = "\xC2"; }),
       nullptr, 0, "title is not valid UTF-8"},
      {"null title no bit", with(good, [](lqffa_item *i) { i->fields = F_ID;
                                                            // The title is null, but without F_TITLE that does
                                                            // not matter: a field is checked only when its bit
                                                            // is set.
                                                            i->backend_id = "7"; }),
       nullptr, 0, nullptr},
      {"bad title no bit", with(good, [](lqffa_item *i) { i->title = "\xFF"; }), nullptr, 0,
       nullptr},
      {"null id", with(good, [](lqffa_item *i) { i->fields = F_ID | F_LOCATOR; }), nullptr, 0,
       "F_ID with NULL id"},
      {"id utf8", with(good, [](lqffa_item *i) { i->fields = F_ID | F_LOCATOR;
                                                  // F_LOCATOR is set without a locator, so the id must
                                                  // be judged first.
                                                  i->backend_id = "\x80"; }),
       nullptr, 0, "id is not valid UTF-8"},
      {"null locator", with(good, [](lqffa_item *i) { i->fields = F_LOCATOR; }), nullptr, 0,
       "F_LOCATOR with NULL locator"},
      {"locator utf8", with(good, [](lqffa_item *i) { i->fields = F_LOCATOR;
                                                       i->locator = "\xF5"; }),
       nullptr, 0, "locator is not valid UTF-8"},
      {"high bits ignored", with(good, [](lqffa_item *i) { i->fields = 0xFFFFFFC0u; }), nullptr,
       0, nullptr},
      {"name not the last segment", with(good, [](lqffa_item *i) { i->path = "/z/q"; }), nullptr,
       0, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A marker that no rule produces. An accepted item must leave it in place, so a caller may
    // preset its own value.
    const char *why = "untouched";
    // Loads the error slot with a known error. lqffa__validate reports through why alone and must
    // not touch the slot, whatever it decides.
    lqffa__fail(3, "before");
    int ok = lqffa__validate(&c.it, c.listed, c.stat_mode, &why);
    expect_error(3, "before");
    if (c.why) {
      EXPECT_EQ(ok, 0);
      EXPECT_STREQ(why, c.why);
      // The public function has no stat mode, so rows meant for lookups would be judged by the
      // stricter listing rules there and are left out.
      if (!c.stat_mode) {
        EXPECT_EQ(lqffa_validate_item(&c.it, c.listed), LQFFA_E_INVALID_ARG);
        expect_error(9, std::string("item rejected: ") + c.why);
      }
    } else {
      EXPECT_EQ(ok, 1);
      EXPECT_STREQ(why, "untouched");
      if (!c.stat_mode) {
        EXPECT_EQ(lqffa_validate_item(&c.it, c.listed), 0);
        // Success does not clear the slot: the older error is still readable after a valid item.
        expect_error(3, "before");
      }
    }
    // The reason is optional, and asking without it must give the same verdict.
    EXPECT_EQ(lqffa__validate(&c.it, c.listed, c.stat_mode, nullptr), ok);
  }
  const char *why = nullptr;
  EXPECT_EQ(lqffa__validate(nullptr, nullptr, 0, &why), 0);
  EXPECT_STREQ(why, "null item");
  EXPECT_EQ(lqffa_validate_item(nullptr, nullptr), 9);
  expect_error(9, "item rejected: null item");
}

// The values are filled in before any bit is set, which proves that the accessors go by the bits
// and not by the contents.
TEST_F(Lqffa, Accessors) {
  lqffa_item it = item("n", "/n");
  it.title = "t";
  it.backend_id = "i";
  it.locator = "l";
  it.year = 2000;
  it.size = 5;
  it.mtime_ms = 6;
  // Without bits the optional fields read as absent.
  EXPECT_EQ(lqffa_item_size(&it), -1);
  EXPECT_EQ(lqffa_item_mtime_ms(&it), -1);
  EXPECT_STREQ(lqffa_item_title(&it), "");
  EXPECT_EQ(lqffa_item_year(&it), 0);
  EXPECT_STREQ(lqffa_item_backend_id(&it), "");
  EXPECT_STREQ(lqffa_item_locator(&it), "");
  it.fields = F_EVERY;
  EXPECT_EQ(lqffa_item_size(&it), 5);
  EXPECT_EQ(lqffa_item_mtime_ms(&it), 6);
  EXPECT_STREQ(lqffa_item_title(&it), "t");
  EXPECT_EQ(lqffa_item_year(&it), 2000);
  EXPECT_STREQ(lqffa_item_backend_id(&it), "i");
  EXPECT_STREQ(lqffa_item_locator(&it), "l");
  EXPECT_EQ(lqffa_item_fields(&it), F_EVERY);
  // The bit promises a title and the pointer is null; the accessor still returns an empty string,
  // so callers can use the result without a check.
  it.title = nullptr;
  EXPECT_STREQ(lqffa_item_title(&it), "");
  it.fields = F_SIZE;
  // An empty mask is not counted as present. For a nonempty one, each of the bits asked for must
  // be set: size alone does not satisfy size and mtime together.
  EXPECT_EQ(lqffa_item_has(&it, 0), 0);
  EXPECT_EQ(lqffa_item_has(&it, F_SIZE), 1);
  EXPECT_EQ(lqffa_item_has(&it, F_SIZE | F_MTIME), 0);
  it.fields = F_SIZE | F_MTIME;
  EXPECT_EQ(lqffa_item_has(&it, F_SIZE | F_MTIME), 1);
  it.name = nullptr;
  EXPECT_STREQ(lqffa_item_name(&it), "");
  // A null item reads as one with nothing in it: empty texts, -1 for size and mtime, 0 for the
  // rest. That allows lqffa_item_name(lqffa_item_at(i)) without a check of the index.
  EXPECT_STREQ(lqffa_item_name(nullptr), "");
  EXPECT_STREQ(lqffa_item_path(nullptr), "");
  EXPECT_EQ(lqffa_item_is_folder(nullptr), 0);
  EXPECT_EQ(lqffa_item_size(nullptr), -1);
  EXPECT_EQ(lqffa_item_mtime_ms(nullptr), -1);
  EXPECT_EQ(lqffa_item_has(nullptr, F_SIZE), 0);
  EXPECT_EQ(lqffa_item_fields(nullptr), 0u);
  EXPECT_STREQ(lqffa_item_title(nullptr), "");
  EXPECT_EQ(lqffa_item_year(nullptr), 0);
  EXPECT_STREQ(lqffa_item_backend_id(nullptr), "");
  EXPECT_STREQ(lqffa_item_locator(nullptr), "");
}

// ===== paged listing =====================================================

TEST_F(Lqffa, PageSize) {
  struct {
    int n;
    int rc;
  } cases[] = {{1, 0}, {LQFFA_PAGE_MAX, 0}, {0, 9}, {-1, 9}, {LQFFA_PAGE_MAX + 1, 9}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.n);
    // Empties the slot so that the message of the row before cannot satisfy this one; the refused
    // sizes share the same text.
    lqffa__clear_error();
    EXPECT_EQ(lqffa_set_page_size(c.n), c.rc);
    if (c.rc) expect_error(9, fmt("page size must be 1..%d", LQFFA_PAGE_MAX));
  }
}

TEST_F(Lqffa, ListArguments) {
  EXPECT_EQ(lqffa_list("/"), LQFFA_E_NOT_OPEN);
  expect_error(2, "no open backend");
  // lqffa_list_next returns 1 when more pages follow, 0 at the end, and the negated code on
  // failure, so errors cannot be confused with the first two. lqffa_list returns the code as it
  // is.
  EXPECT_EQ(lqffa_list_next(), -LQFFA_E_NOT_OPEN);
  expect_error(2, "no open backend");
  open_tb();
  EXPECT_EQ(lqffa_list(nullptr), 9);
  expect_error(9, "path is NULL");
  // A path of exactly LQFFA_PATH_MAX bytes is accepted and one byte more is refused. The longest
  // one succeeds with no entries, as the script has none.
  std::string longest(LQFFA_PATH_MAX, 'p');
  EXPECT_EQ(lqffa_list(longest.c_str()), 0);
  EXPECT_EQ(lqffa_list((longest + "p").c_str()), 9);
  expect_error(9, "path too long");
  // The first allocation of a listing is the copy of its path, so this fails before any page is
  // made.
  lq_alloc_fail(0, 1);
  EXPECT_EQ(lqffa_list("/d"), LQFFA_E_OOM);
  lq_alloc_fail(0, 0);
  expect_error(10, "out of memory");
}

// Five entries in pages of two make three calls, of 2, 2 and 1 entries. Each call must carry the
// cursor of the page before.
TEST_F(Lqffa, PagesFollowCursors) {
  open_tb();
  g.entries = files(5);
  ASSERT_EQ(lqffa_set_page_size(2), 0);
  lqffa__fail(3, "from before");
  ASSERT_EQ(lqffa_list("/d"), 0);
  expect_error(0, "");  // cleared before the first page
  EXPECT_EQ(lqffa_more(), 1);
  EXPECT_EQ(lqffa_list_next(), 1);
  EXPECT_EQ(lqffa_list_next(), 0);
  EXPECT_EQ(lqffa_more(), 0);
  EXPECT_EQ(g.lists, 3);
  EXPECT_EQ(lqffa_list_next(), 0);  // nothing more: the backend is not called
  EXPECT_EQ(g.lists, 3);
  // Null for the first page, then the offsets after two and four entries. The last page sets no
  // cursor, so no fourth call follows.
  EXPECT_EQ(g.cursors, (std::vector<std::string>{"<null>", "2", "4"}));
  // The backend gets the library's copy, never its own buffer back.
  EXPECT_NE(g.cursor_ptrs[1], static_cast<const void *>(g.cursor_buf));
  ASSERT_EQ(lqffa_count(), 5);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(std::string(lqffa_item_name(lqffa_item_at(i))), "f" + std::to_string(i));
    EXPECT_EQ(lqffa_item_size(lqffa_item_at(i)), i);
  }
  EXPECT_EQ(lqffa_item_at(5), nullptr);
  EXPECT_EQ(lqffa_item_at(-1), nullptr);
  EXPECT_EQ(lqffa_rejected(), 0);
  // A new listing starts over; the backend's limit smaller than the page.
  g.page_limit = 1;
  g.lists = 0;
  g.cursors.clear();
  // lqffa_list_all follows the cursors itself. With one entry per call it takes five calls,
  // although the page size still allows two: a short page does not mean the end, only a missing
  // more does.
  ASSERT_EQ(lqffa_list_all("/d"), 0);
  EXPECT_EQ(lqffa_count(), 5);
  EXPECT_EQ(g.cursors, (std::vector<std::string>{"<null>", "1", "2", "3", "4"}));
}

TEST_F(Lqffa, LargeListingGrowsTheEntryArray) {
  open_tb();
  // Three full pages and one of seven, hence the four calls expected below.
  const size_t n = 3 * LQFFA_PAGE_DEFAULT + 7;
  g.entries = files(n);
  ASSERT_EQ(lqffa_list_all("/d"), 0);
  ASSERT_EQ(lqffa_count(), int(n));
  EXPECT_EQ(g.lists, 4);
  EXPECT_STREQ(lqffa_item_path(lqffa_item_at(int(n) - 1)), ("/d/f" + std::to_string(n - 1)).c_str());
}

// Each row makes the backend break the page contract in one way. The whole page is then dropped
// and the listing fails as a transport error, even if the entries themselves were good.
TEST_F(Lqffa, PageContractBreaches) {
  struct {
    const char *what;
    void (*set)(script *);
    // The second row breaks two rules, a write past the end and a count of 5, and expects the
    // message about the write. So the guard items must be examined before the count.
    std::string msg;
  } cases[] = {
      {"count cap + 1", [](script *s) { s->report_extra = 1; },
       fmt("backend returned %lu entries for cap %lu", 5ul, 4ul)},
      {"write past cap", [](script *s) { s->overrun = 0; s->report_extra = 1; },
       fmt("backend wrote past cap %lu", 4ul)},
      {"write into the last guard", [](script *s) { s->overrun = LQFFA_PAGE_GUARD - 1; },
       fmt("backend wrote past cap %lu", 4ul)},
      {"more without cursor", [](script *s) { s->more_without_cursor = true; },
       "backend set more without next_cursor"},
      {"more with empty cursor", [](script *s) { s->empty_cursor = true; },
       "backend set more without next_cursor"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one test body, so this repeats what SetUp does: library first, then script,
    // because the reset still calls the old backend's close.
    lqffa_reset();
    g = script();
    open_tb();
    ASSERT_EQ(lqffa_set_page_size(4), 0);
    // Four files for a page of four, so the page is full without any breach and there is nothing
    // more to fetch.
    g.entries = files(4);
    c.set(&g);
    EXPECT_EQ(lqffa_list("/d"), LQFFA_E_TRANSPORT);
    expect_error(5, c.msg);
    EXPECT_EQ(lqffa_count(), 0);
    EXPECT_EQ(lqffa_more(), 0);
  }
}

// An invalid entry is left out and counted, but does not fail the listing. The reason is kept in
// the error slot with code 0, so a host must go by the code and not by whether there is a text.
TEST_F(Lqffa, RejectedEntriesAreNoted) {
  open_tb();
  g.entries = files(5);
  g.entries[1].name = ".";
  g.entries[3].name = ".";
  ASSERT_EQ(lqffa_list("/d"), 0);
  EXPECT_EQ(lqffa_count(), 3);
  EXPECT_EQ(lqffa_rejected(), 2);
  expect_error(0, "rejected entry: name is '.' or '..' (cycle)");
  g.entries = files(1);
  // Differs from the listed folder by a trailing slash, which the comparison ignores.
  g.entries[0].path = "/d/";
  ASSERT_EQ(lqffa_list("/d"), 0);
  EXPECT_EQ(lqffa_count(), 0);
  expect_error(0, "rejected entry: path equals the listed folder (self-loop)");
}

// Values whose bit is missing are not carried into the library's copy, even when the backend
// filled them in. The kept item reads as absent through the fields themselves as well as through
// the accessors.
TEST_F(Lqffa, KeptCopiesMaskFields) {
  open_tb();
  lqffa_item it = item("n", "/d/n");
  it.fields = 0x41;  // F_SIZE and an undefined bit
  it.size = 9;
  it.mtime_ms = 77;  // no F_MTIME: dropped
  it.year = 1999;    // no F_YEAR: dropped
  it.title = "not copied";
  it.backend_id = "not copied";
  it.locator = "not copied";
  g.entries = {it};
  ASSERT_EQ(lqffa_list("/d"), 0);
  const lqffa_item *k = lqffa_item_at(0);
  ASSERT_NE(k, nullptr);
  // 0x41 comes back as F_SIZE alone: bits the library does not define are masked off.
  EXPECT_EQ(k->fields, F_SIZE);
  EXPECT_EQ(k->struct_size, sizeof(lqffa_item));
  EXPECT_EQ(k->size, 9);
  EXPECT_EQ(k->mtime_ms, -1);
  EXPECT_EQ(k->year, 0);
  EXPECT_EQ(k->title, nullptr);
  EXPECT_EQ(k->backend_id, nullptr);
  EXPECT_EQ(k->locator, nullptr);
  EXPECT_NE(k->name, it.name);  // owned copies
  EXPECT_STREQ(k->name, "n");
}

TEST_F(Lqffa, BackendMessageRule) {
  open_tb();
  g.entries = files(1);
  // The backend returns a code without a message, so the library composes one from the operation,
  // the path and the name of the code.
  g.list_rc = 3;
  EXPECT_EQ(lqffa_list("/d"), 3);
  expect_error(3, "list '/d': not_found");
  // A message with the same code from an earlier call does not count.
  lqffa__fail(3, "earlier");
  EXPECT_EQ(lqffa_list("/d"), 3);
  expect_error(3, "list '/d': not_found");
  g.own_message = true;
  EXPECT_EQ(lqffa_list("/d"), 3);
  expect_error(3, "scripted list failure");
  g.list_rc = LQFFA_E_CANCELLED;  // its own message never stands for 7
  EXPECT_EQ(lqffa_list("/d"), 7);
  expect_error(7, "cancelled (backend)");
  g.own_message = false;
  g.stat_rc = 4;
  EXPECT_EQ(lqffa_get("/x", nullptr), 4);
  expect_error(4, "stat '/x': access");
  g.own_message = true;
  EXPECT_EQ(lqffa_get("/x", nullptr), 4);
  expect_error(4, "scripted stat failure");
}

// A failed page changes nothing: the entries so far, the more flag and the cursor all stay, so
// calling again asks for the same page.
TEST_F(Lqffa, FailedPageCanBeRetried) {
  open_tb();
  g.entries = files(5);
  ASSERT_EQ(lqffa_set_page_size(2), 0);
  ASSERT_EQ(lqffa_list("/d"), 0);
  g.list_rc = 5;
  g.list_rc_from_call = 2;
  EXPECT_EQ(lqffa_list_next(), -5);
  expect_error(5, "list '/d': transport");
  // The listing is still open at its old place, which is what makes the retry below possible.
  EXPECT_EQ(lqffa_more(), 1);
  EXPECT_EQ(lqffa_count(), 2);
  g.list_rc = 0;
  EXPECT_EQ(lqffa_list_next(), 1);
  EXPECT_EQ(lqffa_list_next(), 0);
  EXPECT_EQ(lqffa_count(), 5);
  // "2" appears twice, once for the failed call and once for the retry.
  EXPECT_EQ(g.cursors, (std::vector<std::string>{"<null>", "2", "2", "4"}));
  // A failing page inside list_all returns its code with the pages before.
  g.list_rc = 5;
  // Four calls have been made so far, so the threshold is 7. The new listing gets calls 5 and 6,
  // two pages of two entries, and fails on the third page, which leaves the count at 4.
  g.list_rc_from_call = g.lists + 3;
  // Returned positive here, unlike from lqffa_list_next, as this function has no result to keep it
  // apart from.
  EXPECT_EQ(lqffa_list_all("/d"), 5);
  EXPECT_EQ(lqffa_count(), 4);
}

TEST_F(Lqffa, BackendClosingFromInsideItsListing) {
  open_tb();
  g.entries = files(3);
  g.close_in_list = true;
  // The backend reported success, yet the library was closed during the call. It must check for
  // that before touching the page's outcome or its own listing.
  EXPECT_EQ(lqffa_list("/d"), LQFFA_E_NOT_OPEN);
  expect_error(2, "no open backend");
  EXPECT_EQ(lqffa_count(), 0);
  EXPECT_EQ(lqffa_list_next(), -2);
}

// ===== cancellation ======================================================

TEST_F(Lqffa, CancelPoints) {
  open_tb();
  g.entries = files(6);
  // Six entries in pages of two leave two more pages after the first, so a refused page is told
  // from a finished listing.
  ASSERT_EQ(lqffa_set_page_size(2), 0);
  ASSERT_EQ(lqffa_list("/d"), 0);
  lqffa_cancel();
  EXPECT_EQ(lqffa_list_next(), -7);
  expect_error(7, "cancelled");
  EXPECT_EQ(lqffa_list_next(), -7);  // stays raised
  // Still one call: the flag is checked before the backend is asked, so the refused pages cost no
  // access.
  EXPECT_EQ(g.lists, 1);
  EXPECT_EQ(lqffa_count(), 2);
  // A new listing clears the flag; a backend that polls it returns 7.
  ASSERT_EQ(lqffa_list("/d"), 0);
  g.poll_cancel = true;
  lqffa_cancel();
  lqffa_cancel();
  EXPECT_EQ(lqffa_list_next(), -7);
  EXPECT_EQ(g.lists, 2);  // refused before the page
  // Open and get clear the flag too.
  ASSERT_EQ(lqffa_open("tb", nullptr), 0);
  ASSERT_EQ(lqffa_list("/d"), 0);
  lqffa_cancel();
  EXPECT_EQ(lqffa_get("/x", nullptr), 0);
  // The flag was raised just before the lookup, and the lookup cleared it. The listing therefore
  // goes on with its second page and reports 1, as the third is still to come.
  EXPECT_EQ(lqffa_list_next(), 1);
}

// ===== memory exhaustion =================================================

TEST_F(Lqffa, OutOfMemoryAtEachPoint) {
  open_tb();
  ASSERT_EQ(lqffa_set_page_size(int(LQFFA_LISTING_FIRST_CAP)), 0);
  // One entry more than the array first holds, with a page size equal to that capacity. The first
  // page fills the array without growing it, so the second page is the one that must grow it.
  g.entries = files(LQFFA_LISTING_FIRST_CAP + 1);
  g.entries[0].fields |= F_TITLE;
  g.entries[0].title = "t";
  ASSERT_EQ(lqffa_list("/d"), 0);  // the first page fills the array exactly
  ASSERT_EQ(lqffa_count(), int(LQFFA_LISTING_FIRST_CAP));
  struct {
    const char *what;
    long skip;
    std::string msg;
  } cases[] = {
      {"page buffer", 0, fmt("out of memory (page of %lu)", (unsigned long)LQFFA_LISTING_FIRST_CAP)},
      {"entry array growth", 1, "out of memory copying entries"},
      {"deep copy of the name", 2, "out of memory copying entries"},
      // The array grew in the run before, so the path is now the second allocation.
      {"deep copy of the path", 2, "out of memory copying entries"},
  };
  // Each failure leaves the listing as it was, so the rows all retry the same second page. The
  // number let through then decides which of its allocations fails.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    lq_alloc_fail(c.skip, 1);
    EXPECT_EQ(lqffa_list_next(), -LQFFA_E_OOM);
    lq_alloc_fail(0, 0);
    expect_error(10, c.msg);
    EXPECT_EQ(lqffa_count(), int(LQFFA_LISTING_FIRST_CAP));
    EXPECT_EQ(lqffa_more(), 1);
  }
  EXPECT_EQ(lqffa_list_next(), 0);
  EXPECT_EQ(lqffa_count(), int(LQFFA_LISTING_FIRST_CAP) + 1);
  // The cursor copy and the deep copy of an optional text.
  ASSERT_EQ(lqffa_set_page_size(1), 0);
  // Lets the path copy and the page buffer through and fails the copy of the cursor. The page of
  // one entry leaves more to come, which is why a cursor is copied at all.
  lq_alloc_fail(2, 1);
  EXPECT_EQ(lqffa_list("/d"), LQFFA_E_OOM);  // path copy, page, cursor
  lq_alloc_fail(0, 0);
  expect_error(10, "out of memory");
  lq_alloc_fail(6, 1);  // path, page, cursor, array, name, path, title
  EXPECT_EQ(lqffa_list("/d"), LQFFA_E_OOM);
  lq_alloc_fail(0, 0);
  expect_error(10, "out of memory copying entries");
  EXPECT_EQ(lqffa_count(), 0);
}

// Every allocation of a listing fails in turn: each run ends in 0 or 10
// with whole pages only and no leak.
TEST_F(Lqffa, OutOfMemorySweep) {
  open_tb();
  // Ten files in pages of three: 3, 3, 3 and 1. A half-kept page would show in the count.
  ASSERT_EQ(lqffa_set_page_size(3), 0);
  g.entries = files(10);
  g.entries[4].fields |= F_ID | F_LOCATOR;
  g.entries[4].backend_id = "id";
  g.entries[4].locator = "loc";
  // No upper bound is written: the sweep ends in the first run in which no allocation failed. That
  // run has let through as many as the listing needs, so each one before it has had its turn.
  for (long skip = 0;; skip++) {
    SCOPED_TRACE(skip);
    lq_alloc_fail(skip, 1);
    int rc = lqffa_list_all("/d");
    // Read before failure is switched off, so that it tells of this run. Zero means the listing
    // finished before the failure came due.
    long failed = lq_alloc_failed();
    lq_alloc_fail(0, 0);
    if (failed == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(lqffa_count(), 10);
      break;
    }
    EXPECT_EQ(rc, LQFFA_E_OOM);
    // The counts possible after a failure are 0, 3, 6 and 9.
    EXPECT_EQ(lqffa_count() % 3, 0);
    // Size equals index, so this catches an entry kept twice or lost, not just a wrong total.
    for (int i = 0; i < lqffa_count(); i++) EXPECT_EQ(lqffa_item_size(lqffa_item_at(i)), i);
    // The listing goes on from where it stopped.
    while (lqffa_more() && lqffa_list_next() >= 0) {
    }
    // If the very first page failed there is no listing to go on with, and the loop above had
    // nothing to do. Otherwise the remaining pages must bring it to the full ten without repeats.
    if (lqffa_count() > 0) {
      EXPECT_EQ(lqffa_count(), 10);
    }
  }
}

// ===== lookup, locator, join =============================================

TEST_F(Lqffa, GetCopiesByStructSize) {
  // The caller's struct_size says how many bytes may be written, so a caller built against a
  // shorter struct keeps whatever lies behind it.
  open_tb();
  g.stat_item = item("", "/");  // a root with an empty name is fine here
  g.stat_item.is_folder = 1;
  g.stat_item.fields = F_TITLE | F_SIZE | 0x80;
  g.stat_item.title = "Root";
  g.stat_item.size = 12;
  lqffa_item out;
  // A fill pattern, so that bytes written past the announced size can be seen.
  std::memset(&out, 0x5A, sizeof out);
  // Eight bytes cover struct_size and fields and nothing after them, so the call must fill in the
  // bits and stop there.
  out.struct_size = 8;
  ASSERT_EQ(lqffa_get("/", &out), 0);
  EXPECT_EQ(out.struct_size, 8u);
  // 0x80 was set by the backend and is gone: undefined bits are masked in a looked-up item just as
  // in a listing.
  EXPECT_EQ(out.fields, F_TITLE | F_SIZE);
  unsigned char rest[sizeof out - 8];
  std::memset(rest, 0x5A, sizeof rest);
  EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char *>(&out) + 8, rest, sizeof rest), 0);
  // 0 and a size beyond the library's own both yield the complete item, and struct_size is
  // rewritten to the size actually filled in.
  for (uint32_t n : {0u, uint32_t(sizeof(lqffa_item) + 100)}) {
    out.struct_size = n;
    ASSERT_EQ(lqffa_get("/", &out), 0);
    EXPECT_EQ(out.struct_size, sizeof(lqffa_item));
    EXPECT_STREQ(out.title, "Root");
    EXPECT_EQ(out.title, lqffa_got()->title);  // points into the library's copy
    EXPECT_EQ(out.is_folder, 1);
    EXPECT_EQ(out.size, 12);
  }
  EXPECT_EQ(lqffa_get("/", nullptr), 0);
  EXPECT_STREQ(lqffa_item_title(lqffa_got()), "Root");
  expect_error(0, "");
}

TEST_F(Lqffa, GetFailures) {
  EXPECT_EQ(lqffa_get("/", nullptr), LQFFA_E_NOT_OPEN);
  expect_error(2, "no open backend");
  open_tb(CAP_BIT0 | CAP_BIT4);  // a stat given, but no CAP_STAT
  EXPECT_EQ(lqffa_get("/", nullptr), LQFFA_E_UNSUPPORTED);
  expect_error(6, "backend 'tb' cannot stat");
  // The record did carry a stat function. The capability bit decides, so it must not have been
  // called.
  EXPECT_EQ(g.stats, 0);
  // The registry still holds a "tb" with the other capabilities, and a second one would be refused
  // as a duplicate.
  lqffa_reset();
  open_tb();
  EXPECT_EQ(lqffa_get(nullptr, nullptr), 9);
  expect_error(9, "path is NULL");
  ASSERT_EQ(lqffa_get("/x", nullptr), 0);
  g.stat_item.is_folder = 3;
  EXPECT_EQ(lqffa_get("/x", nullptr), LQFFA_E_TRANSPORT);
  // A looked-up item goes through the same validation, but a single bad answer fails the call,
  // whereas a listing would just leave the entry out.
  expect_error(5, "stat returned an invalid item: is_folder not 0/1");
  EXPECT_EQ(lqffa_got(), nullptr);  // the earlier item is dropped
  g.stat_item.is_folder = 0;
  lq_alloc_fail(0, 1);
  EXPECT_EQ(lqffa_get("/x", nullptr), LQFFA_E_OOM);
  lq_alloc_fail(0, 0);
  expect_error(10, "out of memory");
  EXPECT_EQ(lqffa_got(), nullptr);
}

TEST_F(Lqffa, Locator) {
  EXPECT_EQ(lqffa_locator("/x"), nullptr);
  expect_error(2, "no open backend");
  open_tb();
  EXPECT_EQ(lqffa_locator(nullptr), nullptr);
  expect_error(9, "path is NULL");
  lqffa__fail(3, "before");
  EXPECT_STREQ(lqffa_locator("/x"), "loc://x");
  // A successful locator clears the error left by an earlier call, unlike the item check, which
  // keeps it.
  expect_error(0, "");
  g.locator_fill_all = true;
  const char *l = lqffa_locator("/x");
  ASSERT_NE(l, nullptr);
  // The backend used each byte of the buffer, so the library puts its terminator over the last one
  // and CAP - 1 characters remain.
  EXPECT_EQ(std::strlen(l), LQFFA_LOCATOR_CAP - 1);
  // The question mark takes the last byte and is what gets cut off; the three bytes of the euro
  // sign before it stay whole.
  g.locator_fill_tail = "\xE2\x82\xAC?";  // the cut lands after the euro sign
  EXPECT_NE(lqffa_locator("/x"), nullptr);
  // Now the third byte of the euro sign is the last one and is lost. The remaining two are not
  // valid UTF-8, so the locator is refused instead of being returned damaged.
  g.locator_fill_tail = "\xE2\x82\xAC";  // the cut splits it
  EXPECT_EQ(lqffa_locator("/x"), nullptr);
  expect_error(5, "backend returned an empty or non-UTF-8 locator");
  g.locator_fill_all = false;
  g.locator_text = "";
  EXPECT_EQ(lqffa_locator("/x"), nullptr);
  expect_error(5, "backend returned an empty or non-UTF-8 locator");
  g.locator_rc = 9;
  EXPECT_EQ(lqffa_locator("/f"), nullptr);
  expect_error(9, "locator '/f': invalid_arg");
  g.own_message = true;
  EXPECT_EQ(lqffa_locator("/f"), nullptr);
  expect_error(9, "scripted locator failure");
}

TEST_F(Lqffa, PathJoin) {
  // Joined to "/", this gives 1 + (LQFFA_PATH_MAX - 1) bytes, exactly the limit. The one below
  // makes it one byte longer and is refused.
  std::string seg4095(LQFFA_PATH_MAX - 1, 'n');
  std::string seg4096(LQFFA_PATH_MAX, 'n');
  // Trailing slashes of the parent collapse into the one separator, while slashes inside it stay:
  // "/x//y//" and a name give "/x//y/" and the name. An empty parent counts as the root, and a
  // relative one stays relative.
  struct {
    const char *parent;
    const char *name;
    const char *want;  // nullptr: refused with msg
    std::string msg;
  } cases[] = {
      {"", "a", "/a", ""},
      {"/", "a", "/a", ""},
      {"///", "a", "/a", ""},
      {"/x/", "a", "/x/a", ""},
      {"x", "a", "x/a", ""},
      {"/x//y//", "\xE2\x82\xAC", "/x//y/\xE2\x82\xAC", ""},
      {"/", seg4095.c_str(), nullptr, ""},
      {"/", seg4096.c_str(), nullptr, fmt("join: result longer than %d", int(LQFFA_PATH_MAX))},
      {nullptr, "a", nullptr, "join: NULL argument"},
      {"/", nullptr, nullptr, "join: NULL argument"},
      {"/", "", nullptr, "join: name must be one segment, not '.', '..' or empty"},
      {"/", ".", nullptr, "join: name must be one segment, not '.', '..' or empty"},
      {"/", "..", nullptr, "join: name must be one segment, not '.', '..' or empty"},
      {"/", "a/b", nullptr, "join: name must be one segment, not '.', '..' or empty"},
      {"/", "\xC0\x80", nullptr, "join: not valid UTF-8"},
      {"/\xFF", "a", nullptr, "join: not valid UTF-8"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.parent ? c.parent : "(null)") + " + " +
                 std::string(c.name ? c.name : "(null)").substr(0, 8));
    lqffa__fail(3, "before");
    const char *r = lqffa_path_join(c.parent, c.name);
    if (c.want) {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r, c.want);
      // A join that succeeds leaves the error slot alone.
      expect_error(3, "before");
    } else if (c.msg.empty()) {  // the longest join that fits
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(std::strlen(r), LQFFA_PATH_MAX);
    } else {
      EXPECT_EQ(r, nullptr);
      expect_error(9, c.msg);
    }
  }
}

// ===== JSON interchange ==================================================

TEST_F(Lqffa, ListingResultKeysInOrder) {
  open_tb();
  lqffa_item a = item("a", "/a", 1);
  lqffa_item f = item("f \"q\"\\", "/f");
  // All the optional bits are set here and none on the folder before. The expected text thus shows
  // both forms: size and mtime_ms are written as -1 when absent, the other optional keys are left
  // out.
  f.fields = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;
  f.size = 5;
  f.mtime_ms = 1700000000000;
  // The euro sign is expected as raw UTF-8 and the newline as an escape, so only what JSON
  // requires is escaped.
  f.title = "T\xE2\x82\xAC\n";
  f.year = 2001;
  f.backend_id = "64$1";
  f.locator = "http://h/f";
  g.entries = {a, f};
  ASSERT_EQ(lqffa_list("/"), 0);
  EXPECT_STREQ(lqffa_result_json(),
               "{\"backend\":\"tb\",\"path\":\"/\",\"count\":2,\"more\":false,\"rejected\":0,"
               "\"items\":[{\"name\":\"a\",\"path\":\"/a\",\"folder\":true,\"size\":-1,"
               "\"mtime_ms\":-1},{\"name\":\"f \\\"q\\\"\\\\\",\"path\":\"/f\",\"folder\":false,"
               "\"size\":5,\"mtime_ms\":1700000000000,\"title\":\"T\xE2\x82\xAC\\n\","
               "\"year\":2001,\"id\":\"64$1\",\"locator\":\"http://h/f\"}]}");
  // The text is rebuilt on every call, and "{}" when the path is not UTF-8.
  g.entries = files(1, "/\xFF");
  ASSERT_EQ(lqffa_list("/\xFF"), 0);
  EXPECT_EQ(lqffa_count(), 0);  // its entries are rejected, the path is not
  EXPECT_STREQ(lqffa_result_json(), "{}");
  ASSERT_EQ(lqffa_list("/\xF2"), 0);  // cut short at the very end
  EXPECT_STREQ(lqffa_result_json(), "{}");
}

TEST_F(Lqffa, LookedUpItemResult) {
  open_tb();
  ASSERT_EQ(lqffa_get("/x", nullptr), 0);
  EXPECT_STREQ(lqffa_result_json(),
               "{\"backend\":\"tb\",\"item\":{\"name\":\"x\",\"path\":\"/x\",\"folder\":false,"
               "\"size\":-1,\"mtime_ms\":-1}}");
  g.stat_rc = 3;
  EXPECT_EQ(lqffa_get("/x", nullptr), 3);
  // The result keeps the form of a lookup after one that failed, with null for the item, so a host
  // can tell it from an empty listing.
  EXPECT_STREQ(lqffa_result_json(), "{\"backend\":\"tb\",\"item\":null}");
  lqffa_close();  // back to the (empty) listing form
  EXPECT_STREQ(lqffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,"
               "\"items\":[]}");
}

TEST_F(Lqffa, OwnedResult) {
  char *t = lqffa__strdup("{\"ready\":true}");
  lqffa__set_result_owned(t);
  // Compares addresses on purpose: the library took over t and hands out that very block.
  EXPECT_EQ(lqffa_result_json(), t);  // the text itself, not a copy
  lqffa__set_result_owned(lqffa__strdup("[1]"));
  EXPECT_STREQ(lqffa_result_json(), "[1]");
  lqffa_close();  // the kind goes back to the listing; the text is kept
  EXPECT_STREQ(lqffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,"
               "\"items\":[]}");
  lqffa__set_result_owned(nullptr);  // the owned kind without a text
  EXPECT_STREQ(lqffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,"
               "\"items\":[]}");
}

TEST_F(Lqffa, ResultOutOfMemory) {
  open_tb();
  // Enough entries that the text outgrows its first buffer. The one allocation let through below
  // is that buffer, and the growth after it fails.
  g.entries = files(40);
  ASSERT_EQ(lqffa_list("/d"), 0);
  lq_alloc_fail(1, 1);  // the first growth of the text
  // Falls back to an empty object instead of a cut text, so the caller can still parse what it
  // gets.
  EXPECT_STREQ(lqffa_result_json(), "{}");
  lq_alloc_fail(0, 0);
  // Nothing of the failure is remembered: the listing was untouched and the text is built anew.
  EXPECT_EQ(std::string(lqffa_result_json()).substr(0, 12), "{\"backend\":\"");
}

TEST_F(Lqffa, DecodeDocumentErrors) {
  struct {
    const char *json;
    std::string msg;
  } cases[] = {
      {nullptr, "decode: NULL"},
      {"", "decode: not JSON"},
      {"[1,]", "decode: not JSON"},
      {"[] //", "decode: not JSON"},
      {"[\"\xC0\x80\"]", "decode: not JSON"},
      {"[\"a\xF2", "decode: not JSON"},  // a sequence cut short by the end of the text
      {"[] []", "decode: not JSON"},
      // Escapes of surrogates that are not a pair stand for no character.
      {"[{\"name\":\"\\udc00\",\"path\":\"/a\"}]", "decode: not JSON"},
      {"[{\"name\":\"n\",\"path\":\"/a\",\"\\uDFFF\":1}]", "decode: not JSON"},
      {"[\"\\ud800\"]", "decode: not JSON"},
      {"[\"\\ud800\\u0041\"]", "decode: not JSON"},
      {"{}", "decode: expected an items array"},
      {"{\"path\":\"/\"}", "decode: expected an items array"},
      {"{\"items\":{}}", "decode: expected an items array"},
      {"\"items\"", "decode: expected an items array"},
      {"7", "decode: expected an items array"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(null)");
    // Gives the library a listing of one entry first, so that the check for 0 below proves that
    // the failed decode cleared it.
    ASSERT_EQ(lqffa_decode("[{\"name\":\"a\",\"path\":\"/a\"}]"), 0);
    ASSERT_EQ(lqffa_count(), 1);
    EXPECT_EQ(lqffa_decode(c.json), LQFFA_E_INVALID_ARG);
    expect_error(9, c.msg);
    EXPECT_EQ(lqffa_count(), 0);  // cleared all the same
  }
}

// Separates two kinds of refusal. An entry of the wrong JSON shape is noted by its index, and one
// that is well formed but breaks an item rule is noted with the validator's reason. Neither fails
// the decode.
TEST_F(Lqffa, DecodeEntryShapes) {
  struct {
    // null and -1 both stand for an absent size, so they are kept without the bit. A year of 1700
    // is a proper integer and fails the range rule, whereas 2147483648 does not fit the field and
    // is a bad shape.
    const char *entry;  // members after "name" and "path"
    int kept;           // 1 kept, 0 bad shape, -1 rejected by validation
    uint32_t fields;
  } cases[] = {
      {"", 1, 0},
      {",\"folder\":true", 1, 0},
      {",\"folder\":false", 1, 0},
      {",\"folder\":1", 0, 0},
      {",\"folder\":null", 0, 0},
      {",\"folder\":\"true\"", 0, 0},
      {",\"size\":0", 1, F_SIZE},
      {",\"size\":9223372036854775807", 1, F_SIZE},
      {",\"size\":9223372036854775808", 0, 0},
      {",\"size\":-1", 1, 0},
      {",\"size\":null", 1, 0},
      {",\"size\":-2", 0, 0},
      {",\"size\":1.0", 0, 0},
      {",\"size\":1e3", 0, 0},
      {",\"size\":\"5\"", 0, 0},
      {",\"size\":-0", 1, F_SIZE},
      {",\"size\":100000000000000000000", 0, 0},
      {",\"mtime_ms\":5", 1, F_MTIME},
      {",\"mtime_ms\":-1", 1, 0},
      {",\"mtime_ms\":-9223372036854775808", 0, 0},
      {",\"mtime_ms\":true", 0, 0},
      {",\"year\":2000", 1, F_YEAR},
      {",\"year\":null", 1, 0},
      {",\"year\":1700", -1, 0},
      {",\"year\":2147483647", -1, 0},
      {",\"year\":2147483648", 0, 0},
      {",\"year\":-2147483648", 0, 0},
      {",\"year\":-2147483647", -1, 0},
      {",\"year\":2000.5", 0, 0},
      {",\"title\":\"t\"", 1, F_TITLE},
      {",\"title\":null", 1, 0},
      {",\"title\":5", 0, 0},
      {",\"id\":\"i\"", 1, F_ID},
      {",\"id\":[]", 0, 0},
      {",\"locator\":\"l\"", 1, F_LOCATOR},
      {",\"locator\":{}", 0, 0},
      {",\"title\":\"a\\u0000b\"", 0, 0},
      {",\"title\":\"\\uD83C\\uDFB5\"", 1, F_TITLE},
      {",\"title\":\"\\\\uDC00\"", 1, F_TITLE},  // an escaped backslash, then text
      {",\"other\":[1,{\"x\":2}]", 1, 0},
      {",\"size\":5,\"size\":\"x\"", 1, F_SIZE},  // the first of two equal keys counts
      {",\"size\":\"x\",\"size\":5", 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.entry);
    std::string doc = std::string("[{\"name\":\"n\",\"path\":\"/n\"") + c.entry + "}]";
    // A document without refused entries must leave this error in place; a refusal replaces it
    // with code 0 and a note.
    lqffa__fail(3, "before");
    ASSERT_EQ(lqffa_decode(doc.c_str()), 0);
    EXPECT_EQ(lqffa_count(), c.kept == 1 ? 1 : 0);
    EXPECT_EQ(lqffa_rejected(), c.kept == 1 ? 0 : 1);
    if (c.kept == 0) expect_error(0, "rejected entry 0: bad JSON shape");
    if (c.kept == -1) {
      // The reason after the colon belongs to the validator and is tested with it, so just the 16
      // characters that mark this kind of note are compared.
      EXPECT_EQ(std::string(lqffa_last_error()).substr(0, 16), "rejected entry: ");
    }
    if (c.kept == 1) {
      expect_error(3, "before");
      EXPECT_EQ(lqffa_item_at(0)->fields, c.fields);
    }
  }
  // Name and path: strings or null (null then fails validation).
  struct {
    const char *doc;
    int kept;
    const char *note;
  } np[] = {
      {"[{\"name\":null,\"path\":\"/n\"}]", 0, "rejected entry: name is NULL"},
      {"[{\"name\":\"n\",\"path\":null}]", 0, "rejected entry: path is empty"},
      {"[{\"name\":\"n\"}]", 0, "rejected entry: path is empty"},
      {"[{\"name\":1,\"path\":\"/n\"}]", 0, "rejected entry 0: bad JSON shape"},
      {"[{\"name\":\"n\",\"path\":false}]", 0, "rejected entry 0: bad JSON shape"},
      {"[[],1,\"s\",null,{\"name\":\"n\",\"path\":\"/n\"}]", 1,
       "rejected entry 3: bad JSON shape"},
  };
  for (auto &c : np) {
    SCOPED_TRACE(c.doc);
    ASSERT_EQ(lqffa_decode(c.doc), 0);
    EXPECT_EQ(lqffa_count(), c.kept);
    // When several entries are refused the last note stands: entries 0 to 3 are all bad in the
    // final row, and the note names 3.
    expect_error(0, c.note);
  }
}

TEST_F(Lqffa, DecodeListedFolder) {
  ASSERT_EQ(lqffa_decode("[{\"name\":\"a\",\"path\":\"/a\"},{\"name\":\"b\",\"path\":\"/b\"}]"),
            0);
  EXPECT_EQ(lqffa_count(), 2);
  EXPECT_STREQ(lqffa_result_json(),
               "{\"backend\":\"decoded\",\"path\":\"\",\"count\":2,\"more\":false,"
               "\"rejected\":0,\"items\":[{\"name\":\"a\",\"path\":\"/a\",\"folder\":false,"
               "\"size\":-1,\"mtime_ms\":-1},{\"name\":\"b\",\"path\":\"/b\",\"folder\":false,"
               "\"size\":-1,\"mtime_ms\":-1}]}");
  ASSERT_EQ(lqffa_decode("{\"items\":[{\"name\":\"d\",\"path\":\"/d/\"},"
                         "{\"name\":\"e\",\"path\":\"/d/e\"}],\"path\":\"/d\",\"more\":true}"),
            0);
  EXPECT_EQ(lqffa_count(), 1);
  EXPECT_EQ(lqffa_rejected(), 1);
  expect_error(0, "rejected entry: path equals the listed folder (self-loop)");
  EXPECT_EQ(std::string(lqffa_result_json()).substr(0, 40),
            "{\"backend\":\"decoded\",\"path\":\"/d\",\"count\"");
  // The document said more, but there is no backend cursor behind a decoded listing, so the flag
  // is dropped.
  EXPECT_EQ(lqffa_more(), 0);
  open_tb();
  EXPECT_EQ(lqffa_list_next(), 0);  // a decoded listing has no further pages
  // The open backend must not be asked for a next page that belongs to another listing.
  EXPECT_EQ(g.lists, 0);
}

TEST_F(Lqffa, DecodeOutOfMemory) {
  // Unlike a lost path, which is replaced by an empty one further down, a failed copy of an entry
  // ends the decode and leaves no entries.
  lq_alloc_fail(2, 1);  // path copy, first entry's array, then its name
  EXPECT_EQ(lqffa_decode("{\"path\":\"/\",\"items\":[{\"name\":\"a\",\"path\":\"/a\"}]}"),
            LQFFA_E_OOM);
  lq_alloc_fail(0, 0);
  expect_error(10, "out of memory");
  EXPECT_EQ(lqffa_count(), 0);
  lq_alloc_fail(0, 1);  // the listed path's copy: it reads as ""
  EXPECT_EQ(lqffa_decode("{\"path\":\"/\",\"items\":[{\"name\":\"a\",\"path\":\"/a\"}]}"), 0);
  lq_alloc_fail(0, 0);
  EXPECT_EQ(lqffa_count(), 1);
  EXPECT_EQ(std::string(lqffa_result_json()).substr(0, 30), "{\"backend\":\"decoded\",\"path\":\"\"");
}

// A listing written, decoded and written again gives the same text.  The
// backend is named "decoded" so that the two texts may match whole.
TEST_F(Lqffa, RoundTrip) {
  lqffa_backend b = backend("decoded");
  ASSERT_EQ(lqffa_register(&b), 0);
  ASSERT_EQ(lqffa_open("decoded", nullptr), 0);
  g.entries = files(300, "/m\xC3\xBCsik");
  g.entries[7].fields = F_EVERY;
  // 0 is a real time and must come back with its bit set; only -1 stands for absent.
  g.entries[7].mtime_ms = 0;
  // Covers the short escapes and a control character that has none, so writer and reader must
  // agree on both kinds.
  g.entries[7].title = "\"\\/\b\f\n\r\t\x01";
  g.entries[7].year = 1800;
  g.entries[7].backend_id = "\xF0\x9F\x8E\xB5";
  g.entries[7].locator = "fake:///m/f7";
  g.entries[8].is_folder = 1;
  // Replaces the bits that files() set, so the size is written as -1. The empty id must still be
  // written and read back as present, which the check of the fields at the end confirms.
  g.entries[9].fields = F_ID;
  g.entries[9].backend_id = "";
  ASSERT_EQ(lqffa_list_all("/m\xC3\xBCsik"), 0);
  ASSERT_EQ(lqffa_count(), 300);
  // Copied out because the text belongs to the library, and decoding it below replaces the listing
  // it was built from.
  std::string first = lqffa_result_json();
  ASSERT_EQ(lqffa_decode(first.c_str()), 0);
  EXPECT_EQ(lqffa_rejected(), 0);
  EXPECT_EQ(std::string(lqffa_result_json()), first);
  const lqffa_item *it = lqffa_item_at(7);
  EXPECT_EQ(it->fields, F_EVERY);
  EXPECT_EQ(lqffa_item_mtime_ms(it), 0);
  EXPECT_STREQ(lqffa_item_title(it), "\"\\/\b\f\n\r\t\x01");
  EXPECT_EQ(lqffa_item_at(9)->fields, F_ID);
  EXPECT_EQ(lqffa_item_is_folder(lqffa_item_at(8)), 1);
}

}  // namespace

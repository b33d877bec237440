// Tests of the in-memory tree backend "fake": its operations called directly
// through the registry's copy of the record, and the library driving it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "lqffa.h"
#include "lqffa_internal.h"

namespace {

// A root folder "" with the folder /a (holding /a/b) and the file /f.
constexpr const char *kSmallTree =
    R"({"name":"","children":[{"name":"a","folder":true,"children":[{"name":"b"}]},)"
    R"({"name":"f","size":5,"mtime_ms":7,"title":"Eff","year":2001,"id":"F1"}]})";

// Fixture whose tests start from kSmallTree, registered with capability word 0x0F and with no
// fault set. Tree, faults, counters and capability word live in the backend and not in this
// object, so a change made by one test would reach the next if SetUp and TearDown did not put the
// state back. The direct helpers return the operation's code instead of asserting on it, which
// lets tests check refusals with them too.
class LqffaFake : public ::testing::Test {
 protected:
  // The capability word is set before registering because registration takes over the stored word.
  // The faults are cleared first, so the counters of a test start at 0.
  void SetUp() override {
    lqffa_reset();
    lqffa_fake_set_fault(0, 0);
    ASSERT_EQ(0, lqffa_fake_set_caps(0x0F));
    ASSERT_EQ(0, lqffa_fake_register());
    ASSERT_EQ(0, lqffa_fake_load_tree(kSmallTree));
  }
  void TearDown() override {
    // Comes first because a test that stopped at a failed ASSERT may have left allocation failures
    // armed, and they would then hit the cleanup calls below.
    lq_alloc_fail(0, 0);
    // A direct open is paired with a direct close. be() goes through the registry, so this has to
    // happen before lqffa_reset() touches the library's state.
    if (opened_) be()->close(be()->ctx);
    lqffa_reset();
    lqffa_fake_set_fault(0, 0);
    lqffa_fake_set_caps(0x0F);
  }

  // Looks the record up on each use instead of keeping a pointer, because lqffa_fake_set_caps()
  // registers the backend again and the record changes with it: its stat member, for example,
  // becomes null when the capability is taken away.
  static const lqffa_backend *be() { return lqffa__find("fake"); }

  // Opens the backend behind the library's back, to drive its operations
  // directly.
  int open_direct(const char *cfg = "{}") {
    // A failed open leaves opened_ as it was, so a refused configuration alone does not make
    // TearDown call close().
    int rc = be()->open(be()->ctx, cfg);
    if (rc == 0) opened_ = true;
    return rc;
  }

  // One direct list call with cap fresh slots; fills names with the names of
  // the entries returned.
  int list_direct(const char *path, const char *cursor, size_t cap, lqffa_page *pg,
                  std::vector<std::string> *names = nullptr) {
    // Starts from zeroed slots, so nothing of an earlier page can pass for a result of this one.
    // With cap 0 the vector is empty, which gives the refusal of a page without slots.
    items_.assign(cap, lqffa_item{});
    for (auto &it : items_) {
      it.struct_size = sizeof(lqffa_item);
      // -1 stands for an unknown size or time; tests expect to read it back for entries that have
      // no such value.
      it.size = it.mtime_ms = -1;
    }
    *pg = lqffa_page{};
    pg->struct_size = sizeof(lqffa_page);
    pg->cursor = cursor;
    pg->items = items_.data();
    pg->cap = cap;
    // Points at a flag that stays 0, so a direct call sees no cancel request from its caller.
    pg->cancel = &no_cancel_;
    int rc = be()->list(be()->ctx, path, pg);
    if (names) {
      names->clear();
      // Testing rc in the condition leaves names empty after a failed call, whatever count holds.
      // The names are copies and outlive the next call, unlike the contents of items_.
      for (size_t i = 0; rc == 0 && i < pg->count; i++) names->push_back(items_[i].path);
    }
    return rc;
  }

  // Resets *out before the call, so in a table of cases a member the backend leaves alone cannot
  // carry over from the previous case.
  int stat_direct(const char *path, lqffa_item *out) {
    *out = lqffa_item{};
    out->struct_size = sizeof(lqffa_item);
    out->size = out->mtime_ms = -1;
    return be()->stat(be()->ctx, path, out);
  }

  // Paths of the whole listing of path through the library.
  static std::vector<std::string> listed(const char *path) {
    std::vector<std::string> out;
    // EXPECT and not ASSERT, since googletest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a failure the loop below still runs over whatever
    // count the library reports.
    EXPECT_EQ(0, lqffa_list_all(path)) << lqffa_last_error();
    for (int i = 0; i < lqffa_count(); i++) out.push_back(lqffa_item_path(lqffa_item_at(i)));
    return out;
  }

  // Entries of the last list_direct() call; the page's items pointer leads here. Tests read
  // members other than the path from it, and must do so before the next list_direct() call
  // reassigns it.
  std::vector<lqffa_item> items_;
  const int no_cancel_ = 0;
  // Set by the first successful direct open. Some tests close the backend themselves and leave
  // this true, so TearDown may call close() on a backend that is already closed.
  bool opened_ = false;
};

using names_t = std::vector<std::string>;

// A chain of `levels` nested folders below the root.
std::string chain(int levels) {
  // The root object stays open while the first loop nests one child per level; the second loop
  // closes child and array together, and the last brace closes the root. chain(1) gives
  // {"name":"","children":[{"name":"n"}]}, so the root is not counted as a level.
  std::string s = R"({"name":"")";
  for (int i = 0; i < levels; i++) s += R"(,"children":[{"name":"n")";
  for (int i = 0; i < levels; i++) s += "}]";
  return s + "}";
}

// ---- loading ---------------------------------------------------------------

TEST_F(LqffaFake, LoadRefusesUnusableTrees) {
  // The rows go from broken JSON to badly shaped nodes to bad generators. A count of 1.0 fails
  // because it is not an integer, while 18446744073709551615 (2^64 - 1) does pass as an integer
  // and fails at the range check. The path "/no/x/" is reported as '/no/x', so the trailing slash
  // is cut before the parent is looked for. In the last row a good first generator does not save
  // the load from a bad second one.
  struct Case {
    const char *json;
    int code;
    const char *msg;
  } cases[] = {
      {"{", 8, "fake tree: not JSON"},
      {R"({"name":"",})", 8, "fake tree: not JSON"},
      {R"(/*c*/{"name":""})", 8, "fake tree: not JSON"},
      {R"({"name":""} x)", 8, "fake tree: not JSON"},
      {R"({"name":"\udc00"})", 8, "fake tree: not JSON"},
      {"[]", 8, "fake tree: node is not an object"},
      {"{}", 8, "fake tree: node without string name"},
      {R"({"name":1})", 8, "fake tree: node without string name"},
      {R"({"name":"","children":{}})", 8, "fake tree: children is not an array"},
      {R"({"name":"","children":[{"name":"a"},3]})", 8, "fake tree: node is not an object"},
      {R"({"name":"","children":[{"title":"no name"}]})", 8,
       "fake tree: node without string name"},
      {R"({"name":"","generate":{}})", 8, "fake generate: not an array"},
      {R"({"name":"","generate":[{}]})", 8, "fake generate: need path + count"},
      {R"({"name":"","generate":[[1]]})", 8, "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":"/x"}]})", 8, "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":"/x","count":1.0}]})", 8,
       "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":5,"count":1}]})", 8, "fake generate: need path + count"},
      {R"({"name":"","generate":[{"path":"/x","count":-1}]})", 8, "fake generate: count 0..1000000"},
      {R"({"name":"","generate":[{"path":"/x","count":1000001}]})", 8,
       "fake generate: count 0..1000000"},
      {R"({"name":"","generate":[{"path":"/x","count":18446744073709551615}]})", 8,
       "fake generate: count 0..1000000"},
      {R"({"name":"","generate":[{"path":"/no/x","count":1}]})", 8,
       "fake generate: parent of '/no/x' missing"},
      {R"({"name":"","generate":[{"path":"/no/x/","count":1}]})", 8,
       "fake generate: parent of '/no/x' missing"},
      {R"({"name":"","children":[{"name":"f"}],"generate":[{"path":"/f","count":1}]})", 8,
       "fake generate: not a folder"},
      {R"({"name":"","generate":[{"path":"/x","count":1},{"path":"/y","count":-5}]})", 8,
       "fake generate: count 0..1000000"},
  };
  // The return value, the message and the stored code are checked together, because callers may
  // read any of the three.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.code, lqffa_fake_load_tree(c.json));
    EXPECT_STREQ(c.msg, lqffa_last_error());
    EXPECT_EQ(c.code, lqffa_last_code());
  }
  // A null pointer is a wrong argument (9), unlike an unusable text (8).
  EXPECT_EQ(9, lqffa_fake_load_tree(nullptr));
  EXPECT_STREQ("fake tree: NULL", lqffa_last_error());
}

TEST_F(LqffaFake, LoadLimitsDepth) {
  // Depth is counted below the root: a chain of exactly LQFFA_FAKE_MAX_DEPTH folders still loads,
  // and one more is refused further down.
  EXPECT_EQ(0, lqffa_fake_load_tree(chain(LQFFA_FAKE_MAX_DEPTH).c_str()));
  EXPECT_STREQ("", lqffa_last_error());
  std::string deepest = "";
  // Each level adds "/n", so this is the path of the innermost folder. Finding it shows that the
  // chain was loaded to its end and not cut off.
  for (int i = 0; i < LQFFA_FAKE_MAX_DEPTH; i++) deepest += "/n";
  ASSERT_EQ(0, open_direct());
  lqffa_item it;
  EXPECT_EQ(0, stat_direct(deepest.c_str(), &it));

  EXPECT_EQ(8, lqffa_fake_load_tree(chain(LQFFA_FAKE_MAX_DEPTH + 1).c_str()));
  EXPECT_STREQ("fake tree deeper than 64", lqffa_last_error());
}

TEST_F(LqffaFake, FailedParseKeepsTreeFailedLoadDropsIt) {
  // Opened before the failing loads, so the lookups below see what each load does to the tree of a
  // backend that is already open.
  ASSERT_EQ(0, open_direct());
  lqffa_item it;
  // Neither this text nor the null pointer gets past parsing, so the loaded tree is not touched
  // and /f is still found.
  EXPECT_EQ(8, lqffa_fake_load_tree("{\"name\":"));
  EXPECT_EQ(9, lqffa_fake_load_tree(nullptr));
  EXPECT_EQ(0, stat_direct("/f", &it));

  // Parsed but unusable: the old tree is gone and nothing replaces it.
  EXPECT_EQ(8, lqffa_fake_load_tree(R"({"name":"","children":[{"name":"g"},{}]})"));
  // /g stands before the faulty node, yet it is not found either: a load takes effect as a whole
  // or not at all. Even "/" gives 3 (not found) and not 2 (not open), because the backend itself
  // stays open.
  EXPECT_EQ(3, stat_direct("/f", &it));
  EXPECT_EQ(3, stat_direct("/g", &it));
  EXPECT_EQ(3, stat_direct("/", &it));

  // The next open brings in the empty default root.
  be()->close(be()->ctx);
  ASSERT_EQ(0, open_direct());
  ASSERT_EQ(0, stat_direct("/", &it));
  EXPECT_STREQ("", it.name);
  EXPECT_STREQ("/", it.path);
  EXPECT_EQ(1, it.is_folder);
  lqffa_page pg;
  EXPECT_EQ(0, list_direct("/", nullptr, 4, &pg));
  EXPECT_EQ(0u, pg.count);
}

TEST_F(LqffaFake, LoadClearsErrorSlot) {
  // Fills the error slot first; otherwise the checks below would pass even if a successful load
  // left the slot alone.
  lqffa__fail(5, "%s", "left over");
  EXPECT_EQ(0, lqffa_fake_load_tree(kSmallTree));
  EXPECT_STREQ("", lqffa_last_error());
  EXPECT_EQ(0, lqffa_last_code());
}

TEST_F(LqffaFake, NodeMembersBecomeFields) {
  // Each row loads a tree with one child and reads it back with stat. A member of the wrong JSON
  // type is ignored and does not fail the load, and where a member is given twice the first one
  // counts, so sizes 3 and 4 give 3.
  struct Case {
    const char *node;  // a child of the root, always named "x"
    // Bits expected for the members that were accepted. A negative size sets no F_SIZE unless
    // raw_size is present, and its presence is enough, even as null. F_YEAR, by contrast, is set
    // for any integer, including -1.
    unsigned fields;
    // An array of children makes the node a folder, and "folder":false does not undo that, but a
    // number does: 0 turns it back into a file. Numbers are passed on unchecked, so 2 and -1 come
    // out as they are, and 99999999999 is limited to INT_MAX.
    int is_folder;
    // -1 when unknown. A size of -5 is kept as the value, while a time of -12 is dropped.
    // 9223372036854775807 is the largest size that fits; one more does not fit a signed 64-bit
    // number and is ignored.
    long long size, mtime;
    // The year is cut down to 32 bits and not limited as the folder number is: 4294969296 is 2^32
    // + 2000 and arrives as 2000.
    int year;
  } cases[] = {
      {R"({"name":"x"})", 0, 0, -1, -1, 0},
      {R"({"name":"x","size":0})", F_SIZE, 0, 0, -1, 0},
      {R"({"name":"x","size":-5})", 0, 0, -5, -1, 0},
      {R"({"name":"x","size":-5,"raw_size":null})", F_SIZE, 0, -5, -1, 0},
      {R"({"name":"x","size":1.5})", 0, 0, -1, -1, 0},
      {R"({"name":"x","size":"5"})", 0, 0, -1, -1, 0},
      {R"({"name":"x","size":9223372036854775807})", F_SIZE, 0, INT64_MAX, -1, 0},
      {R"({"name":"x","size":9223372036854775808})", 0, 0, -1, -1, 0},
      {R"({"name":"x","size":3,"size":4})", F_SIZE, 0, 3, -1, 0},
      {R"({"name":"x","mtime_ms":12})", F_MTIME, 0, -1, 12, 0},
      {R"({"name":"x","mtime_ms":-12})", 0, 0, -1, -1, 0},
      {R"({"name":"x","year":1700})", F_YEAR, 0, -1, -1, 1700},
      {R"({"name":"x","year":4294969296})", F_YEAR, 0, -1, -1, 2000},
      {R"({"name":"x","year":-1})", F_YEAR, 0, -1, -1, -1},
      {R"({"name":"x","year":"2000"})", 0, 0, -1, -1, 0},
      {R"({"name":"x","folder":true})", 0, 1, -1, -1, 0},
      {R"({"name":"x","folder":false})", 0, 0, -1, -1, 0},
      {R"({"name":"x","folder":"yes"})", 0, 0, -1, -1, 0},
      {R"({"name":"x","folder":2})", 0, 2, -1, -1, 0},
      {R"({"name":"x","folder":-1})", 0, -1, -1, -1, 0},
      {R"({"name":"x","folder":99999999999})", 0, INT_MAX, -1, -1, 0},
      {R"({"name":"x","children":[]})", 0, 1, -1, -1, 0},
      {R"({"name":"x","children":[],"folder":false})", 0, 1, -1, -1, 0},
      {R"({"name":"x","children":[],"folder":0})", 0, 0, -1, -1, 0},
      {R"({"name":"x","title":"T","id":"I"})", F_TITLE | F_ID, 0, -1, -1, 0},
      {R"({"name":"x","title":null,"id":7})", 0, 0, -1, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    std::string tree = std::string(R"({"name":"","children":[)") + c.node + "]}";
    ASSERT_EQ(0, lqffa_fake_load_tree(tree.c_str())) << lqffa_last_error();
    // One open serves all rows: loading replaces the tree under the open backend, and the next
    // stat reads the new one.
    if (!opened_) {
      ASSERT_EQ(0, open_direct());
    }
    lqffa_item it;
    ASSERT_EQ(0, stat_direct("/x", &it));
    EXPECT_EQ(c.fields, it.fields);
    EXPECT_EQ(c.is_folder, it.is_folder);
    EXPECT_EQ(c.size, it.size);
    EXPECT_EQ(c.mtime, it.mtime_ms);
    EXPECT_EQ(c.year, it.year);
    EXPECT_STREQ("x", it.name);
    EXPECT_STREQ("/x", it.path);
    // stat leaves the locator empty; it has an operation of its own.
    EXPECT_EQ(nullptr, it.locator);
  }
}

TEST_F(LqffaFake, PathsComeFromParentsUnlessGiven) {
  // The root is given the path /top, and its descendants build on that. A string "path" replaces
  // the path made from parent and name, while the number 7 is ignored, so d ends up at /top/a/d.
  ASSERT_EQ(0, lqffa_fake_load_tree(
                   R"({"name":"r","path":"/top","children":[{"name":"a","children":[)"
                   R"({"name":"b"},{"name":"c","path":"elsewhere"},{"name":"d","path":7}]}]})"));
  ASSERT_EQ(0, open_direct());
  lqffa_page pg;
  names_t names;
  ASSERT_EQ(0, list_direct("/top", nullptr, 8, &pg, &names));
  EXPECT_EQ(names_t({"/top/a"}), names);
  ASSERT_EQ(0, list_direct("/top/a", nullptr, 8, &pg, &names));
  EXPECT_EQ(names_t({"/top/a/b", "elsewhere", "/top/a/d"}), names);
  lqffa_item it;
  // The root gets no special treatment in lookups: it is found under its own path, here /top, so
  // "/" leads nowhere.
  EXPECT_EQ(3, stat_direct("/", &it));
  EXPECT_EQ(0, stat_direct("elsewhere", &it));
  EXPECT_STREQ("c", it.name);
}

TEST_F(LqffaFake, LoadsNamesTheLibraryWillReject) {
  // The loader asks only that a name is a string. Slashes, dots, bytes that are not UTF-8 and an
  // empty name are let through, so that tests can feed such entries to the library's own checks.
  ASSERT_EQ(0, lqffa_fake_load_tree(
                   "{\"name\":\"\",\"children\":[{\"name\":\"a/b\"},{\"name\":\".\"},"
                   "{\"name\":\"\xff\xfe\"},{\"name\":\"\"}]}"));
  ASSERT_EQ(0, open_direct());
  lqffa_page pg;
  names_t names;
  ASSERT_EQ(0, list_direct("/", nullptr, 8, &pg, &names));
  // The child with the empty name gets the path "/", the same as the root, and still appears in
  // the listing.
  EXPECT_EQ(names_t({"/a/b", "/.", "/\xff\xfe", "/"}), names);
  EXPECT_STREQ("\xff\xfe", items_[2].name);
}

// ---- generators ------------------------------------------------------------

TEST_F(LqffaFake, GeneratorFillsNewFolder) {
  // count is the total and includes the folders: 5 with 2 folders gives two folders and three
  // files. One running number covers both kinds, so the files begin at f000002 and not at f000000.
  ASSERT_EQ(0, lqffa_fake_load_tree(
                   R"({"name":"","generate":[{"path":"/big","count":5,"folders":2,"size":9}]})"));
  ASSERT_EQ(0, open_direct());
  lqffa_page pg;
  names_t names;
  ASSERT_EQ(0, list_direct("/", nullptr, 8, &pg, &names));
  EXPECT_EQ(names_t({"/big"}), names);
  EXPECT_STREQ("big", items_[0].name);
  EXPECT_EQ(1, items_[0].is_folder);
  EXPECT_EQ(0u, items_[0].fields);
  ASSERT_EQ(0, list_direct("/big", nullptr, 8, &pg, &names));
  EXPECT_EQ(names_t({"/big/d000000", "/big/d000001", "/big/f000002.bin", "/big/f000003.bin",
                     "/big/f000004.bin"}),
            names);
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    bool folder = i < 2;
    EXPECT_EQ(folder ? 1 : 0, items_[i].is_folder);
    // The generator's size goes to the files only; generated folders keep -1 and have no F_SIZE.
    EXPECT_EQ(folder ? 0u : F_SIZE, items_[i].fields);
    EXPECT_EQ(folder ? -1 : 9, items_[i].size);
  }
  EXPECT_STREQ("f000002.bin", items_[2].name);
}

TEST_F(LqffaFake, GeneratorPathRules) {
  // Each row adds a generator to kSmallTree and lists one folder. A count of 0 still creates the
  // folder. The number of folders is held between 0 and count, so -3 gives two files, and 9 with
  // count 2 gives two folders and no file.
  struct Case {
    const char *generate;
    const char *list;
    names_t want;
  } cases[] = {
      // An existing folder keeps its children and gets the new ones after them.
      {R"([{"path":"/a/","count":2}])", "/a", {"/a/b", "/a/f000000.bin", "/a/f000001.bin"}},
      // Generated folders can be filled by a later element.
      {R"([{"path":"/g","count":1,"folders":1},{"path":"/g/d000000","count":1}])", "/g/d000000",
       {"/g/d000000/f000000.bin"}},
      // A path without '/' is created under the root with that very path.
      {R"([{"path":"solo","count":1}])", "solo", {"solo/f000000.bin"}},
      {R"([{"path":"/z","count":0}])", "/z", {}},
      {R"([{"path":"/z","count":2,"folders":-3,"size":-1}])", "/z",
       {"/z/f000000.bin", "/z/f000001.bin"}},
      {R"([{"path":"/z","count":2,"folders":9}])", "/z", {"/z/d000000", "/z/d000001"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.generate);
    std::string tree = std::string(kSmallTree);
    // size() - 1 is the position of the closing brace of the root object, so the generators become
    // its last member.
    tree.insert(tree.size() - 1, std::string(",\"generate\":") + c.generate);
    ASSERT_EQ(0, lqffa_fake_load_tree(tree.c_str())) << lqffa_last_error();
    if (!opened_) {
      ASSERT_EQ(0, open_direct());
    }
    lqffa_page pg;
    names_t names;
    ASSERT_EQ(0, list_direct(c.list, nullptr, 8, &pg, &names));
    EXPECT_EQ(c.want, names);
    // No row gives a size of 0 or more, and /a/b has no other members, so F_SIZE and the other
    // bits stay off.
    for (size_t i = 0; i < pg.count; i++) EXPECT_EQ(0u, items_[i].fields);
  }
}

// ---- path index ----------------------------------------------------------

TEST_F(LqffaFake, LookupsIgnoreTrailingSlashes) {
  // Slashes are cut from the end of the path asked for, not from the stored one. A node stored as
  // "/slash/" is therefore out of reach: the request becomes "/slash", which matches nothing.
  // Double slashes inside a path are kept, so "/a//b" is not found, and letter case counts.
  ASSERT_EQ(0, lqffa_fake_load_tree(
                   R"({"name":"","children":[{"name":"a","children":[{"name":"b"}]},)"
                   R"({"name":"s","path":"/slash/"},{"name":"dup","path":"/a"}]})"));
  ASSERT_EQ(0, open_direct());
  struct Case {
    const char *path;
    int code;
    const char *name;
  } cases[] = {
      {"/", 0, ""},      {"", 0, ""},         {"///", 0, ""},       {"/a", 0, "a"},
      {"/a//", 0, "a"},  {"/a/b/", 0, "b"},   {"a", 3, nullptr},    {"/a//b", 3, nullptr},
      {"/slash/", 3, nullptr}, {"/slash", 3, nullptr}, {"/A", 3, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    lqffa_item it;
    EXPECT_EQ(c.code, stat_direct(c.path, &it));
    // Rows that expect 3 have no name, and the item is not looked at for them.
    if (c.name) {
      EXPECT_STREQ(c.name, it.name);
    }
  }
  // The second node with path /a is listed in its parent but not found.
  lqffa_page pg;
  names_t names;
  ASSERT_EQ(0, list_direct("/", nullptr, 8, &pg, &names));
  EXPECT_EQ(names_t({"/a", "/slash/", "/a"}), names);
}

TEST_F(LqffaFake, LookupOfOverlongPathFindsNothing) {
  // With the leading slash the path is exactly LQFFA_PATH_MAX characters long, the terminator not
  // counted.
  std::string name(LQFFA_PATH_MAX - 1, 'n');
  std::string tree = R"({"name":"","children":[{"name":")" + name + R"("}]})";
  ASSERT_EQ(0, lqffa_fake_load_tree(tree.c_str()));
  ASSERT_EQ(0, open_direct());
  lqffa_item it;
  std::string path = "/" + name;
  EXPECT_EQ(0, stat_direct(path.c_str(), &it));
  // One character longer than the limit, but the trailing slash is cut off and must not count
  // against the length.
  EXPECT_EQ(0, stat_direct((path + "/").c_str(), &it));
  // A longer path must not be cut down to an existing one.
  EXPECT_EQ(3, stat_direct((path + "x").c_str(), &it));
}

TEST_F(LqffaFake, IndexStaysCorrectWhileGrowing) {
  // Enough entries to make the index grow several times during the load; entries put in early must
  // still be found afterwards.
  ASSERT_EQ(0, lqffa_fake_load_tree(
                   R"({"name":"","generate":[{"path":"/g","count":5000,"folders":3000}]})"));
  ASSERT_EQ(0, open_direct());
  char path[32];
  // Steps of 7 take a sample from both parts of the numbering: 2996 gives /g/d002996, and the next
  // one, 3003, gives /g/f003003.bin.
  for (int i = 0; i < 5000; i += 7) {
    std::snprintf(path, sizeof path, i < 3000 ? "/g/d%06d" : "/g/f%06d.bin", i);
    SCOPED_TRACE(path);
    lqffa_item it;
    ASSERT_EQ(0, stat_direct(path, &it));
    EXPECT_STREQ(path, it.path);
  }
}

// ---- listing ---------------------------------------------------------------

TEST_F(LqffaFake, ListPagesByDecimalOffset) {
  // A generator for "/" fills the root itself and creates no new folder.
  ASSERT_EQ(0, lqffa_fake_load_tree(R"({"name":"","generate":[{"path":"/","count":5}]})"));
  ASSERT_EQ(0, open_direct());
  lqffa_page pg;
  names_t names;
  ASSERT_EQ(0, list_direct("/", nullptr, 2, &pg, &names));
  EXPECT_EQ(names_t({"/f000000.bin", "/f000001.bin"}), names);
  EXPECT_EQ(1, pg.more);
  // The cursor is the offset of the next child in decimal: after two of the five it is "2", then
  // "4", and on the last page it is null.
  ASSERT_STREQ("2", pg.next_cursor);
  ASSERT_EQ(0, list_direct("/", "2", 2, &pg, &names));
  EXPECT_EQ(names_t({"/f000002.bin", "/f000003.bin"}), names);
  ASSERT_STREQ("4", pg.next_cursor);
  ASSERT_EQ(0, list_direct("/", "4", 2, &pg, &names));
  EXPECT_EQ(names_t({"/f000004.bin"}), names);
  EXPECT_EQ(0, pg.more);
  EXPECT_EQ(nullptr, pg.next_cursor);
  // A page that ends exactly at the last child announces no further page.
  ASSERT_EQ(0, list_direct("/", "3", 2, &pg, &names));
  EXPECT_EQ(0, pg.more);
  ASSERT_EQ(0, list_direct("/", "1", 4, &pg, &names));
  EXPECT_EQ(0, pg.more);
  // An offset equal to the number of children is accepted and gives an empty last page.
  ASSERT_EQ(0, list_direct("/", "5", 2, &pg, &names));
  EXPECT_EQ(0u, pg.count);
  EXPECT_EQ(0, pg.more);
}

TEST_F(LqffaFake, ListRefusals) {
  lqffa_page pg;
  // Called before the open, so the answer is 2 (not open).
  EXPECT_EQ(2, list_direct("/", nullptr, 4, &pg));
  ASSERT_EQ(0, open_direct());
  // The root has two children, so offset 2 is the last one accepted and 3 is refused. An empty
  // cursor means the start, and leading zeros do no harm, but signs and blanks are refused.
  // 99999999999999999999 does not fit 64 bits and must not wrap round to a small, acceptable
  // offset. Listing a file gives 9, while a missing path gives 3.
  struct Case {
    const char *path;
    const char *cursor;
    size_t cap;
    int code;
  } cases[] = {
      {"/", "", 4, 0},
      {"/", "0", 4, 0},
      {"/", "000", 4, 0},
      {"/", "2", 4, 0},
      {"/", "3", 4, 9},
      {"/", "x", 4, 9},
      {"/", "-1", 4, 9},
      {"/", "1 ", 4, 9},
      {"/", "+1", 4, 9},
      {"/", "18446744073709551615", 4, 9},
      {"/", "99999999999999999999", 4, 9},
      {"/", "1", 0, 9},
      {nullptr, nullptr, 4, 9},
      {"/nope", nullptr, 4, 3},
      {"/f", nullptr, 4, 9},
      {"/a/b", nullptr, 4, 9},
      {"/a/", nullptr, 4, 0},
  };
  for (const Case &c : cases) {
    // Null paths and cursors are replaced by text, because a std::string must not be built from a
    // null pointer.
    SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + " @" + (c.cursor ? c.cursor : "-"));
    EXPECT_EQ(c.code, list_direct(c.path, c.cursor, c.cap, &pg));
  }
  EXPECT_EQ(9, be()->list(be()->ctx, "/", nullptr));
  // This page claims four slots but has no array to write them to.
  lqffa_page no_items{};
  no_items.cap = 4;
  EXPECT_EQ(9, be()->list(be()->ctx, "/", &no_items));
}

TEST_F(LqffaFake, OpenConfiguration) {
  // A page holds the smallest of the 8 slots, page_size and the two children of the root. Without
  // page_size there is no such limit, but null is not the same as leaving it out and is refused.
  // Of two page_size members the first counts, so the "x" does no harm. Unlike the text of a tree,
  // a configuration with bytes that are not UTF-8 is refused.
  struct Case {
    const char *cfg;
    int code;
    size_t per_page;  // entries of "/" in a page of 8 when open
  } cases[] = {
      {"{}", 0, 2},
      {R"({"page_size":1})", 0, 1},
      {R"({"page_size":100})", 0, 2},
      {R"({"other":1})", 0, 2},
      {R"({"page_size":1,"page_size":"x"})", 0, 1},
      {R"({"page_size":0})", 8, 0},
      {R"({"page_size":-1})", 8, 0},
      {R"({"page_size":1.5})", 8, 0},
      {R"({"page_size":"1"})", 8, 0},
      {R"({"page_size":null})", 8, 0},
      {"{", 8, 0},
      {"{\"k\":\"\xff\"}", 8, 0},
      {R"({"k":"\udc00"})", 8, 0},
      {"{} ,", 8, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cfg);
    EXPECT_EQ(c.code, open_direct(c.cfg));
    if (c.code) continue;
    lqffa_page pg;
    ASSERT_EQ(0, list_direct("/", nullptr, 8, &pg));
    EXPECT_EQ(c.per_page, pg.count);
    // Closing here lets the next row start from a closed backend, and the list call after it
    // checks that close() really ended the session.
    be()->close(be()->ctx);
    EXPECT_EQ(2, list_direct("/", nullptr, 8, &pg));
  }
}

TEST_F(LqffaFake, LocatorDirect) {
  char buf[64];
  EXPECT_EQ(2, be()->locator(be()->ctx, "/f", buf, sizeof buf));
  ASSERT_EQ(0, open_direct());
  // The trailing slash is cut before the locator is put together, so "/f/" and "/f" give the same
  // text.
  ASSERT_EQ(0, be()->locator(be()->ctx, "/f/", buf, sizeof buf));
  EXPECT_STREQ("fake:///f", buf);
  // "fake://" + "/f" + terminator is exactly 10 bytes.
  EXPECT_EQ(0, be()->locator(be()->ctx, "/f", buf, 10));
  // Nine bytes hold the text but not its terminator; the call is refused instead of returning a
  // shortened locator.
  EXPECT_EQ(9, be()->locator(be()->ctx, "/f", buf, 9));
  // Folders, the root included, have no locator and give 9, whereas a path that does not exist
  // gives 3.
  EXPECT_EQ(9, be()->locator(be()->ctx, "/a", buf, sizeof buf));
  EXPECT_EQ(9, be()->locator(be()->ctx, "/", buf, sizeof buf));
  EXPECT_EQ(3, be()->locator(be()->ctx, "/x", buf, sizeof buf));
  EXPECT_EQ(9, be()->locator(be()->ctx, nullptr, buf, sizeof buf));
  EXPECT_EQ(9, be()->locator(be()->ctx, "/f", nullptr, 0));
}

TEST_F(LqffaFake, CapabilitiesMaskReportedFields) {
  // Bit 0x04 covers title and year together and bit 0x08 covers the id. So 0x0B, which lacks 0x04,
  // loses F_TITLE and F_YEAR, and 0x07, which lacks 0x08, loses F_ID.
  struct Case {
    unsigned caps;
    unsigned fields;  // of /f, which has size, mtime, title, year and id
  } cases[] = {
      {0x0F, F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID},
      {0x0B, F_SIZE | F_MTIME | F_ID},
      {0x07, F_SIZE | F_MTIME | F_TITLE | F_YEAR},
      {0x03, F_SIZE | F_MTIME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.caps);
    // Changing the word registers the backend again, which is why each pass opens it anew.
    ASSERT_EQ(0, lqffa_fake_set_caps(c.caps));
    ASSERT_EQ(0, open_direct());
    lqffa_item it;
    ASSERT_EQ(0, stat_direct("/f", &it));
    EXPECT_EQ(c.fields, it.fields);
    // The texts stay in place; only the bits go.
    EXPECT_STREQ("Eff", it.title);
    EXPECT_STREQ("F1", it.backend_id);
    EXPECT_EQ(2001, it.year);
  }
  // The registry drops stat() without CAP_STAT; the operation itself refuses too.
  auto stat_fn = be()->stat;
  // 0x09 lacks bit 0x02, the one for stat. The function pointer was taken before this call, since
  // the record no longer has it afterwards.
  ASSERT_EQ(0, lqffa_fake_set_caps(0x09));
  EXPECT_EQ(nullptr, be()->stat);
  lqffa_item it{};
  EXPECT_EQ(6, stat_fn(nullptr, "/f", &it));
}

TEST_F(LqffaFake, SetCapsRefusesUnknownBitsAndRegistersAgain) {
  // 0x1F is the largest word accepted. 0x3F is refused as a whole because of its one unknown bit,
  // and a refused word leaves the registration as it was.
  for (unsigned caps : {0x20u, 0x3Fu, 0x80000000u}) {
    SCOPED_TRACE(caps);
    EXPECT_EQ(9, lqffa_fake_set_caps(caps));
    EXPECT_STREQ("unknown capability bits", lqffa_last_error());
  }
  EXPECT_EQ(0x0F, lqffa_backend_caps(0));

  ASSERT_EQ(0, lqffa_fake_set_caps(0x1F));
  // Registering again replaces the entry in the registry; a second one would make the count 2.
  ASSERT_EQ(1, lqffa_backend_count());
  EXPECT_EQ(0x1F, lqffa_backend_caps(0));
  ASSERT_EQ(0, lqffa_fake_set_caps(0x0D));
  EXPECT_EQ(nullptr, be()->stat);

  // Without a registration the word is only stored, and used by the next one.
  ASSERT_EQ(0, lqffa__unregister("fake"));
  ASSERT_EQ(0, lqffa_fake_set_caps(0x01));
  EXPECT_EQ(0, lqffa_backend_count());
  ASSERT_EQ(0, lqffa_fake_register());
  EXPECT_EQ(0x01, lqffa_backend_caps(0));
  EXPECT_STREQ("fake", lqffa_backend_id(0));
}

TEST_F(LqffaFake, FaultsReplaceResultsAndCountersCount) {
  ASSERT_EQ(0, lqffa_fake_load_tree(R"({"name":"","generate":[{"path":"/","count":4}]})"));
  char buf[32];
  lqffa_item it;
  lqffa_page pg;

  // Op 1 stands for open. The fault is returned before the configuration is parsed: the text that
  // is not JSON also gives 42 and not 8. A direct call hands the code through unchanged, even one
  // the library has no word for.
  ASSERT_EQ(0, lqffa_fake_set_fault(1, 42));
  EXPECT_EQ(42, be()->open(be()->ctx, "{}"));
  EXPECT_EQ(42, be()->open(be()->ctx, "not even JSON"));
  EXPECT_EQ(2, lqffa_fake_calls(1));
  // An error of 0 removes the fault but keeps the counter, so the next open is the third.
  ASSERT_EQ(0, lqffa_fake_set_fault(1, 0));
  ASSERT_EQ(0, open_direct());
  EXPECT_EQ(3, lqffa_fake_calls(1));

  // The op 2 fault hits first pages, with a null, empty or "0" cursor. The op 3 fault hits pages
  // with an offset above 0.
  ASSERT_EQ(0, lqffa_fake_set_fault(2, 4));
  ASSERT_EQ(0, lqffa_fake_set_fault(3, -3));
  EXPECT_EQ(4, list_direct("/", nullptr, 2, &pg));
  EXPECT_EQ(4, list_direct("/", "", 2, &pg));
  EXPECT_EQ(4, list_direct("/", "0", 2, &pg));
  EXPECT_EQ(-3, list_direct("/", "2", 2, &pg));
  EXPECT_EQ(9, list_direct("/", "z", 2, &pg));  // refused before counting op 3
  // The fault is returned before the path is looked up, so a missing folder gives 4 here and not
  // 3.
  EXPECT_EQ(4, list_direct("/nope", nullptr, 2, &pg));
  // Op 2 counts list calls of any kind, including the one with cursor "2" and the refused "z",
  // which makes six. Op 3 counts the later page on top of that.
  EXPECT_EQ(6, lqffa_fake_calls(2));
  EXPECT_EQ(1, lqffa_fake_calls(3));

  ASSERT_EQ(0, lqffa_fake_set_fault(4, 3));
  EXPECT_EQ(3, stat_direct("/", &it));
  ASSERT_EQ(0, lqffa_fake_set_fault(5, 11));
  EXPECT_EQ(11, be()->locator(be()->ctx, "/f000000.bin", buf, sizeof buf));
  EXPECT_EQ(1, lqffa_fake_calls(4));
  EXPECT_EQ(1, lqffa_fake_calls(5));
  // Op 6 has no operation behind it to count: it arms a cancellation inside a list call, so its
  // counter stays at 0.
  EXPECT_EQ(0, lqffa_fake_calls(6));

  // Closed, the operations still count, and "not open" comes before a fault.
  be()->close(be()->ctx);
  opened_ = false;
  EXPECT_EQ(2, stat_direct("/", &it));
  EXPECT_EQ(2, list_direct("/", nullptr, 2, &pg));
  EXPECT_EQ(2, lqffa_fake_calls(4));
  EXPECT_EQ(7, lqffa_fake_calls(2));

  // Op 0 clears the faults and counters of all ops at once, and the error given with it is
  // ignored. The open, list and stat below succeed although faults were set for list and stat.
  ASSERT_EQ(0, lqffa_fake_set_fault(0, 123));
  for (int op = 1; op <= 6; op++) EXPECT_EQ(0, lqffa_fake_calls(op));
  ASSERT_EQ(0, open_direct());
  EXPECT_EQ(0, list_direct("/", nullptr, 2, &pg));
  EXPECT_EQ(0, stat_direct("/", &it));
}

TEST_F(LqffaFake, UnknownFaultOps) {
  // Ops run from 0 to 6. 0 is a valid op for setting but has no counter, so asking for its calls
  // gives -1 as well.
  for (int op : {-1, 7, 8, INT_MIN}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(9, lqffa_fake_set_fault(op, 1));
    EXPECT_EQ(std::string("unknown fault op ") + std::to_string(op), lqffa_last_error());
    EXPECT_EQ(-1, lqffa_fake_calls(op));
  }
  EXPECT_EQ(-1, lqffa_fake_calls(0));
}

TEST_F(LqffaFake, LoadOutOfMemoryLeavesNoTree) {
  // The tree has texts, nested children, a generator for an existing folder and one for a new
  // folder, so that the failures below strike in the middle of each kind of work.
  const char *tree =
      R"({"name":"","children":[{"name":"a","title":"t","id":"i","children":[{"name":"b"}]}],)"
      R"("generate":[{"path":"/a","count":40},{"path":"/n","count":300}]})";
  // Each pass lets one more allocation succeed and makes the next one fail. The loop ends with the
  // first load in which no failure took place, and by then each allocation of the load has failed
  // once.
  for (long skip = 0;; skip++) {
    SCOPED_TRACE(skip);
    lq_alloc_fail(skip, 1);
    int rc = lqffa_fake_load_tree(tree);
    // Read before disarming, so the count is the one of this load; the checks that follow must not
    // run into injected failures.
    bool failed = lq_alloc_failed() > 0;
    lq_alloc_fail(0, 0);
    if (!failed) {
      ASSERT_EQ(0, rc);
      break;
    }
    ASSERT_EQ(10, rc);
    EXPECT_STREQ("out of memory", lqffa_last_error());
    if (!opened_) {
      ASSERT_EQ(0, open_direct());
    }
    lqffa_item it;
    // Whether the failed load left no tree or the open above put the empty default root in its
    // place, /a must not be found.
    EXPECT_EQ(3, stat_direct("/a", &it));
  }
  lqffa_item it;
  // The load that ran through must be complete: 300 generated files end with number 299.
  EXPECT_EQ(0, stat_direct("/n/f000299.bin", &it));
}

// ---- driven by the library -------------------------------------------------

TEST_F(LqffaFake, ListsFolderAndFileInOrder) {
  ASSERT_EQ(0, lqffa_open("fake", nullptr));
  ASSERT_EQ(0, lqffa_list("/"));
  ASSERT_EQ(2, lqffa_count());
  EXPECT_EQ(0, lqffa_more());
  const lqffa_item *a = lqffa_item_at(0), *f = lqffa_item_at(1);
  EXPECT_STREQ("/a", lqffa_item_path(a));
  EXPECT_EQ(1, lqffa_item_is_folder(a));
  EXPECT_EQ(0u, lqffa_item_fields(a));
  EXPECT_STREQ("/f", lqffa_item_path(f));
  EXPECT_EQ(0, lqffa_item_is_folder(f));
  EXPECT_TRUE(lqffa_item_has(f, F_SIZE));
  EXPECT_EQ(5, lqffa_item_size(f));
  // The library accepts the folder with a trailing slash, and the paths of the entries do not take
  // over a second one.
  EXPECT_EQ(names_t({"/a/b"}), listed("/a/"));
}

TEST_F(LqffaFake, ResultJsonFollowsCapabilities) {
  // Size and time are written for each entry, with -1 when unknown, while title, year and id
  // appear only if their bit is set. The folder therefore looks the same in the three rows, and
  // only the file's members change with the word.
  struct Case {
    unsigned caps;
    const char *json;
  } cases[] = {
      {0x0F,
       R"({"backend":"fake","path":"/","count":2,"more":false,"rejected":0,"items":[)"
       R"({"name":"a","path":"/a","folder":true,"size":-1,"mtime_ms":-1},)"
       R"({"name":"f","path":"/f","folder":false,"size":5,"mtime_ms":7,"title":"Eff",)"
       R"("year":2001,"id":"F1"}]})"},
      {0x0B,
       R"({"backend":"fake","path":"/","count":2,"more":false,"rejected":0,"items":[)"
       R"({"name":"a","path":"/a","folder":true,"size":-1,"mtime_ms":-1},)"
       R"({"name":"f","path":"/f","folder":false,"size":5,"mtime_ms":7,"id":"F1"}]})"},
      {0x07,
       R"({"backend":"fake","path":"/","count":2,"more":false,"rejected":0,"items":[)"
       R"({"name":"a","path":"/a","folder":true,"size":-1,"mtime_ms":-1},)"
       R"({"name":"f","path":"/f","folder":false,"size":5,"mtime_ms":7,"title":"Eff",)"
       R"("year":2001}]})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.caps);
    ASSERT_EQ(0, lqffa_fake_set_caps(c.caps));
    ASSERT_EQ(0, lqffa_open("fake", "{}"));
    ASSERT_EQ(0, lqffa_list_all("/"));
    EXPECT_STREQ(c.json, lqffa_result_json());
  }
}

TEST_F(LqffaFake, ListingRoundTripsThroughJson) {
  // The entries hold values that are easily lost on the way: a character outside ASCII, quotes in
  // a title, the lowest year accepted, and a size and time of 0, which are real values and not
  // unknown ones.
  ASSERT_EQ(0, lqffa_fake_load_tree(
                   R"({"name":"","children":[{"name":"e\u20ac","title":"T \"q\"","year":1800},)"
                   R"({"name":"z","size":0,"mtime_ms":0,"id":"i"}],)"
                   R"("generate":[{"path":"/g","count":3,"folders":1,"size":2}]})"));
  ASSERT_EQ(0, lqffa_open("fake", "{}"));
  ASSERT_EQ(0, lqffa_list_all("/"));
  // Copied, because decoding replaces the current listing, and the text is needed for the
  // comparison.
  std::string first = lqffa_result_json();
  ASSERT_EQ(0, lqffa_decode(first.c_str()));
  std::string again = lqffa_result_json();
  EXPECT_EQ(3, lqffa_count());
  std::string tail = R"(,"path":"/","count":3,"more":false,"rejected":0,"items":)";
  ASSERT_EQ(0u, first.find(std::string(R"({"backend":"fake")") + tail)) << first;
  ASSERT_EQ(0u, again.find(std::string(R"({"backend":"decoded")") + tail)) << again;
  // The two heads differ in the name of the backend, so the comparison starts at the items.
  EXPECT_EQ(first.substr(first.find("\"items\"")), again.substr(again.find("\"items\"")));
}

TEST_F(LqffaFake, PageLimitOfConfigurationBoundsPages) {
  ASSERT_EQ(0, lqffa_fake_load_tree(R"({"name":"","generate":[{"path":"/","count":3}]})"));
  // The library asks for pages of 2, but the configuration limits the backend to 1, and the
  // smaller number wins.
  ASSERT_EQ(0, lqffa_set_page_size(2));
  ASSERT_EQ(0, lqffa_open("fake", R"({"page_size":1})"));
  ASSERT_EQ(0, lqffa_list("/"));
  EXPECT_EQ(1, lqffa_count());
  EXPECT_EQ(1, lqffa_more());
  // lqffa_list_next() gives 1 while further pages follow and 0 once the last one is in. Asking
  // again after that gives 0 too and adds nothing.
  EXPECT_EQ(1, lqffa_list_next());
  EXPECT_EQ(2, lqffa_count());
  EXPECT_EQ(0, lqffa_list_next());
  EXPECT_EQ(3, lqffa_count());
  EXPECT_EQ(0, lqffa_list_next());
  // Three list calls for three pages: the extra lqffa_list_next() at the end did not reach the
  // backend. Two of them had an offset above 0.
  EXPECT_EQ(3, lqffa_fake_calls(2));
  EXPECT_EQ(2, lqffa_fake_calls(3));
  EXPECT_STREQ("/f000002.bin", lqffa_item_path(lqffa_item_at(2)));
}

TEST_F(LqffaFake, LibraryRejectsWhatTheLoaderAccepts) {
  // Each node follows a good one named "ok", which must survive. raw_size is what lets a negative
  // size arrive with F_SIZE set, and "//" counts as the listed root because trailing slashes are
  // ignored. The malformed texts cover four kinds: an overlong form, a surrogate, a value beyond
  // U+10FFFF and a sequence cut short.
  struct Case {
    const char *node;
    const char *reason;
  } cases[] = {
      {R"({"name":"a/b"})", "name contains '/'"},
      {R"({"name":"."})", "name is '.' or '..' (cycle)"},
      {R"({"name":".."})", "name is '.' or '..' (cycle)"},
      {"{\"name\":\"\xc0\x80\"}", "name is not valid UTF-8"},
      {R"({"name":""})", "empty name"},
      {R"({"name":"x","path":"/"})", "path equals the listed folder (self-loop)"},
      {R"({"name":"x","path":"//"})", "path equals the listed folder (self-loop)"},
      {R"({"name":"x","path":""})", "path is empty"},
      {"{\"name\":\"x\",\"path\":\"/\xed\xa0\x80\"}", "path is not valid UTF-8"},
      {R"({"name":"x","folder":2})", "is_folder not 0/1"},
      {R"({"name":"x","folder":-1})", "is_folder not 0/1"},
      {R"({"name":"x","size":-5,"raw_size":true})", "F_SIZE with negative size"},
      {R"({"name":"x","year":1799})", "F_YEAR outside 1800..9999"},
      {R"({"name":"x","year":10000})", "F_YEAR outside 1800..9999"},
      {"{\"name\":\"x\",\"title\":\"\xf4\x90\x80\x80\"}", "title is not valid UTF-8"},
      {"{\"name\":\"x\",\"id\":\"\xe2\x82\"}", "id is not valid UTF-8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    std::string tree = std::string(R"({"name":"","children":[{"name":"ok"},)") + c.node + "]}";
    ASSERT_EQ(0, lqffa_fake_load_tree(tree.c_str()));
    ASSERT_EQ(0, lqffa_open("fake", "{}"));
    ASSERT_EQ(0, lqffa_list_all("/"));
    EXPECT_EQ(1, lqffa_count());
    // A rejected entry does not fail the listing: the call returns 0 and the code stays 0, so only
    // this count and the message tell of it.
    EXPECT_EQ(1, lqffa_rejected());
    EXPECT_EQ(std::string("rejected entry: ") + c.reason, lqffa_last_error());
    EXPECT_EQ(0, lqffa_last_code());
  }
  // Without CAP_TITLES the bad title and the odd year are not reported, so
  // nothing is rejected.
  ASSERT_EQ(0, lqffa_fake_set_caps(0x0B));
  ASSERT_EQ(0, lqffa_fake_load_tree(
                   "{\"name\":\"\",\"children\":[{\"name\":\"x\",\"title\":\"\xff\",\"year\":1}]}"));
  ASSERT_EQ(0, lqffa_open("fake", "{}"));
  ASSERT_EQ(0, lqffa_list_all("/"));
  EXPECT_EQ(1, lqffa_count());
  EXPECT_EQ(0, lqffa_rejected());
}

TEST_F(LqffaFake, CancelFaultFiresOnce) {
  ASSERT_EQ(0, lqffa_fake_load_tree(R"({"name":"","generate":[{"path":"/","count":5}]})"));
  ASSERT_EQ(0, lqffa_open("fake", "{}"));
  // For op 6 the number is a position within a page, counted from 0, and not an error code: the
  // cancellation strikes at the third entry.
  ASSERT_EQ(0, lqffa_fake_set_fault(6, 2));
  EXPECT_EQ(7, lqffa_list("/"));
  EXPECT_STREQ("cancelled (backend)", lqffa_last_error());
  // The entries taken before the cancellation are dropped with the rest of the listing.
  EXPECT_EQ(0, lqffa_count());
  // Spent: a new listing clears the flag and runs through.
  EXPECT_EQ(0, lqffa_list_all("/"));
  EXPECT_EQ(5, lqffa_count());
  EXPECT_EQ(0, lqffa_fake_calls(6));

  // A page too short to reach the entry leaves the setting armed.
  ASSERT_EQ(0, lqffa_set_page_size(2));
  ASSERT_EQ(0, lqffa_fake_set_fault(6, 2));
  // Pages of 2, 2 and 1 entries have no position 2. The position starts again with each page, so
  // the listing gets through.
  EXPECT_EQ(0, lqffa_list_all("/"));
  EXPECT_EQ(5, lqffa_count());
  // Now the five entries fit one page, and the setting that is still armed strikes.
  ASSERT_EQ(0, lqffa_set_page_size(256));
  EXPECT_EQ(7, lqffa_list_all("/"));
  EXPECT_EQ(0, lqffa_count());
  EXPECT_EQ(0, lqffa_list_all("/"));
  EXPECT_EQ(5, lqffa_count());
}

TEST_F(LqffaFake, LaterPageFaultKeepsCursorForRetry) {
  ASSERT_EQ(0, lqffa_fake_load_tree(R"({"name":"","generate":[{"path":"/","count":5}]})"));
  ASSERT_EQ(0, lqffa_set_page_size(2));
  ASSERT_EQ(0, lqffa_open("fake", "{}"));
  ASSERT_EQ(0, lqffa_fake_set_fault(3, 5));
  ASSERT_EQ(0, lqffa_list("/"));
  EXPECT_EQ(2, lqffa_count());
  // lqffa_list_next() returns the error negated, 5 as -5, because 0 and 1 already say whether more
  // pages follow.
  EXPECT_EQ(-5, lqffa_list_next());
  EXPECT_STREQ("list '/': transport", lqffa_last_error());
  ASSERT_EQ(0, lqffa_fake_set_fault(3, 0));
  // The failed call kept cursor "2", so this one fetches the third and fourth entries and the next
  // one the fifth. A total of 5 shows that none was lost or taken twice.
  EXPECT_EQ(1, lqffa_list_next());
  EXPECT_EQ(0, lqffa_list_next());
  EXPECT_EQ(5, lqffa_count());
  EXPECT_STREQ("/f000004.bin", lqffa_item_path(lqffa_item_at(4)));
}

TEST_F(LqffaFake, LibraryWordsBareCodes) {
  // The backend returns bare numbers here, and the library puts a message to them, naming the
  // operation and its argument. A number it does not know, such as 42, -1 or 11, becomes 5, and
  // the original is kept in the message.
  struct Case {
    int op, err;  // fault to inject first (op 0: none)
    const char *call;
    const char *arg;
    int code;
    const char *msg;
  } cases[] = {
      {1, 42, "open", nullptr, 5, "backend open returned out-of-taxonomy code 42"},
      {1, 4, "open", nullptr, 4, "open 'fake': access"},
      {0, 0, "open", "{\"page_size\":0}", 8, "open 'fake': bad_config"},
      {2, 3, "list", "/", 3, "list '/': not_found"},
      {2, -1, "list", "/", 5, "backend list returned out-of-taxonomy code -1"},
      {0, 0, "list", "/nope", 3, "list '/nope': not_found"},
      {0, 0, "list", "/f", 9, "list '/f': invalid_arg"},
      {0, 0, "get", "/nope", 3, "stat '/nope': not_found"},
      {4, 6, "get", "/f", 6, "stat '/f': unsupported"},
      {0, 0, "locator", "/a", 9, "locator '/a': invalid_arg"},
      {5, 11, "locator", "/f", 5, "backend locator returned out-of-taxonomy code 11"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.msg);
    // Clears the fault of the previous row; one set for open would otherwise fail the preparing
    // lqffa_open() below.
    lqffa_fake_set_fault(0, 0);
    bool open_call = std::string(c.call) == "open";
    if (!open_call) {
      ASSERT_EQ(0, lqffa_open("fake", "{}"));
    }
    if (c.op) {
      ASSERT_EQ(0, lqffa_fake_set_fault(c.op, c.err));
    }
    int rc;
    if (open_call) {
      rc = lqffa_open("fake", c.arg);
    } else if (std::string(c.call) == "list") {
      rc = lqffa_list(c.arg);
    } else if (std::string(c.call) == "get") {
      rc = lqffa_get(c.arg, nullptr);
    } else {
      // lqffa_locator() returns a text or null and no code, so the code of a failure is read from
      // the error slot.
      rc = lqffa_locator(c.arg) ? 0 : lqffa_last_code();
    }
    EXPECT_EQ(c.code, rc);
    EXPECT_STREQ(c.msg, lqffa_last_error());
  }
}

TEST_F(LqffaFake, GetAndLocatorThroughLibrary) {
  ASSERT_EQ(0, lqffa_open("fake", "{}"));
  lqffa_item out{};
  ASSERT_EQ(0, lqffa_get("/f", &out));
  EXPECT_STREQ("Eff", lqffa_item_title(&out));
  EXPECT_EQ(2001, lqffa_item_year(&out));
  ASSERT_EQ(0, lqffa_get("/", &out));  // the root's empty name is fine for stat
  EXPECT_STREQ("", lqffa_item_name(&out));
  EXPECT_STREQ("fake:///f", lqffa_locator("/f"));

  // Registering again with other capabilities closes the open backend.
  ASSERT_EQ(0, lqffa_fake_set_caps(0x0D));
  EXPECT_EQ(2, lqffa_get("/f", nullptr));
  ASSERT_EQ(0, lqffa_open("fake", "{}"));
  // Taken before the call, so that the comparison at the end shows the library refusing by itself
  // without asking the backend.
  int stats = lqffa_fake_calls(4);
  EXPECT_EQ(6, lqffa_get("/f", nullptr));
  EXPECT_STREQ("backend 'fake' cannot stat", lqffa_last_error());
  EXPECT_EQ(stats, lqffa_fake_calls(4));
}

TEST_F(LqffaFake, DefaultTreeOutOfMemory) {
  // This failed load throws away the tree of the fixture, so the next open has to allocate the
  // default root. That allocation is the one made to fail.
  EXPECT_EQ(8, lqffa_fake_load_tree(R"({"name":"","children":[{}]})"));
  lq_alloc_fail(0, 1);
  EXPECT_EQ(10, lqffa_open("fake", "{}"));
  lq_alloc_fail(0, 0);
  EXPECT_STREQ("open 'fake': oom", lqffa_last_error());
  // The failed open must leave nothing half done: without the injected failure the same call
  // succeeds, and the default root is empty.
  ASSERT_EQ(0, lqffa_open("fake", "{}"));
  ASSERT_EQ(0, lqffa_list_all("/"));
  EXPECT_EQ(0, lqffa_count());
}

TEST_F(LqffaFake, LargeGeneratedFolderListsWhole) {
  ASSERT_EQ(0, lqffa_fake_load_tree(
                   R"({"name":"","generate":[{"path":"/big","count":70000,"size":1}]})"));
  // 70000 files do not fit one page of 65536, so a second page brings the remaining 4464. That
  // makes a single call with an offset above 0.
  ASSERT_EQ(0, lqffa_set_page_size(65536));
  ASSERT_EQ(0, lqffa_open("fake", "{}"));
  ASSERT_EQ(0, lqffa_list_all("/big"));
  ASSERT_EQ(70000, lqffa_count());
  EXPECT_EQ(1, lqffa_fake_calls(3));
  EXPECT_STREQ("/big/f069999.bin", lqffa_item_path(lqffa_item_at(69999)));
  // The first entry of the second page: an error of one in the offset would show up at this place.
  EXPECT_STREQ("/big/f065536.bin", lqffa_item_path(lqffa_item_at(65536)));
}

}  // namespace

// The host program's output: terminal-safe text, display widths, cuts and
// tables fitted to a width.
#include <gtest/gtest.h>

#include <string>

#include "output.h"

namespace {

TEST(ToolOutput, CleanKeepsUtf8AndKeepsControlsFromTheTerminal) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char *in;
    std::string out;
  } cases[] = {
      {"Caf\xC3\xA9 del Mar", "Caf\xC3\xA9 del Mar"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC Nights", "\xE6\x9D\xB1\xE4\xBA\xAC Nights"},
      {"a\x1b[2Jb", "a" + R + "[2Jb"},        // an escape sequence from a device
      {"tab\there", "tab" + R + "here"},
      {"\xC2\x9B" "31m", R + "31m"},           // C1 CSI, valid UTF-8 but a control
      {"Latin-1 \xE9t\xE9", "Latin-1 " + R + "t" + R},
      {"cut \xC3", "cut " + R},                // a sequence cut short
      {"\xC0\xAF", R + R},                     // overlong
      {"\xED\xA0\x80", R + R + R},             // a surrogate
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean(c.in), c.out);
    EXPECT_TRUE(valid_utf8(clean(c.in)));
  }
}

// Bidirectional controls would reorder the line on the screen; they are
// shown as codes wherever the program prints a device's text, letters of
// right-to-left scripts as they are.
TEST(ToolOutput, BidiControlsShowAsCodes) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char *in;
    std::string out;
  } cases[] = {
      {"Song \xE2\x80\xAEgpj.exe", "Song <U+202E>gpj.exe"},  // RIGHT-TO-LEFT OVERRIDE
      {"\xE2\x80\xAA" "a\xE2\x80\xAB" "b\xE2\x80\xAC" "c\xE2\x80\xAD", "<U+202A>a<U+202B>b<U+202C>c<U+202D>"},
      {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "<U+2066>x<U+2067>y<U+2068>z<U+2069>"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "<U+200E><U+200F><U+061C>"},  // marks
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // Hebrew letters stay
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                               // a zero-width space is no control
      {"bad \xE9 \x1b \xE2\x80\xAE", "bad " + R + " " + R + " <U+202E>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(screen_text(c.in), c.out);
  }
  // In a table the code takes its columns like any text.
  Table t;
  t.cols = {{"TITLE"}, {"SIZE", true}};
  t.add({"\xE2\x80\xAE" "evil", "1 B"});
  t.add({"fine", "2 B"});
  g_opt.width = 0;
  testing::internal::CaptureStdout();
  t.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TITLE         SIZE\n"
            "<U+202E>evil   1 B\n"
            "fine           2 B\n");
  g_opt.width = -1;
}

TEST(ToolOutput, WidthCountsWideAndCombiningCharacters) {
  struct Case {
    const char *in;
    int width;
  } cases[] = {{"abc", 3},
               {"\xE6\x9D\xB1\xE4\xBA\xAC", 4},       // two CJK characters
               {"e\xCC\x81", 1},                       // e and a combining acute
               {"\xF0\x9F\x8E\xAC", 2},                // an emoji
               {"\xE2\x80\x93", 1}};                   // en dash
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(display_width(c.in), c.width);
  }
}

TEST(ToolOutput, CutStaysWithinTheWidthAndMarksTheCut) {
  struct Case {
    const char *in;
    int w;
    const char *out;
  } cases[] = {{"Holiday 2023", 12, "Holiday 2023"},
               {"Holiday 2023", 8, "Holiday\xE2\x80\xA6"},
               {"\xE6\x9D\xB1\xE4\xBA\xAC Nights", 5, "\xE6\x9D\xB1\xE4\xBA\xAC\xE2\x80\xA6"},
               {"\xE6\x9D\xB1\xE4\xBA\xAC", 3, "\xE6\x9D\xB1\xE2\x80\xA6"},  // never half a wide character
               {"abc", 0, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " at " << c.w);
    EXPECT_EQ(cut(c.in, c.w), c.out);
    EXPECT_LE(display_width(cut(c.in, c.w)), c.w);
  }
}

TEST(ToolOutput, TableGivesUpFlexibleWidthFirst) {
  Table t;
  t.cols = {{"TYPE"}, {"TITLE", false, true, 6}, {"SIZE", true}, {"EMPTY"}};
  t.add({"video", "A very long title indeed", "734 MB", ""});
  t.add({"dir", "Music/", "", ""});
  struct Case {
    int width;
    const char *out;
  } cases[] = {
      // The empty column takes no room; numbers align right.
      {0, "TYPE   TITLE                       SIZE\n"
          "video  A very long title indeed  734 MB\n"
          "dir    Music/\n"},
      {30, "TYPE   TITLE              SIZE\n"
           "video  A very long ti\xE2\x80\xA6  734 MB\n"
           "dir    Music/\n"},
      // Below the title's minimum the whole line is cut.
      {18, "TYPE   TITLE     \xE2\x80\xA6\n"
           "video  A ver\xE2\x80\xA6  73\xE2\x80\xA6\n"
           "dir    Music/\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    g_opt.width = c.width;
    testing::internal::CaptureStdout();
    t.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
  g_opt.width = -1;
}

TEST(ToolOutput, SizesAndTimesReadAsAPersonWrites) {
  EXPECT_EQ(human_size(-1), "");
  EXPECT_EQ(human_size(999), "999 B");
  EXPECT_EQ(human_size(2457600), "2.5 MB");
  EXPECT_EQ(human_size(734003200), "734 MB");
  EXPECT_EQ(hms(59), "0:59");
  EXPECT_EQ(hms(3725), "1:02:05");
  EXPECT_EQ(json_quote("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u0001\"");
}

}  // namespace

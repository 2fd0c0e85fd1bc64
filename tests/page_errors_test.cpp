// The game page's problem log: one line per distinct problem, counted repeats, a bound on lines
// and line length, written whole to page-errors.log for the current run only.
#include "app/page_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace tess {
namespace {

TEST(PageErrorLine, OneLineOfBoundedLength) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", 100, "plain"},
      {"two\nlines\r\tand a bell\a", 100, "two lines  and a bell "},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcdefg..."},
      // Never half a character: "é" is two bytes, "€" three.
      {"abcdefé.....", 9, "abcdef..."},
      {"abcde€.....", 9, "abcde..."},
      {"abc", 2, ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.text, c.max), c.want) << c.text;
}

TEST(PageErrorLog, CountsRepeatsAndBoundsTheLines) {
  test::TempDir dir;
  PageErrorLog log(dir.path());
  ASSERT_FALSE(log.start());
  const std::string page = "tess://localhost/";
  EXPECT_EQ(log.add("error", "Uncaught TypeError: x is null", "tess://localhost/game.js:12:5", page),
            PageErrorLog::Added::kNewLine);
  EXPECT_EQ(log.add("refused", "script-src blocked inline script", page, page),
            PageErrorLog::Added::kNewLine);
  for (int i = 0; i < 59; ++i) {
    EXPECT_EQ(log.add("error", "Uncaught TypeError: x is null", "tess://localhost/game.js:12:5",
                      page),
              PageErrorLog::Added::kRepeat);
  }
  EXPECT_EQ(log.text(),
            "error: Uncaught TypeError: x is null at tess://localhost/game.js:12:5 (page "
            "tess://localhost/) (seen 60 times)\n"
            "refused: script-src blocked inline script (page tess://localhost/)\n");

  // A message with line breaks stays on one line; an endless stream of distinct problems leaves
  // a bounded file.
  log.add("rejection", "first\nsecond", "", page);
  const std::string huge(5000, 'x');
  for (std::size_t i = 0; i < 2 * PageErrorLog::kMaxLines; ++i) {
    log.add("error", std::to_string(i) + huge, "", page);
  }
  const auto lines = test::lines_of(log.text());
  ASSERT_EQ(lines.size(), PageErrorLog::kMaxLines + 1);
  EXPECT_EQ(lines[2], "rejection: first second (page tess://localhost/)");
  for (const auto& line : lines) EXPECT_LE(line.size(), PageErrorLog::kMaxLineBytes + 20);
  EXPECT_EQ(lines.back(), "103 more problems not listed: only the first 100 distinct ones are");
}

TEST(PageErrorLog, WritesTheWholeFileAndStartsEachRunEmpty) {
  test::TempDir dir;
  const auto file = dir.path() / "page-errors.log";
  test::write_file(file, "error: left from the previous run\n");
  {
    PageErrorLog log(dir.path());
    ASSERT_FALSE(log.start());
    EXPECT_EQ(test::read_file(file), "");
    EXPECT_FALSE(log.dirty());
    log.add("play", "NotAllowedError: play() refused", "tess://localhost/music.ogg",
            "tess://localhost/");
    EXPECT_TRUE(log.dirty());
    ASSERT_FALSE(log.write());
    EXPECT_FALSE(log.dirty());
    EXPECT_EQ(test::read_file(file), log.text());
    log.add("play", "NotAllowedError: play() refused", "tess://localhost/music.ogg",
            "tess://localhost/");
    ASSERT_FALSE(log.write());
    EXPECT_EQ(test::read_file(file),
              "play: NotAllowedError: play() refused at tess://localhost/music.ogg (page "
              "tess://localhost/) (seen 2 times)\n");
  }
  // A data directory that cannot take the file: an error, no crash.
  PageErrorLog nowhere(dir.path() / "missing" / "dir");
  EXPECT_TRUE(nowhere.start());
  nowhere.add("error", "e", "", "p");
  EXPECT_TRUE(nowhere.write());
  EXPECT_TRUE(nowhere.dirty());
}

}  // namespace
}  // namespace tess

/*
 * Runs the logger in child processes and compares what they leave in desktop.log and on standard
 * error with exact expected text. Each child program is a constant registered under a name; a test
 * makes a temporary directory, passes its path as UTF-8, waits for exit status 0 and only then
 * reads the files. One table of records is walked both by the child that logs them and by the test
 * that builds the expected output. The last test needs no child, because a capture sees records in
 * the test process itself, where install is not called.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "child_program.h"
#include "test_support.h"
#include "write_protect.h"

namespace tess::logger {
namespace {

namespace fs = std::filesystem;

// Each test's runs of the program are child programs (a logger is installed at most once per
// process), given the data directory as their first argument. A run's exit status is 0 when it
// did what it should, 1 or 2 when an install went otherwise.

fs::path data_of(const test::ChildArguments& args) {
  // Reverses the utf8_of with which the tests pass the path; at() throws if a run was started
  // without its argument.
  return test::path_of_utf8(args.at(0));
}

// A file that does not exist and an empty one both read as the empty string, so a check through
// this helper accepts either.
std::string read_or_empty(const fs::path& p) {
  return fs::is_regular_file(p) ? test::read_file(p) : std::string();
}

// Writes 21 lines where the second run writes two, so a file that was reopened without being cut
// to zero length would still show the tail of this run.
const test::ChildProgram kFirstRun("first run", [](const test::ChildArguments& args) {
  if (!install(data_of(args))) return 1;
  info(kLib, "Tessary desktop 0.1.4 starting; server {}", "https://first.example");
  for (int i = 0; i < 20; ++i) warn(kStore, "store: line {} of a long first run", i);
  return 0;
});
const test::ChildProgram kSecondRun("second run", [](const test::ChildArguments& args) {
  if (!install(data_of(args))) return 1;
  info(kLib, "Tessary desktop 0.1.4 starting; server {}", "https://second.example");
  info(kClient, "client: now on build {}", "b2");
  return 0;
});

// Both runs get the same directory. Comparing the whole file catches appending as well as leftover
// bytes behind the shorter second run.
TEST(LoggerTest, EachRunStartsTheFileAfresh) {
  test::TempDir dir;
  ASSERT_EQ(test::run_child_program("first run", {utf8_of(dir.path())}), 0);
  ASSERT_EQ(test::run_child_program("second run", {utf8_of(dir.path())}), 0);
  EXPECT_EQ(test::read_file(dir / "desktop.log"),
            "INFO Tessary desktop 0.1.4 starting; server https://second.example\n"
            "INFO client: now on build b2\n");
}

// Records of every kind, and the line of each in the file (empty: not written).
struct RecordCase {
  Level level;
  std::string_view target;
  std::string message;
  // Includes the newline the logger adds. An empty message still gives "INFO \n", so an empty
  // string here can only mean that the record is filtered out.
  std::string line;
};
// Two filters apply: the level must be Info or higher, and the target must begin with
// tess_desktop, so app::tess_desktop fails although it contains the name. Messages go out as they
// are: inner line breaks are not escaped, and a message that ends in a newline gets a second one.
const RecordCase kRecordCases[] = {
    {Level::Info, kLib, "Tessary desktop 0.1.4 starting; server https://a.example",
     "INFO Tessary desktop 0.1.4 starting; server https://a.example\n"},
    {Level::Warn, kStore, "store: 00 is damaged or was modified; dropping it",
     "WARN store: 00 is damaged or was modified; dropping it\n"},
    {Level::Error, kClient, "an error", "ERROR an error\n"},
    {Level::Info, kManifest, "", "INFO \n"},
    {Level::Warn, kAssets, "line one\nline two\r\n\ttabbed\n",
     "WARN line one\nline two\r\n\ttabbed\n\n"},
    {Level::Info, kSeed, "braces {} and {0} stay as they are",
     "INFO braces {} and {0} stay as they are\n"},
    {Level::Info, "tess_desktop", "the bare prefix is ours", "INFO the bare prefix is ours\n"},
    {Level::Info, "tess_desktop_lib::something_new", "new module", "INFO new module\n"},
    {Level::Warn, "hyper::client", "from the HTTP client", ""},
    {Level::Error, "webkit", "from the web view", ""},
    {Level::Info, "app::tess_desktop", "ours only as a prefix", ""},
    {Level::Info, "", "no target", ""},
    {Level::Debug, kLib, "debug is never produced", ""},
    {Level::Trace, kStore, "trace is never produced", ""},
};

const test::ChildProgram kEveryKind("every kind of record", [](const test::ChildArguments& args) {
  // Logged too early on purpose. The expected text has no line for it, so the exact comparison
  // fails if the logger stored early records and wrote them at install.
  log(Level::Warn, kLib, "before install: dropped");
  if (!install(data_of(args))) return 1;
  for (const auto& c : kRecordCases) log(c.level, c.target, c.message);
  // The argument itself contains braces, which must come out unchanged: inserted text is not
  // treated as a format string again.
  warn(kAssets, "assets: {} does not match the manifest", "a/{}.png");
  return 0;
});

// What reaches the file, and the standard error stream, for records of every kind.
TEST(LoggerTest, WritesOwnRecordsOfInfoAndAboveAsLevelSpaceMessage) {
  test::TempDir dir;
  ASSERT_EQ(
      test::run_child_program("every kind of record", {utf8_of(dir.path())}, dir / "stderr"),
      0);

  // Filtered records add an empty string, so the sum is the full output in logging order. The same
  // text must appear on standard error, which means both outputs share one filter and one format.
  std::string expected;
  for (const auto& c : kRecordCases) expected += c.line;
  expected += "WARN assets: a/{}.png does not match the manifest\n";
  EXPECT_EQ(test::read_file(dir / "desktop.log"), expected);
  EXPECT_EQ(test::read_file(dir / "stderr"), expected);
}

constexpr int kThreads = 8;
constexpr int kLines = 400;
// Lines of up to 9 KiB: longer than the pipe buffer, so the file's own guarantee is tested.
std::string line_text(int t, int i) {
  return fmt::format("thread {} line {} {}", t, i,
                     std::string((t * 997 + i * 131) % 9000, 'a' + t));
}

const test::ChildProgram kThreadsRun("threads", [](const test::ChildArguments& args) {
  if (!install(data_of(args))) return 1;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while earlier threads
    // still run.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) info(kAssets, "{}", line_text(t, i));
    });
  }
  // Joining is required before the vector goes away, since destroying a joinable std::thread
  // terminates the program; it also means that all 3200 calls have returned before the run ends.
  for (auto& th : threads) th.join();
  return 0;
});

TEST(LoggerTest, LinesOfConcurrentThreadsNeverInterleave) {
  test::TempDir dir;
  ASSERT_EQ(test::run_child_program("threads", {utf8_of(dir.path())}), 0);

  // Counts lines instead of comparing the file in order, as the order between threads is not
  // fixed. A torn, lost or doubled line still makes the two maps differ.
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) ++expected["INFO " + line_text(t, i)];
  }
  std::map<std::string, int> seen;
  std::istringstream file(test::read_file(dir / "desktop.log"));
  for (std::string line; std::getline(file, line);) ++seen[line];
  EXPECT_TRUE(seen == expected) << seen.size() << " distinct lines of " << expected.size();
}

const test::ChildProgram kWithoutFile("without its file", [](const test::ChildArguments& args) {
  // Being unable to open the file does not count as a failed install, so this must succeed in each
  // of the cases below.
  if (!install(data_of(args))) return 1;
  warn(kStore, "store: {} is damaged or was modified; dropping it", "0123");
  info(kSeed, "seed: imported {} bundled files", 3);
  return 0;
});

// The logger works without its file when the file cannot be opened: lines still reach the
// standard error stream, and nothing is written where the file should be.
TEST(LoggerTest, RunsWithoutAFileItCannotOpen) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> prepare;
    std::function<void(const fs::path& data)> check;
  };
  const Case cases[] = {
      {"desktop.log is a directory",
       [](const fs::path& data) { fs::create_directories(data / "desktop.log"); },
       [](const fs::path& data) { EXPECT_TRUE(fs::is_empty(data / "desktop.log")); }},
      {"the data directory cannot be created",
       [](const fs::path& data) { test::write_file(data, "a file where the directory belongs"); },
       [](const fs::path& data) { EXPECT_TRUE(fs::is_regular_file(data)); }},
      {"desktop.log is write-protected",
       [](const fs::path& data) {
         test::write_file(data / "desktop.log", "INFO the previous run\n");
       },
       [](const fs::path& data) {
         EXPECT_EQ(test::read_file(data / "desktop.log"), "INFO the previous run\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto data = dir / "data";
    c.prepare(data);
    std::unique_ptr<test::WriteProtect> protect;
    // Only the last case leaves a regular desktop.log behind, so only that one is protected. Where
    // the protection does not take hold the child could open the file after all, and the case is
    // skipped.
    if (fs::is_regular_file(data / "desktop.log")) {
      protect = std::make_unique<test::WriteProtect>(data / "desktop.log");
      if (!protect->active()) {
        std::cout << "[ SKIPPED  ] " << c.what << ": " << protect->reason() << "\n";
        continue;
      }
    }
    ASSERT_EQ(test::run_child_program("without its file", {utf8_of(data)}, dir / "stderr"),
              0);
    // Ends the protection before the check reads the file and before the temporary directory is
    // removed; it does nothing in the cases that have none.
    protect.reset();
    EXPECT_EQ(test::read_file(dir / "stderr"),
              "WARN store: 0123 is damaged or was modified; dropping it\n"
              "INFO seed: imported 3 bundled files\n");
    c.check(data);
  }
}

const test::ChildProgram kTwoInstalls("two installs", [](const test::ChildArguments& args) {
  if (!install(data_of(args) / "first")) return 1;
  // The second install has to report failure and leave the first in force: the record that follows
  // must land in the first directory alone.
  if (install(data_of(args) / "second")) return 2;
  info(kLib, "after the second install");
  return 0;
});

TEST(LoggerTest, ASecondInstallChangesNothing) {
  test::TempDir dir;
  ASSERT_EQ(test::run_child_program("two installs", {utf8_of(dir.path())}), 0);
  EXPECT_EQ(test::read_file(dir / "first" / "desktop.log"), "INFO after the second install\n");
  EXPECT_EQ(read_or_empty(dir / "second" / "desktop.log"), "");
}

// A capture gets records of foreign targets too, which the file would leave out, but Debug records
// are dropped before they reach it.
TEST(LoggerTest, CaptureSeesRecordsWithoutAnInstalledLogger) {
  Capture capture;
  warn(kStore, "store: {} is damaged or was modified; dropping it", "ab");
  log(Level::Info, "other", "from elsewhere");
  log(Level::Debug, kLib, "never produced");
  EXPECT_EQ(capture.records(),
            (std::vector<Record>{{Level::Warn, std::string(kStore),
                                  "store: ab is damaged or was modified; dropping it"},
                                 {Level::Info, "other", "from elsewhere"}}));
  EXPECT_EQ(capture.count(Level::Warn, kStore, "store: ab is damaged or was modified; dropping it"),
            1u);
}

}  // namespace
}  // namespace tess::logger

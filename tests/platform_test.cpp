// The platform layer against the real system: real files under names with spaces and other
// scripts, real second processes (this program started again in one of its helper modes, see
// helper_main), the real per-user settings. The same tests run on Linux and on Windows; where
// Windows behaves differently by design they say so, and where Wine falls short of Windows they
// accept Wine's behaviour only when running under Wine, beside a note of what Windows does.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
// Needs <windows.h> first.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tess::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a helper process or a test waits for the other side before giving up.
constexpr auto kPatience = 60s;

std::string utf8(std::u8string_view text) {
  return {text.begin(), text.end()};
}

fs::path path_of(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Whether this Windows program runs under Wine rather than on Windows itself.
bool under_wine() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::error_code write_file(const fs::path& path, std::string_view bytes) {
  auto file = File::open(path, OpenMode::kCreateOrTruncate);
  if (!file) return file.error();
  if (auto e = file->write_all(bytes)) return e;
  return file->close();
}

// Writes under a temporary name and renames, so that a reader polling for `path` never sees it
// half written.
std::error_code publish_file(const fs::path& path, std::string_view bytes) {
  auto part = path;
  part += ".part";
  if (auto e = write_file(part, bytes)) return e;
  return rename_over(part, path);
}

// The rest of an open file, read from its position; none on an error.
std::optional<std::string> read_rest(File& file) {
  std::string bytes;
  char buffer[4096];
  while (true) {
    auto n = file.read(buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  auto file = File::open(path, OpenMode::kRead);
  if (!file) return std::nullopt;
  return read_rest(*file);
}

// Everything of an open file from offset 0 through read_at.
std::optional<std::string> read_all_at(const File& file) {
  std::string bytes;
  char buffer[4096];
  while (true) {
    auto n = file.read_at(bytes.size(), buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

bool present(const fs::path& path) {
  return platform::status(path).has_value();
}

// Waits until `path` exists; false after kPatience, or at once when `done` is ready (the helper
// that should make it has ended).
bool wait_for_file(const fs::path& path, const std::future<std::optional<int>>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!present(path)) {
    if (done.wait_for(0s) == std::future_status::ready) return present(path);
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- helper modes: this program as the second process of a test ----

// A helper waits for its release file before it finishes (or gives up after kPatience).
bool wait_for_release(const fs::path& release) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!present(release)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether standard output (1) or error (2) is the null device.
bool stream_is_null_device(int stream) {
#ifdef _WIN32
  HANDLE h = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
         !::GetConsoleMode(h, &mode);
#else
  struct stat s {
  }, null{};
  return ::fstat(stream, &s) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(s.st_mode) &&
         s.st_rdev == null.st_rdev;
#endif
}

// Whether output (1) or error (2) goes nowhere: the null device, or on Windows no handle at all.
bool stream_goes_nowhere(int stream) {
#ifdef _WIN32
  HANDLE h = ::GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
#endif
  return stream_is_null_device(stream);
}

// The helper modes; each returns the helper's exit status.
//   --hold READY RELEASE PATH...  opens each PATH for reading and reads it whole, makes READY,
//                                 waits for RELEASE, then reads each again through the same open
//                                 file: 0 when every file gave the same bytes both times.
//   --hold-lock READY RELEASE PATH  locks PATH, makes READY, waits for RELEASE, then ends the
//                                 process without closing or unlocking anything.
//   --try-lock PATH               0 when a lock on PATH (opened for reading) is had, 1 when
//                                 another holds it.
//   --pid READY RELEASE           writes its process identifier to READY, waits for RELEASE.
//   --report OUT ARG...           writes to standard output and error, then to OUT whether its
//                                 output is a terminal and whether output and error are the null
//                                 device, and each ARG; ends with status 7.
//   --replace OUT ARG...          replaces itself with this program in --report mode.
//   --detached OUT RELEASE PID ARG...  waits for RELEASE, then writes to OUT its working folder,
//                                 where its output and error go, whether it holds files beyond
//                                 its standard streams (Linux), whether its parent is the process
//                                 PID, and each ARG.
int helper_main(const std::vector<std::string>& args) {
  const std::string& mode = args[1];
  auto path = [&](std::size_t i) { return path_of(args[i]); };
  if (mode == "--hold" && args.size() >= 5) {
    std::vector<File> files;
    std::vector<std::string> first;
    for (std::size_t i = 4; i < args.size(); ++i) {
      auto file = File::open(path(i), OpenMode::kRead);
      if (!file) return 2;
      auto bytes = read_all_at(*file);
      if (!bytes) return 2;
      files.push_back(std::move(*file));
      first.push_back(*bytes);
    }
    if (publish_file(path(2), "ready")) return 2;
    if (!wait_for_release(path(3))) return 4;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (read_all_at(files[i]) != first[i]) return 3;
    }
    return 0;
  }
  if (mode == "--hold-lock" && args.size() == 5) {
    auto file = File::open(path(4), OpenMode::kReadWriteCreate);
    if (!file) return 2;
    auto taken = file->try_lock();
    if (!taken || !*taken) return 5;
    if (publish_file(path(2), "locked")) return 2;
    if (!wait_for_release(path(3))) return 4;
    std::_Exit(0);
  }
  if (mode == "--try-lock" && args.size() == 3) {
    auto file = File::open(path(2), OpenMode::kRead);
    if (!file) return 2;
    auto taken = file->try_lock();
    if (!taken) return 2;
    return *taken ? 0 : 1;
  }
  if (mode == "--pid" && args.size() == 4) {
    if (publish_file(path(2), std::to_string(current_process_id()))) return 2;
    return wait_for_release(path(3)) ? 0 : 4;
  }
  if (mode == "--report" && args.size() >= 3) {
    std::fputs("to standard output\n", stdout);
    std::fputs("to standard error\n", stderr);
    std::fflush(stdout);
    std::string report;
    report += standard_output_is_terminal() ? "terminal" : "not a terminal";
    report += stream_is_null_device(1) ? ", output null" : ", output elsewhere";
    report += stream_is_null_device(2) ? ", error null" : ", error elsewhere";
    for (std::size_t i = 3; i < args.size(); ++i) report += '\0' + args[i];
    if (publish_file(path(2), report)) return 2;
    return 7;
  }
  if (mode == "--replace" && args.size() >= 3) {
    std::vector<std::string> replaced{args[0], "--report"};
    replaced.insert(replaced.end(), args.begin() + 2, args.end());
    (void)replace_process(*executable_path(), replaced);
    return 9;
  }
#ifndef _WIN32
  if (mode == "--replace-with-a-file-open" && args.size() == 3) {
    // Open across an exec, unless the replacement closes what the program is not given.
    if (::open(args[0].c_str(), O_RDONLY) < 0) return 2;
    (void)replace_process(*executable_path(), {args[0], "--open-files", args[2]});
    return 9;
  }
  if (mode == "--open-files" && args.size() == 3) {
    std::size_t open_files = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      if (std::stoi(entry.path().filename().string()) > 2) ++open_files;
    }
    // The listing's own descriptor is one.
    return publish_file(path(2), open_files > 1 ? "other files open" : "no other files open") ? 2
                                                                                              : 7;
  }
#endif
  if (mode == "--detached" && args.size() >= 5) {
    if (!wait_for_release(path(3))) return 4;
    std::string report = utf8_of(fs::current_path());
    report += '\0';
    report += stream_goes_nowhere(1) ? "output nowhere" : "output elsewhere";
    report += stream_goes_nowhere(2) ? ", error nowhere" : ", error elsewhere";
#ifndef _WIN32
    std::size_t open_files = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      if (std::stoi(entry.path().filename().string()) > 2) ++open_files;
    }
    // The listing's own descriptor is one.
    report += open_files > 1 ? ", other files open" : ", no other files open";
    report += std::to_string(::getppid()) == args[4] ? ", parent the starter" : ", parent another";
#endif
    for (std::size_t i = 5; i < args.size(); ++i) report += '\0' + args[i];
    return publish_file(path(2), report) ? 2 : 0;
  }
  std::fprintf(stderr, "unknown helper mode %s\n", mode.c_str());
  return 64;
}

// The program's arguments as UTF-8 (on Windows from the UTF-16 command line: main's narrow
// arguments are in the ANSI code page).
std::vector<std::string> arguments_of(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8_of(fs::path(wide[i])));
  ::LocalFree(wide);
  return args;
#else
  return {argv, argv + argc};
#endif
}

// ---- the tests' own helpers ----

// A helper process of this program, run on a thread of its own through run_and_wait. Before it
// goes, the release file is made and the helper waited for, however the test ended.
class Helper {
 public:
  Helper(std::vector<std::string> helper_args, fs::path ready, fs::path release)
      : ready_(std::move(ready)), release_(std::move(release)) {
    const auto exe = executable_path();
    std::vector<std::string> args{exe ? utf8_of(*exe) : "platform_test"};
    args.insert(args.end(), helper_args.begin(), helper_args.end());
    done_ = std::async(std::launch::async,
                       [exe, args] { return exe ? run_and_wait(*exe, args) : std::nullopt; });
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { (void)finish(); }

  // Whether the helper made its ready file.
  bool ready() { return wait_for_file(ready_, done_); }

  // Releases the helper and gives its exit status.
  std::optional<int> finish() {
    if (!done_.valid()) return result_;
    if (!release_.empty()) (void)write_file(release_, "go");
    result_ = done_.get();
    return result_;
  }

 private:
  fs::path ready_;
  fs::path release_;
  std::future<std::optional<int>> done_;
  std::optional<int> result_;
};

std::optional<int> run_helper(std::vector<std::string> helper_args) {
  return Helper(std::move(helper_args), {}, {}).finish();
}

// A fresh folder per test, under a name with a space and letters outside ASCII.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / fs::path(u8"tess platform Données 日本");
    root_ += "-" + std::to_string(current_process_id()) + "-" + test->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

// ---- files ----

// Bytes that text-mode I/O would change: line ends of both kinds, a lone carriage return, the
// end-of-file character of DOS text files, a NUL and a byte that is not UTF-8.
constexpr char kAwkward[] =
    "one\ntwo\r\nthree\rfour\x1a"
    "five\0six\xff";
const std::string kAwkwardBytes(kAwkward, sizeof kAwkward - 1);

TEST_F(PlatformTest, BytesComeBackUnchangedThroughReadAndReadAt) {
  std::string bytes;
  while (bytes.size() < 70000) bytes += kAwkwardBytes;
  const auto path = root_ / "bytes";
  {
    auto file = File::open(path, OpenMode::kCreateNew);
    ASSERT_TRUE(file) << file.error().message();
    std::uint64_t written = 0;
    ASSERT_FALSE(file->write_all(bytes, &written));
    EXPECT_EQ(written, bytes.size());
    EXPECT_FALSE(file->sync());
    EXPECT_FALSE(file->close());
    EXPECT_FALSE(file->is_open());
  }
  EXPECT_EQ(fs::file_size(path), bytes.size());
  EXPECT_EQ(read_file(path), bytes);

  auto file = File::open(path, OpenMode::kRead);
  ASSERT_TRUE(file);
  const auto st = file->status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, FileKind::kRegular);
  EXPECT_EQ(st->size, bytes.size());
  char buffer[64];
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{40000},
                               std::uint64_t{bytes.size() - 5}}) {
    auto n = file->read_at(offset, buffer, sizeof buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer, *n), bytes.substr(offset, sizeof buffer)) << offset;
  }
  for (std::uint64_t offset : {std::uint64_t{bytes.size()}, std::uint64_t{bytes.size() + 100}}) {
    auto n = file->read_at(offset, buffer, sizeof buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << offset;
  }

  // Several threads at once, each at offsets of its own.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      char chunk[1000];
      for (std::uint64_t offset = t * 1000; offset < bytes.size(); offset += 4000) {
        auto n = file->read_at(offset, chunk, sizeof chunk);
        if (!n || std::string(chunk, *n) != bytes.substr(offset, sizeof chunk)) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(PlatformTest, OpenModesCreateKeepEmptyAndAppendAsNamed) {
  const auto path = root_ / "file";
  auto missing = File::open(path, OpenMode::kRead);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  ASSERT_TRUE(File::open(path, OpenMode::kCreateNew));
  auto again = File::open(path, OpenMode::kCreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);

  ASSERT_FALSE(write_file(path, "old contents"));
  {
    auto emptied = File::open(path, OpenMode::kCreateOrTruncate);
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->status()->size, 0u);
    ASSERT_FALSE(emptied->write_all("x"));
  }
  EXPECT_EQ(read_file(path), "x");

  // Two appenders: each write lands at the end, wherever the other one left it.
  {
    auto a = File::open(path, OpenMode::kAppend);
    auto b = File::open(path, OpenMode::kAppend);
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(a->write_all("1"));
    ASSERT_FALSE(b->write_all("22"));
    ASSERT_FALSE(a->write_all("333"));
    EXPECT_FALSE(a->sync());
    EXPECT_EQ(a->status()->size, 7u);
  }
  EXPECT_EQ(read_file(path), "x122333");

  {
    auto kept = File::open(path, OpenMode::kReadWriteCreate);
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_rest(*kept), "x122333");
    ASSERT_FALSE(kept->write_all("4"));
  }
  EXPECT_EQ(read_file(path), "x1223334");
  auto created = File::open(root_ / "new lock", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status()->size, 0u);
}

// Every call of the layer with names that need more than ASCII, and spaces.
TEST_F(PlatformTest, NamesWithSpacesAndOtherScriptsWorkInEveryCall) {
  const auto folder = root_ / fs::path(u8"Données 日本");
  fs::create_directory(folder);
  for (const char8_t* name :
       {u8"plain", u8"with space", u8"Données", u8"日本 語.txt", u8"ünï cödé"}) {
    SCOPED_TRACE(utf8(std::u8string_view(name)));
    const auto path = folder / fs::path(name);
    ASSERT_FALSE(write_file(path, kAwkwardBytes));
    EXPECT_EQ(read_file(path), kAwkwardBytes);

    auto listed = list_directory(folder);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, fs::path(name));
    EXPECT_EQ(listed->front().status.size, kAwkwardBytes.size());

    const auto moved = folder / fs::path(std::u8string(u8"moved ") + name);
    ASSERT_FALSE(rename_over(path, moved));
    EXPECT_FALSE(present(path));
    EXPECT_EQ(read_file(moved), kAwkwardBytes);
    ASSERT_FALSE(rename_no_replace(moved, path));
    ASSERT_FALSE(hard_link(path, moved));
    EXPECT_EQ(read_file(moved), kAwkwardBytes);
    EXPECT_FALSE(remove_file(moved));

    EXPECT_FALSE(remove_file(path));
    EXPECT_FALSE(present(path));
    EXPECT_TRUE(list_directory(folder)->empty());
  }
}

TEST_F(PlatformTest, NamesAreReplacedOnlyWhereAskedAndMissingOnesAreReported) {
  const auto a = root_ / "a", b = root_ / "b", gone = root_ / "gone";
  ASSERT_FALSE(write_file(a, "A"));
  ASSERT_FALSE(write_file(b, "B"));

  EXPECT_EQ(rename_no_replace(a, b), std::errc::file_exists);
  EXPECT_EQ(hard_link(a, b), std::errc::file_exists);
  EXPECT_EQ(read_file(a), "A");
  EXPECT_EQ(read_file(b), "B");

  EXPECT_FALSE(rename_over(a, b));
  EXPECT_FALSE(present(a));
  EXPECT_EQ(read_file(b), "A");

  EXPECT_EQ(rename_over(gone, b), std::errc::no_such_file_or_directory);
  EXPECT_EQ(rename_no_replace(gone, a), std::errc::no_such_file_or_directory);
  EXPECT_EQ(remove_file(gone), std::errc::no_such_file_or_directory);
  EXPECT_EQ(hard_link(gone, a), std::errc::no_such_file_or_directory);
  std::error_code ec;
  EXPECT_FALSE(platform::status(gone, &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(link_status(gone, &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(PlatformTest, ListingGivesEachEntrysKindSizeTimeAndVolume) {
  const std::map<std::string, std::string> files{
      {"empty", ""}, {"one byte", "1"}, {"larger", std::string(70000, 'x')}};
  for (const auto& [name, bytes] : files) ASSERT_FALSE(write_file(root_ / name, bytes));
  fs::create_directory(root_ / "folder");

  const auto folder = platform::status(root_);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, FileKind::kDirectory);
  auto listed = list_directory(root_);
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, FileStatus> seen;
  for (const auto& entry : *listed) seen[utf8_of(entry.name)] = entry.status;
  ASSERT_EQ(seen.size(), 4u);
  // File times convert to the Unix epoch: within minutes of now (a wrong epoch is centuries off).
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(seen[name].kind, FileKind::kRegular);
    EXPECT_EQ(seen[name].size, bytes.size());
    EXPECT_LT(std::abs(seen[name].mtime_ns - now_ns), std::int64_t{300'000'000'000});
    EXPECT_EQ(seen[name].device, folder->device);
    const auto one = platform::status(root_ / name);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size, bytes.size());
    EXPECT_EQ(one->mtime_ns, seen[name].mtime_ns);
    EXPECT_EQ(one->device, folder->device);
  }
  EXPECT_EQ(seen["folder"].kind, FileKind::kDirectory);

  auto missing = list_directory(root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto not_folder = list_directory(root_ / "one byte");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), std::errc::not_a_directory);
}

// MinGW's std::filesystem makes no symbolic links; the system can, for an unprivileged process
// in developer mode. (Wine 8's CreateSymbolicLinkW reports success and makes nothing.)
std::error_code make_symlink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), kAllowUnprivileged)) {
    return {static_cast<int>(::GetLastError()), std::system_category()};
  }
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::make_error_code(std::errc::function_not_supported);
  }
  return {};
#else
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return ec;
#endif
}

// Links: seen as links by link_status and the listing, followed by status, refused by no_follow.
// Windows lets only administrators and developer mode make symbolic links: skipped without.
TEST_F(PlatformTest, LinksAreSeenAsLinksAndRefusedWhereAsked) {
  const auto target = root_ / "target", link = root_ / fs::path(u8"link é");
  ASSERT_FALSE(write_file(target, "through the link"));
  if (const auto ec = make_symlink(target, link)) {
    GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }

  const auto of_link = link_status(link), of_target = platform::status(link);
  ASSERT_TRUE(of_link && of_target);
  EXPECT_EQ(of_link->kind, FileKind::kSymlink);
  EXPECT_EQ(of_target->kind, FileKind::kRegular);
  EXPECT_EQ(of_target->size, 16u);
  auto listed = list_directory(root_);
  ASSERT_TRUE(listed);
  for (const auto& entry : *listed) {
    EXPECT_EQ(entry.status.kind,
              entry.name == link.filename() ? FileKind::kSymlink : FileKind::kRegular);
  }
  EXPECT_EQ(read_file(link), "through the link");
  EXPECT_FALSE(File::open(link, OpenMode::kRead, {.no_follow = true}));
  EXPECT_FALSE(File::open(link, OpenMode::kCreateOrTruncate, {.no_follow = true}));
  EXPECT_EQ(read_file(target), "through the link");  // not emptied through the link
  EXPECT_TRUE(File::open(target, OpenMode::kCreateOrTruncate, {.no_follow = true}));

  // Removing the link removes the link, not its target.
  EXPECT_FALSE(remove_file(link));
  EXPECT_FALSE(link_status(link));
  EXPECT_TRUE(present(target));
}

// ---- names replaced and removed under open files ----

// A reader holds the file it opened, whatever then happens to the name. On Windows that takes
// POSIX rename and delete semantics (NTFS, Windows 10 1607 and later).
TEST_F(PlatformTest, AReaderKeepsItsBytesWhenTheNameIsReplacedOrRemoved) {
  const auto path = root_ / fs::path(u8"blob é"), next = root_ / "next";
  ASSERT_FALSE(write_file(path, "old bytes"));
  ASSERT_FALSE(write_file(next, "new bytes"));
  auto reader = File::open(path, OpenMode::kRead);
  ASSERT_TRUE(reader);

  const auto replaced = rename_over(next, path);
  if (under_wine() && replaced) {
    // Wine refuses to replace a name that an open handle holds, shared for deletion or not
    // (ERROR_ACCESS_DENIED), and has no POSIX semantics to do it with. Nothing has changed then.
    EXPECT_EQ(replaced, std::errc::permission_denied);
    EXPECT_EQ(read_file(next), "new bytes");
  } else {
    ASSERT_FALSE(replaced) << replaced.message();
    EXPECT_EQ(read_file(path), "new bytes");
    EXPECT_FALSE(present(next));
  }
  EXPECT_EQ(read_all_at(*reader), "old bytes");

  auto second = File::open(path, OpenMode::kRead);
  ASSERT_TRUE(second);
  const std::string second_bytes = read_all_at(*second).value();
  ASSERT_FALSE(remove_file(path));
  EXPECT_EQ(read_all_at(*second), second_bytes);
  if (under_wine()) {
    // Wine has no POSIX delete semantics either: the name goes when the last handle to the file
    // closes (as on Windows without them), and until then opens the removed file itself.
    *second = File();
    *reader = File();
    EXPECT_FALSE(present(path));
    return;
  }
  EXPECT_FALSE(present(path));
  // The name is free at once for a new file, which the reader does not see.
  ASSERT_FALSE(write_file(path, "newest"));
  EXPECT_EQ(read_file(path), "newest");
  EXPECT_EQ(read_all_at(*second), second_bytes);
}

// The same with the files held by another process, which checks that it still reads what it
// first read.
TEST_F(PlatformTest, ReplacesAndRemovesFilesThatAnotherProcessHoldsOpen) {
  const auto replaced = root_ / fs::path(u8"held 日本"), removed = root_ / "held too";
  const auto next = root_ / "next";
  ASSERT_FALSE(write_file(replaced, "first"));
  ASSERT_FALSE(write_file(removed, "second"));
  ASSERT_FALSE(write_file(next, "third"));
  const auto ready = root_ / "ready", release = root_ / "release";
  Helper holder({"--hold", utf8_of(ready), utf8_of(release), utf8_of(replaced), utf8_of(removed)},
                ready, release);
  ASSERT_TRUE(holder.ready());

  const auto renamed = rename_over(next, replaced);
  if (under_wine() && renamed) {
    // Wine: ERROR_ACCESS_DENIED while another process holds the name (see above).
    EXPECT_EQ(renamed, std::errc::permission_denied);
    EXPECT_EQ(read_file(replaced), "first");
  } else {
    ASSERT_FALSE(renamed) << renamed.message();
    EXPECT_EQ(read_file(replaced), "third");
  }
  ASSERT_FALSE(remove_file(removed));
  // Wine: the name stays until the holder closes it (see above).
  if (!under_wine()) {
    EXPECT_FALSE(present(removed));
  }

  EXPECT_EQ(holder.finish(), 0) << "the holder read other bytes after the change";
  EXPECT_FALSE(present(removed));
}

// ---- locks ----

// Whether try_lock() took the lock; none on an error.
std::optional<bool> locked(File& file) {
  auto taken = file.try_lock();
  if (!taken) return std::nullopt;
  return *taken;
}

TEST_F(PlatformTest, ALockIsSeenByAnotherProcessAndGoesWithItsFileOrProcess) {
  const auto lock = root_ / fs::path(u8"lock é");
  {
    auto mine = File::open(lock, OpenMode::kReadWriteCreate);
    ASSERT_TRUE(mine);
    ASSERT_EQ(locked(*mine), true);
    EXPECT_EQ(run_helper({"--try-lock", utf8_of(lock)}), 1);
    // A second open file of this same process does not get it either.
    auto again = File::open(lock, OpenMode::kRead);
    ASSERT_TRUE(again);
    EXPECT_EQ(locked(*again), false);
  }
  EXPECT_EQ(run_helper({"--try-lock", utf8_of(lock)}), 0);

  // Held by another process, then released by that process's end alone.
  const auto ready = root_ / "ready", release = root_ / "release";
  Helper holder({"--hold-lock", utf8_of(ready), utf8_of(release), utf8_of(lock)}, ready, release);
  ASSERT_TRUE(holder.ready());
  auto mine = File::open(lock, OpenMode::kRead);
  ASSERT_TRUE(mine);
  EXPECT_EQ(locked(*mine), false);
  EXPECT_EQ(holder.finish(), 0);
  // Windows releases the locks of an ended process "depending on available resources": possibly
  // a moment after the process is gone.
  bool taken = false;
  for (auto give_up = std::chrono::steady_clock::now() + 10s;
       !taken && std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(10ms)) {
    taken = locked(*mine) == true;
  }
  EXPECT_TRUE(taken);
}

// ---- processes ----

TEST_F(PlatformTest, ProcessExistsWhileTheProcessRuns) {
  EXPECT_TRUE(process_exists(current_process_id()));
  // Beyond the largest identifier either system gives (Linux's pid_max is at most 2^22).
  EXPECT_FALSE(process_exists(0x7ffffff0));

  const auto ready = root_ / "pid", release = root_ / "release";
  long pid = 0;
  {
    Helper child({"--pid", utf8_of(ready), utf8_of(release)}, ready, release);
    ASSERT_TRUE(child.ready());
    pid = std::stol(read_file(ready).value());
    EXPECT_NE(pid, current_process_id());
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(child.finish(), 0);
  }
  // Ended and waited for. (Its identifier could in principle be given to a new process already.)
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(PlatformTest, ExecutablePathNamesThisProgram) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->stem(), "platform_test");
  EXPECT_EQ(platform::status(*exe).value().kind, FileKind::kRegular);
  EXPECT_TRUE(is_executable_file(*exe));
  // And it is this program: started, it knows the helper modes.
  ASSERT_FALSE(write_file(root_ / "lock", ""));
  EXPECT_EQ(run_helper({"--try-lock", utf8_of(root_ / "lock")}), 0);
}

// Arguments that a command line must quote and escape (Windows passes one string and the child
// splits it), and some that need more than ASCII.
const std::vector<std::string> kAwkwardArguments{"plain",
                                                 "",
                                                 "with space",
                                                 "tab\there",
                                                 "quote\"inside",
                                                 "\"quoted\"",
                                                 "back\\slash",
                                                 "trailing backslash\\",
                                                 "\\\\server\\share\\",
                                                 "\\\"",
                                                 "ends with space ",
                                                 utf8(u8"Données 日本")};

std::vector<std::string> report_of(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\0', start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

TEST_F(PlatformTest, RunAndWaitPassesArgumentsWholeAndSendsOutputNowhere) {
  const auto out = root_ / fs::path(u8"report é");
  std::vector<std::string> args{"--report", utf8_of(out)};
  args.insert(args.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  EXPECT_EQ(run_helper(args), 7);
  const auto report = read_file(out);
  ASSERT_TRUE(report);
  std::vector<std::string> expected{"not a terminal, output null, error null"};
  expected.insert(expected.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  EXPECT_EQ(report_of(*report), expected);

  EXPECT_EQ(run_and_wait(root_ / "no such program.exe", {"no such program"}), std::nullopt);
}

TEST_F(PlatformTest, ReplaceProcessRunsTheProgramWithItsArgumentsOnTheSameStreams) {
  // Failing, it returns, and this process goes on.
  EXPECT_TRUE(replace_process(root_ / "no such program.exe", {"no such program"}));

  const auto out = root_ / fs::path(u8"report é");
  std::vector<std::string> args{"--replace", utf8_of(out)};
  args.insert(args.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  const auto replaced = run_helper(args);
#ifdef _WIN32
  // The replaced process ends with 0 once its replacement has started.
  EXPECT_EQ(replaced, 0);
#else
  // The same process, now the replacement, ends with the replacement's status.
  EXPECT_EQ(replaced, 7);
#endif
  std::promise<std::optional<int>> never;
  ASSERT_TRUE(wait_for_file(out, never.get_future()));
  std::vector<std::string> expected{"not a terminal, output null, error null"};
  expected.insert(expected.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  EXPECT_EQ(report_of(read_file(out).value()), expected);
}

TEST_F(PlatformTest, ReplaceProcessGivesTheNewProgramNoOtherOpenFile) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the replacement is a new process given the standard streams only";
#else
  const auto out = root_ / "open files";
  EXPECT_EQ(run_helper({"--replace-with-a-file-open", utf8_of(out)}), 7);
  EXPECT_EQ(read_file(out), "no other files open");
#endif
}

TEST_F(PlatformTest, StartDetachedReturnsAtOnceAndTheProgramRunsOnItsOwn) {
  EXPECT_TRUE(start_detached(root_ / "no such program.exe", {"no such program"}));

  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  const auto out = root_ / fs::path(u8"report é"), release = root_ / "release";
#ifndef _WIN32
  // Left open across an exec, unless the start closes what the program is not given.
  const int inheritable = ::open(utf8_of(*exe).c_str(), O_RDONLY);
  ASSERT_GE(inheritable, 0);
#endif
  std::vector<std::string> args{utf8_of(*exe), "--detached", utf8_of(out), utf8_of(release),
                                std::to_string(current_process_id())};
  args.insert(args.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  EXPECT_FALSE(start_detached(*exe, args));
#ifndef _WIN32
  ::close(inheritable);
#endif
  // It waits for its release: the start did not wait for it.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(present(out));
  ASSERT_FALSE(write_file(release, "go"));
  std::promise<std::optional<int>> never;
  ASSERT_TRUE(wait_for_file(out, never.get_future()));
  auto report = report_of(read_file(out).value());
  ASSERT_GE(report.size(), 2u);
  EXPECT_TRUE(fs::equivalent(path_of(report[0]), exe->parent_path())) << report[0];
#ifdef _WIN32
  EXPECT_EQ(report[1], "output nowhere, error nowhere");
#else
  EXPECT_EQ(report[1], "output nowhere, error nowhere, no other files open, parent another");
#endif
  EXPECT_EQ(std::vector<std::string>(report.begin() + 2, report.end()), kAwkwardArguments);
}

// ---- places and environment ----

void set_environment(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::SetEnvironmentVariableW(path_of(name).c_str(), value ? path_of(*value).c_str() : nullptr);
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

TEST(PlatformPlaces, EnvironmentValuesComeAsUtf8AndEmptyIsNotMissing) {
  const std::string name = "TESS_PLATFORM_TEST_VALUE";
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(utf8(u8"Données 日本 ü")), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    set_environment(name, value);
    EXPECT_EQ(environment(name), value);
  }
}

TEST(PlatformPlaces, DataAndHomeFoldersAreTheUsersOwn) {
  const auto data = user_data_folder();
  const auto home = home_folder();
  ASSERT_TRUE(data && home);
  EXPECT_TRUE(data->is_absolute());
  EXPECT_TRUE(home->is_absolute());
#ifdef _WIN32
  // The known folders, which the environment also names.
  EXPECT_EQ(platform::status(*data).value().kind, FileKind::kDirectory);
  EXPECT_EQ(platform::status(*home).value().kind, FileKind::kDirectory);
  const auto local = environment("LOCALAPPDATA"), profile = environment("USERPROFILE");
  ASSERT_TRUE(local && profile);
  EXPECT_EQ(*data, path_of(*local));
  EXPECT_EQ(*home, path_of(*profile));
#else
  const auto saved = environment("XDG_DATA_HOME");
  set_environment("XDG_DATA_HOME", "/tmp/data home");
  EXPECT_EQ(user_data_folder(), fs::path("/tmp/data home"));
  set_environment("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(user_data_folder(), *home / ".local" / "share");
  set_environment("XDG_DATA_HOME", saved);
#endif
}

// ---- threads ----

TEST(PlatformThreads, ThreadsAreNamedAndTheirCpuTimeCounted) {
  std::atomic<bool> stop{false};
  std::string name_seen;
  std::thread busy([&] {
    name_this_thread("tess-busy");
#ifdef _WIN32
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR description = nullptr;
    if (get && SUCCEEDED(get(::GetCurrentThread(), &description))) {
      name_seen = utf8_of(fs::path(description));
      ::LocalFree(description);
    }
#else
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name_seen = buffer;
#endif
    const auto until = std::chrono::steady_clock::now() + 300ms;
    volatile unsigned spins = 0;
    while (std::chrono::steady_clock::now() < until) spins = spins + 1;
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  std::thread idle([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  std::this_thread::sleep_for(400ms);
  const auto busy_seconds = thread_cpu_seconds(static_cast<std::uintptr_t>(busy.native_handle()));
  const auto idle_seconds = thread_cpu_seconds(static_cast<std::uintptr_t>(idle.native_handle()));
  stop = true;
  busy.join();
  idle.join();
  EXPECT_EQ(name_seen, "tess-busy");
  ASSERT_TRUE(busy_seconds && idle_seconds);
  EXPECT_GT(*busy_seconds, 0.1);
  EXPECT_LT(*busy_seconds, 1.0);
  EXPECT_LT(*idle_seconds, 0.1);
}

#ifndef _WIN32
// Windows' background mode has no documented reading (GetThreadPriority does not report it).
TEST(PlatformThreads, LowestPriorityIsTheIdlePolicyOrTheLowestNice) {
  bool lowest = false;
  std::thread([&] {
    lowest_priority_for_this_thread();
    lowest = ::sched_getscheduler(0) == SCHED_IDLE ||
             ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) == 19;
  }).join();
  EXPECT_TRUE(lowest);
}
#endif

// ---- the user's proxy ----

#ifdef _WIN32
// The per-user Internet settings as the Internet options dialog stores them: one binary value of
// flags (1 direct, 2 a fixed proxy) with the proxy list, the bypass list and a script address.
// The value there before is put back afterwards.
class InternetSettings {
 public:
  InternetSettings() {
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                      nullptr);
    DWORD size = 0;
    if (::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      ::RegQueryValueExW(key_, kValue, nullptr, nullptr, saved_->data(), &size);
    }
  }
  ~InternetSettings() {
    if (saved_) {
      ::RegSetValueExW(key_, kValue, 0, REG_BINARY, saved_->data(),
                       static_cast<DWORD>(saved_->size()));
    } else {
      ::RegDeleteValueW(key_, kValue);
    }
    ::RegCloseKey(key_);
  }

  void use_proxy(const std::string& proxy, const std::string& bypass) {
    std::vector<BYTE> value;
    auto put = [&](DWORD n) {
      for (int i = 0; i < 4; ++i) value.push_back(static_cast<BYTE>(n >> (8 * i)));
    };
    auto put_text = [&](const std::string& s) {
      put(static_cast<DWORD>(s.size()));
      value.insert(value.end(), s.begin(), s.end());
    };
    put(0x46);  // the layout's version
    put(++changes_);
    put(1 | 2);
    put_text(proxy);
    put_text(bypass);
    put_text("");
    value.resize(value.size() + 32);
    ASSERT_EQ(::RegSetValueExW(key_, kValue, 0, REG_BINARY, value.data(),
                               static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
  }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> saved_;
  DWORD changes_ = 1000;
};

TEST(PlatformProxy, TheUsersSettingsNameTheProxyForEachUrl) {
  struct Case {
    std::string proxy, bypass;
    std::vector<std::pair<std::string, std::string>> answers;  // URL, proxy
  };
  const std::vector<Case> cases{
      {"http=proxy.test:3128;https=secure.test:3129;socks=socks.test:1080",
       "<local>;*.internal.test",
       {{"http://game.example/index.html", "http://proxy.test:3128"},
        {"https://game.example/", "http://secure.test:3129"},
        {"ftp://files.example/", "socks4://socks.test:1080"},
        {"https://cdn.internal.test/a", ""},
        {"https://internal.test/", "http://secure.test:3129"},
        {"http://intranet/", ""},
        {"http://127.0.0.1:8080/", ""},
        {"http://localhost/", ""},
        {"http://[::1]:9/", ""}}},
      {"plain.test",
       "game.example:8443 https://other.example",
       {{"http://game.example/", "http://plain.test:80"},
        {"https://game.example:8443/", ""},
        {"https://GAME.example/", "http://plain.test:80"},
        {"https://other.example/", ""},
        {"http://other.example/", "http://plain.test:80"}}},
      {"http://with-scheme.test:8080",
       "",
       {{"https://game.example/", "http://with-scheme.test:8080"}}},
  };
  InternetSettings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " bypassed by " + c.bypass);
    settings.use_proxy(c.proxy, c.bypass);
    for (const auto& [url, proxy] : c.answers) EXPECT_EQ(proxy_for_url(url), proxy) << url;
  }
}
#endif

}  // namespace
}  // namespace tess::platform

// Helper modes first (see helper_main); the tests otherwise.
int main(int argc, char** argv) {
  const auto args = tess::platform::arguments_of(argc, argv);
  if (args.size() >= 2 && args[1].starts_with("--") && !args[1].starts_with("--gtest_")) {
    return tess::platform::helper_main(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

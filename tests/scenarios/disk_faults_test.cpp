// The core when its disk refuses: a data directory that cannot be written, the store's temporary
// folder removed while running, a full disk. What is already there keeps being served, what is
// new is still answered from the network, and nothing already on disk is lost or damaged.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/core.h>

#include "game/assets.h"
#include "game/client.h"
#include "data_audit.h"
#include "game_content.h"
#include "game_server.h"
#include "app/lib.h"
#include "base/logger.h"
#include "game/protocol.h"
#include "published_manifest.h"
#include "store/store.h"
#include "test_support.h"
#include "write_protect.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GameServer;
using test::Reply;

const Bytes kIndexB1 = "<!doctype html><p>build one</p>";
const Bytes kIndexB2 = "<!doctype html><p>build two</p>";
const Bytes kAppB1 = test::random_bytes(3000, 11);
const Bytes kAppB2 = test::random_bytes(300'000, 12);
const Bytes kHero = test::random_bytes(5000, 13);  // listed, stored before the fault
// Listed, first asked for under the fault; larger than a download keeps in memory.
const Bytes kVillain = test::random_bytes(5 << 20, 14);
const Bytes kExtra = test::random_bytes(4500, 15);      // unlisted, cached before the fault
const Bytes kBanner = test::random_bytes(150'000, 16);  // unlisted, first asked for under it
const Bytes kK4Asset = test::random_bytes(2000, 17);    // of stamp k4, only under the fault

// Every file under `dir` but the log, with its bytes.
std::map<fs::path, Bytes> snapshot(const fs::path& dir) {
  std::map<fs::path, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() != "desktop.log") {
      files[fs::relative(e.path(), dir)] = test::read_file(e.path());
    }
  }
  return files;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(resources_ / "seed"); }
  void TearDown() override {
    shell_.reset();
    protections_.clear();
#ifndef _WIN32
    if (!mount_point_.empty()) {
      if (::umount2(mount_point_.c_str(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "cannot unmount " << mount_point_ << ": " << std::strerror(errno);
      }
    }
#endif
  }

  // A small file system of its own for the data directory; false (with the reason) where the
  // machine does not allow mounting one.
  bool mount_small_disk(std::string* reason) {
    if (!mount_disk("16m", reason)) return false;
    data_ = mount_point_ / "data";
    return true;
  }

  // A file system of `size` (tmpfs notation) at mount_point_. Windows has no tmpfs, and a small
  // volume of its own (a virtual disk) takes an administrator: there the tests that need one are
  // skipped.
  bool mount_disk(const char* size, std::string* reason) {
#ifdef _WIN32
    (void)size;
    *reason = "Windows has no tmpfs, and a virtual disk of its own needs an administrator";
    return false;
#else
    const fs::path point = scratch_ / "disk";
    fs::create_directories(point);
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      *reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return false;
    }
    mount_point_ = point;
    return true;
#endif
  }

  // Fills what is left of the disk at mount_point_, down to the last byte.
  void fill_disk() {
#ifdef _WIN32
    FAIL() << "no disk of its own to fill";
#else
    const int fd = ::open((mount_point_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const Bytes block(64 * 1024, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
    // Not even one more byte fits.
    const int probe = ::open((mount_point_ / "probe").c_str(), O_WRONLY | O_CREAT, 0644);
    const bool fits = probe >= 0 && ::write(probe, "x", 1) == 1;
    if (probe >= 0) ::close(probe);
    fs::remove(mount_point_ / "probe");
    ASSERT_FALSE(fits) << "the disk still takes data";
#endif
  }

  // Files under `dir` (none if it does not exist).
  static std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }

  static std::size_t store_warnings(const logger::Capture& log) {
    std::size_t n = 0;
    for (const auto& r : log.records()) {
      if (r.level == logger::Level::Warn && r.target == logger::kStore) ++n;
    }
    return n;
  }

  // The program after a normal session: build b1 current, stamp k3 with hero.png stored and
  // extra.png in the URL cache. The server then offers build b2, new assets and stamp k4.
  void start_and_fill() {
    if (data_.empty()) data_ = scratch_ / "data";
    test::publish_build(server_, "b1", {{"index.html", kIndexB1}, {"app.js", kAppB1}});
    test::PublishedManifest::build(
        "k3", {{"hero.png", content_hash(kHero)}, {"villain.png", content_hash(kVillain)}})
        .serve(server_);
    test::PublishedManifest::build("k4", {{"k4.png", content_hash(kK4Asset)}}).serve(server_);
    server_.serve_files({{test::asset_url("k3", "hero.png"), kHero},
                         {test::asset_url("k3", "villain.png"), kVillain},
                         {test::asset_url("k3", "extra.png"), kExtra},
                         {test::asset_url("k3", "banner.png"), kBanner},
                         {test::asset_url("k4", "k4.png"), kK4Asset}});
    server_.serve("/version.json", Reply::ok(R"({"assets":"k3"})"));

    StartupOptions options;
    options.data_dir = data_;
    options.resource_dir = resources_.path();
    options.origin = server_.origin();
    options.net.retry_pauses = {5ms, 5ms, 5ms};
    options.manifest.missing_index_memory = 0s;
    auto started = startup(runtime_, options);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    shell_ = *started;

    ASSERT_EQ(get("/").body, kIndexB1);
    ASSERT_EQ(get("/version.json").status, 200);
    ASSERT_EQ(get("/assets/v1/hero.png").body, kHero);
    ASSERT_EQ(get("/assets/v1/extra.png").body, kExtra);
    ASSERT_TRUE(shell_->store->has(content_hash(kHero)));
    ASSERT_EQ(joined(test::audit_data_directory(data_, served_)), "");
    before_ = snapshot(data_);

    test::publish_build(server_, "b2", {{"index.html", kIndexB2}, {"app.js", kAppB2}});
  }

  Response get(std::string target) {
    Request request{"GET", std::move(target), {}, {}};
    return runtime_.block_on(handle_request(shell_, std::move(request)));
  }

  // What the program must still do while its disk refuses: serve what it has, answer what is new
  // from the network without keeping it, and keep the build it has.
  void expect_serves_through_the_fault() {
    EXPECT_EQ(get("/").body, kIndexB1);  // b2 cannot be stored: b1 stays
    EXPECT_EQ(get("/app.js").body, kAppB1);
    EXPECT_EQ(get("/assets/v1/hero.png").body, kHero);
    EXPECT_EQ(get("/assets/v1/s.k3/extra.png").body, kExtra);
    auto villain = get("/assets/v1/s.k3/villain.png");
    EXPECT_EQ(villain.status, 200);
    EXPECT_EQ(villain.body, kVillain);
    auto banner = get("/assets/v1/s.k3/banner.png");
    EXPECT_EQ(banner.status, 200);
    EXPECT_EQ(banner.body, kBanner);
    // A new stamp from the server: used now, whatever becomes of its file.
    server_.serve("/version.json", Reply::ok(R"({"assets":"k4"})"));
    EXPECT_EQ(get("/version.json").status, 200);
    EXPECT_EQ(get("/assets/v1/k4.png").body, kK4Asset);
    EXPECT_EQ(runtime_.block_on(shell_->assets->current_stamp()), "k4");
  }

  // Nothing that was on disk before the fault was lost or changed, and everything is sound.
  void expect_nothing_lost() {
    const auto after = snapshot(data_);
    for (const auto& [path, bytes] : before_) {
      SCOPED_TRACE(path.string());
      auto it = after.find(path);
      if (path == fs::path("assets") / "stamp.txt") {
        // May hold the newer stamp; it must hold one.
        ASSERT_NE(it, after.end());
        EXPECT_TRUE(it->second == "k3" || it->second == "k4") << it->second;
        continue;
      }
      if (path == fs::path("assets") / "stamp-previous.txt") {
        // The switch to the newer stamp records the one it left, if that record could be written.
        ASSERT_NE(it, after.end());
        EXPECT_TRUE(it->second == bytes || it->second == "k3") << it->second;
        continue;
      }
      ASSERT_NE(it, after.end()) << "lost";
      EXPECT_TRUE(it->second == bytes) << "changed";
    }
    served_.insert(kBanner);
    EXPECT_EQ(joined(test::audit_data_directory(data_, served_)), "");
  }

  // Once the disk takes writes again, what was missed is kept.
  void expect_recovers() {
    EXPECT_EQ(get("/").body, kIndexB2);
    EXPECT_EQ(get("/app.js").body, kAppB2);
    EXPECT_EQ(get("/assets/v1/s.k3/villain.png").body, kVillain);
    EXPECT_TRUE(shell_->store->has(content_hash(kVillain)));
    EXPECT_TRUE(shell_->store->has(content_hash(kAppB2)));
    EXPECT_EQ(joined(test::audit_data_directory(data_, served_)), "");
  }

  GameServer server_;
  test::TempDir scratch_;
  test::TempDir resources_;
  fs::path data_;
  fs::path mount_point_;
  Runtime runtime_;
  std::shared_ptr<Shell> shell_;
  std::set<Bytes> served_{kExtra};
  std::map<fs::path, Bytes> before_;
  std::vector<std::unique_ptr<test::WriteProtect>> protections_;
};

TEST_F(DiskFaultTest, ReadOnlyDataDirectory) {
  start_and_fill();
  // Every directory and file the program writes to refuses change.
  std::vector<fs::path> paths{data_};
  for (const auto& e : fs::recursive_directory_iterator(data_)) {
    if (e.path().filename() != "desktop.log") paths.push_back(e.path());
  }
  for (const auto& p : paths) {
    protections_.push_back(std::make_unique<test::WriteProtect>(p));
    if (!protections_.back()->active()) GTEST_SKIP() << protections_.back()->reason();
  }
  {
    logger::Capture log;
    expect_serves_through_the_fault();
    EXPECT_EQ(log.starting_with("client: now on build").size(), 0u);
  }
  EXPECT_EQ(test::read_file(data_ / "assets" / "stamp.txt"), "k3");
  protections_.clear();
  expect_nothing_lost();
  expect_recovers();
}

TEST_F(DiskFaultTest, StoreTemporaryFolderRemovedWhileRunning) {
  start_and_fill();
  fs::remove_all(data_ / "store" / "tmp");
  {
    logger::Capture log;
    expect_serves_through_the_fault();
    EXPECT_EQ(log.starting_with("client: now on build").size(), 0u);
  }
  EXPECT_FALSE(shell_->store->has(content_hash(kVillain)));
  EXPECT_FALSE(shell_->store->has(content_hash(kAppB2)));
  expect_nothing_lost();
  // The folder comes back at the next start; with it, everything is kept again.
  fs::create_directories(data_ / "store" / "tmp");
  expect_recovers();
}

TEST_F(DiskFaultTest, FullDisk) {
  std::string reason;
  if (!mount_small_disk(&reason)) GTEST_SKIP() << reason;
  start_and_fill();
  fill_disk();
  if (HasFatalFailure()) return;
  {
    logger::Capture log;
    expect_serves_through_the_fault();
    EXPECT_EQ(log.starting_with("client: now on build").size(), 0u);
    // Every failed write took its temporary file with it; the cause is told once.
    EXPECT_EQ(files_in(data_ / "store" / "tmp"), std::vector<fs::path>{});
    // extra.png only (with the record of its stamp)
    std::vector<fs::path> entries;
    for (const auto& file : files_in(data_ / "assets" / "urlcache")) {
      if (file.extension() != ".stamp") entries.push_back(file);
    }
    EXPECT_EQ(entries.size(), 1u);
    const auto warnings = log.starting_with("store: cannot save downloaded files in ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, logger::Level::Warn);
    EXPECT_EQ(warnings[0].target, logger::kStore);
    EXPECT_NE(warnings[0].message.find("No space left on device"), std::string::npos);
  }
  expect_nothing_lost();
  fs::remove(mount_point_ / "filler");
  expect_recovers();
}

// A large download on a disk that fills up while it arrives: the part already on the disk is read
// back and the download goes on in memory, so the page gets its asset all the same, and nothing
// stays behind. Once there is room again it is stored.
TEST_F(DiskFaultTest, LargeDownloadOnADiskThatFillsUpMidway) {
  std::string reason;
  if (!mount_small_disk(&reason)) GTEST_SKIP() << reason;
  start_and_fill();
  fill_disk();
  if (HasFatalFailure()) return;
  const fs::path filler = mount_point_ / "filler";
  fs::resize_file(filler, fs::file_size(filler) - (1 << 20));  // room for the first megabyte

  auto villain = get("/assets/v1/s.k3/villain.png");
  EXPECT_EQ(villain.status, 200);
  EXPECT_TRUE(villain.body == kVillain);
  EXPECT_FALSE(shell_->store->has(content_hash(kVillain)));
  EXPECT_EQ(files_in(data_ / "store" / "tmp"), std::vector<fs::path>{});

  fs::remove(filler);
  EXPECT_TRUE(get("/assets/v1/s.k3/villain.png").body == kVillain);
  EXPECT_TRUE(shell_->store->has(content_hash(kVillain)));
  EXPECT_EQ(files_in(data_ / "store" / "tmp"), std::vector<fs::path>{});
}

// A first start on a disk with no room: the game can be downloaded but not kept. The player is
// told so, not that the server cannot be reached; once there is room again the game starts.
TEST_F(DiskFaultTest, FirstStartOnAFullDiskSaysTheGameCannotBeSaved) {
  std::string reason;
  if (!mount_small_disk(&reason)) GTEST_SKIP() << reason;
  test::publish_build(server_, "b1", {{"index.html", kIndexB1}, {"app.js", kAppB2}});
  StartupOptions options;
  options.data_dir = data_;
  options.resource_dir = resources_.path();
  options.origin = server_.origin();
  options.net.retry_pauses = {5ms, 5ms, 5ms};
  auto started = startup(runtime_, options);
  ASSERT_TRUE(started.has_value()) << started.error().text;
  shell_ = *started;
  fill_disk();
  if (HasFatalFailure()) return;

  logger::Capture log;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("internet connection"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("can't save the game on this computer (No space left on device)"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find(utf8_of(data_)), std::string::npos);
    EXPECT_NE(page.body.find("<a href=\"/\"><button>Try again</button></a>"), std::string::npos);
    EXPECT_EQ(page.headers, html_response(shell_->net->origin(), {}).headers);
  }
  EXPECT_EQ(files_in(data_ / "store"), std::vector<fs::path>{});
  EXPECT_EQ(store_warnings(log), 1u);

  fs::remove(mount_point_ / "filler");
  EXPECT_EQ(get("/").body, kIndexB1);
  EXPECT_EQ(get("/app.js").body, kAppB2);
}

// A player who moved the big part of the cache to another disk behind a symlink: the store's
// blobs, one of their fan-out folders, or the whole data directory. Writes into the store work as
// on one disk, leave nothing behind and are not reported as failures.
TEST_F(DiskFaultTest, StoreOnAnotherFileSystemBehindASymlink) {
  std::string reason;
  if (!mount_disk("64m", &reason)) GTEST_SKIP() << reason;
  const std::string index_hash = content_hash(kIndexB1);
  struct Case {
    std::string name;
    fs::path link;  // relative to the data directory; empty: the data directory itself
  };
  const Case cases[] = {
      {"blobs", fs::path("store") / "blobs"},
      {"fan-out folder", fs::path("store") / "blobs" / index_hash.substr(0, 2)},
      {"data directory", fs::path()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.reset();
    data_ = scratch_ / fmt::format("case{}", n) / "data";
    const fs::path elsewhere = mount_point_ / fmt::format("case{}", n++);
    fs::create_directories(elsewhere);
    const fs::path link = c.link.empty() ? data_ : data_ / c.link;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(elsewhere, link);

    logger::Capture log;
    start_and_fill();
    if (HasFatalFailure()) return;
    EXPECT_EQ(get("/assets/v1/s.k3/villain.png").body, kVillain);
    EXPECT_EQ(get("/").body, kIndexB2);

    EXPECT_EQ(log.starting_with("store:").size(), 0u);
    EXPECT_EQ(files_in(data_ / "store" / "tmp"), std::vector<fs::path>{});
    for (const Bytes* blob : {&kIndexB1, &kAppB2, &kVillain, &kHero}) {
      EXPECT_TRUE(shell_->store->has(content_hash(*blob)));
    }
#ifndef _WIN32  // (Windows does not get here: it has no other disk to mount)
    // The blob really is on the other disk.
    struct stat on_disk, blob;
    ASSERT_EQ(::stat(mount_point_.c_str(), &on_disk), 0);
    ASSERT_EQ(::stat(shell_->store->blob_path(index_hash).c_str(), &blob), 0);
    EXPECT_EQ(blob.st_dev, on_disk.st_dev);
#endif
    EXPECT_EQ(joined(test::audit_data_directory(data_, served_)), "");
  }
}

}  // namespace
}  // namespace tess

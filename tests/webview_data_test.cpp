// The web view's data directories and the one-time move of its data out of the places named
// after the executable: real directories, a read-only (immutable) legacy directory and, for moves
// across file systems, tmpfs mounts.
#include "cache/webview_data.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/logger.h"
#include "test_support.h"
#include "write_protect.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> content

void write_tree(const fs::path& root, const Files& files) {
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    test::write_file(root / name, content);
  }
}

// Every regular file under `root`, by relative path.
Files read_tree(const fs::path& root) {
  Files files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      files[fs::relative(e.path(), root).generic_string()] = test::read_file(e.path());
  }
  return files;
}

std::size_t count_level(const logger::Capture& capture, logger::Level level) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) n += r.level == level;
  return n;
}

// What a web view left to itself wrote: saves, caches, media keys, HSTS, and a file of someone
// else's that merely shares the directory.
const Files kLegacyData = {
    {"localstorage/tess_localhost_0.localstorage", "local storage"},
    {"databases/indexeddb/v1/tess_localhost_0/E4/IndexedDB.sqlite3", test::random_bytes(70000, 1)},
    {"storage/salt", "salt"},
    {"storage/6abv/6abv/origin", "origin"},
    {"mediakeys/v1/salt", "keys"},
    {"hsts-storage.sqlite", "hsts"},
    {"notes.txt", "not the web view's"},
};
const Files kLegacyCache = {
    {"WebKitCache/Version 17/salt", "cache salt"},
    {"CacheStorage/salt", "cache storage"},
};

class WebViewDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    legacy_ = {dir_.path() / "share" / "tess-game", dir_.path() / "cache" / "tess-game"};
    target_ = webview_directories(dir_.path() / "data");
    write_tree(legacy_.data, kLegacyData);
    write_tree(legacy_.cache, kLegacyCache);
  }
  void TearDown() override {
#ifndef _WIN32
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
#endif
  }

  // A tmpfs at `point`; false where the machine does not allow one (Windows has none).
  bool mount_tmpfs(const fs::path& point, const char* size) {
#ifdef _WIN32
    (void)point;
    (void)size;
    reason_ = "Windows has no tmpfs, and a virtual disk of its own needs an administrator";
    return false;
#else
    fs::create_directories(point);
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, size) != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounts_.push_back(point);
    return true;
#endif
  }

  // The legacy files as they must be found in the target after a move.
  Files moved_data() const {
    Files files = kLegacyData;
    files.erase("notes.txt");
    files.erase("hsts-storage.sqlite");
    return files;
  }
  Files moved_cache() const {
    Files files = kLegacyCache;
    files["hsts-storage.sqlite"] = "hsts";
    return files;
  }
  Files data_without_cache() const {
    Files files = read_tree(target_.data);
    std::erase_if(files, [](const auto& f) { return f.first.starts_with("cache/"); });
    return files;
  }

  test::TempDir dir_;
  WebViewDirectories legacy_, target_;
  std::vector<fs::path> mounts_;
  std::string reason_;
};

TEST_F(WebViewDataTest, DirectoriesLieInTheDataDirectory) {
  EXPECT_EQ(webview_directories("/d/game.tessary.desktop").data, "/d/game.tessary.desktop/webview");
  EXPECT_EQ(webview_directories("/d/game.tessary.desktop").cache,
            "/d/game.tessary.desktop/webview/cache");
}

TEST_F(WebViewDataTest, LegacyDirectoriesFollowTheExecutableName) {
  // Absolute folders of this system: "/x/data" has no drive on Windows, so it is relative there.
#ifdef _WIN32
  const std::string root = "C:";
#else
  const std::string root;
#endif
  struct Case {
    std::string name, data_home, cache_home, home;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"tess-desktop",
       root + "/x/data",
       root + "/x/cache",
       root + "/h",
       {{root + "/x/data/tess-desktop", root + "/x/cache/tess-desktop"}}},
      {"tess-game",
       "",
       "",
       root + "/h",
       {{root + "/h/.local/share/tess-game", root + "/h/.cache/tess-game"}}},
      {"tess-game",
       "relative",
       root + "/x/cache",
       root + "/h",
       {{root + "/h/.local/share/tess-game", root + "/x/cache/tess-game"}}},
      {"tess-game", "", "", "", std::nullopt},
      {"", root + "/x/data", root + "/x/cache", root + "/h", std::nullopt},
      {"..", root + "/x/data", root + "/x/cache", root + "/h", std::nullopt},
      {".", root + "/x/data", root + "/x/cache", root + "/h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data_home + " " + c.home);
    auto got = legacy_webview_directories(c.name, c.data_home, c.cache_home, c.home);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->data, c.expected->first);
      EXPECT_EQ(got->cache, c.expected->second);
    }
  }
}

TEST_F(WebViewDataTest, MovesEverythingOnceAndLeavesOtherFiles) {
  logger::Capture capture;
  move_legacy_webview_data(legacy_, target_);
  EXPECT_EQ(data_without_cache(), moved_data());
  EXPECT_EQ(read_tree(target_.cache), moved_cache());
  EXPECT_EQ(read_tree(legacy_.data), (Files{{"notes.txt", "not the web view's"}}));
  EXPECT_FALSE(fs::exists(legacy_.cache)) << "an emptied legacy directory stays behind";
  EXPECT_EQ(count_level(capture, logger::Level::Info), 1u);
  EXPECT_EQ(count_level(capture, logger::Level::Warn), 0u);

  // The next start finds nothing to do, even if an older version wrote there again meanwhile.
  write_tree(legacy_.data, {{"localstorage/tess_localhost_0.localstorage", "older version"}});
  logger::Capture again;
  move_legacy_webview_data(legacy_, target_);
  EXPECT_TRUE(again.records().empty());
  EXPECT_EQ(data_without_cache(), moved_data()) << "data in the new place was overwritten";
}

TEST_F(WebViewDataTest, DataAlreadyInTheNewPlaceIsKept) {
  write_tree(target_.data, {{"localstorage/tess_localhost_0.localstorage", "newer saves"}});
  move_legacy_webview_data(legacy_, target_);
  EXPECT_EQ(test::read_file(target_.data / "localstorage/tess_localhost_0.localstorage"),
            "newer saves");
  EXPECT_EQ(test::read_file(legacy_.data / "localstorage/tess_localhost_0.localstorage"),
            "local storage")
      << "the old copy is neither merged nor dropped";
  EXPECT_TRUE(fs::exists(target_.data / "storage/salt"));
}

TEST_F(WebViewDataTest, FailedMoveLeavesTheOldDataAndWarnsOnce) {
  test::WriteProtect protect(legacy_.data);
  if (!protect.active()) GTEST_SKIP() << protect.reason();
  logger::Capture capture;
  move_legacy_webview_data(legacy_, target_);
  EXPECT_EQ(read_tree(legacy_.data), kLegacyData);
  EXPECT_TRUE(data_without_cache().empty()) << "a partial copy was left";
  EXPECT_EQ(count_level(capture, logger::Level::Warn), 1u);
  // The cache directory was not protected: its entries moved all the same.
  EXPECT_EQ(read_tree(target_.cache), (Files{{"WebKitCache/Version 17/salt", "cache salt"},
                                             {"CacheStorage/salt", "cache storage"}}));
}

TEST_F(WebViewDataTest, MovesAcrossFileSystems) {
  // ~/.cache on a tmpfs of its own, as on many desktops.
  const fs::path cache_mount = dir_.path() / "cache-fs";
  if (!mount_tmpfs(cache_mount, "size=4m")) GTEST_SKIP() << reason_;
  legacy_.cache = cache_mount / "tess-game";
  write_tree(legacy_.cache, kLegacyCache);
  move_legacy_webview_data(legacy_, target_);
  EXPECT_EQ(read_tree(target_.cache), moved_cache());
  EXPECT_FALSE(fs::exists(legacy_.cache));
}

TEST_F(WebViewDataTest, CopyThatDoesNotFitLeavesNoPartAndKeepsTheOriginal) {
  // The data directory on a disk too small for the IndexedDB file.
  const fs::path small = dir_.path() / "small-fs";
  if (!mount_tmpfs(small, "size=40k")) GTEST_SKIP() << reason_;
  target_ = webview_directories(small / "data");
  logger::Capture capture;
  move_legacy_webview_data(legacy_, target_);
  EXPECT_EQ(
      read_tree(legacy_.data / "databases"),
      (Files{{"indexeddb/v1/tess_localhost_0/E4/IndexedDB.sqlite3",
              kLegacyData.at("databases/indexeddb/v1/tess_localhost_0/E4/IndexedDB.sqlite3")}}));
  EXPECT_FALSE(fs::exists(target_.data / "databases"));
  EXPECT_FALSE(fs::exists(target_.data / "databases.moving"));
  EXPECT_EQ(count_level(capture, logger::Level::Warn), 1u);
  EXPECT_EQ(test::read_file(target_.data / "localstorage/tess_localhost_0.localstorage"),
            "local storage")
      << "what fits is moved";
}

}  // namespace
}  // namespace tess

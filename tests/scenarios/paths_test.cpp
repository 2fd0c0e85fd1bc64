// What a player's machine does to the program's files, on a real disk: folders named with spaces
// and characters outside ASCII (a Windows user's folder is often "C:\Users\Dominique Müller"),
// blobs replaced or removed while a reader holds them open, and bytes that must come back exactly
// as they were written. Runs on Linux and, under Wine, on Windows, where paths are UTF-16 and a
// narrow path would go through the ANSI code page.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/lib.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/config.h"
#include "game/client.h"
#include "game/protocol.h"
#include "game/seed.h"
#include "game_content.h"
#include "platform/platform.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNowhere = "http://127.0.0.1:1";  // nothing listens there

// Folder names a player's machine gives the program: spaces, accents, other scripts.
const fs::path kDataName = fs::path(u8"Données du jeu 日本");
const fs::path kResourcesName = fs::path(u8"Program Files (x86)/Tessary Ünïcode");

// The bytes of every file of a read, for comparison.
std::string bytes_of(const BlobFile& file) {
  std::string out(file.size(), '\0');
  std::uint64_t at = 0;
  while (at < file.size()) {
    const auto n = file.read_at(at, out.data() + at, out.size() - at);
    if (n <= 0) break;
    at += static_cast<std::uint64_t>(n);
  }
  out.resize(at);
  return out;
}

class PathsTest : public ::testing::Test {
 protected:
  StartupOptions options() {
    StartupOptions o;
    o.data_dir = root_.path() / kDataName;
    o.resource_dir = root_.path() / kResourcesName;
    o.origin = kNowhere;
    o.net.retry_pauses = {std::chrono::milliseconds(1)};  // nothing answers: no need to wait
    return o;
  }
  Response get(const std::shared_ptr<Shell>& shell, std::string target) {
    return runtime_.block_on(handle_request(shell, Request{"GET", std::move(target), {}, {}}));
  }

  test::TempDir root_;
  Runtime runtime_;
};

// A seed beside the executable in a folder with spaces and non-ASCII names, a data directory
// likewise: the first start imports the seed and serves the game offline, writes its records
// there, and the second start finds them again. Line endings in the game's files and in the
// program's own records are never translated.
TEST_F(PathsTest, NonAsciiFoldersHoldTheSeedTheDataAndTheirRecords) {
  const test::FileContents client = {{"index.html", "<!doctype html>\r\n<title>seeded</title>\n"},
                                     {"js/app.js", "a();\nb();\r\nc();\r"}};
  const test::FileContents assets = {{"tiles/a.png", std::string("\x89PNG\r\n\x1a\n\0\r\n", 11)}};
  Seed seed;
  seed.stamp = "seed1";
  seed.client = test::make_build("seeded-build", client);
  for (const auto& [path, bytes] : assets) seed.files[path] = content_hash(bytes);
  const fs::path seed_dir = root_.path() / kResourcesName / "seed";
  for (const auto* files : {&client, &assets}) {
    for (const auto& [path, bytes] : *files) {
      test::write_file(seed_dir / "blobs" / content_hash(bytes), bytes);
    }
  }
  test::write_file(seed_dir / "seed.json", *write_seed(seed));

  const fs::path data = root_.path() / kDataName;
  {
    auto shell = startup(runtime_, options());
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    EXPECT_EQ(get(*shell, "/").body, client.at("index.html"));
    EXPECT_EQ(get(*shell, "/js/app.js").body, client.at("js/app.js"));
    EXPECT_EQ(get(*shell, "/assets/v1/s.seed1/tiles/a.png").body, assets.at("tiles/a.png"));
    for (const auto* files : {&client, &assets}) {
      for (const auto& [path, bytes] : *files) {
        const auto blob = (*shell)->store->blob_path(content_hash(bytes));
        EXPECT_TRUE(blob.native().starts_with(data.native())) << utf8_of(blob);
        EXPECT_EQ(test::read_file(blob), bytes) << path;
      }
    }
  }
  // The records the program wrote: one line feed per log line, never a carriage return.
  const std::string log = test::read_file(data / "desktop.log");
  EXPECT_TRUE(log.starts_with(
      fmt::format("INFO Tessary desktop {} starting; server {}\n", config::kVersion, kNowhere)))
      << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(test::read_file(data / "assets" / "stamp.txt"), "seed1");

  // Another start in the same folders: the store is found where the first start left it.
  auto again = startup(runtime_, options());
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(get(*again, "/assets/v1/s.seed1/tiles/a.png").body, assets.at("tiles/a.png"));
}

// A reader that holds a blob open keeps reading the bytes it opened while the blob is removed (a
// collection) or replaced (a write of the same name) behind it; the name is free again at once
// for the next write.
TEST_F(PathsTest, AReaderKeepsItsBlobWhileItIsRemovedOrReplaced) {
  const fs::path root = root_.path() / kDataName / "store";
  auto opened = Store::open(root, runtime_.blocking());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto store = *opened;
  const std::string bytes = test::random_bytes(3 << 20, 7);  // above the in-memory limit
  auto put = runtime_.block_on(store->put(bytes));
  ASSERT_TRUE(put.has_value()) << put.error().message();
  const std::string hash = *put;

  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    if (test::under_wine()) {
      // The blob removed under the last reader went with that reader's handle: stored anew.
      ASSERT_TRUE(runtime_.block_on(store->put(bytes)).has_value());
    }
    auto body = runtime_.block_on(store->open_blob(hash));
    ASSERT_TRUE(body && body->file) << "no open file";
    const auto reader = body->file;
    const fs::path blob = store->blob_path(hash);
    if (replace) {
      // Replaced whole, as a writer does: a new file renamed over the name.
      const fs::path next = blob.parent_path() / "next";
      test::write_file(next, "other bytes");
      const auto replaced = platform::rename_over(next, blob);
      if (test::under_wine() && replaced) {
        // Wine has no POSIX rename semantics: a file another handle holds cannot be replaced
        // (ERROR_ACCESS_DENIED), and the held file stays as it was. Windows 10 replaces it.
        EXPECT_EQ(replaced, std::errc::permission_denied);
        (void)platform::remove_file(next);
        EXPECT_EQ(bytes_of(*reader), bytes);
        continue;
      }
      ASSERT_FALSE(replaced) << utf8_of(blob) << ": " << replaced.message();
      EXPECT_EQ(test::read_file(blob), "other bytes");
    } else {
      ASSERT_FALSE(platform::remove_file(blob)) << utf8_of(blob);
      // The name is free at once, though the reader still holds the file. (Wine has no POSIX
      // delete semantics: there the name stays until the last handle closes.)
      if (!test::under_wine()) {
        EXPECT_FALSE(platform::link_status(blob).has_value());
      }
    }
    EXPECT_EQ(bytes_of(*reader), bytes);
    if (test::under_wine()) continue;  // the name is still taken there (above)
    // The store writes the blob again under its name while the old file is still held.
    (void)platform::remove_file(blob);
    auto again = runtime_.block_on(store->put(bytes));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(test::read_file(blob), bytes);
  }
}

}  // namespace
}  // namespace tess

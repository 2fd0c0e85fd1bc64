#include "cache/upkeep.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/lib.h"
#include "base/logger.h"
#include "cache/collect.h"
#include "data_dir.h"
#include "game/assets.h"
#include "game/client.h"
#include "game/protocol.h"
#include "game_content.h"
#include "game_server.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DataDir;

// The program's own collection: after a start whose data directory has a collection due, it runs
// once in the background, logs its line and clears the record; a switch later in the same run
// waits for the next run.
TEST(Upkeep, ProgramCollectsOncePerRunWhenDue) {
  Runtime rt;
  test::TempDir resources;
  DataDir d;
  const auto& dirs = d.dirs();
  const std::string dead = d.blob(std::string(1'200'000, 'x'));
  d.write(dirs.stamp_file, "s2");
  record_stamp_switch(dirs, "s1");
  // The stamps' manifests were fetched (without them nothing could tell what is dead).
  d.manifest("s1", {});
  d.manifest("s2", {});

  logger::Capture capture;
  StartupOptions options;
  options.data_dir = dirs.data;
  options.resource_dir = resources.path();
  options.origin = "http://127.0.0.1:1";
  options.upkeep.first_look = 0ms;
  options.upkeep.look_every = 20ms;
  options.upkeep.quiet = 0ms;
  auto shell = startup(rt, options);
  ASSERT_TRUE(shell) << shell.error().text;
  const auto lines = [&] { return capture.starting_with("cache: removed").size(); };
  ASSERT_TRUE(test::eventually([&] { return lines() == 1; }, 10s));
  EXPECT_EQ(capture.count(logger::Level::Info, logger::kLib,
                          "cache: removed 1 files, freed 1.2 MB; kept 2 files, 0.0 MB"),
            1u)
      << capture.starting_with("cache:").front().message;
  EXPECT_FALSE(fs::exists(dirs.blobs / dead.substr(0, 2) / dead));
  EXPECT_FALSE(collection_due(dirs));

  rt.block_on((*shell)->assets->set_stamp("s3"));
  EXPECT_TRUE(collection_due(dirs));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines(), 1u);
  EXPECT_TRUE(collection_due(dirs));
}

// A build check switches to b2 while the program's collection runs, after it read what is live:
// b2's app.js was already in the store (named by nothing then) and is never downloaded. The
// collection keeps it, and a start without the network afterwards serves every file of b2 and
// every asset of the stamp.
TEST(Upkeep, BuildSwitchDuringACollectionKeepsWhatTheNewBuildFoundStored) {
  DataDir d;
  const auto& dirs = d.dirs();
  test::TempDir resources;
  test::GameServer server;

  // Run 1 left build b1 and stamp s1 (its manifest copies and assets), and a switch that makes a
  // collection due.
  const test::FileContents b1{{"index.html", "<p>one</p>"}, {"app.js", "one()"}};
  for (const auto& [path, bytes] : b1) d.blob(bytes);
  d.write(dirs.client_json, *write_files(test::make_build("b1", b1)));
  const test::FileContents assets{{"hero.png", test::random_bytes(3000, 1)},
                                  {"music.ogg", test::random_bytes(5000, 2)}};
  std::map<std::string, std::string> asset_hashes;
  for (const auto& [path, bytes] : assets) asset_hashes[path] = d.blob(bytes);
  d.manifest("s1", asset_hashes);
  d.write(dirs.stamp_file, "s1");
  record_stamp_switch(dirs, std::nullopt);

  // Dead blobs in every fan-out folder, so that the collection takes a while in each.
  std::map<std::string, int> per_folder;
  for (int i = 0; per_folder.size() < 256 || std::any_of(per_folder.begin(), per_folder.end(),
                                                         [](auto& f) { return f.second < 12; });
       ++i) {
    const std::string content = fmt::format("dead {}", i);
    const std::string folder = content_hash(content).substr(0, 2);
    if (per_folder[folder] < 12) {
      d.blob(content);
      ++per_folder[folder];
    }
  }
  // b2's app.js: a blob of an older build, in the folder the collection visits last.
  std::string last_folder;
  for (const auto& unit : collection_units(dirs)) {
    if (unit.parent_path() == dirs.blobs) last_folder = unit.filename().string();
  }
  std::string app2;
  for (int i = 0; content_hash(app2).substr(0, 2) != last_folder; ++i) {
    app2 = fmt::format("two() // {}", i);
  }
  const fs::path app2_blob = dirs.blobs / last_folder / d.blob(app2);
  const test::FileContents b2{{"index.html", "<p>two</p>"}, {"app.js", app2}};
  test::publish_build(server, "b2", b2);
  server.serve("/app.js", test::Reply::status(404));  // stored already: never to be fetched

  const Bytes dead_first = "dead 0";
  const fs::path dead_first_blob =
      dirs.blobs / content_hash(dead_first).substr(0, 2) / content_hash(dead_first);
  {
    Runtime rt;
    logger::Capture capture;
    StartupOptions options;
    options.data_dir = dirs.data;
    options.resource_dir = resources.path();
    options.origin = server.origin();
    options.upkeep.first_look = 0ms;
    options.upkeep.look_every = 20ms;
    options.upkeep.quiet = 0ms;
    auto shell = startup(rt, options);
    ASSERT_TRUE(shell) << shell.error().text;
    // The collection has read what is live and is removing.
    ASSERT_TRUE(test::eventually(
        [&] {
          std::size_t left = 0;
          for (const auto& [folder, n] : per_folder) {
            left += static_cast<std::size_t>(
                std::distance(fs::directory_iterator(dirs.blobs / folder), {}));
          }
          return left < 256 * 12;
        },
        20s));
    ASSERT_TRUE(fs::exists(app2_blob)) << "the collection came to b2's folder too early";
    auto now = rt.block_on((*shell)->client->refresh_build());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->build, "b2");
    EXPECT_TRUE(server.requests_for("/app.js").empty());
    ASSERT_TRUE(
        test::eventually([&] { return !capture.starting_with("cache: removed").empty(); }, 60s));
    EXPECT_FALSE(fs::exists(dead_first_blob));
    EXPECT_TRUE(fs::exists(app2_blob));
    EXPECT_TRUE(capture.starting_with("cache: cannot tell").empty());
  }

  // Without the network: every file of b2 and every asset of s1 is served from the disk.
  Runtime rt;
  StartupOptions options;
  options.data_dir = dirs.data;
  options.resource_dir = resources.path();
  options.origin = "http://127.0.0.1:1";
  auto shell = startup(rt, options);
  ASSERT_TRUE(shell) << shell.error().text;
  std::map<std::string, Bytes> expected;
  for (const auto& [path, bytes] : b2) expected["/" + path] = bytes;
  for (const auto& [path, bytes] : assets) expected["/assets/v1/s.s1/" + path] = bytes;
  for (const auto& [target, bytes] : expected) {
    auto response = rt.block_on(handle_request(*shell, Request{"GET", target, {}, {}}));
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_TRUE(response.body == bytes) << target;
  }
}

}  // namespace
}  // namespace tess

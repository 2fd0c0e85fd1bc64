// The game team's path end to end, without a window: the demo game published by tess-publish,
// served by tess-devserver (both run as the programs they are), and the core (startup and the one
// request handler) loading the build and every asset the manifest lists through the server.
//
// The demo's assets are made by a Python script, and the tools are run through /bin/sh: Linux
// only; on Windows the test is skipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

#include "child_process.h"
#include "dev_server.h"
#include "app/lib.h"
#include "base/logger.h"
#include "game/manifest.h"
#include "game/protocol.h"
#include "published_manifest.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

#ifdef _WIN32
TEST(CoreAgainstDevServer, LoadsVerifiesAndStoresEveryPublishedAsset) {
  GTEST_SKIP() << "the demo is made by a Python script and published through /bin/sh";
}
#else
namespace fs = std::filesystem;
using test::shell_quote;

constexpr const char* kStamp = "dev1";
// Filler assets beside the game's own: enough to fill most of the manifest's buckets.
constexpr int kFiller = 200;

// Every regular file below `root`: relative path -> bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(root).generic_string()] = test::read_file(entry.path());
    }
  }
  return files;
}

// Runs a shell command; its combined output on failure, none on success.
std::optional<std::string> run_failed(const std::string& command, const fs::path& log) {
  if (test::command_output(command + " >" + shell_quote(log.string()) + " 2>&1")) {
    return std::nullopt;
  }
  return fs::exists(log) ? test::read_file(log) : std::string("(no output)");
}

// The stamp's manifest as published: asset path -> content hash.
std::map<std::string, std::string> published_manifest(const fs::path& site) {
  const fs::path dir = site / "assets" / "v1" / (std::string("s.") + kStamp) / "manifest";
  std::map<std::string, std::string> listed;
  const auto index = parse_index(test::read_file(dir / "index.json"));
  EXPECT_TRUE(index.has_value());
  if (!index) return listed;
  EXPECT_EQ(index->stamp, kStamp);
  for (const std::string& name : index->shards) {
    if (name.empty()) continue;
    const auto shard = parse_shard(test::read_file(dir / (name + ".json")));
    EXPECT_TRUE(shard.has_value()) << name;
    if (!shard) continue;
    for (const auto& [path, entry] : shard->files) listed[path] = entry.hash;
  }
  return listed;
}

TEST(CoreAgainstDevServer, LoadsVerifiesAndStoresEveryPublishedAsset) {
  test::TempDir dir;
  const fs::path demo = TESS_DEMO_DIR;
  const fs::path assets = dir / "assets", site = dir / "site";
  auto failed =
      run_failed("python3 " + shell_quote((demo / "generate-assets.py").string()) + " --large " +
                     std::to_string(kFiller) + " " + shell_quote(assets.string()),
                 dir / "generate.txt");
  ASSERT_FALSE(failed) << *failed;
  failed = run_failed(shell_quote(TESS_PUBLISH_EXE) + " --quiet --client " +
                          shell_quote((demo / "client").string()) + " --assets " +
                          shell_quote(assets.string()) + " --stamp " + kStamp + " --out " +
                          shell_quote(site.string()),
                      dir / "publish.txt");
  ASSERT_FALSE(failed) << *failed;

  const auto sources = files_below(assets);
  const auto listed = published_manifest(site);
  ASSERT_GT(sources.size(), static_cast<std::size_t>(kFiller));
  ASSERT_EQ(listed.size(), sources.size()) << "the manifest must list every asset";

  test::DevServer server(TESS_DEVSERVER_EXE, site);
  ASSERT_GT(server.port(), 0);

  logger::Capture capture;
  Runtime runtime;
  fs::create_directories(dir / "resources" / "seed");  // no seed: everything comes from the server
  StartupOptions options;
  options.data_dir = dir / "data";
  options.resource_dir = dir / "resources";
  options.origin = server.origin();
  auto started = startup(runtime, options);
  ASSERT_TRUE(started.has_value()) << started.error().text;
  const std::shared_ptr<Shell> shell = *started;
  const auto get = [&](std::string target) {
    Request request{"GET", std::move(target), {}, {}};
    return runtime.block_on(handle_request(shell, std::move(request)));
  };

  // The page's own start: the build, then the stamp.
  const Response index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, test::read_file(site / "index.html"));
  EXPECT_EQ(index.body, test::read_file(demo / "client" / "index.html"));
  const Response version = get("/version.json");
  ASSERT_EQ(version.status, 200);
  EXPECT_EQ(nlohmann::json::parse(version.body, nullptr, false)["assets"], kStamp);

  // Every listed asset under its stamp: fetched from the server once, verified, stored.
  for (const auto& [path, hash] : listed) {
    SCOPED_TRACE(path);
    const std::string published =
        test::read_file(site / "assets" / "v1" / (std::string("s.") + kStamp) / path);
    ASSERT_EQ(sources.count(path), 1u);
    EXPECT_TRUE(published == sources.at(path)) << "published bytes differ from the asset";
    EXPECT_EQ(content_hash(published), hash);

    const Response response = get(test::asset_url(kStamp, path));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body == published)
        << "served " << response.body.size() << " bytes, " << published.size() << " published";
    ASSERT_TRUE(shell->store->has(hash));
    EXPECT_TRUE(test::read_file(shell->store->blob_path(hash)) == published);
  }
  for (const auto& record : capture.records()) {
    EXPECT_TRUE(record.level != logger::Level::Warn) << record.message;
  }

  // The same assets without a stamp (the current one): all from the store, none downloaded again.
  for (const auto& [path, hash] : listed) {
    const Response response = get(test::asset_url("", path));
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_TRUE(response.body == sources.at(path)) << path;
  }

  // The server's request log: each stamped asset asked for exactly once, no unstamped one at all.
  std::map<std::string, int> asked;
  for (const std::string& line : test::lines_of(server.output())) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    ++asked[line.substr(first + 1, second - first - 1)];
  }
  for (const auto& [path, hash] : listed) {
    EXPECT_EQ(asked[test::asset_url(kStamp, path)], 1) << path;
    EXPECT_EQ(asked[test::asset_url("", path)], 0) << path;
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace tess

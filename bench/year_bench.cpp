// A simulated year of releases through the real core: 52 stamps of an asset set in which 10 % of
// the assets change per stamp, and a new client build every 4 stamps. After each stamp the page
// (the asset cache and the client build, against a game server on 127.0.0.1) asks for every asset
// and every file of the build. Two data directories live through the same year, one collected
// after every switch and one never; their sizes are printed after each stamp beside the live set
// (the current and previous stamps' assets and the two builds).
//
//   build/bench/year_bench            (400 assets of about 46 KB: an 18 MB set; quick)
//   build/bench/year_bench --full     (2,000 assets of the benchmarks' mixed sizes: about 230 MB)
//
// Goal: with collection, never more than 1.25 x the live set.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "game/assets.h"
#include "game/client.h"
#include "cache/collect.h"
#include "game_content.h"
#include "game_server.h"
#include "net/net.h"
#include "published_manifest.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

std::uint64_t size_of_tree(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) total += it->file_size(type_ec);
  }
  return total;
}

// One player's data directory and the core parts that fill it.
struct Player {
  Player(Runtime& rt, const std::string& origin, bool collects)
      : dirs(dir.path()), collects(collects) {
    for (const auto& d : {dirs.blobs, dirs.store_tmp, dirs.shards, dirs.urlcache}) {
      fs::create_directories(d);
    }
    net = *Net::create(origin, NetOptions{});
    store = *Store::open(dirs.data / "store", rt.blocking());
    client = std::make_shared<Client>(dirs.client_json, net, store);
    assets = std::make_shared<Assets>(AssetsPaths{dirs.manifests, dirs.stamp_file, dirs.urlcache},
                                      std::nullopt, net, store, rt.blocking());
  }
  test::TempDir dir;
  CacheDirs dirs;
  bool collects;
  std::shared_ptr<Net> net;
  std::shared_ptr<Store> store;
  std::shared_ptr<Client> client;
  std::shared_ptr<Assets> assets;
};

int run(bool full) {
  const std::size_t count = full ? 2000 : 400;
  std::vector<std::size_t> sizes = test::mixed_sizes(7);
  sizes.resize(count);
  if (!full) std::fill(sizes.begin(), sizes.end(), 46'000);

  Runtime rt;
  test::GameServer server;
  // The server makes each asset's bytes when asked (the same bytes for the same asset and
  // version), so that 52 stamps of the full set do not have to be held in memory.
  std::mutex versions_mu;
  std::map<std::string, std::vector<unsigned>> versions_of_stamp;
  const auto asset_bytes = [&sizes](std::size_t i, unsigned version) {
    return test::random_bytes(sizes[i], static_cast<unsigned>(i * 1000 + version));
  };
  server.set_default([&](const test::ReceivedRequest& r) {
    const std::string path = r.path();
    const std::string prefix = "/assets/v1/s.";
    const auto slash = path.find('/', prefix.size());
    if (!path.starts_with(prefix) || slash == std::string::npos ||
        !path.substr(slash).starts_with("/a/") || !path.ends_with(".bin")) {
      return test::Reply::status(404, "not found");
    }
    const std::string stamp = path.substr(prefix.size(), slash - prefix.size());
    const std::size_t i = std::stoul(path.substr(slash + 3));
    std::unique_lock lk(versions_mu);
    auto it = versions_of_stamp.find(stamp);
    if (it == versions_of_stamp.end() || i >= it->second.size()) {
      return test::Reply::status(404, "not found");
    }
    const unsigned version = it->second[i];
    lk.unlock();
    return test::Reply::ok(asset_bytes(i, version));
  });
  Player collected(rt, server.origin(), true), kept_all(rt, server.origin(), false);
  std::vector<unsigned> version(count, 0);  // each asset's current version
  test::FileContents build_files;
  int build_number = 0;
  bool goal_met = true;
  std::printf("stamp  collected MB  never collected MB  live MB  ratio\n");
  for (int s = 0; s < 52; ++s) {
    const std::string stamp = fmt::format("y{}", s);
    if (s > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if ((i * 7 + static_cast<std::size_t>(s) * 13) % 10 == 0) ++version[i];
      }
    }
    std::map<std::string, std::string> hashes;
    std::map<std::string, Bytes> bodies;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string path = fmt::format("a/{}.bin", i);
      Bytes bytes = asset_bytes(i, version[i]);
      hashes[path] = content_hash(bytes);
      bodies[path] = std::move(bytes);
    }
    {
      std::lock_guard lk(versions_mu);
      versions_of_stamp[stamp] = version;
    }
    test::PublishedManifest::build(stamp, hashes).serve(server);
    if (s % 4 == 0) {
      ++build_number;
      build_files.clear();
      for (int f = 0; f < 20; ++f) {
        build_files[fmt::format("js/{}.js", f)] =
            test::random_bytes(30'000, build_number * 100 + f);
      }
      auto build = test::make_build(fmt::format("build{}", build_number), build_files);
      server.serve("/files.json", test::Reply::ok(*write_files(build), "application/json"));
      std::map<std::string, Bytes> served;
      for (const auto& [path, bytes] : build_files) served[server_path(path)] = bytes;
      server.serve_files(served);
    }

    for (Player* player : {&collected, &kept_all}) {
      auto build = rt.block_on(player->client->refresh_build());
      rt.block_on(player->assets->set_stamp(stamp));
      for (const auto& [path, bytes] : build_files) {
        if (rt.block_on(player->client->build_file(build, path)) != bytes) return 1;
      }
      for (const auto& [path, bytes] : bodies) {
        auto result = rt.block_on(player->assets->get_asset(path, stamp, AssetMode::kForeground));
        if (result.bytes != bytes) return 1;
      }
      if (player->collects && begin_due_collection(player->dirs)) {
        CollectOptions options;
        options.writing_now = std::chrono::milliseconds(0);
        (void)collect_cache(player->dirs, live_set(player->dirs, Seed{}), options);
      }
    }
    // The live set: what the current and previous stamps' manifests list and the two builds.
    const LiveSet live = live_set(collected.dirs, Seed{});
    std::uint64_t live_bytes = 0;
    for (const auto& hash : live.blobs) {
      std::error_code ec;
      live_bytes += fs::file_size(collected.store->blob_path(hash), ec) * !ec;
    }
    const auto with =
        size_of_tree(collected.dirs.data / "store") + size_of_tree(collected.dirs.data / "assets");
    const auto without =
        size_of_tree(kept_all.dirs.data / "store") + size_of_tree(kept_all.dirs.data / "assets");
    const double ratio = static_cast<double>(with) / static_cast<double>(live_bytes);
    if (ratio > 1.25) goal_met = false;
    std::printf("%5d  %12.1f  %18.1f  %7.1f  %5.2f\n", s + 1, with / 1e6, without / 1e6,
                live_bytes / 1e6, ratio);
    std::fflush(stdout);
  }
  std::printf("with collection never above 1.25 x the live set: %s\n", goal_met ? "yes" : "NO");
  return 0;
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  return tess::run(argc > 1 && std::strcmp(argv[1], "--full") == 0);
}

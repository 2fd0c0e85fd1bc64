// Latency of page requests served from the store while a cache collection runs, beside the same
// requests without it, in the same run: the asset cache answers 2,000 stored assets (listed in
// local manifest copies) to 8 requesters at a time while the program's background collection
// (upkeep_task) removes DEAD dead blobs.
//
//   build/bench/collect_latency_bench [DEAD]      (default 30000)
//
// Goal: the p99 with the collection at most 1.5 x the p99 without it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "assets.h"
#include "client.h"
#include "collect.h"
#include "disk.h"
#include "lib.h"
#include "net.h"
#include "published_manifest.h"
#include "store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Micros = std::chrono::duration<double, std::micro>;

double p99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

int run(std::size_t dead) {
  Runtime rt;
  test::TempDir dir;
  const CacheDirs dirs(dir.path());
  for (const auto& d : {dirs.blobs, dirs.store_tmp, dirs.shards, dirs.urlcache}) {
    fs::create_directories(d);
  }
  auto store = *Store::open(dirs.data / "store", rt.blocking());
  std::map<std::string, std::string> hashes;
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) {
    const Bytes bytes = test::random_bytes(10'000, static_cast<unsigned>(i));
    const std::string path = fmt::format("a/{}.bin", i);
    hashes[path] = *rt.block_on(store->put(bytes));
    paths.push_back(path);
  }
  test::PublishedManifest::build("live", hashes).write_copies(dirs.manifests);
  test::write_file(dirs.stamp_file, "live");
  auto net = *Net::create("http://127.0.0.1:1", NetOptions{});
  auto assets =
      std::make_shared<Assets>(AssetsPaths{dirs.manifests, dirs.stamp_file, dirs.urlcache},
                               std::string("live"), net, store, rt.blocking());
  const LiveSet live = live_set(dirs, Seed{});

  // Requests until `stop` says so, 8 at a time; returns every latency.
  auto load = [&](const std::function<bool(int)>& stop) {
    std::vector<double> samples;
    std::mutex mu;
    std::atomic<std::size_t> next{0};
    auto requester = [&] {
      std::vector<double> mine;
      for (std::size_t i = next++; !stop(static_cast<int>(i / paths.size())); i = next++) {
        const auto start = std::chrono::steady_clock::now();
        auto result = rt.block_on(assets->get_asset(paths[i % paths.size()], std::string("live"),
                                                    AssetMode::kForeground));
        if (result.kind != AssetResult::Kind::kFound) std::abort();
        mine.push_back(Micros(std::chrono::steady_clock::now() - start).count());
      }
      std::lock_guard lk(mu);
      samples.insert(samples.end(), mine.begin(), mine.end());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(requester);
    for (auto& t : threads) t.join();
    return samples;
  };

  load([](int pass) { return pass >= 1; });  // every blob verified once, caches warm
  for (std::size_t i = 0; i < dead; ++i) {
    const Bytes bytes = fmt::format("dead {} {}", i, std::string(300, 'd'));
    const std::string hash = content_hash(bytes);
    fs::create_directories(dirs.blobs / hash.substr(0, 2));
    (void)write_whole_file(dirs.blobs / hash.substr(0, 2) / hash, bytes);
  }
  // The program's own background collection, due after a switch, started at once.
  record_stamp_switch(dirs, "old");
  auto client = std::make_shared<Client>(dirs.client_json, net, store);
  auto shell = std::make_shared<Shell>(Shell{net, store, client, assets});
  UpkeepTimings timings;
  timings.first_look = std::chrono::milliseconds(0);
  timings.quiet = std::chrono::milliseconds(0);
  timings.writing_now = std::chrono::milliseconds(0);
  rt.spawn(upkeep_task(shell, dirs.data, Seed{}, timings));
  const auto done = [&] { return !collection_due(dirs); };
  const auto during = load([&](int) { return done(); });
  const int passes = std::max<int>(1, static_cast<int>(during.size() / paths.size()));
  const auto without = load([&](int pass) { return pass >= passes; });
  std::printf(
      "requests from the store: p99 %.0f us during a collection of %zu dead blobs (%zu "
      "requests), %.0f us without (%zu requests); ratio %.2f (goal <= 1.5)\n",
      p99(during), dead, during.size(), p99(without), without.size(), p99(during) / p99(without));
  return 0;
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  return tess::run(argc > 1 ? std::stoul(argv[1]) : 30'000);
}

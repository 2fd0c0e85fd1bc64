// Latency of page requests served from the store while a cache collection runs, beside the same
// requests without it, in the same run: the asset cache answers 2,000 stored assets (listed in
// local manifest copies) to 8 requesters at a time while the program's background collection
// (upkeep_task) removes dead blobs.
//
// The two conditions alternate in rounds (without, with, with, without, ...), so that the
// machine's other load and the page cache fall on both alike: each round writes its share of the
// dead blobs, flushes them to disk (their writeback must not land in one condition only), then
// measures the requests without a collection for as long as a collection lasts, and the requests
// during one. It prints the ratio of the two conditions' p99s over all their rounds, and the
// median over the rounds of each round's ratio: a burst of other load on the machine that falls
// into one slice moves the pooled figure but not the median of the paired rounds.
//
//   build/bench/collect_latency_bench [DEAD] [ROUNDS]      (default 12000 dead blobs, 12 rounds)
//
// Goal: the p99 with the collection at most 1.5 x the p99 without it (the median of the rounds').
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "game/assets.h"
#include "game/client.h"
#include "cache/upkeep.h"
#include "game/data_layout.h"
#include "base/disk.h"
#include "app/lib.h"
#include "net/net.h"
#include "published_manifest.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Micros = std::chrono::duration<double, std::micro>;

double p99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// One background collection as the program runs it; true once it has ended.
Task<bool> collect_once(std::shared_ptr<Shell> shell, fs::path data_dir, UpkeepTimings timings) {
  co_await upkeep_task(std::move(shell), std::move(data_dir), Seed{}, timings);
  co_return true;
}

int run(std::size_t dead, std::size_t rounds) {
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

  auto client = std::make_shared<Client>(dirs.client_json, net, store);
  auto shell = std::make_shared<Shell>(Shell{net, store, client, assets});
  UpkeepTimings timings;
  timings.first_look = std::chrono::milliseconds(0);
  timings.quiet = std::chrono::milliseconds(0);
  timings.writing_now = std::chrono::milliseconds(0);

  std::vector<double> during, without;
  std::vector<double> round_ratios;  // each round's p99 with a collection over its p99 without
  double round_during = 0, round_without = 0;
  std::vector<double> collection_seconds;
  std::size_t written = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const std::size_t end = dead * (round + 1) / rounds; written < end; ++written) {
      const Bytes bytes = fmt::format("dead {} {}", written, std::string(300, 'd'));
      const std::string hash = content_hash(bytes);
      fs::create_directories(dirs.blobs / hash.substr(0, 2));
      (void)write_whole_file(dirs.blobs / hash.substr(0, 2) / hash, bytes);
    }
    ::sync();

    // A collection, as the program runs it after a switch; its requests are the "during" samples.
    auto with_collection = [&] {
      record_stamp_switch(dirs, "old");
      const auto start = std::chrono::steady_clock::now();
      auto collection = spawn_shared(rt.executor(), collect_once(shell, dirs.data, timings));
      auto samples = load([&](int) { return collection->done(); });
      collection_seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      round_during = p99(samples);
      during.insert(during.end(), samples.begin(), samples.end());
    };
    // As long as the collections so far lasted on average (0.5 s before the first).
    auto without_collection = [&] {
      double seconds = 0.5;
      if (!collection_seconds.empty()) {
        seconds = 0;
        for (double s : collection_seconds) seconds += s;
        seconds /= static_cast<double>(collection_seconds.size());
      }
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
      auto samples = load([&](int) { return std::chrono::steady_clock::now() >= until; });
      round_without = p99(samples);
      without.insert(without.end(), samples.begin(), samples.end());
    };
    if (round % 4 == 0 || round % 4 == 3) {
      without_collection();
      with_collection();
    } else {
      with_collection();
      without_collection();
    }
    round_ratios.push_back(round_during / round_without);
  }

  double collecting = 0;
  for (double s : collection_seconds) collecting += s;
  std::sort(round_ratios.begin(), round_ratios.end());
  const double median_ratio = round_ratios[round_ratios.size() / 2];
  std::printf(
      "requests from the store, %zu rounds: p99 %.0f us during collections of %zu dead blobs in "
      "all (%zu requests, %.2f s), %.0f us without (%zu requests); ratio of the pooled p99s %.2f; "
      "median of the rounds' ratios %.2f (goal <= 1.5)\n",
      rounds, p99(during), dead, during.size(), collecting, p99(without), without.size(),
      p99(during) / p99(without), median_ratio);
  return 0;
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  return tess::run(argc > 1 ? std::stoul(argv[1]) : 12'000,
                   argc > 2 ? std::max(1ul, std::stoul(argv[2])) : 12);
}

// Speed of the asset manifest and the asset cache beside the work they stand in front of,
// measured in the same run:
//   1. a lookup whose index and shard are cached, against loading that shard from its local
//      copy (read, hash, parse) on the calling thread; median nanoseconds, goal >= 20x;
//   2. get_asset on 2,000 stored, listed assets (60% 2-16 KiB, 35% 16-256 KiB, 5% 256 KiB-2 MiB),
//      64 in flight, against the store's own trusted get of the same blobs with the same
//      concurrency; goal >= 0.8x;
//   3. loading a 1 MiB shard from its local copy (read, hash, parse) with the strict reader
//      against the same read and hash followed by a plain nlohmann-json DOM parse; goal >= 1.0x.
//      (build/bench/json_bench gives the parse alone.)
//
//   build/bench/assets_bench            (or: assets_bench <rounds>, default 5)
//
// No network is used: the manifests are local copies and the fetcher points at a closed port.
// Exit status 1 when a ratio misses its goal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "game/assets.h"
#include "bench_support.h"
#include "base/disk.h"
#include "game/manifest.h"
#include "published_manifest.h"
#include "base/runtime.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using bench::Blob;
using bench::median;
using bench::seconds;

constexpr unsigned kSeed = 20240611;
constexpr unsigned kBlockingThreads = 2;
constexpr unsigned kInFlight = 64;
constexpr const char* kStamp = "bench";
constexpr const char* kClosedPort = "http://127.0.0.1:1";

std::shared_ptr<Net> offline_net() {
  auto net = Net::create(kClosedPort);
  if (!net) std::abort();
  return *net;
}

struct Result {
  std::string name;
  std::string figures;
  double ratio;
  double goal;
};

// ---- 1. Cached lookup against loading the shard from its local copy. ----

// Nanoseconds per lookup for each batch of `per_batch` lookups of `paths` in turn.
Task<std::vector<double>> cached_lookup_batches(Manifest* m, const std::vector<std::string>* paths,
                                                int batches, int per_batch) {
  std::vector<double> out;
  std::size_t k = 0;
  std::size_t listed = 0;
  for (int b = 0; b < batches; ++b) {
    auto start = Clock::now();
    for (int i = 0; i < per_batch; ++i) {
      auto lookup = co_await m->lookup_asset(kStamp, (*paths)[k++ % paths->size()]);
      listed += lookup.kind == LookupKind::kListed;
    }
    out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                  per_batch);
  }
  if (listed != static_cast<std::size_t>(batches) * per_batch) std::abort();
  co_return out;
}

// Nanoseconds for each lookup that has to load its shard: `paths` alternate between two shards
// and the cache holds one.
Task<std::vector<double>> uncached_lookups(Manifest* m, std::string a, std::string b, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto lookup = co_await m->lookup_asset(kStamp, i % 2 ? a : b);
    if (lookup.kind != LookupKind::kListed) std::abort();
    out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  co_return out;
}

Result bench_lookup(Runtime& rt, std::size_t asset_count, int rounds) {
  test::TempDir dir;
  const fs::path manifests = dir / "manifests";
  std::map<std::string, std::string> files;
  std::vector<std::string> paths;
  std::mt19937_64 rng(kSeed);
  for (std::size_t i = 0; i < asset_count; ++i) {
    paths.push_back(fmt::format("sprites/units/unit_{:05}_{:x}.png", i, rng() % 0xfffff));
    files[paths.back()] = content_hash(paths.back());
  }
  std::shuffle(paths.begin(), paths.end(), rng);
  auto published = test::PublishedManifest::build(kStamp, files);
  published.write_copies(manifests);

  Manifest manifest(manifests, offline_net(), rt.blocking());
  // Loads the index and every shard.
  rt.block_on(cached_lookup_batches(&manifest, &paths, 1, static_cast<int>(paths.size())));

  std::vector<double> cached, load;
  const fs::path copy = manifests / "shards" / (published.shard_for(paths[0]) + ".json");
  const std::string name = published.shard_for(paths[0]);
  std::size_t shard_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto batches = rt.block_on(cached_lookup_batches(&manifest, &paths, 200, 100));
    cached.insert(cached.end(), batches.begin(), batches.end());
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      auto bytes = read_whole_file(copy);
      if (!bytes || content_hash(*bytes) != name) std::abort();
      auto shard = parse_shard(*bytes);
      if (!shard) std::abort();
      load.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      shard_bytes = bytes->size();
    }
  }

  // For information: a lookup that loads its shard through the manifest (blocking pool and all).
  std::string other;
  for (const auto& p : paths) {
    if (published.shard_for(p) != name) {
      other = p;
      break;
    }
  }
  Manifest one_shard(manifests, offline_net(), rt.blocking(), {.shard_cache_limit = 1});
  auto uncached = rt.block_on(uncached_lookups(&one_shard, paths[0], other, 400 * rounds));

  const double cached_ns = median(cached), load_ns = median(load);
  return Result{
      fmt::format("cached lookup vs shard load, {} assets", asset_count),
      fmt::format("{:.0f} ns vs {:.0f} ns (shard {:.1f} KiB, {} entries; uncached lookup through "
                  "the manifest {:.0f} ns)",
                  cached_ns, load_ns, shard_bytes / 1024.0,
                  parse_shard(published.shards.at(name))->files.size(), median(uncached)),
      load_ns / cached_ns, 20.0};
}

// ---- 2. get_asset against the store's trusted get. ----

Task<void> asset_loop(Assets* assets, const std::vector<Blob>* blobs,
                      std::atomic<std::size_t>* next, std::atomic<std::uint64_t>* total) {
  for (std::size_t i = (*next)++; i < blobs->size(); i = (*next)++) {
    auto result =
        co_await assets->get_asset((*blobs)[i].path, std::string(kStamp), AssetMode::kForeground);
    if (result.kind != AssetResult::Kind::kFound) std::abort();
    *total += result.bytes.size();
  }
}

Task<void> store_loop(Store* store, const std::vector<Blob>* blobs, std::atomic<std::size_t>* next,
                      std::atomic<std::uint64_t>* total) {
  for (std::size_t i = (*next)++; i < blobs->size(); i = (*next)++) {
    auto bytes = co_await store->get((*blobs)[i].hash);
    if (!bytes) std::abort();
    *total += bytes->size();
  }
}

Result bench_get_asset(Runtime& rt, int rounds) {
  const auto blobs = bench::make_blobs(kSeed, kStamp);
  std::uint64_t total_bytes = 0;
  for (const auto& b : blobs) total_bytes += b.bytes.size();
  test::TempDir dir;
  auto store = Store::open(dir / "store", rt.blocking());
  if (!store) std::abort();
  if (!rt.block_on(bench::put_all(store->get(), &blobs))) std::abort();
  std::map<std::string, std::string> files;
  for (const auto& b : blobs) files[b.path] = b.hash;
  const fs::path manifests = dir / "assets" / "manifests";
  test::PublishedManifest::build(kStamp, files).write_copies(manifests);
  fs::create_directories(dir / "assets" / "urlcache");
  auto assets = std::make_shared<Assets>(
      AssetsPaths{manifests, dir / "assets" / "stamp.txt", dir / "assets" / "urlcache"},
      std::string(kStamp), offline_net(), *store, rt.blocking());

  std::atomic<std::uint64_t> total{0};
  auto by_assets = [&] {
    std::atomic<std::size_t> next{0};
    bench::run_loops(rt, kInFlight,
                     [&] { return asset_loop(assets.get(), &blobs, &next, &total); });
  };
  auto by_store = [&] {
    std::atomic<std::size_t> next{0};
    bench::run_loops(rt, kInFlight,
                     [&] { return store_loop(store->get(), &blobs, &next, &total); });
  };
  // Verifies every blob once and loads the manifest: both sides then read trusted blobs.
  by_store();
  by_assets();

  double project = 1e300, reference = 1e300;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) project = std::min(project, seconds(by_assets));
    reference = std::min(reference, seconds(by_store));
    if (r % 2 == 1) project = std::min(project, seconds(by_assets));
  }
  if (total == 0) std::abort();
  return Result{fmt::format("get_asset vs store get, {} stored assets, {} in flight", blobs.size(),
                            kInFlight),
                fmt::format("{:.0f} MB/s vs {:.0f} MB/s ({:.1f} MB)", total_bytes / project / 1e6,
                            total_bytes / reference / 1e6, total_bytes / 1e6),
                reference / project, 0.8};
}

// ---- 3. A 1 MiB shard from its local copy: strict reader against a DOM parse. ----

Result bench_big_shard(int rounds) {
  std::mt19937_64 rng(kSeed);
  Shard shard;
  std::string document;
  for (std::size_t i = 0; document.size() < (1u << 20); ++i) {
    for (int k = 0; k < 256; ++k, ++i) {
      auto path = fmt::format("maps/regions/north/tile_{:06}_{:x}.webp", i, rng() % 0xfffff);
      shard.files[path] = FileEntry{content_hash(path), rng() % 8'000'000};
    }
    document = *write_shard(shard);
  }
  test::TempDir dir;
  const std::string name = content_hash(document);
  const fs::path copy = dir / (name + ".json");
  test::write_file(copy, document);

  std::vector<double> strict, dom;
  volatile std::size_t sink = 0;
  for (int r = 0; r < rounds * 4; ++r) {
    auto strict_load = [&] {
      auto bytes = read_whole_file(copy);
      if (!bytes || content_hash(*bytes) != name) std::abort();
      sink = sink + parse_shard(*bytes)->files.size();
    };
    auto dom_load = [&] {
      auto bytes = read_whole_file(copy);
      if (!bytes || content_hash(*bytes) != name) std::abort();
      sink = sink + nlohmann::json::parse(*bytes)["files"].size();
    };
    if (r % 2 == 0) strict.push_back(seconds(strict_load));
    dom.push_back(seconds(dom_load));
    if (r % 2 == 1) strict.push_back(seconds(strict_load));
  }
  const double s = median(strict), d = median(dom);
  return Result{
      fmt::format("1 MiB shard from its local copy, strict vs nlohmann DOM"),
      fmt::format("{:.0f} MB/s vs {:.0f} MB/s ({:.2f} MiB, {} entries)", document.size() / s / 1e6,
                  document.size() / d / 1e6, document.size() / double(1 << 20), shard.files.size()),
      d / s, 1.0};
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  using namespace tess;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Runtime rt(2, kBlockingThreads);
  fmt::print(
      "assets benchmark: best or median of {} rounds; runtime of 2 workers, {} blocking "
      "threads\n\n",
      rounds, kBlockingThreads);
  std::vector<Result> results;
  results.push_back(bench_lookup(rt, 2'000, rounds));
  results.push_back(bench_lookup(rt, 50'000, rounds));
  results.push_back(bench_get_asset(rt, rounds));
  results.push_back(bench_big_shard(rounds));

  bool all = true;
  for (const auto& r : results) {
    const bool pass = r.ratio >= r.goal;
    all = all && pass;
    fmt::print("{} {}: {}\n     ratio {:.2f}, goal >= {:.1f}\n", pass ? "PASS" : "FAIL", r.name,
               r.figures, r.ratio, r.goal);
  }
  fmt::print("\n(the strict reader's parse alone against nlohmann-json: build/bench/json_bench)\n");
  return all ? 0 : 1;
}

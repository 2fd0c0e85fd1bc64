// Cost of the cache upkeep beside plain file work on the same files, measured in the same run.
//
//   build/bench/collect_bench [BLOBS] [VERIFY_ROUNDS]     (defaults: 50000 and 2)
//
// - Collection: one collection over a store of BLOBS small blobs, half of them live, beside one
//   walk that stats every blob of the same store (goal: at most 3 x the walk).
// - Verification: verify_cache (the work of --verify-cache) over 2,000 blobs of the benchmarks'
//   mixed sizes (about 220 MB) beside a loop that reads and hashes the same files on all cores
//   (goal: at least 0.8 x the loop's rate). Best of VERIFY_ROUNDS, the two alternating.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "cache/collect.h"
#include "cache/verify.h"
#include "base/disk.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

fs::path write_blob(const fs::path& blobs, std::string_view bytes) {
  const std::string hash = content_hash(bytes);
  const fs::path path = blobs / hash.substr(0, 2) / hash;
  fs::create_directories(path.parent_path());
  if (write_whole_file(path, bytes)) std::abort();
  return path;
}

// The reference: every blob's metadata, as a walk of the fan-out folders.
std::size_t stat_walk(const fs::path& blobs) {
  std::size_t n = 0;
  for (const auto& dir : fs::directory_iterator(blobs)) {
    for (const auto& file : fs::directory_iterator(dir.path())) {
      struct stat st {};
      if (::stat(file.path().c_str(), &st) == 0) ++n;
    }
  }
  return n;
}

// The reference: read and hash every file on all cores.
void read_and_hash_all(const std::vector<fs::path>& files, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> sink{0};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      auto bytes = read_whole_file(files[i]);
      if (bytes) sink += content_hash(*bytes).front();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
}

void collection_cost(std::size_t count) {
  test::TempDir dir;
  const CacheDirs dirs(dir.path());
  for (const auto& d : {dirs.blobs, dirs.shards, dirs.urlcache}) fs::create_directories(d);
  LiveSet live;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string bytes = fmt::format("blob {} {}", i, std::string(200, 'b'));
    write_blob(dirs.blobs, bytes);
    if (i % 2 == 0) live.blobs.insert(content_hash(bytes));
  }
  // Warm the directory and inode caches for both sides alike.
  stat_walk(dirs.blobs);
  std::size_t walked = 0;
  const double walk = seconds_of([&] { walked = stat_walk(dirs.blobs); });
  CollectOptions options;
  options.writing_now = std::chrono::milliseconds(0);
  CollectReport report;
  const double collect = seconds_of([&] { report = collect_cache(dirs, live, options); });
  std::printf(
      "collection of %zu blobs (%llu removed): %.3f s; stat walk of the same store: %.3f s; "
      "ratio %.2f (goal <= 3)\n",
      walked, static_cast<unsigned long long>(report.removed.files), collect, walk, collect / walk);
}

void verification_rate(int rounds) {
  test::TempDir dir;
  const CacheDirs dirs(dir.path());
  for (const auto& d : {dirs.blobs, dirs.shards, dirs.urlcache}) fs::create_directories(d);
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  unsigned n = 0;
  for (auto size : test::mixed_sizes(20240611)) {
    files.push_back(write_blob(dirs.blobs, test::random_bytes(size, ++n)));
    bytes += size;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  double best_reference = 1e9, best_verify = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_reference =
        std::min(best_reference, seconds_of([&] { read_and_hash_all(files, threads); }));
    best_verify = std::min(best_verify, seconds_of([&] {
                             auto report = verify_cache(dirs, threads, nullptr);
                             if (report.blobs_damaged != 0) std::abort();
                           }));
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "verify of %zu blobs, %.0f MB on %u threads: %.0f MB/s; read+hash loop: %.0f MB/s; "
      "ratio %.2f (goal >= 0.8)\n",
      files.size(), mb, threads, mb / best_verify, mb / best_reference,
      best_reference / best_verify);
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  const std::size_t blobs = argc > 1 ? std::stoul(argv[1]) : 50'000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 2;
  tess::collection_cost(blobs);
  tess::verification_rate(rounds);
  return 0;
}

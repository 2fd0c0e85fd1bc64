// Speed of the first-launch seed import beside the plain file work it stands for, measured in the
// same run, on a seed of 5,000 files (60% 2-16 KiB, 35% 16-128 KiB, 5% 128-512 KiB: about
// 230 MB) in <res>/seed/blobs with a seed.json listing them (stamp, no client, no prefetch):
//   a. first start: import_seed into an empty data directory against a plain loop that reads
//      each file, hashes it and writes it to a temporary file renamed into a fan-out tree;
//      goal <= 1.3x the loop's time;
//   b. second start (everything present): import_seed against a plain loop of one stat per hash;
//      goal <= 1.5x;
//   c. the time from the start of startup() to a Shell ready to serve on a second start, median
//      of several runs (reported, no goal).
// The page cache is dropped before each timed pass of (a) when /proc/sys/vm/drop_caches can be
// written; otherwise both sides of (a) read warm files, after one untimed read pass, and the
// output says so. (b) and (c) run warm.
//
//   build/bench/seed_bench            (or: seed_bench <rounds>, default 3)
//
// No network is used: the origin is a closed port. Exit status 1 when a ratio misses its goal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_support.h"
#include "app/lib.h"
#include "base/runtime.h"
#include "game/seed.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using bench::median;
using bench::seconds;

constexpr unsigned kSeed = 20240611;
constexpr unsigned kBlockingThreads = 2;
constexpr int kFiles = 5'000;
constexpr const char* kStamp = "bench";
constexpr const char* kClosedPort = "http://127.0.0.1:1";

// Flushes dirty pages and drops the page cache; false when the kernel does not let us.
bool drop_caches() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  if (!out) return false;
  out << "3\n";
  out.flush();
  return static_cast<bool>(out);
}

// ---- the plain loops ----

Bytes read_all(const std::string& path) {
  Bytes bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat st {};
  if (::fstat(fd, &st) != 0) std::abort();
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

void write_all(const std::string& path, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Reads, hashes and writes-and-renames every file into <root>/blobs/<first two digits>/<hash>.
void plain_copy(const fs::path& blobs, const std::vector<std::string>& hashes,
                const fs::path& root) {
  const std::string tmp = (root / "tmp").string();
  const std::string tree = (root / "blobs").string();
  fs::create_directories(tmp);
  fs::create_directories(tree);
  for (const auto& hash : hashes) {
    Bytes bytes = read_all((blobs / hash).string());
    if (content_hash(bytes) != hash) std::abort();
    const std::string dir = tree + "/" + hash.substr(0, 2);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) std::abort();
    const std::string temp = tmp + "/" + hash;
    write_all(temp, bytes);
    if (::rename(temp.c_str(), (dir + "/" + hash).c_str()) != 0) std::abort();
  }
}

// One stat per hash on the fan-out tree plain_copy wrote.
void plain_stats(const std::vector<std::string>& hashes, const fs::path& root) {
  const std::string tree = (root / "blobs").string();
  std::size_t regular = 0;
  for (const auto& hash : hashes) {
    struct stat st {};
    const std::string path = tree + "/" + hash.substr(0, 2) + "/" + hash;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++regular;
  }
  if (regular != hashes.size()) std::abort();
}

// ---- the seed ----

struct SeedFolder {
  Seed seed;
  std::vector<std::string> hashes;  // in the order import_seed takes them
  std::uint64_t bytes = 0;
};

SeedFolder make_seed(const fs::path& seed_dir) {
  std::mt19937 rng(kSeed);
  auto uniform = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  std::vector<std::size_t> sizes;
  for (int i = 0; i < kFiles * 60 / 100; ++i) sizes.push_back(uniform(2 << 10, 16 << 10));
  for (int i = 0; i < kFiles * 35 / 100; ++i) sizes.push_back(uniform(16 << 10, 128 << 10));
  for (int i = 0; i < kFiles * 5 / 100; ++i) sizes.push_back(uniform(128 << 10, 512 << 10));
  std::shuffle(sizes.begin(), sizes.end(), rng);

  SeedFolder folder;
  folder.seed.stamp = kStamp;
  fs::create_directories(seed_dir / "blobs");
  unsigned n = 0;
  for (auto size : sizes) {
    Bytes bytes = test::random_bytes(size, kSeed + ++n);
    std::string hash = content_hash(bytes);
    write_all((seed_dir / "blobs" / hash).string(), bytes);
    folder.seed.files[fmt::format("assets/seed/{:05}.webp", n)] = hash;
    folder.bytes += size;
  }
  for (const auto& [path, hash] : folder.seed.files) folder.hashes.push_back(hash);
  auto document = write_seed(folder.seed);
  if (!document) std::abort();
  write_all((seed_dir / "seed.json").string(), *document);
  return folder;
}

StartupOptions options_for(const fs::path& data, const fs::path& res) {
  StartupOptions options;
  options.data_dir = data;
  options.resource_dir = res;
  options.origin = kClosedPort;
  options.prefetch.initial_delay = std::chrono::hours(1);
  return options;
}

std::shared_ptr<Shell> start(Runtime& rt, const StartupOptions& options) {
  auto shell = startup(rt, options);
  if (!shell) {
    fmt::print(stderr, "startup failed: {}\n", shell.error().text);
    std::exit(2);
  }
  return *shell;
}

// import_seed on a Shell started without a seed; the seed's copy is made before the clock runs.
double timed_import(Runtime& rt, const fs::path& data, const fs::path& empty_res,
                    const fs::path& seed_dir, const Seed& seed) {
  auto shell = start(rt, options_for(data, empty_res));
  auto task = import_seed(shell, seed_dir, seed);
  return seconds([&] { rt.block_on(std::move(task)); });
}

struct Result {
  std::string name;
  std::string figures;
  double ratio;
  double goal;  // the most the ratio may be
};

int run(int rounds) {
  Runtime rt(2, kBlockingThreads);
  test::TempDir dir;
  const fs::path res = dir / "res";
  const fs::path seed_dir = res / "seed";
  const fs::path empty_res = dir / "res-empty";
  fs::create_directories(empty_res / "seed");
  const SeedFolder folder = make_seed(seed_dir);

  // The logger is installed once per process, by the first startup: give it a directory of its
  // own that stays for the whole run.
  start(rt, options_for(dir / "log-holder", empty_res));

  const bool cold = drop_caches();
  if (!cold) {  // warm both sides alike
    for (const auto& hash : folder.hashes) read_all((seed_dir / "blobs" / hash).string());
  }

  // a. First start.
  std::vector<double> imports, copies;
  for (int r = 0; r < rounds; ++r) {
    const fs::path data = dir / fmt::format("data-{}", r);
    const fs::path plain = dir / fmt::format("plain-{}", r);
    auto project = [&] {
      if (cold)
        drop_caches();
      else
        ::sync();
      imports.push_back(timed_import(rt, data, empty_res, seed_dir, folder.seed));
    };
    auto reference = [&] {
      if (cold)
        drop_caches();
      else
        ::sync();
      copies.push_back(seconds([&] { plain_copy(seed_dir / "blobs", folder.hashes, plain); }));
    };
    if (r % 2 == 0) project();
    reference();
    if (r % 2 == 1) project();
    // The last round's trees are kept for the second start.
    if (r + 1 < rounds) {
      fs::remove_all(data);
      fs::remove_all(plain);
    }
  }
  ::sync();
  const fs::path data = dir / fmt::format("data-{}", rounds - 1);
  const fs::path plain = dir / fmt::format("plain-{}", rounds - 1);

  // b. Second start: everything present.
  std::vector<double> reimports, stats;
  for (int r = 0; r < std::max(5, rounds * 2 + 1); ++r) {
    if (r % 2 == 0) reimports.push_back(timed_import(rt, data, empty_res, seed_dir, folder.seed));
    stats.push_back(seconds([&] { plain_stats(folder.hashes, plain); }));
    if (r % 2 == 1) reimports.push_back(timed_import(rt, data, empty_res, seed_dir, folder.seed));
  }

  // c. The whole startup on a second start, seed and all.
  std::vector<double> startups;
  for (int r = 0; r < std::max(5, rounds * 2 + 1); ++r) {
    std::shared_ptr<Shell> shell;
    startups.push_back(seconds([&] { shell = start(rt, options_for(data, res)); }));
  }

  const double a = median(imports), a_ref = median(copies);
  const double b = median(reimports), b_ref = median(stats);
  fmt::print(
      "seed benchmark: {} files, {:.1f} MB; median of {} rounds (first start), {} (second); "
      "runtime of 2 workers, {} blocking threads\n"
      "first start: {}\n\n",
      folder.hashes.size(), folder.bytes / 1e6, imports.size(), reimports.size(), kBlockingThreads,
      cold ? "page cache dropped before each timed pass"
           : "page cache could not be dropped: both sides read warm files");

  std::vector<Result> results;
  results.push_back(Result{"first start: import_seed vs read+hash+write+rename loop",
                           fmt::format("{:.2f} s vs {:.2f} s ({:.0f} MB/s vs {:.0f} MB/s)", a,
                                       a_ref, folder.bytes / a / 1e6, folder.bytes / a_ref / 1e6),
                           a / a_ref, 1.3});
  results.push_back(
      Result{"second start: import_seed vs one stat per hash",
             fmt::format("{:.2f} ms vs {:.2f} ms ({:.2f} us vs {:.2f} us per file)", b * 1e3,
                         b_ref * 1e3, b * 1e6 / kFiles, b_ref * 1e6 / kFiles),
             b / b_ref, 1.5});
  bool all = true;
  for (const auto& r : results) {
    const bool pass = r.ratio <= r.goal;
    all = all && pass;
    fmt::print("{} {}: {}\n     ratio {:.2f}, goal <= {:.1f}\n", pass ? "PASS" : "FAIL", r.name,
               r.figures, r.ratio, r.goal);
  }
  std::sort(startups.begin(), startups.end());
  fmt::print(
      "INFO second start, startup() to a Shell ready to serve: median {:.1f} ms (min {:.1f}, max "
      "{:.1f}, {} runs)\n",
      median(startups) * 1e3, startups.front() * 1e3, startups.back() * 1e3, startups.size());
  return all ? 0 : 1;
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  return tess::run(rounds);
}

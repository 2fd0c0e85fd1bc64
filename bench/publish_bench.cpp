// Publishing a large tree: the demo game's client and its assets plus N filler assets
// (demo/generate-assets.py --large N, about 18 KB each on average), beside a plain copy of the
// asset tree to two places (the least disk work a publish does: every asset is served with and
// without its stamp), measured in the same run.
//
//   build/bench/publish_bench              (or: publish_bench <filler assets> <rounds>,
//                                           default 5000 and 3)
//
// Each figure is the best of the rounds; project and reference rounds alternate. "With seed"
// also writes the seed folder (one more copy of every distinct file). "New stamp" publishes the
// same assets under a second stamp into the tree of the first (hard links, nothing copied).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "publish.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

void must(const tess::Expected<tess::publish::Summary, std::string>& result) {
  if (!result) {
    fmt::print(stderr, "publish failed: {}\n", result.error());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int filler = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path work = fs::temp_directory_path() / fmt::format("publish-bench-{}", ::getpid());
  fs::create_directories(work);
  const fs::path assets = work / "assets";
  const std::string generate = fmt::format(
      "python3 '{}/demo/generate-assets.py' --large {} '{}' "
      ">/dev/null",
      TESS_SOURCE_DIR, filler, assets.string());
  if (std::system(generate.c_str()) != 0) {
    fmt::print(stderr, "cannot generate the assets: {}\n", generate);
    return 1;
  }
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(assets)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    bytes += entry.file_size();
  }
  const fs::path client = fs::path(TESS_SOURCE_DIR) / "demo" / "client";
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    bytes += entry.file_size();
  }

  tess::publish::Options options;
  options.client_dir = client;
  options.assets_dir = assets;
  options.stamp = "bench1";
  double best_publish = 1e9, best_seed = 1e9, best_restamp = 1e9, best_copy = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const fs::path out = work / "site";
    const fs::path seed = work / "seed";
    fs::remove_all(out);
    fs::remove_all(seed);
    options.out_dir = out;
    options.stamp = "bench1";
    options.seed_dir.reset();
    options.prefetch = tess::publish::Prefetch::none;
    best_publish = std::min(best_publish, timed([&] { must(tess::publish::publish(options)); }));
    options.stamp = "bench2";
    best_restamp = std::min(best_restamp, timed([&] { must(tess::publish::publish(options)); }));
    fs::remove_all(out);

    options.stamp = "bench1";
    options.seed_dir = seed;
    options.prefetch = tess::publish::Prefetch::all;
    best_seed = std::min(best_seed, timed([&] { must(tess::publish::publish(options)); }));
    fs::remove_all(out);
    fs::remove_all(seed);

    best_copy = std::min(best_copy, timed([&] {
                           fs::copy(assets, work / "copy1", fs::copy_options::recursive);
                           fs::copy(assets, work / "copy2", fs::copy_options::recursive);
                         }));
    fs::remove_all(work / "copy1");
    fs::remove_all(work / "copy2");
  }
  fs::remove_all(work);

  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("publishing {} files ({:.1f} MB), best of {} rounds:\n", files, mb, rounds);
  const auto line = [&](std::string_view what, double seconds) {
    fmt::print("  {:<38} {:7.3f} s  {:8.0f} files/s  {:7.1f} MB/s  {:5.2f}x the copy\n", what,
               seconds, files / seconds, mb / seconds, seconds / best_copy);
  };
  line("tess-publish, new tree", best_publish);
  line("tess-publish, new tree with seed", best_seed);
  line("tess-publish, new stamp, same assets", best_restamp);
  line("reference: copy the assets twice", best_copy);
  return 0;
}

// Parse speed of the strict record readers beside a plain nlohmann-json DOM parse of the same
// bytes, measured in the same run: a files.json of 3,000 entries and a shard of about 1 MiB.
// The strict reader must not be slower (ratio >= 1.0). Exit status 1 when a ratio fails.
//
//   build/bench/json_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "game/client.h"
#include "game/manifest.h"

namespace {

using tess::FileEntry;
using tess::FileMap;

std::string random_hash(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h(32, '0');
  for (auto& c : h) c = kHex[rng() % 16];
  return h;
}

FileMap make_entries(std::size_t count, std::size_t min_path, std::mt19937_64& rng) {
  static const char* kDirs[] = {"assets/img/",    "assets/sfx/",  "js/",    "css/",
                                "sprites/units/", "data/levels/", "fonts/", "maps/regions/north/"};
  static const char* kExts[] = {".png", ".ogg", ".js", ".css", ".json", ".webp", ".woff2"};
  FileMap files;
  while (files.size() < count) {
    std::string path = kDirs[rng() % std::size(kDirs)];
    path += fmt::format("item_{:06}_{:x}", files.size(), rng() % 0xfffff);
    while (path.size() < min_path) path += "_v";
    path += kExts[rng() % std::size(kExts)];
    files.emplace(std::move(path), FileEntry{random_hash(rng), rng() % 8'000'000});
  }
  return files;
}

double seconds_of(const std::function<void()>& job, int repeats) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) job();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

volatile std::size_t g_sink;

// Times both parsers on `doc`, alternating rounds so that drift affects both alike; reports the
// median round of each.
bool compare(const char* label, const std::string& doc, const std::function<std::size_t()>& strict,
             int repeats) {
  auto dom = [&] {
    auto j = nlohmann::json::parse(doc);
    return j.size();
  };
  constexpr int kRounds = 15;
  std::vector<double> strict_s, dom_s;
  for (int round = 0; round < kRounds; ++round) {
    strict_s.push_back(seconds_of([&] { g_sink = strict(); }, repeats));
    dom_s.push_back(seconds_of([&] { g_sink = dom(); }, repeats));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mb = static_cast<double>(doc.size()) * repeats / 1e6;
  const double strict_mbs = mb / median(strict_s);
  const double dom_mbs = mb / median(dom_s);
  const double ratio = strict_mbs / dom_mbs;
  const bool pass = ratio >= 1.0;
  fmt::print(
      "{:<34} {:>8.1f} KiB  strict {:7.1f} MB/s  nlohmann DOM {:7.1f} MB/s  ratio {:.2f}  {}\n",
      label, doc.size() / 1024.0, strict_mbs, dom_mbs, ratio, pass ? "PASS" : "FAIL");
  return pass;
}

}  // namespace

int main() {
  std::mt19937_64 rng(20240611);

  tess::Files files{"build-2024.06.11-7f3a9c", make_entries(3000, 24, rng)};
  const std::string files_json = *tess::write_files(files);
  if (tess::parse_files(files_json) != files) {
    std::fprintf(stderr, "files.json does not read back\n");
    return 2;
  }

  tess::Shard shard;
  std::string shard_json;
  // Grow the shard until its document is about 1 MiB.
  shard.files = make_entries(11000, 30, rng);
  shard_json = *tess::write_shard(shard);
  while (shard_json.size() < (1u << 20)) {
    auto more = make_entries(200, 30, rng);
    shard.files.merge(more);
    shard_json = *tess::write_shard(shard);
  }
  if (tess::parse_shard(shard_json) != shard) {
    std::fprintf(stderr, "shard does not read back\n");
    return 2;
  }

  bool ok = true;
  ok &= compare(
      "files.json, 3,000 entries (Files)", files_json,
      [&] { return tess::parse_files(files_json)->files.size(); }, 20);
  ok &= compare(
      fmt::format("shard, {} entries (Shard)", shard.files.size()).c_str(), shard_json,
      [&] { return tess::parse_shard(shard_json)->files.size(); }, 4);
  return ok ? 0 : 1;
}

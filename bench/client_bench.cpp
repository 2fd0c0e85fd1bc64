// Cost of an up-to-date build check (Client::refresh_build) for a build of 3,000 files that are
// all in the store, beside a lone fetch_document of the same "/files.json" from the same test game
// server, measured in the same run (median of many alternating rounds). The check may cost at
// most 1.5 x the lone request. Also shows where the check's own time goes (parse, presence tests)
// and the strict reader's parse speed beside a plain nlohmann-json DOM parse of the same bytes
// (bench/json_bench has the fuller comparison). Exit status 1 when a ratio fails.
//
//   build/bench/client_bench
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "game/client.h"
#include "game_server.h"
#include "net/net.h"
#include "store/store.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tess::Clock;
using tess::Task;
using tess::bench::median;

constexpr std::size_t kFiles = 3000;
constexpr int kRounds = 301;

std::string make_path(std::size_t i, std::mt19937_64& rng) {
  static const char* kDirs[] = {"assets/img/",    "assets/sfx/",  "js/",    "css/",
                                "sprites/units/", "data/levels/", "fonts/", "maps/regions/north/"};
  static const char* kExts[] = {".png", ".ogg", ".js", ".css", ".json", ".webp", ".woff2"};
  std::string path = kDirs[rng() % std::size(kDirs)];
  path += fmt::format("item_{:06}_{:x}", i, rng() % 0xfffff);
  while (path.size() < 24) path += "_v";
  return path + kExts[rng() % std::size(kExts)];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> fetch_ms, check_ms, parse_ms, has_ms, stat_ms;
  bool ok = true;
};

// Alternates the lone request and the check so that drift affects both alike.
Task<Figures> measure(std::shared_ptr<tess::Net> net, std::shared_ptr<tess::Client> client,
                      std::shared_ptr<tess::Store> store, const tess::Files* build) {
  Figures f;
  for (int round = -20; round < kRounds; ++round) {  // the first 20 rounds warm up
    auto start = Clock::now();
    auto doc = co_await net->fetch_document("/files.json", 10s);
    const double fetch = ms_since(start);

    start = Clock::now();
    auto current = co_await client->refresh_build();
    const double check = ms_since(start);

    if (!doc || !current || current->build != build->build) f.ok = false;
    start = Clock::now();
    auto parsed = tess::parse_files(*doc);
    const double parse = ms_since(start);

    start = Clock::now();
    bool all = true;
    for (const auto& [path, entry] : parsed->files) {
      if (!store->has(entry.hash)) {
        all = false;
        break;
      }
    }
    const double has = ms_since(start);
    if (!all) f.ok = false;

    // The floor of any presence test: one bare metadata query per blob path.
    start = Clock::now();
    for (const auto& [path, entry] : parsed->files) {
      struct stat st;
      if (::stat(store->blob_path(entry.hash).c_str(), &st) != 0) f.ok = false;
    }
    const double bare = ms_since(start);

    if (round < 0) continue;
    f.fetch_ms.push_back(fetch);
    f.check_ms.push_back(check);
    f.parse_ms.push_back(parse);
    f.has_ms.push_back(has);
    f.stat_ms.push_back(bare);
  }
  co_return f;
}

}  // namespace

int main() {
  tess::test::TempDir dir;
  tess::Runtime runtime(2, 2);
  auto store = *tess::Store::open(dir / "store", runtime.blocking());

  std::mt19937_64 rng(20240611);
  tess::Files build{"build-2024.06.11-7f3a9c", {}};
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string bytes = fmt::format("file {} of the build\n", i);
    auto stored = runtime.block_on(store->put(bytes));
    build.files.emplace(make_path(i, rng), tess::FileEntry{*stored, bytes.size()});
  }
  const std::string document = *tess::write_files(build);
  tess::test::write_file(dir / "client.json", document);

  tess::test::GameServer server;
  server.serve("/files.json", tess::test::Reply::ok(document, "application/json"));
  auto net = *tess::Net::create(server.origin());
  auto client = std::make_shared<tess::Client>(dir / "client.json", net, store);

  auto f = runtime.block_on(measure(net, client, store, &build));
  if (!f.ok) {
    std::fprintf(stderr, "the check or the request did not go as expected\n");
    return 2;
  }
  if (server.requests().size() != server.requests_for("/files.json").size()) {
    std::fprintf(stderr, "the up-to-date check downloaded files\n");
    return 2;
  }

  const double fetch = median(f.fetch_ms);
  const double check = median(f.check_ms);
  const double ratio = check / fetch;
  const bool check_pass = ratio <= 1.5;
  fmt::print("files.json: {} entries, {:.1f} KiB; {} rounds, medians\n", kFiles,
             document.size() / 1024.0, kRounds);
  fmt::print("  lone fetch_document          {:7.3f} ms\n", fetch);
  fmt::print("  up-to-date refresh_build     {:7.3f} ms  ratio {:.2f} (limit 1.50)  {}\n", check,
             ratio, check_pass ? "PASS" : "FAIL");
  // The check reads an unchanged document only once, so a lone parse is shown for scale.
  fmt::print(
      "    a lone parse_files         {:7.3f} ms  (not repeated while the document is "
      "unchanged)\n",
      median(f.parse_ms));
  fmt::print("    a lone pass of {} has()  {:7.3f} ms  ({:.2f} us each)\n", kFiles,
             median(f.has_ms), median(f.has_ms) * 1000 / kFiles);
  // Every listed file must be looked for on the disk, so a check can never cost less than the
  // request plus these queries.
  const double floor = (fetch + median(f.stat_ms)) / fetch;
  fmt::print(
      "    {} bare stat() calls     {:7.3f} ms  ({:.2f} us each; floor of the ratio {:.2f})\n",
      kFiles, median(f.stat_ms), median(f.stat_ms) * 1000 / kFiles, floor);

  // Parse speed of the same bytes: the strict reader beside a plain DOM parse.
  std::vector<double> strict_s, dom_s;
  for (int round = 0; round < 31; ++round) {
    auto start = Clock::now();
    auto parsed = tess::parse_files(document);
    strict_s.push_back(ms_since(start));
    if (!parsed) return 2;
    start = Clock::now();
    auto j = nlohmann::json::parse(document);
    dom_s.push_back(ms_since(start));
    if (j.size() != 2) return 2;
  }
  const double mb = document.size() / 1e6;
  const double strict_mbs = mb / (median(strict_s) / 1000);
  const double dom_mbs = mb / (median(dom_s) / 1000);
  const bool parse_pass = strict_mbs >= dom_mbs;
  fmt::print("  parse: strict {:.1f} MB/s, nlohmann DOM {:.1f} MB/s, ratio {:.2f}  {}\n",
             strict_mbs, dom_mbs, strict_mbs / dom_mbs, parse_pass ? "PASS" : "FAIL");
  return check_pass && parse_pass ? 0 : 1;
}

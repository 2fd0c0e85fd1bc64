// Speed of the private origin's request handler on the asset route beside the asset cache it
// stands in front of, measured in the same run:
//   handle_request for "GET /assets/v1/s.<stamp>/<path>" on 2,000 stored, listed assets (60%
//   2-16 KiB, 35% 16-256 KiB, 5% 256 KiB-2 MiB), 64 in flight on the runtime, against get_asset
//   with the same stamp (foreground) on the same assets with the same concurrency; goal >= 0.7x
//   the throughput. Also prints the median and 99th-percentile duration of one request, under
//   that load and one at a time, for both.
//
//   build/bench/routing_bench            (or: routing_bench <rounds>, default 5)
//
// No network is used: the Shell comes from startup() over a temporary data directory and an
// empty seed, the manifest is a local copy and the origin is a closed port.
// Exit status 1 when the ratio misses its goal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "game/assets.h"
#include "bench_support.h"
#include "app/lib.h"
#include "game/protocol.h"
#include "published_manifest.h"
#include "base/runtime.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using bench::Blob;
using bench::quantile;
using bench::seconds;

constexpr unsigned kSeed = 20240611;
constexpr unsigned kBlockingThreads = 2;
constexpr unsigned kInFlight = 64;
constexpr const char* kStamp = "bench";
constexpr const char* kClosedPort = "http://127.0.0.1:1";

// One pass over the blobs shared by the loops of a run: the next index to take and, per index,
// the duration of its request in microseconds.
struct Pass {
  explicit Pass(std::size_t n) : micros(n) {}
  std::atomic<std::size_t> next{0};
  std::vector<double> micros;
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Task<void> request_loop(std::shared_ptr<Shell> shell, const std::vector<Blob>* blobs, Pass* pass) {
  for (std::size_t i = pass->next++; i < blobs->size(); i = pass->next++) {
    const Blob& blob = (*blobs)[i];
    // Built before the call: a braced temporary among a coroutine's arguments is miscompiled.
    Request request;
    request.method = "GET";
    request.target = blob.target;
    auto start = Clock::now();
    Response response = co_await handle_request(shell, std::move(request));
    pass->micros[i] = micros_since(start);
    if (response.status != 200 || response.body.size() != blob.bytes.size()) std::abort();
  }
}

Task<void> asset_loop(Assets* assets, const std::vector<Blob>* blobs, Pass* pass) {
  for (std::size_t i = pass->next++; i < blobs->size(); i = pass->next++) {
    const Blob& blob = (*blobs)[i];
    auto start = Clock::now();
    auto result =
        co_await assets->get_asset(blob.path, std::string(kStamp), AssetMode::kForeground);
    pass->micros[i] = micros_since(start);
    if (result.kind != AssetResult::Kind::kFound || result.bytes.size() != blob.bytes.size()) {
      std::abort();
    }
  }
}

struct Side {
  double best_seconds = 1e300;
  std::vector<double> loaded;  // per-request microseconds, 64 in flight, every round
  std::vector<double> alone;   // per-request microseconds, one at a time
};

std::string latency(const std::vector<double>& micros) {
  return fmt::format("median {:.0f} us, p99 {:.0f} us", quantile(micros, 0.5),
                     quantile(micros, 0.99));
}

int run(int rounds) {
  Runtime rt(2, kBlockingThreads);
  const auto blobs = bench::make_blobs(kSeed, kStamp);
  std::uint64_t total_bytes = 0;
  for (const auto& b : blobs) total_bytes += b.bytes.size();

  test::TempDir dir;
  std::shared_ptr<Shell> shell = bench::start_shell(rt, dir, kClosedPort);
  if (!shell) return 2;
  if (!rt.block_on(put_all(shell->store.get(), &blobs))) std::abort();
  std::map<std::string, std::string> files;
  for (const auto& b : blobs) files[b.path] = b.hash;
  test::PublishedManifest::build(kStamp, files).write_copies(dir / "data" / "assets" / "manifests");

  Side routed, direct;
  auto by_request = [&](unsigned in_flight, std::vector<double>* out) {
    Pass pass(blobs.size());
    bench::run_loops(rt, in_flight, [&] { return request_loop(shell, &blobs, &pass); });
    out->insert(out->end(), pass.micros.begin(), pass.micros.end());
  };
  auto by_assets = [&](unsigned in_flight, std::vector<double>* out) {
    Pass pass(blobs.size());
    bench::run_loops(rt, in_flight, [&] { return asset_loop(shell->assets.get(), &blobs, &pass); });
    out->insert(out->end(), pass.micros.begin(), pass.micros.end());
  };
  // Loads the manifest and verifies every blob once: both sides then take the trusted path.
  std::vector<double> warm;
  by_assets(kInFlight, &warm);
  by_request(kInFlight, &warm);

  for (int r = 0; r < rounds; ++r) {
    auto timed_request = [&] { by_request(kInFlight, &routed.loaded); };
    auto timed_assets = [&] { by_assets(kInFlight, &direct.loaded); };
    if (r % 2 == 0) routed.best_seconds = std::min(routed.best_seconds, seconds(timed_request));
    direct.best_seconds = std::min(direct.best_seconds, seconds(timed_assets));
    if (r % 2 == 1) routed.best_seconds = std::min(routed.best_seconds, seconds(timed_request));
  }
  by_request(1, &routed.alone);
  by_assets(1, &direct.alone);

  const double ratio = direct.best_seconds / routed.best_seconds;
  const bool pass = ratio >= 0.7;
  fmt::print(
      "routing benchmark: best of {} rounds; runtime of 2 workers, {} blocking threads\n"
      "{} stored, listed assets ({:.1f} MB), {} in flight\n\n",
      rounds, kBlockingThreads, blobs.size(), total_bytes / 1e6, kInFlight);
  fmt::print("handle_request:  {:.0f} MB/s, {:.0f} requests/s\n",
             total_bytes / routed.best_seconds / 1e6, blobs.size() / routed.best_seconds);
  fmt::print("get_asset alone: {:.0f} MB/s, {:.0f} requests/s\n",
             total_bytes / direct.best_seconds / 1e6, blobs.size() / direct.best_seconds);
  fmt::print("one request, {} in flight: handle_request {}; get_asset {}\n", kInFlight,
             latency(routed.loaded), latency(direct.loaded));
  fmt::print("one request, one at a time: handle_request {}; get_asset {}\n\n",
             latency(routed.alone), latency(direct.alone));
  fmt::print("{} handle_request vs get_asset throughput: ratio {:.2f}, goal >= 0.7\n",
             pass ? "PASS" : "FAIL", ratio);
  return pass ? 0 : 1;
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return tess::run(rounds);
}

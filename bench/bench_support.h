// Small helpers the benchmarks share: timing, medians and quantiles, the blob set of mixed sizes
// and loops of tasks run side by side on the runtime.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/lib.h"
#include "published_manifest.h"
#include "base/runtime.h"
#include "store/store.h"
#include "test_support.h"

namespace tess::bench {

using Seconds = std::chrono::duration<double>;

// How long f() took, in seconds.
template <class F>
double seconds(F&& f) {
  auto start = Clock::now();
  f();
  return Seconds(Clock::now() - start).count();
}

// The value below which `q` of `v` lies (nearest rank). REQUIRES: v is not empty.
inline double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// The middle value of `v` (the upper one of the two middle values of an even count).
// REQUIRES: v is not empty.
inline double median(std::vector<double> v) {
  return quantile(std::move(v), 0.5);
}

// One blob of the benchmark set: its bytes, content hash, asset path and request target.
struct Blob {
  Bytes bytes;
  std::string hash;
  std::string path;    // "assets/img/NNNN.webp"
  std::string target;  // the path's request target under `stamp` (make_blobs)
};

// 60% of 2-16 KiB, 35% of 16-256 KiB, 5% of 256 KiB-2 MiB, in a shuffled order; the same bytes
// for the same seed.
inline std::vector<Blob> make_blobs(unsigned seed, const std::string& stamp) {
  const auto sizes = test::mixed_sizes(seed);
  std::vector<Blob> blobs;
  unsigned n = 0;
  for (auto size : sizes) {
    Blob b{test::random_bytes(size, seed + ++n), {}, fmt::format("assets/img/{:04}.webp", n), {}};
    b.hash = content_hash(b.bytes);
    b.target = test::asset_url(stamp, b.path);
    blobs.push_back(std::move(b));
  }
  return blobs;
}

// Stores every blob; false if a put fails or names another hash.
inline Task<bool> put_all(Store* store, const std::vector<Blob>* blobs) {
  for (const auto& b : *blobs) {
    auto hash = co_await store->put(b.bytes);
    if (!hash || *hash != b.hash) co_return false;
  }
  co_return true;
}

// The program's core as startup() makes it, over the data directory "<dir>/data" and an empty
// seed, against the game server at `origin`, with the background prefetch held off; none, after
// printing why, if startup fails.
inline std::shared_ptr<Shell> start_shell(Runtime& rt, const test::TempDir& dir,
                                          std::string origin) {
  std::filesystem::create_directories(dir / "res" / "seed");
  StartupOptions options;
  options.data_dir = dir / "data";
  options.resource_dir = dir / "res";
  options.origin = std::move(origin);
  options.prefetch.initial_delay = std::chrono::hours(1);
  auto started = startup(rt, options);
  if (!started) {
    fmt::print(stderr, "startup failed: {}\n", started.error().text);
    return nullptr;
  }
  return *started;
}

// Runs `in_flight` copies of a loop task at once on the runtime and waits for all of them.
inline void run_loops(Runtime& rt, unsigned in_flight, const std::function<Task<void>()>& loop) {
  std::vector<std::shared_ptr<SharedResult<bool>>> running;
  auto wrap = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  for (unsigned k = 0; k < in_flight; ++k) {
    running.push_back(spawn_shared(rt.executor(), wrap(loop())));
  }
  for (auto& r : running) {
    if (!rt.block_on(r->wait())) std::abort();
  }
}

}  // namespace tess::bench

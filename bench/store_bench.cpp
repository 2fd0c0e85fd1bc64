// Throughput of the blob store beside plain file operations doing the same disk work, measured
// in the same run on the same 2,000 blobs of mixed sizes.
//
//   build/bench/store_bench            (or: store_bench <rounds>, default 3)
//
// Each figure is the best of several rounds; project and reference rounds alternate so that
// both see the same state of the page cache and of disk write-back. "One at a time" runs each
// operation after the previous one finished, on both sides; "in flight" keeps as many
// operations going as the store's blocking pool has threads, and the reference uses as many
// threads.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "bench_support.h"
#include "base/runtime.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using bench::Blob;
using bench::seconds;

constexpr unsigned kSeed = 20240611;
constexpr unsigned kBlockingThreads = 2;
constexpr unsigned kManyInFlight = 16;

// ---- The reference: plain file operations, written as anyone would. ----

std::string plain_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat st;
  if (::fstat(fd, &st) != 0) std::abort();
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

void plain_write(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void sha256(std::string_view bytes, unsigned char* digest) {
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

// Runs body(i) for every i in [0, n) on `threads` threads taking the next index in turn.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) body(i);
    });
  }
  for (auto& t : pool) t.join();
}

// ---- The project's side: tasks on the runtime. ----

// Gets blobs [next, n) one after the other, taking the next index in turn; adds up their sizes.
Task<void> get_loop(Store* store, const std::vector<Blob>* blobs, std::atomic<std::size_t>* next,
                    std::atomic<std::uint64_t>* total) {
  for (std::size_t i = (*next)++; i < blobs->size(); i = (*next)++) {
    auto bytes = co_await store->get((*blobs)[i].hash);
    if (!bytes) std::abort();
    *total += bytes->size();
  }
}

Task<void> put_loop(Store* store, const std::vector<Blob>* blobs, std::atomic<std::size_t>* next) {
  for (std::size_t i = (*next)++; i < blobs->size(); i = (*next)++) {
    auto hash = co_await store->put((*blobs)[i].bytes);
    if (!hash || *hash != (*blobs)[i].hash) std::abort();
  }
}

// The reference's whole-file reads, each sent to the blocking pool as the store's reads are.
Task<void> pool_read_loop(BlockingPool* pool, std::vector<fs::path>* paths,
                          std::atomic<std::size_t>* next, std::atomic<std::uint64_t>* total) {
  for (std::size_t i = (*next)++; i < paths->size(); i = (*next)++) {
    auto job = [path = (*paths)[i]] { return plain_read(path); };
    auto bytes = co_await run_blocking(*pool, std::move(job));
    if (!bytes) std::abort();
    *total += bytes->size();
  }
}

struct Measurement {
  std::string name;
  double goal;             // 0: shown for information, no goal
  double project = 1e300;  // best time, seconds
  double reference = 1e300;

  // Times one round of each side, the side that goes first alternating between rounds.
  template <class P, class R>
  void round(int r, P&& project_side, R&& reference_side) {
    if (r % 2 == 0) project = std::min(project, seconds(project_side));
    reference = std::min(reference, seconds(reference_side));
    if (r % 2 == 1) project = std::min(project, seconds(project_side));
  }
  double ratio() const { return reference / project; }
};

// Microseconds for one no-op job sent to the blocking pool and awaited, one at a time.
Task<void> round_trips(BlockingPool* pool, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await run_blocking(*pool, [] { return 0; });
    if (!r) std::abort();
  }
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  using namespace tess;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto blobs = bench::make_blobs(kSeed, "bench");
  std::uint64_t total_bytes = 0;
  for (auto& b : blobs) total_bytes += b.bytes.size();
  fmt::print(
      "store benchmark: {} blobs, {:.1f} MB (60% 2-16 KiB, 35% 16-256 KiB, 5% 256 KiB-2 MiB, seed "
      "{}); best of {} rounds; store on {} blocking threads\n",
      blobs.size(), total_bytes / 1e6, kSeed, rounds, kBlockingThreads);

  test::TempDir dir;
  Runtime rt(2, kBlockingThreads);
  const fs::path root = dir / "store";
  const fs::path ref = dir / "reference";
  const fs::path named = dir / "named";

  auto fresh_dirs = [&] {
    for (const auto& d : {root, ref, named}) {
      fs::remove_all(d);
      fs::create_directories(d / "tmp");
      fs::create_directories(d / "blobs");
    }
    ::sync();  // write-back of the previous round must not land in this one
  };
  auto open_store = [&] {
    auto store = Store::open(root, rt.blocking());
    if (!store) std::abort();
    return *store;
  };
  auto ref_path = [&](const Blob& b) { return ref / "blobs" / b.hash; };
  std::vector<fs::path> ref_paths;
  for (const auto& b : blobs) ref_paths.push_back(ref_path(b));

  double trip = seconds([&] { rt.block_on(round_trips(&rt.blocking(), 2000)); }) / 2000;

  struct Mode {
    unsigned in_flight;  // store operations going at once
    unsigned threads;    // reference threads
  };
  std::vector<Measurement> results;
  for (Mode m : {Mode{1, 1}, Mode{kBlockingThreads, kBlockingThreads},
                 Mode{kManyInFlight, kBlockingThreads}}) {
    const unsigned in_flight = m.in_flight;
    const std::string mode = in_flight == 1
                                 ? "one at a time"
                                 : fmt::format("{} in flight vs {} threads", in_flight, m.threads);
    Measurement put{fmt::format("put ({})", mode), 0.8};
    Measurement put_named{fmt::format("  put vs writes named by SHA-256 ({})", mode), 0};
    Measurement first{fmt::format("first verified get ({})", mode), 0.85};
    Measurement again{fmt::format("repeated get ({})", mode), 0.9};
    Measurement again_pool{fmt::format("  repeated get vs reads sent to the pool ({})", mode), 0};
    std::atomic<std::uint64_t> sink{0};

    for (int r = 0; r < rounds; ++r) {
      fresh_dirs();
      auto store = open_store();
      // The store hashes each blob, creates its fan-out directory, writes a temporary file and
      // renames it; the reference writes a temporary file and renames it.
      auto store_puts = [&] {
        std::atomic<std::size_t> next{0};
        bench::run_loops(rt, in_flight, [&] { return put_loop(store.get(), &blobs, &next); });
      };
      put.round(r, store_puts, [&] {
        parallel_for(blobs.size(), m.threads, [&](std::size_t i) {
          auto tmp = ref / "tmp" / blobs[i].hash;
          plain_write(tmp, blobs[i].bytes);
          fs::rename(tmp, ref_path(blobs[i]));
        });
      });
      // For information: the same reference, naming each file by its hash as the store must.
      put_named.project = put.project;
      put_named.reference = std::min(put_named.reference, seconds([&] {
                                       parallel_for(blobs.size(), m.threads, [&](std::size_t i) {
                                         unsigned char digest[EVP_MAX_MD_SIZE];
                                         sha256(blobs[i].bytes, digest);
                                         auto name =
                                             fmt::format("{:02x}{:02x}{:02x}{:02x}.{}", digest[0],
                                                         digest[1], digest[2], digest[3], i);
                                         plain_write(named / "tmp" / name, blobs[i].bytes);
                                         fs::rename(named / "tmp" / name, named / "blobs" / name);
                                       });
                                     }));

      // A freshly opened store has verified nothing, so its first get hashes every blob.
      store = open_store();
      auto store_gets = [&] {
        std::atomic<std::size_t> next{0};
        bench::run_loops(rt, in_flight,
                         [&] { return get_loop(store.get(), &blobs, &next, &sink); });
      };
      first.round(r, store_gets, [&] {
        parallel_for(blobs.size(), m.threads, [&](std::size_t i) {
          unsigned char digest[EVP_MAX_MD_SIZE];
          sha256(plain_read(ref_path(blobs[i])), digest);
          sink += digest[0];
        });
      });

      // Every blob's mark is now known and unchanged: nothing is hashed.
      again.round(r, store_gets, [&] {
        parallel_for(blobs.size(), m.threads,
                     [&](std::size_t i) { sink += plain_read(ref_path(blobs[i])).size(); });
      });
      // For information: the same reads, each sent to the blocking pool and awaited as the
      // store's are. What is left between this and the store is the store's own cost.
      again_pool.project = again.project;
      again_pool.reference =
          std::min(again_pool.reference, seconds([&] {
                     std::atomic<std::size_t> next{0};
                     bench::run_loops(rt, in_flight, [&] {
                       return pool_read_loop(&rt.blocking(), &ref_paths, &next, &sink);
                     });
                   }));
    }
    if (sink == 0) std::abort();
    for (auto* x : {&put, &put_named, &first, &again, &again_pool}) results.push_back(*x);
  }

  fmt::print("\n{:<64} {:>10} {:>14} {:>6} {:>5}\n", "measurement", "store MB/s", "reference MB/s",
             "ratio", "goal");
  for (auto& m : results) {
    fmt::print("{:<64} {:>10.0f} {:>14.0f} {:>6.2f} {:>5}\n", m.name, total_bytes / m.project / 1e6,
               total_bytes / m.reference / 1e6, m.ratio(),
               m.goal > 0 ? fmt::format("{:.2f}", m.goal) : "-");
  }
  fmt::print("\nblocking-pool round trip of a no-op job, one at a time: {:.1f} us\n\n", trip * 1e6);
  bool all = true;
  for (auto& m : results) {
    if (m.goal == 0) continue;
    bool pass = m.ratio() >= m.goal;
    all = all && pass;
    fmt::print("{} {}: ratio {:.2f}, goal >= {:.2f}\n", pass ? "PASS" : "FAIL", m.name, m.ratio(),
               m.goal);
  }
  return all ? 0 : 1;
}

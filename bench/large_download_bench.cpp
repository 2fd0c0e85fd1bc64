// Memory of the program while it downloads, verifies, stores and serves very large assets:
//   a. one asset of SIZE MB sent with its length,
//   b. one asset of SIZE MB sent in chunks (no length announced),
//   c. 12 assets of PARALLEL MB each at once (the fetcher's 12 permits),
// each asked for through the private origin's request handler as the window asks (the body taken
// as its file where it is one) and read to its end in 64 KiB pieces, as the web view reads it; the
// bytes read are hashed and checked against the manifest. Printed per case: the program's peak
// resident memory above its idle figure (VmHWM, counted again from the start of the case) beside
// the size of what was downloaded (goal: under 150 MB above idle), and the time beside curl
// writing the same answers to files (`curl -o`, 12 at once with --parallel) that are then read
// back and hashed in the same pieces, measured in the same run, as a ratio.
//
//   build/bench/large_download_bench [SIZE_MB [PARALLEL_MB]]     (defaults 1024 and 256)
//
// The game server runs in a child process (so its memory is not counted), on 127.0.0.1, making
// each asset's bytes as it sends them. Needs about SIZE * 2 + PARALLEL * 12 MB of free disk in the
// temporary folder. Exit status 1 when a case misses its goal or a body does not match.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <httplib.h>

#include "game/assets.h"
#include "bench_support.h"
#include "child_process.h"
#include "app/lib.h"
#include "game/protocol.h"
#include "published_manifest.h"
#include "base/runtime.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStamp = "large";
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kReadPiece = 64 << 10;
constexpr double kGoalMb = 150;

// One asset of the benchmark: `mib` pieces of one MiB, each the shared random block with its
// first 16 bytes naming the asset and the piece, so every asset and every piece differs.
struct BigAsset {
  std::string path;
  unsigned id = 0;
  std::size_t mib = 0;
  bool chunked = false;
  std::string hash;
};

void fill_piece(const Bytes& block, unsigned id, std::size_t index, char* out) {
  std::memcpy(out, block.data(), block.size());
  const std::uint64_t words[2] = {id, index};
  std::memcpy(out, words, sizeof words);
}

std::string hash_of(const Bytes& block, const BigAsset& a) {
  ContentHasher hasher;
  Bytes piece(kMiB, '\0');
  for (std::size_t i = 0; i < a.mib; ++i) {
    fill_piece(block, a.id, i, piece.data());
    hasher.update(piece);
  }
  return hasher.finish();
}

// The game server of the child process: the manifest's documents and the assets, made as sent.
// Writes its port to `port_fd`, then serves until killed.
[[noreturn]] void serve(const Bytes& block, const std::vector<BigAsset>& assets,
                        const std::map<std::string, Bytes>& documents, int port_fd) {
  httplib::Server server;
  // A thread per connection: the program keeps its 12 open between downloads while curl opens
  // 12 more.
  server.new_task_queue = [] { return new httplib::ThreadPool(40); };
  for (const auto& [url, body] : documents) {
    server.Get(url, [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
  for (const auto& a : assets) {
    server.Get(test::asset_url(kStamp, a.path), [&block, &a](const httplib::Request&,
                                                             httplib::Response& res) {
      auto piece = std::make_shared<Bytes>(kMiB, '\0');
      if (a.chunked) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [&block, &a, piece](std::size_t offset, httplib::DataSink& sink) {
              const std::size_t index = offset / kMiB;
              if (index >= a.mib) {
                sink.done();
                return true;
              }
              fill_piece(block, a.id, index, piece->data());
              return sink.write(piece->data(), kMiB);
            });
      } else {
        res.set_content_provider(
            a.mib * kMiB, "application/octet-stream",
            [&block, &a, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              const std::size_t index = offset / kMiB, within = offset % kMiB;
              fill_piece(block, a.id, index, piece->data());
              return sink.write(piece->data() + within, std::min(length, kMiB - within));
            });
      }
    });
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(2);
  ::close(port_fd);
  server.listen_after_bind();
  std::_Exit(0);
}

// Asks for `a` through the request handler as the window does and reads the body to its end in
// the web view's pieces; true if it came whole with the manifest's hash.
Task<bool> load(std::shared_ptr<Shell> shell, const BigAsset* a) {
  Request request{"GET", test::asset_url(kStamp, a->path), {}, {}};
  request.accepts_file_body = true;
  Response response = co_await handle_request(shell, std::move(request));
  if (response.status != 200) co_return false;
  ContentHasher hasher;
  std::uint64_t read = 0;
  if (!response.file) {
    hasher.update(response.body);
    read = response.body.size();
  } else {
    std::vector<char> piece(kReadPiece);
    for (;;) {
      // A blocking read, as the web view's are; from the system's cache.
      const auto n = response.file->read_at(read, piece.data(), piece.size());
      if (n < 0) co_return false;
      if (n == 0) break;
      hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
      read += static_cast<std::uint64_t>(n);
    }
  }
  co_return read == a->mib* kMiB&& hasher.finish() == a->hash;
}

double mb(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// Reads the file at `path` in the web view's pieces and hashes it; its hash, or empty.
std::string hash_file(const fs::path& path) {
  auto file = open_blob_file(path);
  if (!file) return {};
  ContentHasher hasher;
  std::vector<char> piece(kReadPiece);
  for (std::uint64_t read = 0;;) {
    const auto n = file->read_at(read, piece.data(), piece.size());
    if (n < 0) return {};
    if (n == 0) break;
    hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    read += static_cast<std::uint64_t>(n);
  }
  return hasher.finish();
}

// The reference: `curl -o` of every asset of `batch` at once into `dir`, then each file read back
// and hashed as the program's bodies are; seconds, or a negative number if a download failed or
// a file has another hash.
double curl_reference(const std::string& origin, const std::vector<const BigAsset*>& batch,
                      const fs::path& dir) {
  std::string command = "curl -s -f --no-progress-meter";
  for (const auto* a : batch) {
    command += fmt::format(" -o '{}' '{}{}'", (dir / fmt::format("curl-{}", a->id)).string(),
                           origin, test::asset_url(kStamp, a->path));
  }
  if (batch.size() > 1) command += " --parallel --parallel-max 12";
  int status = 0;
  const double taken = bench::seconds([&] {
    status = std::system(command.c_str());
    for (const auto* a : batch) {
      if (hash_file(dir / fmt::format("curl-{}", a->id)) != a->hash) status = -1;
    }
  });
  for (const auto* a : batch) fs::remove(dir / fmt::format("curl-{}", a->id));
  return status == 0 ? taken : -1;
}

int run(std::size_t size_mib, std::size_t parallel_mib) {
  // Everything the child needs is made before any thread exists: the process forks after.
  const Bytes block = test::random_bytes(kMiB, 20261214);
  std::vector<BigAsset> assets;
  assets.push_back({"video/intro.webm", 1, size_mib, false, {}});
  assets.push_back({"levels/pack.bin", 2, size_mib, true, {}});
  for (unsigned k = 0; k < 12; ++k) {
    assets.push_back({fmt::format("music/track{:02}.ogg", k), 10 + k, parallel_mib, false, {}});
  }
  fmt::print("hashing {} assets ({} MB) for the manifest ...\n", assets.size(),
             2 * size_mib + 12 * parallel_mib);
  std::fflush(stdout);
  std::map<std::string, std::string> files;
  for (auto& a : assets) {
    a.hash = hash_of(block, a);
    files[a.path] = a.hash;
  }
  const auto manifest = test::PublishedManifest::build(kStamp, files);
  std::map<std::string, Bytes> documents{{manifest.index_url(), manifest.index_document}};
  for (const auto& [name, body] : manifest.shards) documents[manifest.shard_url(name)] = body;

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 2;
  const pid_t server_pid = ::fork();
  if (server_pid < 0) return 2;
  if (server_pid == 0) {
    ::close(pipe_fds[0]);
    serve(block, assets, documents, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  int port = 0;
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port || port <= 0) return 2;
  ::close(pipe_fds[0]);
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);

  int exit_code = 0;
  {
    Runtime rt;
    test::TempDir dir;
    std::shared_ptr<Shell> shell = bench::start_shell(rt, dir, origin);
    if (!shell) return 2;
    // Idle: started, the manifest loaded; then a few seconds for the start's own work to settle.
    (void)rt.block_on(shell->assets->lookup_asset(kStamp, assets[0].path));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto idle = test::process_memory(::getpid());
    if (!idle) return 2;
    fmt::print("program idle: {:.0f} MB resident\n\n", mb(idle->rss_kib));

    struct Case {
      std::string name;
      std::vector<const BigAsset*> batch;
    };
    std::vector<Case> cases = {{fmt::format("{} MB, with its length", size_mib), {&assets[0]}},
                               {fmt::format("{} MB, in chunks", size_mib), {&assets[1]}},
                               {fmt::format("12 x {} MB at once", parallel_mib), {}}};
    for (std::size_t k = 2; k < assets.size(); ++k) cases[2].batch.push_back(&assets[k]);

    for (const auto& c : cases) {
      std::size_t total_mib = 0;
      for (const auto* a : c.batch) total_mib += a->mib;
      if (!test::reset_peak_memory(::getpid())) {
        fmt::print(stderr, "cannot reset the peak memory count (clear_refs)\n");
        return 2;
      }
      bool whole = true;
      const double taken = bench::seconds([&] {
        std::vector<std::shared_ptr<SharedResult<bool>>> running;
        for (const auto* a : c.batch)
          running.push_back(spawn_shared(rt.executor(), load(shell, a)));
        for (auto& r : running) whole = rt.block_on(r->wait()) && whole;
      });
      const auto after = test::process_memory(::getpid());
      if (!after) return 2;
      const double above = mb(after->hwm_kib - idle->rss_kib);
      // The assets are stored now: none of them is asked for again.
      for (const auto* a : c.batch) fs::remove(shell->store->blob_path(a->hash));
      const double reference = curl_reference(origin, c.batch, dir.path());
      const bool met = whole && above < kGoalMb;
      if (!met) exit_code = 1;
      fmt::print("{}: {} MB downloaded, verified, stored and read back{}\n", c.name, total_mib,
                 whole ? "" : " -- A BODY DID NOT MATCH");
      fmt::print(
          "  program peak {:.0f} MB above idle ({:.3f} x the size downloaded; goal < {:.0f} "
          "MB): {}\n",
          above, above / static_cast<double>(total_mib), kGoalMb, met ? "met" : "MISSED");
      if (reference > 0) {
        fmt::print(
            "  time {:.2f} s ({:.0f} MB/s); curl -o and reading back {:.2f} s; ratio "
            "{:.2f}\n\n",
            taken, static_cast<double>(total_mib) / taken, reference, taken / reference);
      } else {
        fmt::print("  time {:.2f} s ({:.0f} MB/s); curl -o failed\n\n", taken,
                   static_cast<double>(total_mib) / taken);
      }
      std::fflush(stdout);
    }
  }
  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);
  return exit_code;
}

}  // namespace
}  // namespace tess

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t parallel_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  if (size_mib == 0 || parallel_mib == 0) {
    std::fprintf(stderr, "usage: large_download_bench [SIZE_MB [PARALLEL_MB]]\n");
    return 2;
  }
  return tess::run(size_mib, parallel_mib);
}

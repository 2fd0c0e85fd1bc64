// The fetcher against the curl command-line client, both fetching from the same scripted game
// server on 127.0.0.1 in the same run:
//   1. 2,000 files of mixed sizes (60% 2-16 KiB, 35% 16-256 KiB, 5% 256 KiB-2 MiB), fetch_file
//      with up to 12 in flight vs `curl --parallel --parallel-max 12`; wall-time ratio <= 1.1;
//   2. 300 small files one after the other vs one curl process over one kept-alive connection;
//      ratio <= 1.1;
//   3. CPU seconds of the fetcher's network thread per 100 MB fetched.
// Each side runs `rounds` times (argument 1, default 5), alternating, each round with a fresh
// fetcher or curl process; the best time of each side is compared.
//
// The comparison runs twice: against the in-process test game server, and against nginx serving
// the same files from a temporary directory (when nginx is installed). The test server answers
// with one blocking thread per connection and is slower than either client, so the nginx figures
// are the ones that show the client's own cost; the verdict is taken from them when available.
//
//   build/bench/net_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game_server.h"
#include "net/net.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using tess::Clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Totals shared by the fetch tasks of one run. It lives on the stack of the function that starts
// them and is reached by raw pointer, so that function must not return before its tasks are
// finished with it. The counts are atomic so that tasks ending at the same moment lose no update.
struct Counter {
  std::atomic<std::size_t> remaining;
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> bytes{0};
  tess::AsyncEvent done;
};

// The fetcher and the path are taken by value because the task runs on after the loop that spawned
// it has moved on. A failed fetch must count down `remaining` too, or the waiting side would never
// wake.
tess::Task<void> fetch_one(std::shared_ptr<tess::Net> net, std::string path, Counter* counter) {
  auto r = co_await net->fetch_file(std::move(path));
  if (r.has_value()) {
    counter->bytes += r->size();
  } else {
    ++counter->failed;
  }
  // This comes after the byte and failure counts, so they are complete when the event fires.
  // Exactly one task sees the count reach zero. With an empty path list no task would set the
  // event.
  if (--counter->remaining == 0) counter->done.set();
}

// Each fetch is awaited before the next begins, so there is never more than one in flight. A
// failure is counted and the loop goes on. `remaining` and `done` play no part here: the end of
// the task itself is the signal.
tess::Task<void> fetch_in_turn(std::shared_ptr<tess::Net> net, std::vector<std::string> paths,
                               Counter* counter) {
  for (auto& path : paths) {
    auto r = co_await net->fetch_file(path);
    if (r.has_value()) {
      counter->bytes += r->size();
    } else {
      ++counter->failed;
    }
  }
}

tess::Task<void> wait_done(Counter* counter) {
  co_await counter->done.wait();
}

// `bytes` counts the bodies of successful fetches only. `network_cpu` stays 0 for sequential runs,
// which do not measure it.
struct Run {
  double wall = 0;
  double network_cpu = 0;
  std::size_t bytes = 0;
};

// All paths at once; the fetcher's permits keep 12 in flight.
Run ours_parallel(tess::Runtime& runtime, const std::string& origin,
                  const std::vector<std::string>& paths) {
  // Created before the clock is read, so the set-up done in this call is not part of the wall
  // time.
  auto net = tess::Net::create(origin).value();
  Counter counter;
  // Must be set before the first spawn: an early task could otherwise count down from the wrong
  // number.
  counter.remaining = paths.size();
  auto cpu0 = net->network_cpu_time();
  auto t0 = Clock::now();
  for (const auto& p : paths) runtime.spawn(fetch_one(net, p, &counter));
  runtime.block_on(wait_done(&counter));
  // Braced initialisers are evaluated left to right, so the wall clock is read first and the CPU
  // reading adds nothing to it.
  Run run{seconds(Clock::now() - t0),
          std::chrono::duration<double>(net->network_cpu_time() - cpu0).count(), counter.bytes};
  if (counter.failed) fmt::print(stderr, "fetcher: {} fetches failed\n", counter.failed.load());
  return run;
}

Run ours_sequential(tess::Runtime& runtime, const std::string& origin,
                    const std::vector<std::string>& paths) {
  auto net = tess::Net::create(origin).value();
  Counter counter;
  auto t0 = Clock::now();
  runtime.block_on(fetch_in_turn(net, paths, &counter));
  Run run{seconds(Clock::now() - t0), 0, counter.bytes};
  if (counter.failed) fmt::print(stderr, "fetcher: {} fetches failed\n", counter.failed.load());
  return run;
}

// Runs curl with `args`; its wall time including process start.
double run_curl(const std::vector<std::string>& args) {
  // The pointers borrow from `args`, and the list ends with the null that execvp requires. It is
  // built before the fork, which leaves the child nothing to do but exec.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp("curl", argv.data());
    // Reached only if curl could not be started. _exit skips the exit handlers and buffered output
    // that the child copied from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double wall = seconds(Clock::now() - t0);
  // A time from a failed curl would make the ratio meaningless, so the whole benchmark ends. The
  // message shows the raw wait status: exit code 127 appears as 32512, which is 127 * 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "curl failed (status {})\n", status);
    std::exit(1);
  }
  return wall;
}

// Gives curl one url and output pair per path. Bodies go to /dev/null, so curl's time includes no
// disk writes. Paths start with a slash and are appended to the origin as they are.
void write_config(const std::string& file, const std::string& origin,
                  const std::vector<std::string>& paths) {
  std::ofstream out(file);
  for (const auto& p : paths) out << "url = \"" << origin << p << "\"\noutput = \"/dev/null\"\n";
}

// The limit is inclusive, and main repeats it for the exit status: change both together.
const char* verdict(double ratio) {
  return ratio <= 1.1 ? "PASS" : "FAIL";
}

// Binds with the port left at 0, so the system picks one, then reads the choice back with
// getsockname. The socket is closed again so that nginx can bind the same number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx serving `files` from a directory of its own, in the foreground, for as long as it lives.
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, const std::map<std::string, tess::Bytes>& files) {
    namespace fs = std::filesystem;
    for (const auto& [path, bytes] : files) {
      // The leading slash has to go: joining an absolute path would replace `dir / "www"` instead
      // of extending it. "/assets/v1/s.bench/0007.bin" becomes www/assets/v1/s.bench/0007.bin
      // under `dir`.
      fs::path file = dir / "www" / path.substr(1);
      fs::create_directories(file.parent_path());
      tess::test::write_file(file, bytes);
    }
    fs::create_directories(dir / "tmp");
    port_ = free_port();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before nginx starts. Doubled braces come out as single ones; {0} is the directory and {1}
    // the port.
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "user root;\nworker_processes 1;\nerror_log {0}/error.log;\npid {0}/nginx.pid;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
        "  keepalive_requests 100000;\n  keepalive_timeout 60;\n"
        "  client_body_temp_path {0}/tmp;\n  proxy_temp_path {0}/tmp;\n"
        "  fastcgi_temp_path {0}/tmp;\n  uwsgi_temp_path {0}/tmp;\n  scgi_temp_path {0}/tmp;\n"
        "  default_type application/octet-stream;\n"
        "  server {{ listen 127.0.0.1:{1}; root {0}/www; }}\n}}\n",
        dir.string(), port_);
    std::string prefix = dir.string(), conf = (dir / "nginx.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      // With "daemon off;" nginx stays in the foreground, so `pid_` remains the process that the
      // destructor has to stop.
      execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Polls for about 2 s at most, 200 tries 10 ms apart. If nginx is not installed the child
    // exits at once, the tries run out and `ok_` ends up false.
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(10ms);
    ok_ = accepts(port_);
  }
  ~Nginx() {
    // The guard matters after a failed fork: kill with -1 would signal every process this user may
    // signal. Waiting also reaps a child that has already exited.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Fetcher time divided by curl time: below 1 the fetcher was faster.
struct Verdict {
  double parallel_ratio;
  double sequential_ratio;
};

Verdict compare(const std::string& label, const std::string& origin,
                const std::vector<std::string>& all, const std::vector<std::string>& small,
                std::size_t total, int rounds, const tess::test::TempDir& dir) {
  const std::string all_cfg = (dir / "all.cfg").string();
  const std::string small_cfg = (dir / "small.cfg").string();
  write_config(all_cfg, origin, all);
  write_config(small_cfg, origin, small);
  // --fail turns an HTTP error into a non-zero exit, which run_curl treats as fatal. Without
  // --parallel, the second command takes its URLs one after the other.
  const std::vector<std::string> curl_parallel = {"curl",   "-s",         "--no-progress-meter",
                                                  "--fail", "--parallel", "--parallel-max",
                                                  "12",     "-K",         all_cfg};
  const std::vector<std::string> curl_sequential = {"curl", "-s", "--fail", "-K", small_cfg};

  fmt::print("\n== {} ({})\n", label, origin);
  tess::Runtime runtime(2);
  // Warm-up: both sides once, not counted.
  ours_parallel(runtime, origin, all);
  run_curl(curl_parallel);

  // Starting values above any real time. At least one round is needed: with none, both sides would
  // stay at 1e9 and the ratio of 1 would pass.
  double best_ours_par = 1e9, best_curl_par = 1e9, best_ours_seq = 1e9, best_curl_seq = 1e9;
  double network_cpu = 0;
  std::size_t network_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    Run par = ours_parallel(runtime, origin, all);
    if (par.bytes != total) fmt::print(stderr, "fetcher got {} of {} bytes\n", par.bytes, total);
    double cpar = run_curl(curl_parallel);
    Run seq = ours_sequential(runtime, origin, small);
    double cseq = run_curl(curl_sequential);
    fmt::print(
        "round {}: parallel fetcher {:.3f} s, curl {:.3f} s | sequential fetcher {:.3f} s, curl "
        "{:.3f} s | network thread {:.3f} s CPU\n",
        round + 1, par.wall, cpar, seq.wall, cseq, par.network_cpu);
    // The two minima of a ratio may come from different rounds.
    best_ours_par = std::min(best_ours_par, par.wall);
    best_curl_par = std::min(best_curl_par, cpar);
    best_ours_seq = std::min(best_ours_seq, seq.wall);
    best_curl_seq = std::min(best_curl_seq, cseq);
    // Unlike the wall times, CPU time and bytes are summed over all counted rounds, so the figure
    // is an average: 0.5 s for 1,000 MB prints as 0.050 s per 100 MB.
    network_cpu += par.network_cpu;
    network_bytes += par.bytes;
  }

  Verdict v{best_ours_par / best_curl_par, best_ours_seq / best_curl_seq};
  fmt::print("best of {} rounds\n", rounds);
  fmt::print("2,000 files, 12 in flight:  fetch_file {:.3f} s  curl {:.3f} s  ratio {:.2f}  {}\n",
             best_ours_par, best_curl_par, v.parallel_ratio, verdict(v.parallel_ratio));
  fmt::print("300 small files in turn:    fetch_file {:.3f} s  curl {:.3f} s  ratio {:.2f}  {}\n",
             best_ours_seq, best_curl_seq, v.sequential_ratio, verdict(v.sequential_ratio));
  fmt::print("network thread CPU:         {:.3f} s per 100 MB ({:.3f} s for {:.1f} MB)\n",
             network_cpu * 100e6 / static_cast<double>(network_bytes), network_cpu,
             network_bytes / 1e6);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // The file set.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> percent(0, 99);
  auto size_in = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  std::map<std::string, tess::Bytes> files;
  std::vector<std::string> all, small;
  std::size_t total = 0;
  // Long enough for every slice below: the last offset, 1999, plus the largest size, 2,097,152, is
  // 2,099,151, within the 2,101,248 bytes here. A shorter block would make substr cut files short
  // and `total` wrong.
  const tess::Bytes noise = tess::test::random_bytes(2 * 1024 * 1024 + 4096, 1);
  for (int i = 0; i < 2000; ++i) {
    int p = percent(rng);
    // Of the values 0 to 99, 0-59 give a small file, 60-94 a medium one and 95-99 a large one.
    std::size_t size = p < 60   ? size_in(2 * 1024, 16 * 1024)
                       : p < 95 ? size_in(16 * 1024, 256 * 1024)
                                : size_in(256 * 1024, 2 * 1024 * 1024);
    std::string path = fmt::format("/assets/v1/s.bench/{:04}.bin", i);
    // Distinct contents without generating 200 MB of random numbers.
    files[path] = noise.substr(static_cast<std::size_t>(i), size);
    all.push_back(path);
    // Takes the first 300 files of at most 16 KiB, in path order.
    if (size <= 16 * 1024 && small.size() < 300) small.push_back(path);
    total += size;
  }
  fmt::print("files: {}, {:.1f} MB in all; {} small files for the sequential run\n", all.size(),
             total / 1e6, small.size());

  tess::test::TempDir dir;
  Verdict v;
  {
    tess::test::GameServer server;
    server.serve_files(files);
    v = compare("test game server", server.origin(), all, small, total, rounds, dir);
  }
  {
    // Declared before `nginx`, so it is destroyed after it: the process has ended before its
    // directory goes.
    tess::test::TempDir nginx_dir;
    Nginx nginx(nginx_dir.path(), files);
    if (nginx.ok()) {
      // Replaces the verdict from the test game server, which stands only when nginx did not
      // start.
      v = compare("nginx", nginx.origin(), all, small, total, rounds, dir);
    } else {
      fmt::print("\nnginx could not be started: verdict from the test game server\n");
    }
  }
  return v.parallel_ratio <= 1.1 && v.sequential_ratio <= 1.1 ? 0 : 1;
}

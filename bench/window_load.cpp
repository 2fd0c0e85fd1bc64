// The window benchmark: one page fetches 2,000 stored assets (60% 2-16 KiB, 35% 16-256 KiB, 5%
// 256 KiB-2 MiB; about 220 MB) in the real web view, three ways in the same run:
//
//   tess-desktop   the program (tess-desktop-e2e) on tess://localhost/, assets from its store
//   nginx          the same page and files from nginx on 127.0.0.1, in webview_host
//   in-memory      the same page and files answered from memory by a bare tess:// handler in
//                  webview_host (the ceiling of this web view)
//
// A first run of the program downloads every asset from the benchmark's game server into the
// program's data directory (reported, not counted); the measured runs then load from the store.
// Each measured run is a fresh process; the three kinds take turns. Prints the median load time
// of each (the page's own clock, from the first request to the last body) and the ratios with
// their goals (<= 0.45 x nginx, <= 1.10 x in-memory).
//
// Memory, the program beside webview_host loading from nginx, each with the web view's own
// processes under it (web process, network process): resident before the load (the page asks
// "/api/ready" and waits, and the benchmark's server reads the figures while it waits), the peak
// during the load (VmHWM, counted again from "/api/ready" on), resident at the end of the load,
// and resident once the page has been quiet for 5 s. Goals: the program's peak <= 1.5 x the
// host's; after 5 s of quiet <= 1.2 x the host's and within 40 MB of its figure before the load.
// Ends with one line, "goals: ...", of the ratios to the in-memory handler and to the host with
// their goals (bench/run-window-bench --cores collects it from each core set). Exit status 0
// when every goal is met.
//
// With --audio, the audio benchmark instead (run_audio below): an <audio> element's time to
// "canplaythrough" for a 5 MB Ogg file from the program against nginx, and the memory for a
// 50 MB music file.
//
// Needs a display and a session bus:
//   bench/run-window-bench [BUILD_DIR] [--runs N] [--assets N] [--concurrency N]
//                          [--memory-piece N]   (the in-memory handler's bodies give at most N
//                                                bytes a read, as the program's do)
//   bench/run-window-bench [BUILD_DIR] --audio [RUNS [LOADS]]
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "game_content.h"
#include "game_server.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tess::Bytes;
using tess::Clock;
using tess::test::ChildProcess;

constexpr const char* kStamp = "bench1";

// Sizes and bytes of the asset set, the same on every run.
tess::test::FileContents make_assets(int count) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  auto between = [&next](std::uint64_t lo, std::uint64_t hi) {
    return lo + next() % (hi - lo + 1);
  };
  tess::test::FileContents assets;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t cls = next() % 100;
    std::size_t size = cls < 60   ? between(2 << 10, 16 << 10)
                       : cls < 95 ? between(16 << 10, 256 << 10)
                                  : between(256 << 10, 2 << 20);
    Bytes bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
      const std::uint64_t word = next();
      std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    assets[fmt::format("bench/{:02}/asset-{:04}.bin", i / 100, i)] = std::move(bytes);
  }
  return assets;
}

int free_port() {
  tess::test::GameServer probe;  // binds an ephemeral port and gives it back at once
  return probe.port();
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// nginx serving `root` on 127.0.0.1, in the foreground, for as long as it lives: one process
// without a master, so that stopping it leaves no worker behind. "/api/" goes to `api_origin`,
// as a game's backend would.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& root, const std::string& api_origin)
      : port_(free_port()) {
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "user root;\nmaster_process off;\nworker_processes 1;\nerror_log {0}/error.log;\npid "
        "{0}/nginx.pid;\n"
        "events {{ worker_connections 4096; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
        "  keepalive_requests 100000;\n  keepalive_timeout 60;\n"
        "  client_body_temp_path {0}/tmp;\n  proxy_temp_path {0}/tmp;\n"
        "  fastcgi_temp_path {0}/tmp;\n  uwsgi_temp_path {0}/tmp;\n  scgi_temp_path {0}/tmp;\n"
        "  types {{ text/html html; text/javascript js; application/json json; audio/ogg ogg; }}\n"
        "  default_type application/octet-stream;\n"
        "  server {{ listen 127.0.0.1:{1}; root {2};\n"
        "    location /api/ {{ proxy_pass {3}; }} }}\n}}\n",
        dir.string(), port_, root.string(), api_origin);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.string(), "-c",
                                 (dir / "nginx.conf").string(), "-g", "daemon off;"},
        tess::test::environment_with({}), dir / "nginx-output.txt");
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && process_->running() &&
           !tess::test::command_output(fmt::format("curl -sf -o /dev/null {}/index.html", url()))) {
      std::this_thread::sleep_for(20ms);
    }
  }
  bool ok() { return process_->running(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/index.html", port_); }

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// Resident memory of a window program and of the web view's processes under it, in KiB.
struct Footprint {
  long own = 0;      // the window program's own process
  long web = 0;      // its web processes (WebKitWebProcess), added up
  long network = 0;  // its network processes (WebKitNetworkProcess), added up
};

// The figures of one window program at the moments the benchmark compares.
struct Memory {
  Footprint before;  // resident when the page was about to start the load
  Footprint peak;    // the most resident from then to the end of the load (VmHWM)
  Footprint done;    // resident at the end of the load
  Footprint quiet;   // resident once the page has been quiet for kQuiet
};

constexpr auto kQuiet = 5s;

// The resident set (or, with `peak`, the high-water mark) of `pid` and of the web view's
// processes below it.
Footprint footprint(pid_t pid, bool peak) {
  auto figure = [peak](pid_t p) -> long {
    auto memory = tess::test::process_memory(p);
    return memory ? (peak ? memory->hwm_kib : memory->rss_kib) : 0;
  };
  Footprint f;
  f.own = figure(pid);
  for (const auto& [child, name] : tess::test::descendants_of(pid)) {
    if (name.starts_with("WebKitWebProces")) f.web += figure(child);
    if (name.starts_with("WebKitNetworkP")) f.network += figure(child);
  }
  return f;
}

// Starts the high-water marks of `pid` and of every process below it again from now.
void reset_peaks(pid_t pid) {
  tess::test::reset_peak_memory(pid);
  for (const auto& [child, name] : tess::test::descendants_of(pid)) {
    tess::test::reset_peak_memory(child);
  }
}

struct Load {
  double ms = 0;
  std::uint64_t bytes = 0;
  Memory memory;
};

std::optional<Load> parse_result(const std::string& text) {
  auto result = json::parse(text, nullptr, false);
  if (!result.is_object() || !result.contains("ms") || result.value("failed", 1) != 0) {
    fmt::print(stderr, "bad result: {}\n", text);
    return std::nullopt;
  }
  return Load{result["ms"].get<double>(), result["bytes"].get<std::uint64_t>(), {}};
}

class Bench {
 public:
  Bench(int count, int concurrency) : assets_(make_assets(count)), server_(TESS_E2E_PORT) {
    const fs::path page = TESS_BENCH_PAGE_DIR;
    tess::test::FileContents build;
    for (const char* name : {"index.html", "bench.js"})
      build[name] = tess::test::read_file(page / name);
    json list = {{"assets", json::array()}, {"concurrency", concurrency}};
    for (const auto& [path, bytes] : assets_) {
      list["assets"].push_back(fmt::format("/assets/v1/s.{}/{}", kStamp, path));
      total_ += bytes.size();
    }
    build["list.json"] = list.dump();
    for (const auto& [name, bytes] : build) tess::test::write_file(www() / name, bytes);
    for (const auto& [path, bytes] : assets_) {
      const fs::path file = www() / "assets" / "v1" / (std::string("s.") + kStamp) / path;
      fs::create_directories(file.parent_path());
      tess::test::write_file(file, bytes);
    }
    tess::test::publish_build(server_, "bench-1", build);
    tess::test::publish_assets(server_, kStamp, assets_);
    // The page's "/api/" calls reach this server through the program, or through nginx. While
    // the page waits for "/api/ready" nothing else happens in it: the figures before the load.
    server_.set_default([this](const tess::test::ReceivedRequest& r) {
      if (r.path() == "/api/ready") {
        std::lock_guard lk(mu_);
        if (subject_ > 0) {
          before_ = footprint(subject_, false);
          reset_peaks(subject_);
        }
      } else if (r.path() == "/api/done") {
        std::lock_guard lk(mu_);
        if (subject_ > 0) {
          peak_ = footprint(subject_, true);
          done_ = footprint(subject_, false);
        }
      }
      return tess::test::Reply::status(r.path().starts_with("/api/") ? 204 : 404);
    });
  }

  std::size_t count() const { return assets_.size(); }
  std::uint64_t total() const { return total_; }
  std::string origin() const { return server_.origin(); }
  fs::path www() const { return work_.path() / "www"; }
  fs::path work() const { return work_.path(); }

  // One run of the program; the page's result comes through "/api/done".
  std::optional<Load> program(Clock::duration limit) {
    const auto before = server_.requests_for("/api/done").size();
    ChildProcess program(
        {TESS_E2E_PROGRAM},
        tess::test::environment_with({{"HOME", home_.path().string()},
                                      {"XDG_DATA_HOME", (home_ / "data").string()},
                                      {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                      {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                      {"NO_AT_BRIDGE", "1"}}),
        work() / "program-output.txt");
    watch(program.pid());
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && program.running() &&
           server_.requests_for("/api/done").size() == before) {
      std::this_thread::sleep_for(5ms);
    }
    auto done = server_.requests_for("/api/done");
    if (done.size() == before) {
      fmt::print(stderr, "the program did not finish the load; its output:\n{}\n",
                 read_text(work() / "program-output.txt").value_or(""));
      return std::nullopt;
    }
    auto load = parse_result(done.back().body);
    if (load) load->memory = memory_after_quiet(program.pid());
    return load;
  }

  // One run of webview_host with `args`; the result comes through its standard output. The
  // memory figures are those of a page whose "/api/" calls reach this server (through nginx);
  // otherwise only `done` is known, read when the result arrived.
  std::optional<Load> host(const std::vector<std::string>& args, Clock::duration limit) {
    const fs::path out = work() / "host-output.txt";
    fs::remove(out);
    std::vector<std::string> argv = {TESS_WEBVIEW_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess host(argv, tess::test::environment_with({{"NO_AT_BRIDGE", "1"}}), out);
    watch(host.pid());
    const auto deadline = Clock::now() + limit;
    std::string text;
    while (Clock::now() < deadline && host.running()) {
      text = read_text(out).value_or("");
      for (const auto& line : tess::test::lines_of(text)) {
        if (!line.starts_with("done ")) continue;
        auto load = parse_result(line.substr(5));
        if (!load) return std::nullopt;
        {
          std::lock_guard lk(mu_);
          if (!done_) done_ = footprint(host.pid(), false);
        }
        load->memory = memory_after_quiet(host.pid());
        return load;
      }
      std::this_thread::sleep_for(5ms);
    }
    auto status = host.wait_exit(0s);
    fmt::print(stderr, "webview_host did not finish the load ({}); its output:\n{}\n",
               status ? tess::test::describe_wait_status(*status) : "still running", text);
    return std::nullopt;
  }

 private:
  // The figures from here on are those of `pid`.
  void watch(pid_t pid) {
    std::lock_guard lk(mu_);
    subject_ = pid;
    before_.reset();
    peak_.reset();
    done_.reset();
  }

  // What was measured of `pid` during the load, and its resident memory after kQuiet more.
  Memory memory_after_quiet(pid_t pid) {
    std::this_thread::sleep_for(kQuiet);
    std::lock_guard lk(mu_);
    Memory m;
    m.before = before_.value_or(Footprint{});
    m.peak = peak_.value_or(Footprint{});
    m.done = done_.value_or(Footprint{});
    m.quiet = footprint(pid, false);
    subject_ = 0;
    return m;
  }

  tess::test::FileContents assets_;
  std::uint64_t total_ = 0;
  tess::test::GameServer server_;
  tess::test::TempDir work_;
  tess::test::TempDir home_;
  std::mutex mu_;
  pid_t subject_ = 0;  // the window program being measured; guarded by mu_
  std::optional<Footprint> before_, peak_, done_;  // guarded by mu_
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median, in MB, of one figure over the runs.
template <class Pick>
double median_mb(const std::vector<Memory>& runs, Pick pick) {
  std::vector<double> v;
  for (const auto& m : runs) v.push_back(static_cast<double>(pick(m)) / 1024);
  return median(v);
}

void print_memory_rows(const char* who, const std::vector<Memory>& runs) {
  struct Row {
    const char* name;
    long Footprint::*member;
  };
  for (const Row row : {Row{"own process", &Footprint::own}, Row{"web process", &Footprint::web},
                        Row{"network process", &Footprint::network}}) {
    const auto m = row.member;
    fmt::print("  {:<14}{:<18}{:8.0f}{:8.0f}{:8.0f}{:10.0f}\n", who, row.name,
               median_mb(runs, [m](const Memory& r) { return r.before.*m; }),
               median_mb(runs, [m](const Memory& r) { return r.peak.*m; }),
               median_mb(runs, [m](const Memory& r) { return r.done.*m; }),
               median_mb(runs, [m](const Memory& r) { return r.quiet.*m; }));
    who = "";
  }
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

// ---- audio -----------------------------------------------------------------------------------

// Writes `seconds` of stereo noise as Ogg Vorbis at `path` (GStreamer's command-line tool).
bool make_ogg(const fs::path& path, int seconds) {
  return tess::test::command_output(fmt::format("gst-launch-1.0 -q audiotestsrc num-buffers={} "
                                                "samplesperbuffer=4410 wave=pink-noise "
                                                "! audio/x-raw,rate=44100,channels=2 ! "
                                                "audioconvert ! vorbisenc quality=1.0 ! oggmux "
                                                "! filesink location={}",
                                                seconds * 10,
                                                tess::test::shell_quote(path.string())))
      .has_value();
}

// One page load of the audio benchmark: the page's load times, and the memory of the window
// program before and while it holds the large file.
struct AudioRun {
  std::vector<double> ms;
  Footprint before, loaded;
};

// The audio benchmark's build, on the benchmark's game server, and the same files for nginx.
class AudioBench {
 public:
  AudioBench(int loads) : server_(TESS_E2E_PORT) {
    fs::create_directories(www());
    if (!make_ogg(www() / "music.ogg", 87) || !make_ogg(www() / "large.ogg", 870)) return;
    const fs::path page = TESS_BENCH_AUDIO_PAGE_DIR;
    tess::test::write_file(www() / "index.html", tess::test::read_file(page / "index.html"));
    tess::test::write_file(www() / "audio.js", tess::test::read_file(page / "audio.js"));
    tess::test::write_file(
        www() / "audio.json",
        json{{"loads", loads}, {"file", "music.ogg"}, {"large", "large.ogg"}}.dump());
    tess::test::FileContents build;
    for (const char* name : {"index.html", "audio.js", "audio.json", "music.ogg", "large.ogg"}) {
      build[name] = tess::test::read_file(www() / name);
    }
    music_size_ = build["music.ogg"].size();
    large_size_ = build["large.ogg"].size();
    tess::test::publish_build(server_, "audio-1", build);
    server_.set_default([this](const tess::test::ReceivedRequest& r) {
      std::lock_guard lk(mu_);
      if (r.path() == "/api/ready" && subject_ > 0) before_ = footprint(subject_, false);
      if (r.path() == "/api/loaded" && subject_ > 0) loaded_ = footprint(subject_, false);
      return tess::test::Reply::status(r.path().starts_with("/api/") ? 204 : 404);
    });
  }

  bool ok() const { return music_size_ > 0; }
  std::size_t music_size() const { return music_size_; }
  std::size_t large_size() const { return large_size_; }
  std::string origin() const { return server_.origin(); }
  fs::path www() const { return work_.path() / "www"; }
  fs::path work() const { return work_.path(); }

  // One run of the program, or (with a URL) of webview_host on that URL.
  std::optional<AudioRun> run(std::optional<std::string> url, Clock::duration limit) {
    const auto before = server_.requests_for("/api/done").size();
    const fs::path out = work() / "window-output.txt";
    auto process =
        url ? std::make_unique<ChildProcess>(std::vector<std::string>{TESS_WEBVIEW_HOST, *url},
                                             tess::test::environment_with({{"NO_AT_BRIDGE", "1"}}),
                                             out)
            : std::make_unique<ChildProcess>(
                  std::vector<std::string>{TESS_E2E_PROGRAM},
                  tess::test::environment_with({{"HOME", home_.path().string()},
                                                {"XDG_DATA_HOME", (home_ / "data").string()},
                                                {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                                {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                                {"NO_AT_BRIDGE", "1"}}),
                  out);
    {
      std::lock_guard lk(mu_);
      subject_ = process->pid();
      before_.reset();
      loaded_.reset();
    }
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && process->running() &&
           server_.requests_for("/api/done").size() == before) {
      std::this_thread::sleep_for(5ms);
    }
    auto done = server_.requests_for("/api/done");
    std::lock_guard lk(mu_);
    subject_ = 0;
    if (done.size() == before) {
      fmt::print(stderr, "{} did not finish; its output:\n{}\n",
                 url ? "webview_host" : "the program", read_text(out).value_or(""));
      return std::nullopt;
    }
    auto result = json::parse(done.back().body, nullptr, false);
    if (!result.is_object() || !result.contains("times") || !before_ || !loaded_) {
      fmt::print(stderr, "bad result from {}: {}\n", url ? "webview_host" : "the program",
                 done.back().body);
      return std::nullopt;
    }
    return AudioRun{result["times"].get<std::vector<double>>(), *before_, *loaded_};
  }

 private:
  tess::test::GameServer server_;
  tess::test::TempDir work_;
  tess::test::TempDir home_;
  std::size_t music_size_ = 0, large_size_ = 0;
  std::mutex mu_;
  pid_t subject_ = 0;                         // guarded by mu_
  std::optional<Footprint> before_, loaded_;  // guarded by mu_
};

// The audio benchmark: an <audio> element's time to "canplaythrough" for a 5 MB Ogg file, the
// program (its media origin) against nginx on 127.0.0.1 in webview_host, each `runs` fresh
// processes taking turns, each page loading the file `loads` times; then the memory for a 50 MB
// music file held by an element. Goal: the program's median <= 1.25 x nginx's.
int run_audio(int runs, int loads) {
  AudioBench bench(loads);
  if (!bench.ok()) {
    fmt::print(stderr, "the Ogg files could not be made (gst-launch-1.0, gstreamer1.0-tools)\n");
    return 2;
  }
  Nginx nginx(bench.work() / "nginx", bench.www(), bench.origin());
  if (!nginx.ok()) {
    fmt::print(stderr, "nginx could not be started\n");
    return 2;
  }
  fmt::print("<audio> to canplaythrough, {:.1f} MB Ogg Vorbis; {} runs each, {} loads per run\n",
             bench.music_size() / 1e6, runs, loads);
  // The first run brings the files into the program's store (not counted).
  if (!bench.run(std::nullopt, 300s)) return 1;
  std::vector<double> ours, reference;
  std::vector<AudioRun> ours_runs, reference_runs;
  for (int i = 0; i < runs; ++i) {
    auto a = bench.run(std::nullopt, 180s);
    auto b = bench.run(nginx.url(), 180s);
    if (!a || !b) return 1;
    fmt::print("  run {}: tess-desktop {:.0f} ms, nginx {:.0f} ms\n", i + 1, fmt::join(a->ms, " "),
               fmt::join(b->ms, " "));
    ours.insert(ours.end(), a->ms.begin(), a->ms.end());
    reference.insert(reference.end(), b->ms.begin(), b->ms.end());
    ours_runs.push_back(std::move(*a));
    reference_runs.push_back(std::move(*b));
  }
  const double t_ours = median(ours), t_nginx = median(reference), ratio = t_ours / t_nginx;
  fmt::print("\nmedian time to canplaythrough\n");
  fmt::print("  tess-desktop, tess:// source (media origin)  {:7.0f} ms\n", t_ours);
  fmt::print("  nginx on 127.0.0.1, minimal web view         {:7.0f} ms\n", t_nginx);
  const bool met = ratio <= 1.25;
  fmt::print("ratio to nginx: {:.2f} (goal <= 1.25: {})\n", ratio, verdict(met));

  fmt::print("\nresident memory, MB (median of {} runs), a {:.1f} MB music file in an <audio>\n",
             runs, bench.large_size() / 1e6);
  fmt::print("  {:<14}{:<18}{:>8}{:>12}{:>8}\n", "", "", "before", "with file", "growth");
  for (const auto* side : {&ours_runs, &reference_runs}) {
    const char* who = side == &ours_runs ? "tess-desktop" : "host + nginx";
    struct Row {
      const char* name;
      long Footprint::*member;
    };
    for (const Row row : {Row{"own process", &Footprint::own}, Row{"web process", &Footprint::web},
                          Row{"network process", &Footprint::network}}) {
      std::vector<double> before, loaded;
      for (const auto& r : *side) {
        before.push_back((r.before.*row.member) / 1024.0);
        loaded.push_back((r.loaded.*row.member) / 1024.0);
      }
      fmt::print("  {:<14}{:<18}{:8.0f}{:12.0f}{:+8.0f}\n", who, row.name, median(before),
                 median(loaded), median(loaded) - median(before));
      who = "";
    }
  }
  fmt::print("goals: canplaythrough {:.2f} x nginx (<= 1.25 {})\n", ratio, verdict(met));
  return met ? 0 : 1;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--audio") continue;
    // bench/run-window-bench [BUILD_DIR] --audio [RUNS [LOADS]]
    const int runs = i + 1 < argc ? std::max(1, std::atoi(argv[i + 1])) : 3;
    const int loads = i + 2 < argc ? std::max(1, std::atoi(argv[i + 2])) : 3;
    if (!std::getenv("DISPLAY")) {
      fmt::print(stderr, "window_load needs a display: run bench/run-window-bench\n");
      return 2;
    }
    return run_audio(runs, loads);
  }
  int runs = 5;
  int count = 2000;
  int concurrency = 0;  // all at once
  int memory_piece = 0;  // the in-memory handler's bodies give the web view's whole 8 KiB reads
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--memory-piece") memory_piece = std::max(0, std::atoi(argv[i + 1]));
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--assets") count = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--concurrency") concurrency = std::max(0, std::atoi(argv[i + 1]));
  }
  if (!std::getenv("DISPLAY")) {
    fmt::print(stderr, "window_load needs a display: run bench/run-window-bench\n");
    return 2;
  }
  Bench bench(count, concurrency);
  Nginx nginx(bench.work() / "nginx", bench.www(), bench.origin());
  if (!nginx.ok()) {
    fmt::print(stderr, "nginx could not be started\n");
    return 2;
  }
  fmt::print("window load of {} assets ({:.1f} MB) by one page ({}), {} runs each\n", bench.count(),
             bench.total() / 1e6,
             concurrency ? fmt::format("{} requests at a time", concurrency) : "all at once", runs);

  auto first = bench.program(300s);
  if (!first) return 1;
  fmt::print("  first run of the program (downloads every asset into its store): {:.2f} s\n",
             first->ms / 1000);

  std::vector<double> ours, reference, memory, memory_rss;
  std::vector<Memory> ours_memory, reference_memory;
  for (int i = 0; i < runs; ++i) {
    auto a = bench.program(120s);
    auto b = bench.host({nginx.url()}, 120s);
    std::vector<std::string> in_memory = {"--memory", bench.www().string()};
    if (memory_piece) in_memory.insert(in_memory.end(), {"--piece", std::to_string(memory_piece)});
    auto c = bench.host(in_memory, 120s);
    if (!a || !b || !c) return 1;
    for (const auto* load : {&*a, &*b, &*c}) {
      if (load->bytes != bench.total()) {
        fmt::print(stderr, "a load read {} bytes instead of {}\n", load->bytes, bench.total());
        return 1;
      }
    }
    fmt::print(
        "  run {}: tess-desktop {:.3f} s, nginx {:.3f} s, in-memory {:.3f} s; peak {:.0f} MB "
        "beside {:.0f} MB, after {} s quiet {:.0f} MB beside {:.0f} MB\n",
        i + 1, a->ms / 1000, b->ms / 1000, c->ms / 1000, a->memory.peak.own / 1024.0,
        b->memory.peak.own / 1024.0, kQuiet / 1s, a->memory.quiet.own / 1024.0,
        b->memory.quiet.own / 1024.0);
    ours.push_back(a->ms);
    reference.push_back(b->ms);
    memory.push_back(c->ms);
    ours_memory.push_back(a->memory);
    reference_memory.push_back(b->memory);
    memory_rss.push_back(static_cast<double>(c->memory.done.own));
  }

  const double t_ours = median(ours) / 1000, t_nginx = median(reference) / 1000,
               t_memory = median(memory) / 1000;
  const double to_nginx = t_ours / t_nginx, to_memory = t_ours / t_memory;
  fmt::print("\nmedian load time (resident memory of the window's own process after the load)\n");
  fmt::print("  tess-desktop, tess:// from its store     {:6.3f} s  ({:.0f} MB)\n", t_ours,
             median_mb(ours_memory, [](const Memory& m) { return m.done.own; }));
  fmt::print("  nginx on 127.0.0.1, minimal web view     {:6.3f} s  ({:.0f} MB)\n", t_nginx,
             median_mb(reference_memory, [](const Memory& m) { return m.done.own; }));
  fmt::print("  in-memory tess:// handler, same view     {:6.3f} s  ({:.0f} MB){}\n", t_memory,
             median(memory_rss) / 1024,
             memory_piece ? fmt::format(", at most {} bytes a read", memory_piece) : "");
  const bool nginx_met = to_nginx <= 0.45, memory_met = to_memory <= 1.10;
  fmt::print("ratio to nginx:     {:.2f} (goal <= 0.45: {})\n", to_nginx, verdict(nginx_met));
  fmt::print("ratio to in-memory: {:.2f} (goal <= 1.10: {})\n", to_memory, verdict(memory_met));

  fmt::print("\nresident memory, MB (median of {} runs)   before    peak    done  {} s quiet\n",
             runs, kQuiet / 1s);
  print_memory_rows("tess-desktop", ours_memory);
  print_memory_rows("host + nginx", reference_memory);
  auto own = [](auto pick) { return [pick](const Memory& m) { return pick(m).own; }; };
  const double peak_ours = median_mb(ours_memory, own([](const Memory& m) { return m.peak; }));
  const double peak_host = median_mb(reference_memory, own([](const Memory& m) { return m.peak; }));
  const double quiet_ours = median_mb(ours_memory, own([](const Memory& m) { return m.quiet; }));
  const double quiet_host =
      median_mb(reference_memory, own([](const Memory& m) { return m.quiet; }));
  const double before_ours = median_mb(ours_memory, own([](const Memory& m) { return m.before; }));
  const double peak_ratio = peak_ours / peak_host, quiet_ratio = quiet_ours / quiet_host;
  const double back_down = quiet_ours - before_ours;
  const bool peak_met = peak_ratio <= 1.5, quiet_met = quiet_ratio <= 1.2,
             back_met = back_down <= 40;
  fmt::print("peak during the load, own process:  {:.2f} x the host's (goal <= 1.5: {})\n",
             peak_ratio, verdict(peak_met));
  fmt::print("after {} s quiet, own process:       {:.2f} x the host's (goal <= 1.2: {})\n",
             kQuiet / 1s, quiet_ratio, verdict(quiet_met));
  fmt::print(
      "after {} s quiet, own process:       {:+.0f} MB from before the load "
      "(goal <= 40 MB: {})\n",
      kQuiet / 1s, back_down, verdict(back_met));
  fmt::print(
      "goals: load {:.2f} x in-memory (<= 1.10 {}), peak {:.2f} x host (<= 1.5 {}), after {} s "
      "quiet {:.2f} x host (<= 1.2 {}) and {:+.0f} MB (<= 40 {})\n",
      to_memory, verdict(memory_met), peak_ratio, verdict(peak_met), kQuiet / 1s, quiet_ratio,
      verdict(quiet_met), back_down, verdict(back_met));
  return nginx_met && memory_met && peak_met && quiet_met && back_met ? 0 : 1;
}

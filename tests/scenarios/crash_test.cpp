// Crash consistency of the data directory. The headless core runs a busy page (page loads with
// build checks, "/version.json", many asset downloads with and without a manifest hash) against a
// game server that keeps publishing new asset stamps and client builds, and is killed with
// SIGKILL (Windows: TerminateProcess) at a random moment, round after round, on the same data
// directory. After every kill the data directory must pass the audit, the next start must serve
// the page, and nothing the core answered may differ from what the server published.
//
// The same for the cache collection: the core collects a data directory full of earlier stamps and
// builds while the page loads, and is killed in the middle of it; nothing live may be missing.
//
// Label "crash". TESS_CRASH_SEED=N repeats the kill timings of an earlier run.
#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN  // no winsock.h, which the Winsock 2 of Asio cannot follow
#include <windows.h>
#else
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "child_process.h"
#include "game/client.h"
#include "cache/collect.h"
#include "data_audit.h"
#include "game_content.h"
#include "game_server.h"
#include "game/protocol.h"
#include "published_manifest.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GameServer;
using test::Reply;

// One asset of every stamp.
struct AssetPlan {
  std::string path;
  std::size_t size;
  bool listed;       // named in the stamp's manifest (a hash is known) or not (URL cache)
  int change_every;  // its bytes change every this many stamps; 0: never
};

const AssetPlan kAssets[] = {
    {"big/0.bin", 1 << 20, true, 3}, {"big/1.bin", 2 << 20, true, 3},
    {"img/0.png", 4096, true, 0},    {"img/1.png", 9000, true, 1},
    {"img/2.png", 30000, true, 2},   {"img/3.png", 60000, true, 1},
    {"ui/a b.png", 3000, true, 1},   {"u/0.dat", 2048, false, 1},
    {"u/1.dat", 16000, false, 1},    {"u/big.dat", 384 << 10, false, 1},
};
// Written to the store or the URL cache in one write long enough for a kill to land inside it.
bool is_large(const AssetPlan& plan) {
  return plan.size >= (384u << 10);
}

constexpr std::size_t kLevelSize = 512 << 10;  // data/level.bin of every build

// The game content the server publishes while the core runs: a new stamp at every tick, a new
// build at every other. It answers every request of the server (under its own lock, so a
// publication is seen whole) and remembers all it ever published, so that every answer of the
// core can be checked against it.
class LiveContent {
 public:
  LiveContent() : pool_(test::random_bytes(2 << 20, 7)) {
    publish_stamp();
    publish_build();
  }

  // Has `server` answer every request from this content. REQUIRES: the content outlives the
  // server.
  void serve_on(GameServer& server) {
    server.set_default([this](const test::ReceivedRequest& r) { return answer(r); });
  }

  void tick() {
    publish_stamp();
    if (stamps_published_ % 2 == 0) publish_build();
  }

  // Whether `hash` is the content hash of a body the core may rightly answer `target` with.
  // Targets not tracked (the catalog call) accept anything.
  bool acceptable(const std::string& target, const std::string& hash) const {
    std::lock_guard lk(mu_);
    auto it = acceptable_.find(target);
    return it == acceptable_.end() || it->second.contains(hash);
  }
  bool tracked(const std::string& target) const {
    std::lock_guard lk(mu_);
    return acceptable_.contains(target);
  }

  // The index.html of the newest build.
  std::string latest_page_hash() const {
    std::lock_guard lk(mu_);
    return build_.index_hash;
  }
  std::string latest_stamp() const {
    std::lock_guard lk(mu_);
    return stamp_name(stamps_published_ - 1);
  }

  // Every body the server gave for an asset that no manifest named (the URL cache's content).
  std::set<Bytes> served_unlisted_bodies() const {
    std::set<std::pair<int, const AssetPlan*>> served;
    {
      std::lock_guard lk(mu_);
      served = served_unlisted_;
    }
    std::set<Bytes> bodies;
    for (const auto& [n, plan] : served) bodies.insert(body(n, *plan));
    return bodies;
  }

  // Whether a temporary file of this name (store/tmp or assets/urlcache) is a large write, and
  // the size it has once complete.
  std::optional<std::size_t> large_write(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = large_writes_.find(name.substr(0, name.find('.')));
    if (it == large_writes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct StampRecord {
    test::PublishedManifest manifest;
    std::map<std::string, const AssetPlan*> by_server_path;  // encoded path -> asset
  };
  struct Build {
    Bytes files_json;
    std::map<std::string, std::shared_ptr<const Bytes>> files;  // server path -> bytes
    std::string index_hash;
  };

  static std::string stamp_name(int n) { return "s" + std::to_string(n); }

  // The bytes of `plan` in stamp number `n`: a header naming its generation, then filler.
  Bytes body(int n, const AssetPlan& plan) const {
    const int generation = plan.change_every == 0 ? 0 : n / plan.change_every;
    Bytes out = fmt::format("{} generation {}\n", plan.path, generation);
    out += std::string_view(pool_).substr(0, plan.size);
    return out;
  }

  void publish_stamp() {
    const int n = stamps_published_;
    const std::string stamp = stamp_name(n);
    std::map<std::string, std::string> listed;
    StampRecord record;
    std::map<std::string, std::string> hashes;  // path -> hash
    for (const auto& plan : kAssets) {
      const std::string hash = content_hash(body(n, plan));
      hashes[plan.path] = hash;
      if (plan.listed) listed[plan.path] = hash;
      record.by_server_path[encode_path(plan.path)] = &plan;
    }
    record.manifest = test::PublishedManifest::build(stamp, listed);
    const Bytes version = fmt::format(R"({{"assets":"{}","web":"live"}})", stamp);

    std::lock_guard lk(mu_);
    stamps_[stamp] = std::move(record);
    version_json_ = version;
    acceptable_["/version.json"].insert(content_hash(version));
    for (const auto& plan : kAssets) {
      const std::string& hash = hashes[plan.path];
      acceptable_[test::asset_url(stamp, plan.path)].insert(hash);
      acceptable_[test::asset_url("", plan.path)].insert(hash);
      if (!is_large(plan)) continue;
      if (plan.listed) {
        large_writes_[hash] = body(n, plan).size();
      } else {
        large_writes_[content_hash(stamp + "|" + plan.path)] = body(n, plan).size();
      }
    }
    catalog_.clear();
    for (const auto& plan : kAssets) catalog_ += test::asset_url(stamp, plan.path) + "\n";
    for (const char* path : {"img/1.png", "ui/a b.png", "u/0.dat"}) {
      catalog_ += test::asset_url("", path) + "\n";
    }
    catalog_ += "/js/app.js\n/data/level.bin\n";
    ++stamps_published_;
  }

  void publish_build() {
    const int n = builds_published_;
    test::FileContents files = {
        {"index.html", fmt::format("<!doctype html><title>build {}</title>", n)},
        {"js/app.js", fmt::format("start({});", n)},
        {"data/level.bin", fmt::format("level of build {}\n", n) + pool_.substr(0, kLevelSize)},
    };
    Build build;
    build.files_json = *write_files(test::make_build("b" + std::to_string(n), files));
    for (const auto& [path, bytes] : files) {
      build.files[server_path(path)] = std::make_shared<const Bytes>(bytes);
    }
    build.index_hash = content_hash(files["index.html"]);

    std::lock_guard lk(mu_);
    acceptable_["/"].insert(build.index_hash);
    acceptable_["/js/app.js"].insert(content_hash(files["js/app.js"]));
    const std::string level_hash = content_hash(files["data/level.bin"]);
    acceptable_["/data/level.bin"].insert(level_hash);
    large_writes_[level_hash] = files["data/level.bin"].size();
    build_ = std::move(build);
    ++builds_published_;
  }

  Reply answer(const test::ReceivedRequest& request) {
    const std::string path = request.path();
    const AssetPlan* plan = nullptr;
    int n = 0;
    {
      std::lock_guard lk(mu_);
      if (path == "/files.json") return Reply::ok(build_.files_json, "application/json");
      if (path == "/version.json") return Reply::ok(version_json_, "application/json");
      if (path == "/api/catalog") return Reply::ok(catalog_, "text/plain");
      if (auto it = build_.files.find(path); it != build_.files.end()) {
        Reply reply = Reply::ok("");
        reply.body = it->second;
        return reply;
      }
      constexpr std::string_view kStamped = "/assets/v1/s.";
      constexpr std::string_view kAssetBase = "/assets/v1/";
      if (path.starts_with(kStamped)) {
        const auto slash = path.find('/', kStamped.size());
        if (slash == std::string::npos) return Reply::status(404);
        auto it = stamps_.find(path.substr(kStamped.size(), slash - kStamped.size()));
        if (it == stamps_.end()) return Reply::status(404);
        const std::string rest = path.substr(slash + 1);
        const auto& manifest = it->second.manifest;
        if (path == manifest.index_url()) {
          return Reply::ok(manifest.index_document, "application/json");
        }
        for (const auto& [name, document] : manifest.shards) {
          if (path == manifest.shard_url(name)) return Reply::ok(document, "application/json");
        }
        auto asset = it->second.by_server_path.find(rest);
        if (asset == it->second.by_server_path.end()) return Reply::status(404);
        plan = asset->second;
        n = std::stoi(it->first.substr(1));
      } else if (path.starts_with(kAssetBase)) {
        // Without a stamp: the newest stamp's bytes, kept by the core in its URL cache.
        auto& newest = stamps_.at(stamp_name(stamps_published_ - 1));
        auto asset = newest.by_server_path.find(path.substr(kAssetBase.size()));
        if (asset == newest.by_server_path.end()) return Reply::status(404);
        plan = asset->second;
        n = stamps_published_ - 1;
        served_unlisted_.emplace(n, plan);
      } else {
        return Reply::status(404);
      }
      if (!plan->listed) served_unlisted_.emplace(n, plan);
    }
    return Reply::ok(body(n, *plan));
  }

  const Bytes pool_;
  mutable std::mutex mu_;
  int stamps_published_ = 0;
  int builds_published_ = 0;
  std::map<std::string, StampRecord> stamps_;
  Build build_;
  Bytes version_json_;
  Bytes catalog_;
  std::map<std::string, std::set<std::string>> acceptable_;  // target -> body hashes
  std::set<std::pair<int, const AssetPlan*>> served_unlisted_;
  std::map<std::string, std::size_t> large_writes_;  // blob hash or URL-cache name -> size
};

// Calls tick() on the content every `period` while it is switched on.
class Publisher {
 public:
  Publisher(LiveContent& content, Clock::duration period)
      : thread_([this, &content, period](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(period);
            std::lock_guard lk(mu_);
            if (on_) content.tick();
          }
        }) {}
  // Once switching off returns, no tick is under way and none follows until it is switched on
  // again.
  void set_on(bool on) {
    std::lock_guard lk(mu_);
    on_ = on;
  }

 private:
  std::mutex mu_;
  bool on_ = false;
  std::jthread thread_;
};

// One line "served TARGET STATUS LENGTH HASH" of the driver.
struct Served {
  std::string target;
  int status = 0;
  std::size_t length = 0;
  std::string hash;
};

std::vector<Served> served_lines(const fs::path& output) {
  std::vector<Served> out;
  std::ifstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line end: cut short by the kill
    std::istringstream fields(line);
    std::string word;
    Served s;
    if (fields >> word && word == "served" &&
        fields >> s.target >> s.status >> s.length >> s.hash) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// What a FileWatch reports: files created, changed or deleted in the watched directories (a
// rename into or out of one is none of these).
enum Change : unsigned { kCreated = 1, kModified = 2, kDeleted = 4 };

#ifdef _WIN32
// Watches directories for files being created, changed or deleted: ReadDirectoryChangesW on each,
// overlapped, so that next() can wait for all of them at once with a timeout.
class FileWatch {
 public:
  FileWatch(const std::vector<fs::path>& dirs, unsigned changes) : changes_(changes) {
    DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME;
    if (changes & kModified) filter |= FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
    for (const auto& dir : dirs) {
      auto watched = std::make_unique<Watched>();
      watched->path = dir;
      watched->filter = filter;
      watched->handle = ::CreateFileW(
          dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
      watched->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      ok_ = ok_ && watched->handle != INVALID_HANDLE_VALUE && watched->overlapped.hEvent &&
            watched->read();
      watched_.push_back(std::move(watched));
    }
  }
  ~FileWatch() {
    for (auto& w : watched_) {
      if (w->pending) {
        ::CancelIoEx(w->handle, &w->overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(w->handle, &w->overlapped, &ignored, TRUE);
      }
      if (w->handle != INVALID_HANDLE_VALUE) ::CloseHandle(w->handle);
      if (w->overlapped.hEvent) ::CloseHandle(w->overlapped.hEvent);
    }
  }
  bool ok() const { return ok_; }
  // Paths of the files named by changes since the last call, waiting up to `timeout` for one.
  std::vector<fs::path> next(std::chrono::milliseconds timeout) {
    std::vector<fs::path> paths;
    std::vector<HANDLE> events;
    for (const auto& w : watched_) events.push_back(w->overlapped.hEvent);
    if (::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                 static_cast<DWORD>(timeout.count())) == WAIT_TIMEOUT) {
      return paths;
    }
    for (auto& w : watched_) {
      DWORD length = 0;
      if (!::GetOverlappedResult(w->handle, &w->overlapped, &length, FALSE)) continue;
      w->pending = false;
      for (DWORD at = 0; length > 0 && at < length;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w->buffer + at);
        unsigned change = 0;
        if (info->Action == FILE_ACTION_ADDED) change = kCreated;
        if (info->Action == FILE_ACTION_MODIFIED) change = kModified;
        if (info->Action == FILE_ACTION_REMOVED) change = kDeleted;
        if (change & changes_) {
          paths.push_back(w->path /
                          std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
        }
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
      ::ResetEvent(w->overlapped.hEvent);
      w->read();
    }
    return paths;
  }

 private:
  struct Watched {
    fs::path path;
    DWORD filter = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    bool pending = false;
    alignas(DWORD) char buffer[16384];
    // Asks for the next changes, which complete `overlapped`.
    bool read() {
      pending = ::ReadDirectoryChangesW(handle, buffer, sizeof buffer, FALSE, filter, nullptr,
                                        &overlapped, nullptr);
      return pending;
    }
  };
  unsigned changes_;
  bool ok_ = true;
  std::vector<std::unique_ptr<Watched>> watched_;
};
#else
// Watches directories for files being created, changed or deleted (inotify).
class FileWatch {
 public:
  FileWatch(const std::vector<fs::path>& dirs, unsigned changes)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const std::uint32_t events = ((changes & kCreated) ? IN_CREATE : 0) |
                                 ((changes & kModified) ? IN_MODIFY : 0) |
                                 ((changes & kDeleted) ? IN_DELETE : 0);
    for (const auto& dir : dirs) {
      if (fd_ >= 0) dirs_[::inotify_add_watch(fd_, dir.c_str(), events)] = dir;
    }
  }
  ~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !dirs_.contains(-1); }
  // Paths of the files named by events since the last call, waiting up to `timeout` for one.
  std::vector<fs::path> next(std::chrono::milliseconds timeout) {
    std::vector<fs::path> paths;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return paths;
    alignas(inotify_event) char buffer[16384];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) paths.push_back(dirs_[event->wd] / event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return paths;
  }

 private:
  int fd_;
  std::map<int, fs::path> dirs_;
};
#endif

class CrashTest : public ::testing::Test {
 protected:
  std::vector<std::string> driver_args(const fs::path& data) const {
    return {TESS_HEADLESS_PATH,
            "--data",
            utf8_of(data),
            "--resources",
            utf8_of(resources_.path()),
            "--origin",
            server_.origin()};
  }

  LiveContent content_;  // outlives the server, whose connection threads read it
  GameServer server_;
  test::TempDir resources_;  // no seed: every start begins from what the data directory holds
  test::TempDir work_;       // the driver's output files
};

TEST_F(CrashTest, KillsAtRandomMomentsNeverLeaveAnUnsoundDataDirectory) {
  constexpr int kRounds = 60;
  constexpr int kRoundsPerDirectory = 15;  // then a fresh data directory: the first start again
  unsigned seed = std::random_device{}();
  if (const char* fixed = std::getenv("TESS_CRASH_SEED")) seed = std::stoul(fixed);
  std::printf("crash test seed %u (TESS_CRASH_SEED=%u repeats it)\n", seed, seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after_ms(50, 800);

  LiveContent& content = content_;
  content.serve_on(server_);
  Publisher publisher(content, 150ms);
  std::unique_ptr<test::TempDir> data;

  // How the rounds went, by the way their kill was aimed.
  enum class Aim { kTimed, kLargeWrite, kReplacement };
  int rounds = 0, timed_rounds = 0, min_ms = 1 << 30, max_ms = 0;
  int write_rounds = 0, partial_writes = 0, unrenamed_writes = 0;
  int aimed_min_ms = 1 << 30, aimed_max_ms = 0;
  int replacement_rounds = 0, interrupted_replacements = 0;
  int missed_rounds = 0;  // no write of the aimed kind came within 3 s; killed then
  std::size_t answers = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {} (seed {})", round, seed));
    ++rounds;
    if (round % kRoundsPerDirectory == 0) data = std::make_unique<test::TempDir>();
    const fs::path store_tmp = data->path() / "store" / "tmp";
    const fs::path assets = data->path() / "assets";
    const fs::path urlcache = assets / "urlcache";
    const fs::path manifests = assets / "manifests";
    for (const auto& dir : {store_tmp, urlcache, manifests / "shards"}) fs::create_directories(dir);
    const bool had_build = fs::exists(data->path() / "client.json");

    // Most rounds kill the core after a random time. One in six waits for a large blob or
    // URL-cache file to begin being written and kills it right then; one in six does the same
    // with the first write of stamp.txt or of a manifest copy.
    const Aim aim = round % 6 == 2   ? Aim::kLargeWrite
                    : round % 6 == 5 ? Aim::kReplacement
                                     : Aim::kTimed;
    const auto kill_after = std::chrono::milliseconds(kill_after_ms(rng));
    FileWatch watch =
        aim == Aim::kReplacement
            ? FileWatch({assets, manifests, manifests / "shards"}, kCreated | kModified)
            : FileWatch({store_tmp, urlcache}, kCreated);
    ASSERT_TRUE(watch.ok());

    publisher.set_on(true);
    const fs::path output = work_.path() / fmt::format("round-{}.txt", round);
    auto args = driver_args(data->path());
    for (const char* a : {"--parallel", "6", "busy", "/api/catalog"}) args.emplace_back(a);
    test::ChildProcess driver(args, test::environment_with({}), output);
    ASSERT_TRUE(driver.started());
    const auto started = Clock::now();

    std::optional<fs::path> aimed;  // the file being written at the kill
    std::size_t aimed_size = 0;     // its size once complete (large writes)
    if (aim == Aim::kTimed) {
      std::this_thread::sleep_until(started + kill_after);
    } else {
      const auto give_up = started + 3s;
      while (!aimed && Clock::now() < give_up && driver.running()) {
        for (const auto& path : watch.next(5ms)) {
          std::optional<std::size_t> size = 0;
          if (aim == Aim::kLargeWrite) size = content.large_write(path.filename().string());
          if (!size) continue;
          driver.kill();
          aimed = path;
          aimed_size = *size;
          break;
        }
      }
    }
    driver.kill();
    const auto status = driver.wait_exit(10s);
    const auto killed_at =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    publisher.set_on(false);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(test::was_killed(*status))
        << test::describe_wait_status(*status) << test::read_file(output);

    std::error_code ec;
    if (aim == Aim::kTimed) {
      ++timed_rounds;
      min_ms = std::min<int>(min_ms, static_cast<int>(kill_after.count()));
      max_ms = std::max<int>(max_ms, static_cast<int>(kill_after.count()));
    } else if (!aimed) {
      ++missed_rounds;
    } else {
      aimed_min_ms = std::min<int>(aimed_min_ms, static_cast<int>(killed_at));
      aimed_max_ms = std::max<int>(aimed_max_ms, static_cast<int>(killed_at));
      if (aim == Aim::kLargeWrite) {
        ++write_rounds;
        const auto size = fs::file_size(*aimed, ec);
        if (!ec && size < aimed_size) ++partial_writes;
        if (!ec && size == aimed_size) ++unrenamed_writes;
      } else {
        ++replacement_rounds;
        if (aimed->extension() == ".tmp" && fs::exists(*aimed, ec)) ++interrupted_replacements;
      }
    }

    // Everything answered before the kill is what the server published for that target.
    const auto served = served_lines(output);
    answers += served.size();
    for (const auto& s : served) {
      const bool offline = s.hash == content_hash(offline_page());
      if (s.status != 200 || (offline && had_build) ||
          (!offline && !content.acceptable(s.target, s.hash))) {
        ADD_FAILURE() << "answer not published: " << s.target << " " << s.status << " " << s.length
                      << " " << s.hash;
      }
    }

    // The data directory the kill left behind is sound.
    auto problems = test::audit_data_directory(data->path(), content.served_unlisted_bodies());
    EXPECT_TRUE(problems.empty()) << joined(problems);

    // The next start serves the newest page, and a stored asset, from what the kill left.
    const std::string page_hash = content.latest_page_hash();
    const std::string asset = test::asset_url(content.latest_stamp(), "img/3.png");
    const fs::path check_output = work_.path() / fmt::format("check-{}.txt", round);
    auto check_args = driver_args(data->path());
    for (const std::string& a : {std::string("get"), std::string("/"), std::string("get"), asset}) {
      check_args.push_back(a);
    }
    test::ChildProcess check(check_args, test::environment_with({}), check_output);
    ASSERT_TRUE(check.started());
    const auto check_status = check.wait_exit(60s);
    ASSERT_TRUE(check_status.has_value());
    EXPECT_EQ(test::exit_status_of(*check_status), 0)
        << test::describe_wait_status(*check_status) << test::read_file(check_output);
    const auto lines = test::lines_of(test::read_file(check_output));
    std::vector<std::string> statuses, bodies;
    for (const auto& line : lines) {
      if (line.starts_with("status ")) statuses.push_back(line);
      if (line.starts_with("body ")) bodies.push_back(line.substr(line.rfind(' ') + 1));
    }
    ASSERT_EQ(bodies.size(), 2u) << test::read_file(check_output);
    EXPECT_EQ(statuses, std::vector<std::string>(2, "status 200")) << test::read_file(check_output);
    EXPECT_EQ(bodies[0], page_hash) << test::read_file(check_output);
    EXPECT_TRUE(content.acceptable(asset, bodies[1])) << test::read_file(check_output);
    EXPECT_TRUE(content.tracked(asset));

    if (HasFailure()) break;  // one round's failure tells the story; later ones only repeat it
  }

  std::printf(
      "%d rounds, %zu answers checked:\n"
      "  %d killed after a random time, %d-%d ms after the start;\n"
      "  %d killed as a large blob or URL-cache file began to be written (%d-%d ms after the "
      "start of all aimed rounds): %d left it partly written, %d whole but not yet renamed;\n"
      "  %d killed at the first write of stamp.txt or a manifest copy: %d left the replacement's "
      "temporary file behind;\n"
      "  %d aimed rounds saw no such write within 3 s and were killed then.\n",
      rounds, answers, timed_rounds, min_ms, max_ms, write_rounds, aimed_min_ms, aimed_max_ms,
      partial_writes, unrenamed_writes, replacement_rounds, interrupted_replacements,
      missed_rounds);
  if (!HasFailure()) {
    // The aimed kills do land inside writes: not every write got to its rename. On a machine so
    // busy that most aimed rounds saw no write in time there is too little to tell; the soundness
    // checks above held all the same.
    if (write_rounds >= 5) {
      EXPECT_GT(partial_writes + unrenamed_writes, 0);
    } else {
      std::printf(
          "  too few rounds were killed inside a blob write to show they land (busy machine)\n");
    }
    if (replacement_rounds >= 5) {
      EXPECT_GT(interrupted_replacements, 0);
    } else {
      std::printf(
          "  too few rounds were killed inside a replacement to show they land (busy machine)\n");
    }
    EXPECT_GT(timed_rounds, kRounds / 2);
  }
}

// Collections killed at random moments and right after their first removal. A data directory that
// went through many stamps and builds is copied afresh for every round, so that every round has
// a collection to kill.
TEST_F(CrashTest, KillsDuringCollectionsLoseNothingLiveAndLeaveNoPartialFile) {
  constexpr int kRounds = 16;
  unsigned seed = std::random_device{}();
  if (const char* fixed = std::getenv("TESS_CRASH_SEED")) seed = std::stoul(fixed);
  std::printf("crash test seed %u (TESS_CRASH_SEED=%u repeats it)\n", seed, seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> kill_after_ms(0, 1500);

  LiveContent& content = content_;
  content.serve_on(server_);
  test::TempDir full;
  {
    // Several stamps and builds come and go while the page plays; then a quiet load brings the
    // directory onto the latest ones, so that no round switches while it collects.
    Publisher publisher(content, 150ms);
    publisher.set_on(true);
    auto args = driver_args(full.path());
    for (const char* a : {"busy", "/api/catalog"}) args.emplace_back(a);
    test::ChildProcess filler(args, test::environment_with({}), work_.path() / "fill.txt");
    ASSERT_TRUE(filler.started());
    std::this_thread::sleep_for(2500ms);
    filler.kill();
    ASSERT_TRUE(filler.wait_exit(10s).has_value());
    publisher.set_on(false);
  }
  auto settle_args = driver_args(full.path());
  for (const char* a : {"get", "/", "get", "/version.json"}) settle_args.emplace_back(a);
  test::ChildProcess settle(settle_args, test::environment_with({}), work_.path() / "settle.txt");
  ASSERT_TRUE(settle.started());
  ASSERT_TRUE(settle.wait_exit(60s).has_value());
  ASSERT_TRUE(collection_due(CacheDirs(full.path())));

  int aimed_rounds = 0, finished = 0;
  std::size_t removed_before_kill = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("collection round {} (seed {})", round, seed));
    test::TempDir data;
    test::copy_into(full.path(), data.path());
    const auto stored_before = test::stored_blobs(data.path());
    std::vector<fs::path> fan_out;
    for (const auto& dir : fs::directory_iterator(data.path() / "store" / "blobs")) {
      fan_out.push_back(dir.path());
    }
    FileWatch watch(fan_out, kDeleted);
    ASSERT_TRUE(watch.ok());

    auto args = driver_args(data.path());
    for (const char* a : {"--collect-now", "busy", "/api/catalog"}) args.emplace_back(a);
    const fs::path output = work_.path() / fmt::format("collect-{}.txt", round);
    test::ChildProcess driver(args, test::environment_with({}), output);
    ASSERT_TRUE(driver.started());
    const bool aimed = round % 2 == 1;
    if (aimed) {
      // Killed at the first removal the collection makes.
      const auto give_up = Clock::now() + 5s;
      while (Clock::now() < give_up && watch.next(5ms).empty()) {
      }
      ++aimed_rounds;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + kill_after_ms(rng)));
    }
    driver.kill();
    ASSERT_TRUE(driver.wait_exit(10s).has_value());

    const auto stored_after = test::stored_blobs(data.path());
    removed_before_kill += stored_before.size() - std::min(stored_before.size(), stored_after.size());
    if (!collection_due(CacheDirs(data.path()))) ++finished;

    for (const auto& s : served_lines(output)) {
      if (s.status != 200 || !content.acceptable(s.target, s.hash)) {
        ADD_FAILURE() << "answer not published: " << s.target << " " << s.status;
      }
    }
    auto problems = test::audit_data_directory(data.path(), content.served_unlisted_bodies());
    EXPECT_TRUE(problems.empty()) << joined(problems);
    auto missing = test::missing_live_files(data.path(), stored_before);
    EXPECT_TRUE(missing.empty()) << joined(missing);
    if (HasFailure()) break;
  }
  std::printf("%d collection rounds (%d killed at their first removal): %zu blobs removed before "
              "the kills, %d collections finished before their kill\n",
              kRounds, aimed_rounds, removed_before_kill, finished);
  if (removed_before_kill == 0 && finished > 0) {
    // Collections that ran to their end removed nothing: the page left nothing dead in the data
    // directory it filled (on a machine busy with other work, the filler's few seconds may see
    // too few switches of build and stamp). Every round still checked that a kill loses nothing.
    std::printf("the filled data directory held nothing to collect; no kill could land inside a "
                "removal\n");
    return;
  }
  EXPECT_GT(removed_before_kill, 0u) << "no kill landed inside a collection";
}

}  // namespace
}  // namespace tess

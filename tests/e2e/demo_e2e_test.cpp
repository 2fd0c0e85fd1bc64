// The demo game (Tessary Mosaic) in the real window, as a game team would first see it:
// generated and published by tess-publish, served by tess-devserver on the e2e origin's port, and
// played by tess-desktop-e2e under Xvfb (tests/e2e/under-x) with a private HOME and XDG
// directories. The page's own load report, which the program forwards to the dev server's
// "/api/loaded", says how many assets loaded and how many failed; a screenshot of the window shows
// whether the game was painted.
//
// The cache upkeep in the window: the demo published under three stamps one after another, a run
// of the program for each, then the background collection of a later run; the store keeps what
// the current and previous stamps need and the page still loads without the server's files.
#include <sys/wait.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "base/config.h"
#include "data_audit.h"
#include "dev_server.h"
#include "game_server.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::command_output;
using test::eventually;
using test::shell_quote;

constexpr const char* kStamp = "demo1";
// A painted game screen (mosaic tiles, backgrounds, anti-aliased text) has tens of thousands of
// colours; a blank window has one, the loading or error screen (text on a flat colour) far fewer.
constexpr long kPaintedColours = 10000;

// Number of files below `root`.
std::size_t file_count(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) n += entry.is_regular_file();
  return n;
}

// The load reports the dev server has received so far.
json load_reports(int port) {
  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/api/loaded");
  if (!res || res->status != 200) return json::array();
  return json::parse(res->body, nullptr, false)["reports"];
}

// Takes a screenshot of the window's area of the screen into `shot`; returns its number of
// distinct colours (0 when the screenshot failed).
long screenshot(const fs::path& shot) {
  if (!command_output("import -window root -crop 1280x800+0+0 +repage " +
                      shell_quote(shot.string()))) {
    return 0;
  }
  const auto colours = command_output("identify -format %k " + shell_quote(shot.string()));
  return colours ? std::stol(*colours) : 0;
}

// One run of the program in the window on a private home: started, then closed as a user closes
// it. `extra` adds to the environment.
class ProgramRun {
 public:
  ProgramRun(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& extra)
      : output_(home / "program-output.txt") {
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"NO_AT_BRIDGE", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    fs::create_directories(home / "config");
    program_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{TESS_E2E_PROGRAM},
                                                    test::environment_with(env), output_);
  }
  bool started() const { return program_->started(); }
  std::string output() const {
    return fs::exists(output_) ? test::read_file(output_) : std::string();
  }
  // Closes the window as a user closes it and waits for the program to end by itself with
  // status 0; an empty text when it went so, else what went wrong.
  std::string close(Clock::duration exit_within = 10s) {
    std::optional<std::string> window;
    eventually(
        [&] {
          window = command_output("xdotool search --onlyvisible --name '^Tessary$' | head -1");
          return window && !window->empty();
        },
        10s, 100ms);
    if (!window || window->empty()) return "no window to close";
    if (!command_output(std::string(TESS_E2E_WM_DELETE) + " " + *window)) return "wm_delete";
    const auto status = program_->wait_exit(exit_within);
    if (!status) return "the program did not exit";
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return test::describe_wait_status(*status) + "\n" + output();
    }
    return {};
  }

 private:
  fs::path output_;
  std::unique_ptr<test::ChildProcess> program_;
};

TEST(DemoInTheWindow, LoadsEveryAssetAndPaintsTheGame) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/e2e/under-x";
  test::TempDir home;
  const fs::path demo = TESS_DEMO_DIR;
  const fs::path assets = home / "assets", site = home / "site";
  ASSERT_TRUE(command_output("python3 " + shell_quote((demo / "generate-assets.py").string()) +
                             " " + shell_quote(assets.string()) + " >/dev/null"));
  ASSERT_TRUE(command_output(shell_quote(TESS_PUBLISH_EXE) + " --quiet --client " +
                             shell_quote((demo / "client").string()) + " --assets " +
                             shell_quote(assets.string()) + " --stamp " + kStamp + " --out " +
                             shell_quote(site.string()) + " 2>&1"));
  const std::size_t asset_files = file_count(assets);

  test::DevServer server(TESS_DEVSERVER_EXE, site, TESS_E2E_PORT);
  ASSERT_EQ(server.port(), TESS_E2E_PORT) << "port " << TESS_E2E_PORT << " is taken";

  // The renderer whose drawing a screen grab sees.
  ProgramRun program(home.path(), {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}});
  ASSERT_TRUE(program.started());
  json reports;
  ASSERT_TRUE(
      eventually([&] { return !(reports = load_reports(server.port())).empty(); }, 30s, 100ms))
      << "the demo sent no load report; program output:\n"
      << program.output() << "\ndev server log:\n"
      << server.output();
  ASSERT_EQ(reports.size(), 1u) << reports.dump();
  const json expected = {
      {"assets", asset_files}, {"failed", 0}, {"stamp", kStamp}, {"version", config::kVersion}};
  EXPECT_EQ(reports[0], expected);

  // Every asset came through the program from the dev server under its stamp, and nothing the
  // program asked for was missing there.
  std::size_t stamped_assets = 0;
  for (const std::string& line : test::lines_of(server.output())) {
    if (line.starts_with("listening on ")) continue;
    const auto target_end = line.find(' ', line.find(' ') + 1);
    ASSERT_NE(target_end, std::string::npos) << line;
    const std::string status = line.substr(target_end + 1, 3);
    EXPECT_EQ(status, "200") << line;
    const std::string prefix = std::string("GET /assets/v1/s.") + kStamp + "/";
    stamped_assets += line.starts_with(prefix) && line.find("/manifest/") == std::string::npos;
  }
  EXPECT_EQ(stamped_assets, asset_files);

  // The game screen is painted once loading has ended; wait for a screen grab that shows it.
  const fs::path shot = home / "demo-window.png";
  long colours = 0;
  EXPECT_TRUE(
      eventually([&] { return (colours = screenshot(shot)) >= kPaintedColours; }, 10s, 100ms))
      << "the window shows " << colours << " colours: blank or not the game";
  if (const char* keep = std::getenv("TESS_DEMO_SCREENSHOT")) {
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  }

  // Closed as a user closes it: the program ends by itself.
  EXPECT_EQ(program.close(5s), "");
}

// The same picture with other bytes: a text chunk naming `mark` before the closing IEND chunk.
std::string marked_png(const std::string& png, const std::string& mark) {
  const std::string type_and_data = std::string("tEXt") + "Comment" + '\0' + mark;
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()),
                           static_cast<uInt>(type_and_data.size()));
  const std::string chunk = be32(static_cast<std::uint32_t>(type_and_data.size() - 4)) +
                            type_and_data + be32(static_cast<std::uint32_t>(crc));
  const std::size_t iend = png.size() - 12;
  return png.substr(0, iend) + chunk + png.substr(iend);
}

TEST(DemoInTheWindow, ThreeStampsThenTheCollectionShrinksTheStore) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/e2e/under-x";
  test::TempDir home;
  const fs::path demo = TESS_DEMO_DIR;
  const fs::path assets = home / "assets", site = home / "site";
  const fs::path data = home / "data" / std::string(config::kAppId);
  ASSERT_TRUE(command_output("python3 " + shell_quote((demo / "generate-assets.py").string()) +
                             " " + shell_quote(assets.string()) + " >/dev/null"));
  const std::size_t asset_files = file_count(assets);
  // Each stamp changes the 16 tiles of the first level; the other assets stay the same.
  std::map<fs::path, std::string> tiles;
  for (const auto& entry : fs::directory_iterator(assets / "levels" / "sunrise")) {
    if (entry.path().filename().string().starts_with("tile-")) {
      tiles[entry.path()] = test::read_file(entry.path());
    }
  }
  ASSERT_EQ(tiles.size(), 16u);
  const std::vector<std::string> stamps = {"demo1", "demo2", "demo3"};
  std::map<std::string, std::set<std::string>> tile_hashes;  // stamp -> hashes of its tiles

  fs::create_directories(site);
  auto server = std::make_unique<test::DevServer>(TESS_DEVSERVER_EXE, site, TESS_E2E_PORT);
  ASSERT_EQ(server->port(), TESS_E2E_PORT) << "port " << TESS_E2E_PORT << " is taken";
  const auto stamp_loaded = [&](const std::string& stamp) {
    for (const auto& report : load_reports(server->port())) {
      if (report.contains("stamp") && report["stamp"] == stamp) return true;
    }
    return false;
  };
  for (const auto& stamp : stamps) {
    for (const auto& [path, png] : tiles) {
      const std::string marked = marked_png(png, "stamp " + stamp);
      test::write_file(path, marked);
      tile_hashes[stamp].insert(content_hash(marked));
    }
    ASSERT_TRUE(command_output(shell_quote(TESS_PUBLISH_EXE) + " --quiet --client " +
                               shell_quote((demo / "client").string()) + " --assets " +
                               shell_quote(assets.string()) + " --stamp " + stamp + " --out " +
                               shell_quote(site.string()) + " 2>&1"));
    ProgramRun run(home.path(), {});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] { return stamp_loaded(stamp); }, 30s, 100ms))
        << "no load report of stamp " << stamp << "; program output:\n"
        << run.output() << "\ndev server log:\n"
        << server->output();
    ASSERT_EQ(run.close(), "");
  }
  for (const auto& report : load_reports(server->port())) {
    EXPECT_EQ(report["assets"], asset_files) << report.dump();
    EXPECT_EQ(report["failed"], 0) << report.dump();
  }
  // Every stamp's tiles came from the server under that stamp.
  const std::string log = server->output();
  for (const auto& stamp : stamps) {
    EXPECT_NE(log.find("GET /assets/v1/s." + stamp + "/levels/sunrise/tile-0-0.png 200"),
              std::string::npos)
        << stamp;
  }
  const std::set<std::string> stored_before = test::stored_blobs(data);
  for (const auto& stamp : stamps) {
    for (const auto& hash : tile_hashes[stamp]) {
      ASSERT_TRUE(stored_before.contains(hash)) << stamp << " tile " << hash << " never stored";
    }
  }

  // From now on the server is down but for the version document and the page's reports: every
  // file of the page must come from the store.
  server.reset();
  test::GameServer offline(TESS_E2E_PORT);
  ASSERT_EQ(offline.port(), TESS_E2E_PORT);
  offline.set_default([](const test::ReceivedRequest& r) {
    if (r.path() == "/version.json") return test::Reply::ok(R"({"assets":"demo3"})");
    if (r.path().starts_with("/api/")) return test::Reply::status(204);
    return test::Reply::status(503, "offline");
  });
  const auto offline_reports = [&] {
    std::vector<json> found;
    for (const auto& r : offline.requests_for("/api/loaded")) {
      found.push_back(json::parse(r.body, nullptr, false));
    }
    return found;
  };

  // The run after the third stamp: its background collection, with the waits shortened
  // (first look 0.5 s, 0.3 s of network quiet, files younger than 1 s kept).
  const std::regex collection_line(
      R"((?:^|\n)(INFO cache: removed (\d+) files, freed [0-9.]+ MB; kept \d+ files, [0-9.]+ MB)\n)");
  std::smatch counts;
  {
    ProgramRun run(home.path(), {{"TESS_E2E_UPKEEP_MS", "500 300 1000"}});
    ASSERT_TRUE(run.started());
    std::string program_log;
    ASSERT_TRUE(eventually(
        [&] {
          program_log = fs::exists(data / "desktop.log") ? test::read_file(data / "desktop.log")
                                                         : std::string();
          return std::regex_search(program_log, counts, collection_line);
        },
        30s, 100ms))
        << "no collection; log:\n"
        << program_log << "\nprogram output:\n"
        << run.output();
    std::printf("the collection's line: %s\n", counts[1].str().c_str());
    // At least the first stamp's tiles and its index copy.
    EXPECT_GE(std::stoul(counts[2].str()), tile_hashes["demo1"].size() + 1) << counts[1];
    ASSERT_TRUE(eventually([&] { return offline_reports().size() == 1; }, 30s, 100ms));
    ASSERT_EQ(run.close(), "");
  }

  // The store has shrunk by what only the first stamp named; nothing live is missing.
  const std::set<std::string> stored_after = test::stored_blobs(data);
  EXPECT_LT(stored_after.size(), stored_before.size());
  for (const auto& hash : tile_hashes["demo1"]) {
    EXPECT_FALSE(stored_after.contains(hash)) << "a tile only demo1 named is still stored";
  }
  for (const auto& stamp : {"demo2", "demo3"}) {
    for (const auto& hash : tile_hashes[stamp]) {
      EXPECT_TRUE(stored_after.contains(hash)) << "a tile of " << stamp << " is gone";
    }
  }
  EXPECT_FALSE(fs::exists(data / "assets" / "manifests" / "index-demo1.json"));
  EXPECT_TRUE(fs::exists(data / "assets" / "manifests" / "index-demo2.json"));
  EXPECT_TRUE(fs::exists(data / "assets" / "manifests" / "index-demo3.json"));
  EXPECT_EQ(test::missing_live_files(data, stored_before), std::vector<std::string>{});
  EXPECT_EQ(test::audit_data_directory(data), std::vector<std::string>{});

  // Afterwards the page loads again, every file from the store.
  {
    ProgramRun run(home.path(), {});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] { return offline_reports().size() == 2; }, 30s, 100ms))
        << run.output();
    ASSERT_EQ(run.close(), "");
  }
  for (const auto& report : offline_reports()) {
    const json expected = {
        {"assets", asset_files}, {"failed", 0}, {"stamp", "demo3"}, {"version", config::kVersion}};
    EXPECT_EQ(report, expected);
  }
  for (const auto& r : offline.requests()) {
    EXPECT_TRUE(r.path() == "/version.json" || r.path() == "/files.json" ||
                r.path().starts_with("/api/"))
        << "asked the server for " << r.target;
  }
}

}  // namespace
}  // namespace tess

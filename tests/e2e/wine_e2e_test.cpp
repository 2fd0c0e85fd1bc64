// The Windows program (build-windows/e2e/tess-desktop-e2e.exe, the program built with the origin
// of this test's game server) under Wine, on a private X server (tests/e2e/under-x). Wine has no
// WebView2 Runtime, so the program gets as far as a Windows machine without it: its data
// directory under the prefix's local application-data folder, the log, the seed import, the
// background downloads, and then the dialog that says what is missing, after which it exits
// with status 1. A second launch meanwhile hands over to it and ends.
//
// Skipped when the Windows build (scripts/build-windows) is not there.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "base/config.h"
#include "game/client.h"
#include "game/seed.h"
#include "game_content.h"
#include "game_server.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::command_output;
using test::eventually;
using test::GameServer;
using test::lines_of;
using test::shell_quote;

constexpr std::string_view kStamp = "w1n3";
const std::string kRuntimeLine =
    "ERROR the Microsoft Edge WebView2 Runtime is not installed (error 0x80070002); it comes from "
    "https://developer.microsoft.com/microsoft-edge/webview2/";

namespace fs = std::filesystem;

class WineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/e2e/under-x";
    program_ = fs::path(TESS_WINDOWS_BUILD_DIR) / "e2e" / "tess-desktop-e2e.exe";
    if (!fs::exists(program_) || !fs::exists(program_.parent_path() / "WebView2Loader.dll")) {
      GTEST_SKIP() << "no Windows build at " << TESS_WINDOWS_BUILD_DIR
                   << " (scripts/build-windows makes it)";
    }
    stop_wine();  // a server left from an earlier run would show windows on its own display

    // The installation: the program, the WebView2 loader and a seed with a build and assets.
    fs::copy_file(program_, install_ / "tess-desktop.exe");
    fs::copy_file(program_.parent_path() / "WebView2Loader.dll", install_ / "WebView2Loader.dll");
    test::FileContents build_files = {{"index.html", "<!doctype html><title>w</title>"},
                                      {"js/app.js", "console.log('w');"}};
    Seed seed;
    seed.stamp = std::string(kStamp);
    seed.client = test::make_build("wine-1", build_files);
    for (const auto& [name, bytes] : build_files) {
      test::write_file(install_ / "seed" / "blobs" / content_hash(bytes), bytes);
      seed_blobs_.push_back(bytes);
    }
    const Bytes shipped = test::random_bytes(50000, 1);
    seed.files["shipped.png"] = content_hash(shipped);
    test::write_file(install_ / "seed" / "blobs" / content_hash(shipped), shipped);
    seed_blobs_.push_back(shipped);
    seed.prefetch = {"later/a.png", "later/b.ogg"};
    test::write_file(install_ / "seed" / "seed.json", *write_seed(seed));

    assets_ = {{"later/a.png", test::random_bytes(30000, 2)},
               {"later/b.ogg", test::random_bytes(70000, 3)}};
    test::publish_build(server_, "wine-1", build_files);
    test::publish_assets(server_, std::string(kStamp), assets_);

    // A data directory of an earlier run goes.
    for (const auto& dir : data_dirs()) fs::remove_all(dir);
  }

  void TearDown() override { stop_wine(); }

  std::vector<std::string> environment() const {
    return test::environment_with({{"WINEPREFIX", TESS_WINE_E2E_PREFIX},
                                   {"WINEARCH", "win64"},
                                   {"WINEDEBUG", "-all"},
                                   {"WINEDLLOVERRIDES", "mscoree,mshtml="}});
  }

  void stop_wine() const {
    (void)command_output("WINEPREFIX=" + shell_quote(TESS_WINE_E2E_PREFIX) +
                         " wineserver -k </dev/null >/dev/null 2>&1; true");
  }

  std::unique_ptr<ChildProcess> launch(const std::string& output) {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{TESS_WINE_RUN, TESS_WINE_E2E_PREFIX,
                                 (install_ / "tess-desktop.exe").string()},
        environment(), install_ / output);
    EXPECT_TRUE(p->started());
    return p;
  }

  // <prefix>/drive_c/users/<user>/AppData/Local/<app id>, for whichever user Wine runs as.
  std::vector<fs::path> data_dirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& user :
         fs::directory_iterator(fs::path(TESS_WINE_E2E_PREFIX) / "drive_c" / "users", ec)) {
      auto dir = user.path() / "AppData" / "Local" / std::string(config::kAppId);
      if (fs::exists(dir)) out.push_back(dir);
    }
    return out;
  }

  std::vector<std::string> log_lines() const {
    auto dirs = data_dirs();
    if (dirs.size() != 1 || !fs::exists(dirs[0] / "desktop.log")) return {};
    return lines_of(test::read_file(dirs[0] / "desktop.log"));
  }

  bool logged(const std::string& line) const {
    for (const auto& l : log_lines()) {
      if (l == line) return true;
    }
    return false;
  }

  // The X windows titled as the program is.
  std::vector<std::string> program_windows() const {
    auto ids = command_output("xdotool search --name '^Tessary$' 2>/dev/null");
    return ids ? lines_of(*ids) : std::vector<std::string>{};
  }

  fs::path program_;
  test::TempDir install_;
  GameServer server_{TESS_E2E_PORT};
  test::FileContents assets_;
  std::vector<Bytes> seed_blobs_;
};

// Where the store keeps the blob of `bytes`.
fs::path blob_of(const fs::path& data, const Bytes& bytes) {
  const std::string hash = content_hash(bytes);
  return data / "store" / "blobs" / hash.substr(0, 2) / hash;
}

TEST_F(WineE2E, WithoutTheRuntimeTheProgramStartsSaysWhatIsMissingAndExits) {
  auto first = launch("first-output.txt");
  // Wine's first start in a new prefix takes a while.
  ASSERT_TRUE(eventually([&] { return !program_windows().empty(); }, 240s))
      << "no dialog; log:\n"
      << testing::PrintToString(log_lines());
  ASSERT_EQ(data_dirs().size(), 1u);
  const fs::path data = data_dirs()[0];

  // Startup ran as on Linux, up to the window: the log's first line, the seed imported (its
  // build's files and asset in the store, its stamp current), the store and asset folders.
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "INFO Tessary desktop " + std::string(TESS_E2E_VERSION) +
                          " starting; server http://127.0.0.1:" + std::to_string(TESS_E2E_PORT));
  EXPECT_TRUE(logged("INFO seed: imported 3 bundled files"));
  for (const auto& bytes : seed_blobs_) EXPECT_TRUE(fs::exists(blob_of(data, bytes)));
  EXPECT_EQ(test::read_file(data / "assets" / "stamp.txt"), kStamp);
  for (const char* dir :
       {"store/blobs", "store/tmp", "assets/urlcache", "assets/manifests/shards"}) {
    EXPECT_TRUE(fs::is_directory(data / dir)) << dir;
  }
  // The missing runtime: one line in the log, the dialog, no main window.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kRuntimeLine), 1)
      << testing::PrintToString(lines);
  EXPECT_EQ(program_windows().size(), 1u);

  // A second launch while the first shows its dialog: handed over, answered, gone; it touched
  // nothing of the first's (its log is not started again).
  auto second = launch("second-output.txt");
  auto second_status = second->wait_exit(60s);
  ASSERT_TRUE(second_status) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0)
      << test::describe_wait_status(*second_status) << " (1: the running instance did not answer)";
  EXPECT_TRUE(first->running());
  EXPECT_EQ(log_lines().front(), lines.front());
  EXPECT_TRUE(logged(kRuntimeLine));
  EXPECT_EQ(program_windows().size(), 1u);

  // The background downloads go on while the dialog shows (20 s after startup, when the network
  // has been quiet): the seed's list, each asset verified against the server's manifest.
  ASSERT_TRUE(eventually([&] { return logged("INFO seed: first-launch downloads done"); }, 90s))
      << testing::PrintToString(log_lines());
  for (const auto& [name, bytes] : assets_) {
    EXPECT_EQ(server_.requests_for("/assets/v1/s." + std::string(kStamp) + "/" + name).size(), 1u)
        << name;
    EXPECT_TRUE(fs::exists(blob_of(data, bytes))) << name;
  }

  // Closing the dialog ends the program with status 1.
  ASSERT_TRUE(command_output(std::string(TESS_E2E_WM_DELETE) + " " + program_windows().front()));
  auto status = first->wait_exit(30s);
  ASSERT_TRUE(status) << "the program did not exit after its dialog";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << test::describe_wait_status(*status);

  // Nothing in the data directory is damaged: every blob is what its name says.
  std::size_t blobs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data / "store" / "blobs")) {
    if (!entry.is_regular_file()) continue;
    ++blobs;
    EXPECT_EQ(content_hash(test::read_file(entry.path())), entry.path().filename().string());
  }
  EXPECT_EQ(blobs, 5u);
  for (const auto& line : log_lines()) EXPECT_FALSE(line.starts_with("WARN ")) << line;
}

}  // namespace
}  // namespace tess

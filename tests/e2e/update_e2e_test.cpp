// Self-update in the real window: version A (tess-desktop-e2e-update) installed from its package,
// as a player unpacks it; the game server publishes version B (tess-desktop-e2e-next, one version
// later), packaged and signed by tools/tess-release with the test key both versions trust. The
// update dialog is answered with real X11 clicks. The game's page (tests/e2e/saved-game) reports
// the version that serves it and the progress it saved in localStorage and IndexedDB.
#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "base/config.h"
#include "game_content.h"
#include "game_server.h"
#include "store/store.h"
#include "test_support.h"
#include "update/replace_installation.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::command_output;
using test::eventually;
using test::GameServer;
using test::lines_of;
using test::Reply;
using test::shell_quote;

const std::string kVersionA(config::kVersion);
const std::string kVersionB = TESS_E2E_NEXT_VERSION;
const fs::path kKeyDir = TESS_E2E_UPDATE_KEY_DIR;
constexpr const char* kExeName = "tess-desktop-e2e";

// Everything below `dir`: relative path -> size and content hash of each file ("<dir>" for
// directories).
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    auto rel = entry.path().lexically_relative(dir).string();
    if (entry.is_directory()) {
      found[rel] = "<dir>";
    } else {
      const auto bytes = test::read_file(entry.path());
      found[rel] = std::to_string(bytes.size()) + " " + content_hash(bytes);
    }
  }
  return found;
}

std::string run(const std::string& command) {
  auto out = command_output(command + " 2>&1");
  EXPECT_TRUE(out) << command;
  return out.value_or("");
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/e2e/under-x";
    const fs::path page = TESS_E2E_SAVED_GAME_DIR;
    test::publish_build(server_, "saved-1",
                        {{"index.html", test::read_file(page / "index.html")},
                         {"saved.js", test::read_file(page / "saved.js")},
                         {"config.json", R"({"gatewayUrl":"wss://elsewhere.example/ws"})"}});
    server_.set_default([](const test::ReceivedRequest& r) {
      if (r.path().starts_with("/api/")) return Reply::status(204);
      return Reply::status(404, "not found");
    });
    // Version A, installed from its package, which unpacks into a folder of its own.
    const auto package_a = release(TESS_E2E_PROGRAM, kVersionA, kKeyDir / "e2e.key", "a");
    fs::create_directories(install_dir_.parent_path());
    run("tar -xzf " + shell_quote(package_a.string()) + " -C " +
        shell_quote(install_dir_.parent_path().string()));
    ASSERT_TRUE(fs::exists(install_dir_ / kExeName));
  }

  // Lays out an installation of `program` and packages it with the release tool; publishes the
  // release as the server's latest when `publish`. Returns the package.
  fs::path release(const fs::path& program, const std::string& version, const fs::path& key,
                   const std::string& name, bool publish = false) {
    const auto layout = work_.path() / ("layout-" + name);
    const auto out = work_.path() / ("release-" + name);
    fs::create_directories(layout / "seed");
    fs::copy_file(program, layout / kExeName, fs::copy_options::overwrite_existing);
    const std::string said =
        run(std::string(TESS_RELEASE_TOOL) + " --install-dir " + shell_quote(layout.string()) +
            " --version " + version + " --secret-key " + shell_quote(key.string()) +
            " --base-url " + server_.origin() + "/desktop --out " + shell_quote(out.string()));
    const auto package = out / ("tessary-" + version + "-linux-x86_64.tar.gz");
    EXPECT_TRUE(fs::exists(package)) << said;
    if (publish) {
      server_.serve("/desktop/latest.json",
                    Reply::ok(test::read_file(out / "latest.json"), "application/json"));
      server_.serve("/desktop/" + package.filename().string(),
                    Reply::ok(test::read_file(package), "application/gzip"));
    }
    return package;
  }
  void publish_b() { release(TESS_E2E_NEXT_PROGRAM, kVersionB, kKeyDir / "e2e.key", "b", true); }

  std::vector<std::string> environment() const {
    return test::environment_with({{"HOME", home_.path().string()},
                                   {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                   {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                   {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                   {"NO_AT_BRIDGE", "1"}});
  }
  // Starts the program installed in `dir` (by default the one installed from its package), with
  // `env` in place of environment().
  std::unique_ptr<ChildProcess> launch(const fs::path& dir = {},
                                       std::optional<std::vector<std::string>> env = {}) {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{((dir.empty() ? install_dir_ : dir) / kExeName).string()},
        env ? *env : environment(), home_.path() / "program-output.txt");
    EXPECT_TRUE(p->started());
    return p;
  }
  std::string output() const {
    auto path = home_.path() / "program-output.txt";
    return fs::exists(path) ? test::read_file(path) : std::string();
  }
  fs::path data_dir() const { return home_.path() / "data" / std::string(config::kAppId); }
  std::vector<std::string> log_lines() const {
    auto path = data_dir() / "desktop.log";
    return fs::exists(path) ? lines_of(test::read_file(path)) : std::vector<std::string>{};
  }
  std::string start_line(const std::string& version) const {
    return "INFO Tessary desktop " + version + " starting; server " + server_.origin();
  }

  // The page loads reported so far.
  std::vector<json> loads() const {
    std::vector<json> found;
    for (const auto& r : server_.requests_for("/api/report/load")) {
      found.push_back(json::parse(r.body, nullptr, false));
    }
    return found;
  }
  // Waits for the `n`th page load (1-based) and returns its report.
  std::optional<json> wait_load(std::size_t n, Clock::duration timeout = 20s) {
    if (!eventually([&] { return loads().size() >= n; }, timeout)) return std::nullopt;
    return loads()[n - 1];
  }

  static std::vector<std::string> windows_named(const std::string& name) {
    auto out =
        command_output("xdotool search --onlyvisible --name " + shell_quote("^" + name + "$"));
    return out ? lines_of(*out) : std::vector<std::string>{};
  }
  // The update dialog's window, once it shows.
  std::string wait_dialog(Clock::duration timeout) {
    std::vector<std::string> found;
    eventually([&] { return !(found = windows_named("Update ready")).empty(); }, timeout, 100ms);
    return found.empty() ? std::string() : found.front();
  }

  // A real click on one of the dialog's buttons, which share its bottom row: "Later" on the left
  // half, "Restart now" on the right (docs/update-dialog.png).
  void click_dialog(const std::string& dialog, bool restart_now) {
    if (const char* shot = std::getenv("TESS_E2E_SCREENSHOT")) {
      (void)command_output("import -window " + dialog + " " + shell_quote(shot));
    }
    auto geometry = command_output("xdotool getwindowgeometry --shell " + dialog);
    ASSERT_TRUE(geometry);
    int width = 0, height = 0;
    for (const auto& line : lines_of(*geometry)) {
      if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
      if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
    }
    ASSERT_GT(width, 0);
    const int x = restart_now ? width * 3 / 4 : width / 4;
    ASSERT_TRUE(command_output("xdotool mousemove --window " + dialog + " " + std::to_string(x) +
                               " " + std::to_string(height - 18) + " click 1"));
  }

  void close_window() {
    auto main = windows_named("Tessary");
    ASSERT_EQ(main.size(), 1u);
    ASSERT_TRUE(command_output(std::string(TESS_E2E_WM_DELETE) + " " + main.front()));
  }

  GameServer server_{TESS_E2E_PORT};
  test::TempDir home_, work_;
  const fs::path install_dir_ = home_.path() / "games" / ("tess-desktop-" + kVersionA);
};

TEST_F(UpdateE2E, RestartNowStartsTheNewVersionOnTheSameData) {
  publish_b();
  const auto b_tree = [&] {
    test::TempDir unpacked;
    run("tar -xzf " +
        shell_quote((work_.path() / "release-b" / ("tessary-" + kVersionB + "-linux-x86_64.tar.gz"))
                        .string()) +
        " -C " + shell_quote(unpacked.path().string()));
    return tree(unpacked.path() / ("tess-desktop-" + kVersionB));
  }();
  const auto a_tree = tree(install_dir_);

  auto program = launch();
  auto first = wait_load(1);
  ASSERT_TRUE(first) << output();
  EXPECT_EQ((*first)["version"], kVersionA);
  EXPECT_TRUE((*first)["saved"].is_null());
  EXPECT_TRUE((*first)["savedIdb"].is_null());
  const std::string progress = (*first)["progress"];

  const std::string dialog = wait_dialog(20s);
  ASSERT_FALSE(dialog.empty()) << "no update dialog; log:\n"
                               << test::read_file(data_dir() / "desktop.log");
  EXPECT_EQ(tree(install_dir_), a_tree) << "installed before the player answered";
  std::this_thread::sleep_for(1s);  // the page's storage reaches the disk
  click_dialog(dialog, true);

  auto second = wait_load(2);
  ASSERT_TRUE(second) << "the new version did not start; output:\n" << output();
  EXPECT_EQ((*second)["version"], kVersionB);
  EXPECT_EQ((*second)["saved"], progress) << "the saved game was lost";
  EXPECT_EQ((*second)["savedIdb"], progress) << "the game saved in IndexedDB was lost";
  EXPECT_TRUE(program->running());
  const auto log = log_lines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), start_line(kVersionB));
  // The process now runs the new executable, where the old one was.
  auto exe = fs::read_symlink("/proc/" + std::to_string(program->pid()) + "/exe");
  EXPECT_EQ(exe, install_dir_ / kExeName);
  EXPECT_EQ(tree(install_dir_), b_tree);
  // The new version deletes the copy it replaced, off the start's path, soon after it.
  auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_dir_.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };
  const std::vector<std::string> only_it = {install_dir_.filename().string()};
  eventually([&] { return beside() == only_it; }, 10s);
  EXPECT_EQ(beside(), only_it) << "something was left beside it";
  // B finds nothing newer: no second dialog; one window.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(windows_named("Update ready").empty());
  EXPECT_EQ(windows_named("Tessary").size(), 1u);
}

// A player who put the program among their own files, laid out as packages were before they
// listed their files: "Restart now" runs the new version, and neither the update nor the new
// version's start-up sweep touches a file of the player's, nor a folder beside named like a
// leftover.
TEST_F(UpdateE2E, RestartNowKeepsThePlayersFilesBesideTheProgram) {
  const fs::path downloads = home_.path() / "Downloads";
  fs::create_directories(downloads / "seed");
  fs::copy_file(TESS_E2E_PROGRAM, downloads / kExeName);
  const std::map<std::string, std::string> player = {
      {"taxes-2024.pdf", test::random_bytes(250000, 21)},
      {"IMG_0001.jpg", test::random_bytes(180000, 22)},
  };
  for (const auto& [name, bytes] : player) test::write_file(downloads / name, bytes);
  const fs::path foreign = home_.path() / "Downloads.old-999999";
  test::write_file(foreign / "IMG_0002.jpg", "another photo");
  publish_b();

  auto program = launch(downloads);
  ASSERT_TRUE(wait_load(1)) << output();
  const std::string dialog = wait_dialog(20s);
  ASSERT_FALSE(dialog.empty()) << "no update dialog; log:\n"
                               << test::read_file(data_dir() / "desktop.log");
  click_dialog(dialog, true);
  auto second = wait_load(2);
  ASSERT_TRUE(second) << "the new version did not start; output:\n" << output();
  EXPECT_EQ((*second)["version"], kVersionB);
  EXPECT_TRUE(test::read_file(downloads / kExeName) == test::read_file(TESS_E2E_NEXT_PROGRAM));
  // The new version deletes what the update left beside the folder, soon after its start.
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.path())) {
      auto name = e.path().filename().string();
      if (name.starts_with("Downloads.") && name != foreign.filename().string()) {
        names.push_back(name);
      }
    }
    return names;
  };
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 10s));
  for (const auto& [name, bytes] : player) {
    ASSERT_TRUE(fs::exists(downloads / name)) << name << " was deleted";
    EXPECT_TRUE(test::read_file(downloads / name) == bytes) << name << " changed";
  }
  EXPECT_EQ(test::read_file(foreign / "IMG_0002.jpg"), "another photo");
  close_window();
  ASSERT_TRUE(program->wait_exit(20s));
}

TEST_F(UpdateE2E, LaterInstallsAtExitAndTheNextStartIsTheNewVersion) {
  publish_b();
  const auto a_tree = tree(install_dir_);
  auto program = launch();
  auto first = wait_load(1);
  ASSERT_TRUE(first) << output();
  const std::string dialog = wait_dialog(20s);
  ASSERT_FALSE(dialog.empty());
  click_dialog(dialog, false);
  ASSERT_TRUE(eventually([&] { return windows_named("Update ready").empty(); }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(tree(install_dir_), a_tree) << "installed before the program exited";
  EXPECT_EQ(loads().size(), 1u) << "the game was restarted";

  close_window();
  auto status = program->wait_exit(20s);
  ASSERT_TRUE(status) << "the program did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << test::describe_wait_status(*status);
  EXPECT_TRUE(test::read_file(install_dir_ / kExeName) == test::read_file(TESS_E2E_NEXT_PROGRAM))
      << "the new version was not installed at exit";

  auto next = launch();
  auto second = wait_load(2);
  ASSERT_TRUE(second) << output();
  EXPECT_EQ((*second)["version"], kVersionB);
  EXPECT_EQ((*second)["saved"], (*first)["progress"]);
  EXPECT_EQ((*second)["savedIdb"], (*first)["progress"]);
  EXPECT_EQ(log_lines().front(), start_line(kVersionB));
}

// "Later", then the game closed, and the install at exit killed just before the new executable
// replaces the old one (every other file of the new version is in place): the old program starts
// again, undoes the install from its journal before anything reads the folder, and runs the old
// version whole; the player's file in the folder is untouched.
TEST_F(UpdateE2E, AnInstallAtExitKilledMidwayIsUndoneByTheNextStart) {
  test::write_file(install_dir_ / "notes.txt", "the player's notes");
  publish_b();
  const auto a_tree = tree(install_dir_);
  auto env = test::environment_with({{"HOME", home_.path().string()},
                                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                     {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                     {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                                     {"NO_AT_BRIDGE", "1"},
                                     {"LD_PRELOAD", TESS_KILL_SHIM},
                                     // Only what touches the executable is counted: its second
                                     // name in the old copy, then its replacement.
                                     {"TESS_KILL_WATCH", (install_dir_ / kExeName).string()},
                                     {"TESS_KILL_AT", "2"}});
  auto program = launch({}, env);
  ASSERT_TRUE(wait_load(1)) << output();
  const std::string dialog = wait_dialog(20s);
  ASSERT_FALSE(dialog.empty());
  click_dialog(dialog, false);
  ASSERT_TRUE(eventually([&] { return windows_named("Update ready").empty(); }, 5s));
  close_window();
  auto status = program->wait_exit(20s);
  ASSERT_TRUE(status) << "the program did not exit";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
      << test::describe_wait_status(*status);
  ASSERT_TRUE(fs::exists(update_journal_path(install_dir_))) << "not stopped inside the install";
  EXPECT_TRUE(test::read_file(install_dir_ / kExeName) == test::read_file(TESS_E2E_PROGRAM));

  auto next = launch();
  auto second = wait_load(2);
  ASSERT_TRUE(second) << output();
  EXPECT_EQ((*second)["version"], kVersionA);
  EXPECT_EQ(tree(install_dir_), a_tree);
  EXPECT_FALSE(fs::exists(update_journal_path(install_dir_)));
  const auto log = log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "INFO update: undid the interrupted install in " + install_dir_.string() +
                          "; the previous version is in place"),
            log.end());
  // The update is offered again: nothing of it survived but what was undone.
  EXPECT_FALSE(wait_dialog(20s).empty());
}

TEST_F(UpdateE2E, ForeignOrOlderPackagesShowNoDialogAndChangeNothing) {
  const fs::path other_key = work_.path() / "other.key";
  run("minisign -G -f -W -p " + shell_quote((work_.path() / "other.pub").string()) + " -s " +
      shell_quote(other_key.string()));
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string waited_path;  // the last request the program makes
    std::optional<std::string> warn;
  };
  const std::string older = "0.0.9";
  const Case cases[] = {
      {"signed with another key",
       [&] { release(TESS_E2E_NEXT_PROGRAM, kVersionB, other_key, "other", true); },
       "/desktop/tessary-" + kVersionB + "-linux-x86_64.tar.gz", "WARN update: download failed ("},
      {"older than the running version",
       [&] { release(TESS_E2E_NEXT_PROGRAM, older, kKeyDir / "e2e.key", "older", true); },
       "/desktop/latest.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    const auto a_tree = tree(install_dir_);
    const auto before = server_.requests_for(c.waited_path).size();
    auto program = launch();
    ASSERT_TRUE(
        eventually([&] { return server_.requests_for(c.waited_path).size() > before; }, 20s));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(windows_named("Update ready").empty());
    EXPECT_EQ(tree(install_dir_), a_tree);
    const auto log = log_lines();
    std::vector<std::string> update_lines;
    for (const auto& line : log) {
      if (line.find(" update: ") != std::string::npos) update_lines.push_back(line);
    }
    if (c.warn) {
      ASSERT_EQ(update_lines.size(), 1u);
      EXPECT_TRUE(update_lines[0].starts_with(*c.warn)) << update_lines[0];
    } else {
      EXPECT_TRUE(update_lines.empty());
    }
    close_window();
    ASSERT_TRUE(program->wait_exit(20s));
    EXPECT_EQ(tree(install_dir_), a_tree) << "changed at exit";
  }
}

}  // namespace
}  // namespace tess

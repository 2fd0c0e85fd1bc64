#ifndef _WIN32
// Installs stopped at every step. A real package made by tools/tess-release is installed over a
// real installation by the headless program (tess_headless, copied into the installation as
// tess-desktop, with the update flow of the window: check, download, "Later" then the install at
// exit, or "Restart now"), which an LD_PRELOAD fault injector (faults/kill_at_file_op.cpp) kills
// with SIGKILL just before its K-th file operation on the installation's parent folder; then the
// program left in the folder starts once. For every K of the install, that start must find the
// old version complete or the new one complete, the player's files byte for byte, and nothing
// beside the installation that the leftover sweep cannot remove.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "game_server.h"
#include "store/store.h"
#include "test_support.h"
#include "update/leftovers.h"
#include "update/replace_installation.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::read_file;
using test::TempDir;
using test::write_file;

const fs::path kReleaseTool = TESS_RELEASE_TOOL;
const fs::path kKeyDir = TESS_UPDATE_KEY_DIR;
const fs::path kHeadless = TESS_HEADLESS_PATH;
const fs::path kShim = TESS_KILL_SHIM;

void run(const std::string& command) {
  int rc = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

std::string quoted(const fs::path& p) {
  return test::shell_quote(p.string());
}

// Everything below `dir`: relative path -> type, mode and content hash.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = it->path().lexically_relative(dir).string();
    auto st = it->symlink_status();
    auto perms = static_cast<unsigned>(st.permissions()) & 07777;
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = fmt::format("dir {:o}", perms);
    } else {
      out[rel] = fmt::format("file {:o} {}", perms, content_hash(read_file(it->path())));
    }
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Case {
  const char* name;
  bool from_package;         // else laid out as before installations had a file list
  bool player_files;         // notes.txt and saves/slot1.dat in the installation folder
  const char* answer;        // "later" or "restart"
  bool no_exchange = false;  // the file system cannot swap two names in one step
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.name << "/" << c.answer;
}

class InstallKillTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    key_line_ = test::lines_of(read_file(kKeyDir / "e2e.pub")).at(1);
    // Two releases of the same program: the new one a different executable, a changed, a
    // removed and an added seed file, a new folder, and a folder where a file was.
    const auto old_src = work_ / "old-src", new_src = work_ / "new-src";
    fs::create_directories(old_src / "seed");
    fs::copy_file(kHeadless, old_src / "tess-desktop");
    write_file(old_src / "seed/seed.json", R"({"release":"old"})");
    write_file(old_src / "seed/only-old.txt", "old only");
    write_file(old_src / "seed/extras", "a file that the new version makes a folder");
    fs::create_directories(new_src / "seed");
    write_file(new_src / "tess-desktop", read_file(kHeadless) + "\nnew build\n");
    write_file(new_src / "seed/seed.json", R"({"release":"new"})");
    write_file(new_src / "seed/only-new.bin", test::random_bytes(100000, 7));
    write_file(new_src / "lib/extra/added.dat", "added");
    write_file(new_src / "seed/extras/readme.txt", "in the folder");
    for (const auto& exe : {old_src / "tess-desktop", new_src / "tess-desktop"}) {
      fs::permissions(exe, fs::perms(0755));
    }
    ASSERT_NO_FATAL_FAILURE(release(old_src, "0.1.4"));
    ASSERT_NO_FATAL_FAILURE(release(new_src, "0.1.5"));

    // The installation as the player has it.
    if (c.from_package) {
      fs::create_directories(template_);
      ASSERT_NO_FATAL_FAILURE(run(fmt::format(
          "tar -xzf {} -C {}", quoted(work_ / "out-0.1.4/tessary-0.1.4-linux-x86_64.tar.gz"),
          quoted(template_))));
      install_name_ = "tess-desktop-0.1.4";
    } else {
      install_name_ = "tessary";
      fs::create_directories(template_ / install_name_);
      fs::copy(old_src, template_ / install_name_, fs::copy_options::recursive);
    }
    if (c.player_files) {
      write_file(template_ / install_name_ / "notes.txt", "the player's notes");
      write_file(template_ / install_name_ / "saves/slot1.dat", test::random_bytes(5000, 3));
    }
    old_tree_ = tree(template_ / install_name_);
  }

  void release(const fs::path& src, const std::string& version) {
    const auto out = work_ / ("out-" + version);
    run(fmt::format("{} --install-dir {} --version {} --secret-key {} --base-url {} --out {}",
                    quoted(kReleaseTool), quoted(src), version, quoted(kKeyDir / "e2e.key"),
                    server_.origin() + "/pkg", quoted(out)));
    const auto name = fmt::format("tessary-{}-linux-x86_64.tar.gz", version);
    server_.serve("/pkg/" + name, test::Reply::ok(read_file(out / name)));
    server_.serve("/desktop/latest.json", test::Reply::ok(read_file(out / "latest.json")));
  }

  // A fresh copy of the installation in `root`, ready for one run.
  fs::path lay_out(const fs::path& root) {
    fs::remove_all(root);
    fs::create_directories(root / "watched");
    fs::copy(template_, root / "watched",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return root / "watched" / install_name_;
  }

  std::vector<std::string> program_args(const fs::path& install, const fs::path& data) {
    return {(install / "tess-desktop").string(),
            "--data",
            data.string(),
            "--resources",
            install.string(),
            "--origin",
            server_.origin()};
  }

  // Runs the update with a kill before file operation `kill_at` (0: none); the wait status.
  // The address sanitizer's runtime refuses to start when a preloaded library comes before it;
  // the injector only wraps file operations, so it may.
  static std::string sanitizer_options_with_the_injector_first() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return (options && *options ? std::string(options) + ":" : std::string()) +
           "verify_asan_link_order=0";
  }

  // `count` receives how many file operations it made.
  std::optional<int> install(const fs::path& install, const fs::path& root, long kill_at,
                             long* count = nullptr, int signal_number = SIGKILL) {
    auto args = program_args(install, root / "data");
    for (std::string a : {std::string("--update"), server_.origin() + "/desktop/latest.json",
                          key_line_, std::string("0.1.4"), std::string(GetParam().answer)}) {
      args.push_back(a);
    }
    const auto count_file = root / "count";
    ChildProcess child(
        args,
        test::environment_with({{"LD_PRELOAD", kShim.string()},
                                {"ASAN_OPTIONS", sanitizer_options_with_the_injector_first()},
                                {"TESS_KILL_WATCH", (root / "watched").string()},
                                {"TESS_KILL_AT", std::to_string(kill_at)},
                                {"TESS_KILL_COUNT", count_file.string()},
                                {"TESS_KILL_SIGNAL", std::to_string(signal_number)},
                                {"TESS_NO_EXCHANGE", GetParam().no_exchange ? "1" : ""}}),
        root / "install.out");
    EXPECT_TRUE(child.started());
    auto status = child.wait_exit(120s);
    if (count) *count = fs::exists(count_file) ? std::stol(read_file(count_file)) : 0;
    return status;
  }

  // The program left in the folder, started once without the network's update; true when its
  // startup succeeded.
  bool start_once(const fs::path& install, const fs::path& root) {
    ChildProcess child(program_args(install, root / "data"), test::environment_with({}),
                       root / "start.out");
    if (!child.started()) return false;
    auto status = child.wait_exit(60s);
    return status && test::exit_status_of(*status) == 0;
  }

  TempDir work_dir_;
  const fs::path work_ = work_dir_.path();
  const fs::path template_ = work_ / "template";
  test::GameServer server_;
  std::string key_line_;
  std::string install_name_;
  std::map<std::string, std::string> old_tree_;
};

TEST_P(InstallKillTest, EveryKillLeavesExactlyTheOldOrTheNewVersion) {
  // The install to the end, counting its file operations.
  const auto clean_root = work_ / "clean";
  const auto clean = lay_out(clean_root);
  long total = 0;
  auto status = install(clean, clean_root, 0, &total);
  ASSERT_TRUE(status && test::exit_status_of(*status) == 0)
      << read_file(clean_root / "install.out");
  const auto new_tree = tree(clean);
  ASSERT_NE(new_tree, old_tree_);
  ASSERT_GT(total, 5);
  if (GetParam().player_files) {
    EXPECT_EQ(new_tree.at("notes.txt"), old_tree_.at("notes.txt"));
    EXPECT_EQ(new_tree.at("saves/slot1.dat"), old_tree_.at("saves/slot1.dat"));
  }

  int old_complete = 0, new_complete = 0;
  for (long k = 1; k <= total; ++k) {
    SCOPED_TRACE(fmt::format("killed before file operation {} of {}", k, total));
    const auto root = work_ / "run";
    const auto dir = lay_out(root);
    auto killed = install(dir, root, k);
    ASSERT_TRUE(killed && test::was_killed(*killed)) << read_file(root / "install.out");
    ASSERT_TRUE(fs::exists(dir / "tess-desktop")) << "no program left to start";
    ASSERT_TRUE(start_once(dir, root)) << read_file(root / "start.out");
    const auto left = tree(dir);
    if (left == old_tree_) {
      ++old_complete;
    } else if (left == new_tree) {
      ++new_complete;
    } else {
      ADD_FAILURE() << "neither the old nor the new version";
      for (const auto& [rel, what] : left) {
        const bool as_old = old_tree_.contains(rel) && old_tree_.at(rel) == what;
        const bool as_new = new_tree.contains(rel) && new_tree.at(rel) == what;
        if (!as_old || !as_new) {
          std::cout << "  " << rel
                    << (as_old   ? " (old)"
                        : as_new ? " (new)"
                                 : " (neither)")
                    << "\n";
        }
      }
    }
    // Nothing stays beside the installation that the leftover sweep does not remove.
    EXPECT_FALSE(fs::exists(update_journal_path(dir)));
    remove_update_leftovers(dir);
    EXPECT_EQ(names_in(root / "watched"), std::vector<std::string>{install_name_});
    if (HasFailure()) break;
  }
  std::cout << fmt::format(
      "{} / {}: {} file operations, {} kills: {} old complete, {} new "
      "complete\n",
      GetParam().name, GetParam().answer, total, total, old_complete, new_complete);
  EXPECT_EQ(old_complete + new_complete, total);
}

// A logout's SIGTERM at any moment of the install: the install is finished first, then the
// program ends.
class InstallTerminateTest : public InstallKillTest {};

TEST_P(InstallTerminateTest, ATerminationRequestLetsTheInstallFinish) {
  const auto clean_root = work_ / "clean";
  const auto clean = lay_out(clean_root);
  long total = 0;
  auto status = install(clean, clean_root, 0, &total);
  ASSERT_TRUE(status && test::exit_status_of(*status) == 0)
      << read_file(clean_root / "install.out");
  const auto new_tree = tree(clean);
  for (long k = 1; k <= total; ++k) {
    SCOPED_TRACE(fmt::format("SIGTERM before file operation {} of {}", k, total));
    const auto root = work_ / "run";
    const auto dir = lay_out(root);
    auto ended = install(dir, root, k, nullptr, SIGTERM);
    ASSERT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM)
        << (ended ? test::describe_wait_status(*ended) : "still running") << "\n"
        << read_file(root / "install.out");
    EXPECT_EQ(tree(dir), new_tree);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, InstallTerminateTest,
                         ::testing::Values(Case{"package_and_player_files", true, true, "later"},
                                           Case{"package_and_player_files", true, true, "restart"}),
                         [](const auto& info) {
                           return fmt::format("{}_{}", info.param.name, info.param.answer);
                         });

INSTANTIATE_TEST_SUITE_P(
    Layouts, InstallKillTest,
    ::testing::Values(Case{"package", true, false, "later"},
                      Case{"package", true, false, "restart"},
                      Case{"package_without_exchange", true, false, "later", true},
                      Case{"package_and_player_files", true, true, "later"},
                      Case{"package_and_player_files", true, true, "restart"},
                      Case{"no_file_list_and_player_files", false, true, "later"},
                      Case{"no_file_list_and_player_files", false, true, "restart"}),
    [](const auto& info) { return fmt::format("{}_{}", info.param.name, info.param.answer); });

}  // namespace
}  // namespace tess
#endif  // _WIN32

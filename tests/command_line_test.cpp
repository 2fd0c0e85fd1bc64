#include "app/command_line.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "child_process.h"
#include "game/client.h"
#include "base/config.h"
#include "store/data_lock.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

TEST(CommandLine, ReadsOneKnownCommandAndRefusesEverythingElse) {
  struct Case {
    std::vector<const char*> arguments;
    std::optional<Command> command;  // none: an error
  };
  const Case cases[] = {
      {{}, Command::kOpenWindow},
      {{"--version"}, Command::kVersion},
      {{"--help"}, Command::kHelp},
      {{"--versions"}, std::nullopt},
      {{"-v"}, std::nullopt},
      {{"play"}, std::nullopt},
      {{""}, std::nullopt},
      {{"--version", "--help"}, std::nullopt},
      {{"--help", "--help"}, std::nullopt},
      {{"--install"}, Command::kInstall},
      {{"--uninstall"}, Command::kUninstall},
      {{"--uninstall", "--purge"}, Command::kUninstall},
      {{"--purge", "--uninstall"}, Command::kUninstall},
      {{"--purge"}, std::nullopt},
      {{"--install", "--purge"}, std::nullopt},
      {{"--install", "--uninstall"}, std::nullopt},
      {{"--cache-info"}, Command::kCacheInfo},
      {{"--verify-cache"}, Command::kVerifyCache},
      {{"--clean-cache"}, Command::kCleanCache},
      {{"--clean-cache", "--verify-cache"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto line = parse_command_line(c.arguments);
    ASSERT_EQ(line.has_value(), c.command.has_value())
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
    if (c.command) {
      EXPECT_EQ(line->command, *c.command);
      const bool purge = std::find(c.arguments.begin(), c.arguments.end(),
                                   std::string_view("--purge")) != c.arguments.end();
      EXPECT_EQ(line->purge, purge);
    }
  }
}

#ifdef TESS_PROGRAM
// The installed program answers its commands without a display, and a bad option gets the usage
// on standard error with status 2.
TEST(CommandLine, ProgramAnswersWithoutADisplay) {
  test::TempDir dir;
  const auto env = test::environment_with(
      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"HOME", dir.path().string()}});
  struct Case {
    std::string option;
    int status;
    std::string expected_in_output;
  };
  const Case cases[] = {
      {"--version", 0, fmt::format("{} desktop {}\n", config::kProductName, config::kVersion)},
      {"--help", 0, "--version"},
      {"--frobnicate", 2, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    const auto output = dir.path() / "output.txt";
    std::filesystem::remove(output);
    test::ChildProcess program({TESS_PROGRAM, c.option}, env, output);
    ASSERT_TRUE(program.started());
    const auto status = program.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << c.option;
    ASSERT_TRUE(test::exit_status_of(*status).has_value()) << c.option;
    EXPECT_EQ(test::exit_status_of(*status), c.status) << c.option;
    const std::string text = test::read_file(output);
    EXPECT_NE(text.find(c.expected_in_output), std::string::npos) << c.option << ": " << text;
  }
}

#ifndef _WIN32
// The menu entry and icons of the freedesktop.org layout, and the data directory under
// XDG_DATA_HOME, are the Linux desktop's: these two run on Linux only.

// A player's installation unpacked into a folder of their own: --install makes the menu entry
// and icons for this user, the entry survives the self-updater replacing the folder, --uninstall
// removes exactly what --install made, --purge also the player's data. No display is needed.
TEST(CommandLine, InstallAndUninstallForThisUser) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path app = dir.path() / "Games" / "Tessary $pecial";
  const fs::path data_home = dir.path() / "data";
  const std::string id(config::kAppId);
  const fs::path shipped_icon = app / "share/icons/hicolor/256x256/apps" / (id + ".png");
  fs::create_directories(shipped_icon.parent_path());
  fs::copy_file(TESS_PROGRAM, app / "tess-desktop");
  test::write_file(shipped_icon, "icon bytes");
  const fs::path data_dir = data_home / id;
  test::write_file(data_dir / "desktop.log", "the player's log");
  test::write_file(data_home / "other-app" / "keep.txt", "not ours");
  const auto env = test::environment_with({{"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"HOME", dir.path().string()},
                                           {"XDG_DATA_HOME", data_home.string()},
                                           {"PATH", "/usr/bin:/bin"}});
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), (app / "tess-desktop").string());
    const auto output = dir.path() / "output.txt";
    fs::remove(output);
    test::ChildProcess program(args, env, output);
    auto status = program.wait_exit(std::chrono::seconds(20));
    EXPECT_TRUE(status && test::exit_status_of(*status) == 0)
        << args[1] << ": " << test::read_file(output);
    return test::read_file(output);
  };

  const fs::path entry = data_home / "applications" / (id + ".desktop");
  const fs::path icon = data_home / "icons/hicolor/256x256/apps" / (id + ".png");
  std::string said = run({"--install"});
  EXPECT_NE(said.find(entry.string()), std::string::npos) << said;
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(test::read_file(icon), "icon bytes");
  const std::string text = test::read_file(entry);
  // Exec names the program by its folder's path, quoted and escaped as the desktop entry format
  // asks ("$" escaped by a backslash, itself doubled in the string value).
  EXPECT_NE(
      text.find("\nExec=\"" + dir.path().string() + "/Games/Tessary \\\\$pecial/tess-desktop\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\nIcon=" + id + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;

  // The self-updater swaps a new folder in under the same name: the entry still starts it.
  fs::rename(app, dir.path() / "old");
  fs::create_directories(app);
  fs::copy_file(TESS_PROGRAM, app / "tess-desktop");
  fs::remove_all(dir.path() / "old");
  // Launched through the desktop's own launcher, without a display, the program starts and says
  // that it has no display to open its window on.
  {
    const auto output = dir.path() / "launched.txt";
    test::ChildProcess gio({"/usr/bin/gio", "launch", entry.string()}, env, output);
    auto status = gio.wait_exit(std::chrono::seconds(20));
    EXPECT_TRUE(status && test::exit_status_of(*status) == 0);
    EXPECT_TRUE(test::eventually(
        [&] { return test::read_file(output).find("cannot open display") != std::string::npos; },
        std::chrono::seconds(10)))
        << test::read_file(output);
  }

  said = run({"--uninstall"});
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(icon));
  EXPECT_EQ(test::read_file(data_dir / "desktop.log"), "the player's log") << said;
  EXPECT_TRUE(fs::exists(app / "tess-desktop"));

  said = run({"--uninstall", "--purge"});
  EXPECT_NE(said.find("removing the player's data " + data_dir.string()), std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_EQ(test::read_file(data_home / "other-app" / "keep.txt"), "not ours");
  EXPECT_TRUE(fs::exists(app / "tess-desktop"));
}

// The cache commands on a data directory with one live and one dead blob, one damaged blob, and
// then while the program's lock is held: outputs, exit statuses, no display needed.
TEST(CommandLine, CacheCommandsReportVerifyCleanAndRefuseBesideTheProgram) {
  test::TempDir dir;
  const auto env = test::environment_with({{"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"HOME", dir.path().string()},
                                           {"XDG_DATA_HOME", (dir / "xdg").string()}});
  const auto data = dir / "xdg" / std::string(config::kAppId);
  const auto blob = [&](const std::string& content) {
    const auto hash = content_hash(content);
    test::write_file(data / "store" / "blobs" / hash.substr(0, 2) / hash, content);
    return data / "store" / "blobs" / hash.substr(0, 2) / hash;
  };
  const std::string live_content(2'500'000, 'l');
  const auto live = blob(live_content);
  const auto dead = blob(std::string(1'500'000, 'd'));
  Files build{"b1", {{"index.html", FileEntry{content_hash(live_content), live_content.size()}}}};
  test::write_file(data / "client.json", *write_files(build));
  const auto damaged = blob("soon damaged");
  test::write_file(damaged, "other bytes");

  const auto run = [&](const std::string& option, int expected_status) {
    const auto output = dir.path() / "output.txt";
    std::filesystem::remove(output);
    test::ChildProcess program({TESS_PROGRAM, option}, env, output);
    EXPECT_TRUE(program.started());
    const auto status = program.wait_exit(std::chrono::seconds(60));
    EXPECT_TRUE(status && test::exit_status_of(*status) == expected_status)
        << option << ": " << test::read_file(output);
    return test::read_file(output);
  };
  const std::string info = run("--cache-info", 0);
  EXPECT_NE(info.find(data.string()), std::string::npos) << info;
  EXPECT_NE(info.find("Store, in use:                2.5 MB  1 files"), std::string::npos) << info;
  EXPECT_NE(info.find("A cleanup would free 1.5 MB."), std::string::npos) << info;

  const std::string verified = run("--verify-cache", 1);
  EXPECT_NE(verified.find("Checked 3 files (4.0 MB): 1 damaged and removed."), std::string::npos)
      << verified;
  EXPECT_EQ(verified.find('\r'), std::string::npos) << "progress shown on a file";
  EXPECT_FALSE(std::filesystem::exists(damaged));
  run("--verify-cache", 0);

  const std::string cleaned = run("--clean-cache", 0);
  EXPECT_NE(cleaned.find("Removed 1 files, freed 1.5 MB; kept 1 files, 2.5 MB."),
            std::string::npos)
      << cleaned;
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_FALSE(std::filesystem::exists(dead));

  // The running program holds the data directory's lock for its whole run.
  auto held = DataLock::acquire(data);
  ASSERT_TRUE(held);
  for (const char* option : {"--cache-info", "--verify-cache", "--clean-cache"}) {
    const std::string refused = run(option, 1);
    EXPECT_NE(refused.find("The game is running"), std::string::npos) << option << refused;
  }
  EXPECT_TRUE(std::filesystem::exists(live));
}
#endif  // _WIN32
#endif  // TESS_PROGRAM

}  // namespace
}  // namespace tess

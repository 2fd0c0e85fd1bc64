// What installs leave beside the installation, and which of it the sweep removes: real folders,
// and real processes that have ended.
#include "update/leftovers.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <fmt/core.h>

#include "package_fixtures.h"
#include "test_support.h"
#include "update/installed_files.h"
#include "update/replace_installation.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::snapshot;
using test::TempDir;
using test::write_file;

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(install_dir() / "tess-desktop", "old program");
    write_file(install_dir() / "seed/seed.json", "{\"old\":true}");
    write_file(root_ / "outside/target", "outside");
    old_install_ = snapshot(install_dir());
  }
  fs::path install_dir() const { return root_ / "app"; }

  // The identifier of a process that has ended.
  static pid_t ended_process() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    return child;
  }

  TempDir root_;  // holds only the installation and the "outside" directory
  std::map<std::string, std::string> old_install_;
};

TEST_F(LeftoversTest, LeftoversOfEndedInstallsAreRemovedAndNothingElse) {
  std::vector<pid_t> ended;
  for (int i = 0; i < 5; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ended.push_back(child);
  }
  const auto own = ::getpid();
  struct Case {
    std::string name;
    enum { Dir, Unmarked, File, Link } kind;
    bool removed;
  };
  const Case cases[] = {
      {fmt::format("app.old-{}", own), Case::Dir, true},
      {fmt::format("app.old-{}", ended[0]), Case::Dir, true},
      {fmt::format("app.staging-{}", ended[1]), Case::Dir, true},
      {"app.old-1", Case::Dir, false},  // a process that runs
      {fmt::format("app.old-{}", ended[2]), Case::File, false},
      {fmt::format("app.staging-{}", ended[3]), Case::Link, false},
      {fmt::format("app.old-{}x", ended[0]), Case::Dir, false},
      {"app.old-", Case::Dir, false},
      {"app.old-0", Case::Dir, false},
      {"app.old--5", Case::Dir, false},
      {"app.old-99999999999999999999", Case::Dir, false},
      {fmt::format("other.old-{}", ended[0]), Case::Dir, false},
      {fmt::format("ap.old-{}", ended[0]), Case::Dir, false},
      // Named like leftovers of ended processes, but not made by an update.
      {fmt::format("app.old-{}", ended[4]), Case::Unmarked, false},
      {"app.old-999999", Case::Unmarked, false},
      {fmt::format("app.staging-{}", own), Case::Unmarked, false},
  };
  for (const auto& c : cases) {
    const auto path = root_ / c.name;
    switch (c.kind) {
      case Case::Dir:
        write_file(path / "tess-desktop", "old program");
        write_file(path / std::string(kUpdateLeftoverMarker), "made for an update");
        break;
      case Case::Unmarked:
        write_file(path / "taxes-2024.pdf", "a player's file");
        break;
      case Case::File:
        write_file(path, "a file");
        break;
      case Case::Link:
        fs::create_directory_symlink(root_ / "outside", path);
        break;
    }
  }
  EXPECT_EQ(remove_update_leftovers(install_dir()), 3);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(root_ / c.name)), !c.removed) << c.name;
    if (c.kind == Case::Unmarked) {
      EXPECT_EQ(read_file(root_ / c.name / "taxes-2024.pdf"), "a player's file") << c.name;
    }
  }
  EXPECT_EQ(snapshot(install_dir()), old_install_);
  EXPECT_EQ(read_file(root_ / "outside/target"), "outside");
}

TEST_F(LeftoversTest, EmptiedFoldersOfEndedInstallsGoAndNothingGoesBesideAnUnfinishedInstall) {
  // A deletion cut short after the marker had gone leaves an empty folder: of an ended process
  // it is removed, of a running one kept.
  const auto emptied = root_ / fmt::format("app.old-{}", ended_process());
  const auto running = root_ / "app.staging-1";
  fs::create_directory(emptied);
  fs::create_directory(running);
  const auto marked = root_ / fmt::format("app.old-{}", ended_process());
  write_file(marked / "tess-desktop", "old program");
  write_file(marked / std::string(kUpdateLeftoverMarker), "made for an update");

  // While an install's journal lies beside the installation, its folders are what finishes or
  // undoes it: nothing is removed.
  write_file(update_journal_path(install_dir()), "{}");
  EXPECT_EQ(remove_update_leftovers(install_dir()), 0);
  EXPECT_TRUE(fs::exists(marked / "tess-desktop"));
  EXPECT_TRUE(fs::exists(emptied));

  fs::remove(update_journal_path(install_dir()));
  EXPECT_EQ(remove_update_leftovers(install_dir()), 2);
  EXPECT_FALSE(fs::exists(emptied));
  EXPECT_FALSE(fs::exists(marked));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_EQ(snapshot(install_dir()), old_install_);
}

}  // namespace
}  // namespace tess
#endif  // _WIN32

// What the program's start makes of an install by the Windows installer that was stopped at any
// one of its steps: the steps below are the installer's (shell/webview2/installer.nsi), in its
// order, on a real disk; the installer's own kills run under Wine in installer_test.
#include "update/interrupted_install.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using Tree = std::map<std::string, std::string>;  // "a/b" → the file's bytes, or "/" for a folder

Tree snapshot(const fs::path& dir) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().lexically_relative(dir).generic_u8string();
    out[std::string(rel.begin(), rel.end())] = it->is_directory() ? "/" : read_file(it->path());
  }
  return out;
}

// A list as the installer writes it: UTF-16LE (these names are ASCII), "\" between parts.
std::string list_bytes(const Tree& tree) {
  std::string text = "# list\r\n";
  for (const auto& [name, bytes] : tree) {
    std::string line = name + (bytes == "/" ? "/" : "");
    for (char& c : line) c = c == '/' ? '\\' : c;
    text += line + "\r\n";
  }
  std::string out = "\xff\xfe";
  for (char c : text) out += {c, '\0'};
  return out;
}

void lay_out(const fs::path& dir, const Tree& tree) {
  for (const auto& [name, bytes] : tree) {
    if (bytes == "/") {
      fs::create_directories(dir / name);
    } else {
      write_file(dir / name, bytes);
    }
  }
}

// Two versions of an installation: files both have (one changed, one not), one only the old
// version has in a folder of its own, one only the new version has in a folder of its own.
const Tree kOldFiles = {{"tess-desktop.exe", "old program"},
                        {"uninstall.exe", "old uninstaller"},
                        {"seed", "/"},
                        {"seed/seed.json", "{}"},
                        {"seed/shared.blob", "same in both"},
                        {"docs", "/"},
                        {"docs/readme.txt", "old readme"}};
const Tree kNewFiles = {
    {"tess-desktop.exe", "new program"},     {"uninstall.exe", "new uninstaller"}, {"seed", "/"},
    {"seed/seed.json", "{\"prefetch\":[]}"}, {"seed/shared.blob", "same in both"}, {"credits", "/"},
    {"credits/team.txt", "the team"}};
// What the player keeps in the installation folder.
const Tree kPlayers = {
    {"notes.txt", "the player's"}, {"seed/mods", "/"}, {"seed/mods/skin.png", "the player's too"}};

Tree with_list(Tree files) {
  files["tess-desktop.files"] = "";
  files["tess-desktop.files"] = list_bytes(files);
  return files;
}

Tree merged(Tree a, const Tree& b) {
  a.insert(b.begin(), b.end());
  return a;
}

Tree minus(const Tree& a, const Tree& b) {
  Tree out;
  for (const auto& [name, bytes] : a) {
    if (!b.contains(name)) out[name] = bytes;
  }
  return out;
}

class InterruptedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = with_list(kOldFiles);
    new_ = with_list(kNewFiles);
    lay_out(install_, merged(old_, kPlayers));
  }

  fs::path staged(const std::string& rel) const { return stage_ / "new" / rel; }
  fs::path kept(const std::string& rel) const { return stage_ / "old" / rel; }
  fs::path placed(const std::string& rel) const { return install_ / rel; }

  // The installer's staging: the new version and its lists written, then its commit mark.
  void stage(bool commit) {
    lay_out(stage_ / "new", new_);
    write_file(stage_ / "new.files", list_bytes(new_));
    write_file(stage_ / "remove.files", list_bytes(minus(old_, new_)));
    write_file(stage_ / "added.files", list_bytes(Tree{{"credits", "/"}}));
    if (commit) write_file(stage_ / "committed", "0.2.1\r\n");
  }

  // The installer's steps after its commit mark, one function each, in its order.
  std::vector<std::function<void()>> steps() const {
    std::vector<std::function<void()>> out;
    auto place = [&](const std::string& rel) {
      if (fs::exists(placed(rel))) {
        out.push_back([=, this] {
          fs::create_directories(kept(rel).parent_path());
          ASSERT_FALSE(platform::hard_link(placed(rel), kept(rel)));
        });
      }
      out.push_back([=, this] { ASSERT_FALSE(platform::rename_over(staged(rel), placed(rel))); });
    };
    for (const auto& [rel, bytes] : new_) {
      if (rel == "tess-desktop.exe" || rel == "tess-desktop.files") continue;
      if (bytes == "/") {
        out.push_back([=, this] { fs::create_directories(placed(rel)); });
      } else {
        place(rel);
      }
    }
    const Tree removed = minus(old_, new_);
    for (const auto& [rel, bytes] : removed) {
      if (bytes == "/") continue;
      out.push_back([=, this] {
        fs::create_directories(kept(rel).parent_path());
        ASSERT_FALSE(platform::rename_over(placed(rel), kept(rel)));
      });
    }
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
      if (it->second == "/") {
        out.push_back([rel = it->first, this] { fs::remove(placed(rel)); });
      }
    }
    place("tess-desktop.exe");
    place("tess-desktop.files");
    out.push_back([this] { fs::remove(stage_ / "committed"); });
    return out;
  }

  test::TempDir dir_;
  const fs::path install_ = dir_ / "Tessary";
  const fs::path stage_ = install_ / std::string(kInstallStageName);
  Tree old_, new_;
};

TEST_F(InterruptedInstallTest, StopAtEveryStepLeavesExactlyOneVersionAndThePlayersFiles) {
  const auto all = steps();
  int old_seen = 0, new_seen = 0;
  for (std::size_t stopped_after = 0; stopped_after <= all.size(); ++stopped_after) {
    SCOPED_TRACE("stopped after step " + std::to_string(stopped_after));
    fs::remove_all(install_);
    lay_out(install_, merged(old_, kPlayers));
    stage(true);
    for (std::size_t i = 0; i < stopped_after; ++i) all[i]();
    const bool new_exe_in = read_file(placed("tess-desktop.exe")) == "new program";

    const auto result = finish_stopped_installer(install_);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.version, stopped_after == all.size() ? "" : "0.2.1");
    const auto got = snapshot(install_);
    if (new_exe_in) {
      ++new_seen;
      EXPECT_EQ(got, merged(new_, kPlayers));
      // Once its mark is gone, what is left is only deleted.
      EXPECT_EQ(result.outcome, stopped_after == all.size() ? InterruptedInstall::kDiscarded
                                                            : InterruptedInstall::kCompleted);
    } else {
      ++old_seen;
      EXPECT_EQ(got, merged(old_, kPlayers));
      EXPECT_EQ(result.outcome, InterruptedInstall::kUndone);
    }
    EXPECT_EQ(finish_stopped_installer(install_).outcome, InterruptedInstall::kNone);
  }
  // Both ends were reached: the exe goes in two steps before the list and the mark.
  EXPECT_GT(old_seen, 5);
  EXPECT_EQ(new_seen, 4);
}

// Before its commit mark an install has changed nothing: whatever it staged goes, and a folder
// whose lock is held (an installer at work) is left alone.
TEST_F(InterruptedInstallTest, UncommittedStagingIsDeletedAndABusyOneLeftAlone) {
  stage(false);
  {
    auto lock = platform::File::open(stage_ / "lock", platform::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(lock);
    auto taken = lock->try_lock();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(finish_stopped_installer(install_).outcome, InterruptedInstall::kBusy);
    EXPECT_TRUE(fs::exists(staged("credits/team.txt")));
  }
  EXPECT_EQ(finish_stopped_installer(install_).outcome, InterruptedInstall::kDiscarded);
  EXPECT_EQ(snapshot(install_), merged(old_, kPlayers));
}

// A record that cannot be trusted is acted on in no way: the next try (or the installer) sees
// it as it was.
TEST_F(InterruptedInstallTest, DamagedRecordChangesNothing) {
  stage(true);
  const auto all = steps();
  for (std::size_t i = 0; i < 3; ++i) all[i]();
  write_file(stage_ / "new.files", list_bytes(new_).substr(0, 21));
  const auto before = snapshot(install_);
  const auto result = finish_stopped_installer(install_);
  EXPECT_EQ(result.outcome, InterruptedInstall::kFailed);
  EXPECT_NE(result.error.find("new.files is damaged"), std::string::npos) << result.error;
  auto after = snapshot(install_);
  after.erase(".tess-install/lock");  // opened to see whether an installer is at work
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tess

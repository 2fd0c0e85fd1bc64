// The install's journal as the next start finds it: one whose install still runs, and one that
// is damaged. (Installs stopped at every step, and their recovery, are install_kill_test.cpp's.)
#include "update/replace_installation.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "package_fixtures.h"
#include "platform/platform.h"
#include "test_support.h"
#include "update/leftovers.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::snapshot;
using test::TempDir;
using test::write_file;

// These tests feed the recovery of an interrupted install a journal and compare the whole folder
// tree before and after. The fixture lays out an installation, a staged new version, the kept old
// program and a journal joining them, then records a snapshot. Its tests lock or damage the
// journal, call the recovery and check both its outcome and the tree. A last test, without the
// fixture, runs a complete replacement with an unusual file name.
class ReplaceInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(install_dir() / "tess-desktop", "old program");
    write_file(staging() / "new/tess-desktop", "new program");
    write_file(staging() / std::string(kUpdateLeftoverMarker), "made for an update");
    journal_ = update_journal_path(install_dir());
    // An install half done: the old program kept, the new one still staged.
    write_file(root_ / "app.old-999999/tess-desktop", "old program");
    write_file(journal_, fmt_journal());
    // Taken last, so that the snapshot includes the journal; anything a test writes afterwards
    // counts as a difference.
    before_ = snapshot(root_.path());
  }
  fs::path install_dir() const { return root_ / "app"; }
  fs::path staging() const { return root_ / "app.staging-999999"; }
  // The paths are pasted in without JSON escaping, and a damaged case searches for the exact text
  // of the "replace" list, so its spacing matters.
  std::string fmt_journal() const {
    return "{\"format\":1,\"install\":\"" + install_dir().string() + "\",\"new\":\"" +
           (staging() / "new").string() + "\",\"old\":\"" + (root_ / "app.old-999999").string() +
           "\",\"replace\":[\"tess-desktop\"],\"move_in\":[],\"move_out\":[],"
           "\"create_dirs\":[],\"remove_dirs\":[]}\n";
  }

  TempDir root_;
  fs::path journal_;
  std::map<std::string, std::string> before_;
};

TEST_F(ReplaceInstallationTest, AJournalWhoseInstallStillRunsIsLeftAlone) {
  auto held = platform::File::open(journal_, platform::OpenMode::kRead);
  ASSERT_TRUE(held.has_value());
  auto locked = held->try_lock();
  ASSERT_TRUE(locked.has_value() && *locked);
  EXPECT_EQ(recover_interrupted_install(install_dir()).outcome, Recovery::kBusy);
  EXPECT_EQ(snapshot(root_.path()), before_);
  // Assigning an empty File drops the handle and its lock. The journal's bytes have not changed,
  // so the lock alone separates kBusy from kUndone.
  held = platform::File();  // the install's process ends
  EXPECT_EQ(recover_interrupted_install(install_dir()).outcome, Recovery::kUndone);
  EXPECT_EQ(test::read_file(install_dir() / "tess-desktop"), "old program");
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(ReplaceInstallationTest, ADamagedJournalChangesNothingAndKeepsItsFolders) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{\"format\":1,"},
      {"a format of another kind", "{\"format\":\"1\"}"},
      {"another installation's",
       [this] {
         auto text = fmt_journal();
         // The first match is the "install" value; "new" also begins with this path but comes
         // later and keeps naming the real staging folder.
         text.replace(text.find(install_dir().string()), install_dir().string().size(),
                      "/elsewhere");
         return text;
       }()},
      {"a path that leaves the installation",
       [this] {
         auto text = fmt_journal();
         // 16 is the length of ["tess-desktop"]: 12 letters and hyphen, two quotes and two
         // brackets.
         text.replace(text.find("[\"tess-desktop\"]"), 16, "[\"../outside\"]");
         return text;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(journal_, c.text);
    // Each case writes its own journal text, so before_ from SetUp would not match here.
    const auto before = snapshot(root_.path());
    auto recovered = recover_interrupted_install(install_dir());
    EXPECT_EQ(recovered.outcome, Recovery::kFailed);
    EXPECT_NE(recovered.error.find(journal_.string()), std::string::npos) << recovered.error;
    // The staging folder carries the leftover marker, yet it must stay while the damaged journal
    // still names it.
    EXPECT_EQ(remove_update_leftovers(install_dir()), 0);
    EXPECT_EQ(snapshot(root_.path()), before);
  }
}

// Names are bytes on Linux: one that is not UTF-8 goes through the journal as it is.
TEST(ReplaceInstallationNamesTest, ANameThatIsNotUtf8IsInstalled) {
  TempDir root;
  const auto install = root / "app";
  write_file(install / "tess-desktop", "old program");
  write_file(install / "notes.txt", "the player's notes");
  // Byte E9 opens a multi-byte sequence in UTF-8, but a dot follows it, so the name is invalid.
  const std::string odd = "caf\xe9.dat";
  const auto staged = root / "app.staging-1/new";
  write_file(staged / "tess-desktop", "new program");
  write_file(staged / odd, "latin-1 name");
  write_file(staged / std::string(kInstalledFilesName), "# list\n");
  FileList fresh{{"tess-desktop", odd}, {}};
  // notes.txt is in neither list, which is why it must survive the replacement.
  FileList own{{"tess-desktop"}, {}};
  auto replaced = replace_installation(
      ReplaceRequest{install, staged, fresh, own, root / "app.old-1", "tess-desktop"});
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(test::read_file(install / odd), "latin-1 name");
  EXPECT_EQ(test::read_file(install / "tess-desktop"), "new program");
  EXPECT_EQ(test::read_file(install / "notes.txt"), "the player's notes");
  EXPECT_FALSE(fs::exists(update_journal_path(install)));
}

}  // namespace
}  // namespace tess
#endif  // _WIN32

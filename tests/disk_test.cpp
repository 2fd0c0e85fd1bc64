// The one directory swap of the project, on real folders.
#include "base/disk.h"

#include <gtest/gtest.h>

#include "package_fixtures.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::snapshot;
using test::TempDir;
using test::write_file;

// Gives each test a fresh root holding an installed folder and a staged replacement side by side,
// and records the content of both up front. The tests call replace_directory on these paths, then
// compare what lies under each name with the two records, so a swap shows as the records having
// changed places.
class ReplaceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(target() / "program", "old");
    write_file(target() / "seed/seed.json", "{}");
    // The staging differs from the target in content and has no seed folder, so the two snapshots
    // can never be equal; the branch on new_target_ below depends on that.
    write_file(staging() / "program", "new");
    old_target_ = snapshot(target());
    new_target_ = snapshot(staging());
  }
  fs::path target() const { return root_ / "app"; }
  fs::path staging() const { return root_ / "app.staging"; }

  TempDir root_;
  std::map<std::string, std::string> old_target_, new_target_;
};

TEST_F(ReplaceDirectoryTest, PutsTheStagingInPlaceAndKeepsThePreviousContent) {
  auto result = replace_directory(target(), staging(), root_ / "app.old");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(snapshot(target()), new_target_);
  EXPECT_EQ(snapshot(root_ / "app.old"), old_target_);
  // An exact set: the staging name must be gone and no helper entry may remain.
  EXPECT_EQ(names_in(root_.path()), (std::set<std::string>{"app", "app.old"}));
}

TEST_F(ReplaceDirectoryTest, FailsWithoutChangeWhenTheStagingIsMissingOrTheOldNameTaken) {
  auto missing = replace_directory(target(), root_ / "missing-staging", root_ / "app.old");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing-staging"), std::string::npos) << missing.error();
  EXPECT_EQ(snapshot(target()), old_target_);

  // The old name taken: where the names are swapped in one step, the swap has happened and the
  // previous content stays under the staging name; the error says where it is.
  write_file(root_ / "app.old", "not yours");
  // The first call named another staging folder, so the fixture's own is still there for this one.
  auto taken = replace_directory(target(), staging(), root_ / "app.old");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(read_file(root_ / "app.old"), "not yours");
  // Either outcome is accepted, but target and staging must match it together: both swapped or
  // both untouched.
  if (snapshot(target()) == new_target_) {
    EXPECT_NE(taken.error().find(staging().string()), std::string::npos) << taken.error();
    EXPECT_EQ(snapshot(staging()), old_target_);
  } else {
    EXPECT_EQ(snapshot(target()), old_target_);
    EXPECT_EQ(snapshot(staging()), new_target_);
  }
}

TEST(RemoveFolderMarkerLastTest, DeletesEverythingBelowTheFolder) {
  TempDir root;
  write_file(root / "leftover/a/b/file", "x");
  write_file(root / "leftover/top", "y");
  write_file(root / "leftover/.marker", "delete me");
  // A false result means success here, as the next check expects the folder itself to be gone too.
  EXPECT_FALSE(remove_folder_marker_last(root / "leftover", ".marker"));
  EXPECT_FALSE(fs::exists(root / "leftover"));
}

}  // namespace
}  // namespace tess

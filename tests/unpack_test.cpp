// Unpacking packages into real folders: what an ordinary package holds, file modes, links.
// (What a hostile archive is refused for is tested through the install, which must also leave
// the installation untouched: update_test.cpp.)
#include "update/unpack.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "package_fixtures.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::Kind;
using test::make_tar;
using test::read_file;
using test::snapshot;
using test::TarEntry;
using test::TempDir;

TEST(UnpackTest, UnpacksOrdinaryPackageContent) {
  const std::vector<TarEntry> entries = {
      {"./", Kind::Dir, "", 0755},
      {"./bin/", Kind::Dir, "", 0700},
      {"./bin/tess-desktop", Kind::File, "program", 04755},
      {"./lib/libgame.so.1", Kind::File, "library", 0644},
      {"./lib/libgame.so", Kind::Symlink, "libgame.so.1"},
      {"./bin/libgame.so", Kind::Symlink, "../lib/libgame.so"},
      {"./bin/self", Kind::Symlink, "."},
      {"./lib/copy.so", Kind::Hardlink, "./lib/libgame.so.1"},
      {"empty/", Kind::Dir, "", 0755},
      {"data//nested/./file", Kind::File, "", 0600},
  };
  TempDir dest;
  auto result = unpack_package(make_tar(entries), dest.path());
  ASSERT_TRUE(result.has_value()) << result.error();
  auto got = snapshot(dest.path());
  std::map<std::string, std::string> want = {
      {"bin", "dir 700"},
      {"bin/tess-desktop", "file 755 program"},  // set-id bits are never restored
      {"bin/libgame.so", "link ../lib/libgame.so"},
      {"bin/self", "link ."},
      {"lib", "dir 755"},
      {"lib/libgame.so.1", "file 644 library"},
      {"lib/libgame.so", "link libgame.so.1"},
      {"lib/copy.so", "file 644 library"},
      {"empty", "dir 755"},
      {"data", "dir 755"},
      {"data/nested", "dir 755"},
      {"data/nested/file", "file 600 "},
  };
  EXPECT_EQ(got, want);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((dest / "lib/copy.so").c_str(), &a), 0);
  ASSERT_EQ(::stat((dest / "lib/libgame.so.1").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(fs::read_symlink(dest / "bin/libgame.so"), "../lib/libgame.so");
  EXPECT_EQ(read_file(dest / "bin/libgame.so"), "library");
}

}  // namespace
}  // namespace tess
#endif  // _WIN32

// Where the program's files live: the data directory and the executable's own directory.
#include "app/lib.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN  // no winsock.h, which the Winsock 2 of Asio cannot follow
#include <windows.h>
#include <shlobj.h>
#else
#include <stdlib.h>
#endif

#include "base/config.h"

namespace tess {
namespace {

#ifdef _WIN32
// Windows: the user's local application data, whatever variables of the Linux desktop say.
TEST(DataDirectory, IsInTheLocalApplicationDataFolder) {
  const std::string id(config::kAppId);
  PWSTR folder = nullptr;
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder), S_OK);
  const std::filesystem::path expected = std::filesystem::path(folder) / id;
  ::CoTaskMemFree(folder);
  ::_wputenv_s(L"XDG_DATA_HOME", L"C:\\xdg-data");
  EXPECT_EQ(data_directory(), expected);
}
#else
TEST(DataDirectory, FollowsXdgDataHomeThenHome) {
  const std::string id(config::kAppId);
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  ::setenv("HOME", "/tmp/home", 1);
  EXPECT_EQ(data_directory(), std::filesystem::path("/tmp/xdg-data") / id);
  ::setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(data_directory(), std::filesystem::path("/tmp/home/.local/share") / id);
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(data_directory(), std::filesystem::path("/tmp/home/.local/share") / id);
}
#endif

TEST(ExecutableDirectory, IsTheDirectoryOfTheRunningProgram) {
  auto dir = executable_directory();
  ASSERT_TRUE(dir.has_value());
#ifdef _WIN32
  EXPECT_TRUE(std::filesystem::exists(*dir / "lib_test.exe"));
#else
  EXPECT_TRUE(std::filesystem::exists(*dir / "lib_test"));
#endif
}

}  // namespace
}  // namespace tess

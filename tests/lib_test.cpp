#include "app/lib.h"
#include "game/data_layout.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN  // no winsock.h, which the Winsock 2 of Asio cannot follow
#include <windows.h>
#include <shlobj.h>
#else
#include <stdlib.h>
#endif

#include "base/config.h"
#include "test_support.h"

namespace tess {
namespace {

TEST(StampFile, KeepsOnlyAValidStampAfterTrimmingWhitespace) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"abc123\n", "abc123"},
      {"  \tk3x9\r\n", "k3x9"},
      {"\xc2\xa0"
       "abc\xe3\x80\x80",
       "abc"},  // Unicode spaces around it are whitespace too
      {"0123456789abcdef", "0123456789abcdef"},
      {"ABC123", std::nullopt},
      {"abc-123", std::nullopt},
      {"abc.123", std::nullopt},
      {"0123456789abcdefg", std::nullopt},  // seventeen characters
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"ab c", std::nullopt},
      {"abc\xff", std::nullopt},      // not UTF-8
      {"abc\xc0\xaf", std::nullopt},  // overlong encoding
      {"caf\xc3\xa9", std::nullopt},  // valid UTF-8, but not a stamp character
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::write_file(dir / "stamp.txt", c.content);
    EXPECT_EQ(read_stamp_file(dir / "stamp.txt"), c.expected) << testing::PrintToString(c.content);
  }
  EXPECT_EQ(read_stamp_file(dir / "missing.txt"), std::nullopt);
  EXPECT_EQ(read_stamp_file(dir.path()), std::nullopt);  // a directory cannot be read
}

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

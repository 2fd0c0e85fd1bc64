// The data directory's small records: the stamp files that the build check and the upkeep read.
#include "game/data_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace tess

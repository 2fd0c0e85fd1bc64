/*
 * Feeds parse_installer_list byte strings built in memory: one well-formed list must give exactly
 * the expected entries, in order, and each damaged one must be refused whole.
 */
#include "update/installer_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tess {
namespace {

// The UTF-16LE bytes of `text` (ASCII and "\u00e9" only), with a byte order mark in front.
std::string utf16(std::u16string_view text, bool bom = true) {
  std::string out;
  if (bom) out += "\xff\xfe";
  for (char16_t c : text) {
    // Low byte first: U+00E9 becomes e9 00.
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(InstallerListTest, ReadsTheInstallersListAndRefusesDamage) {
  // The comment line yields no entry, a trailing "\" marks a folder ("seed\" gives {"seed",
  // true}), and "/" and "\" both separate parts.
  const auto good = utf16(u"# a comment\r\ntess-desktop.exe\r\nseed\\\r\nseed/blobs\\a\u00e9\r\n");
  auto entries = parse_installer_list(good);
  ASSERT_TRUE(entries) << entries.error();
  const std::vector<InstallerEntry> expected{
      {"tess-desktop.exe", false},
      {"seed", true},
      {std::filesystem::path("seed") / "blobs" / std::filesystem::path(u8"a\u00e9"), false}};
  EXPECT_EQ(*entries, expected);

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The two cuts differ: dropping 1 byte leaves an odd length, while dropping 6 removes U+00E9, CR
  // and LF, leaving whole code units but a last line without its end.
  const Case damaged[] = {
      {"empty", ""},
      {"no byte order mark", utf16(u"tess-desktop.exe\r\n", false)},
      {"cut inside a code unit", good.substr(0, good.size() - 1)},
      {"cut inside the last line", good.substr(0, good.size() - 6)},
      {"a line end without CR", utf16(u"a\nb\r\n")},
      {"a lone surrogate", utf16(u"a\xd800\r\n")},
      {"only a comment", utf16(u"# nothing\r\n")},
      {"a parent part", utf16(u"a/../../x\r\n")},
      {"a parent part with backslashes", utf16(u"a\\..\\x\r\n")},
      {"a part Windows would shorten", utf16(u"a. \\x\r\n")},
      {"a drive", utf16(u"C:\\x\r\n")},
      {"a stream", utf16(u"x:y\r\n")},
      {"a leading separator", utf16(u"/x\r\n")},
      {"an empty part", utf16(u"a\\\\x\r\n")},
  };
  for (const auto& c : damaged) {
    EXPECT_FALSE(parse_installer_list(c.bytes)) << c.name;
  }
}

}  // namespace
}  // namespace tess

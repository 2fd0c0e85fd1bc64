// Versions compared number by number.
#include "update/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tess {
namespace {

TEST(VersionTest, ComparesNumberByNumber) {
  struct Case {
    std::string_view a, b;
    // The sign expected for a against b: 1, -1 or 0. It is nullopt where the comparison must
    // refuse a text that is not plain numbers joined by single dots, such as "1..2" or "v0.1.5".
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.1.10", "0.1.9", 1},
      {"0.1.9", "0.1.10", -1},
      {"0.1.4", "0.1.4", 0},
      {"0.1.5", "0.1.4", 1},
      {"0.2", "0.1.99", 1},
      {"1", "0.99.99", 1},
      {"0.1.4.0", "0.1.4", 0},
      {"0.1.4.1", "0.1.4", 1},
      {"0.01.4", "0.1.4", 0},
      {"10.0.0", "9.999.999", 1},
      {"1.123456789012345678901234567890", "1.123456789012345678901234567891", -1},
      {"", "0.1.4", std::nullopt},
      {"1..2", "0.1.4", std::nullopt},
      {"v0.1.5", "0.1.4", std::nullopt},
      {"0.1.5-beta", "0.1.4", std::nullopt},
      {"0.1.", "0.1.4", std::nullopt},
      {".1", "0.1.4", std::nullopt},
      {" 0.1.5", "0.1.4", std::nullopt},
      {"0.-1.5", "0.1.4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapped arguments must flip the sign: "0.1.10" against "0.1.9" gives 1, the other way round
    // -1. A refused pair has no sign to negate, so it is skipped here.
    if (c.order) {
      EXPECT_EQ(compare_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
  }
}

}  // namespace
}  // namespace tess

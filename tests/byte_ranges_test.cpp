// Range requests of a body, as the media origin and the WebView2 window answer them.
#include "game/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace tess {
namespace {

// Two tables pin how a range request becomes a reply. `parse_range` turns the header value and
// body size into inclusive byte positions, an unsatisfiable request, or a default `RangeRequest`
// when the value is to be ignored. `answer_range` adds the method and gives status, first byte,
// length and content-range text.
TEST(ParseRange, ReadsOneRangeAndIgnoresTheRest) {
  using K = RangeRequest::Kind;
  struct Case {
    std::string value;
    std::uint64_t size;
    RangeRequest expected;
  };
  // Positions are inclusive, so a body of 1000 bytes ends at 999: "990-5000" is cut to 990-999,
  // and "-10" starts at 1000 - 10 = 990.
  const Case cases[] = {
      {"bytes=0-99", 1000, {K::kPart, {0, 99}}},
      {"bytes=100-", 1000, {K::kPart, {100, 999}}},
      {"bytes=990-5000", 1000, {K::kPart, {990, 999}}},
      {"bytes=-10", 1000, {K::kPart, {990, 999}}},
      {"bytes=-5000", 1000, {K::kPart, {0, 999}}},
      {"bytes=999-999", 1000, {K::kPart, {999, 999}}},
      {"bytes=1000-", 1000, {K::kUnsatisfiable, {}}},
      {"bytes=1000-2000", 1000, {K::kUnsatisfiable, {}}},
      {"bytes=-0", 1000, {K::kUnsatisfiable, {}}},
      {"bytes=0-", 0, {K::kUnsatisfiable, {}}},
      {"bytes=5-4", 1000, {}},
      {"bytes=0-1,5-6", 1000, {}},
      {"bytes= 0-1", 1000, {}},
      {"items=0-1", 1000, {}},
      {"bytes=-", 1000, {}},
      {"bytes=x-1", 1000, {}},
      {"bytes=99999999999999999999-", 1000, {}},
      {"", 1000, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_range(c.value, c.size), c.expected) << c.value << " of " << c.size;
  }
}

TEST(AnswerRange, PartOfAGetWholeOtherwise) {
  struct Case {
    std::string method;
    std::optional<std::string> range;
    std::uint64_t size;
    RangeAnswer expected;
  };
  // The third number is a length, not an end: 10-19 covers 19 - 10 + 1 = 10 bytes.
  const Case cases[] = {
      {"GET", std::nullopt, 1000, {200, 0, 1000, ""}},
      {"GET", "bytes=10-19", 1000, {206, 10, 10, "bytes 10-19/1000"}},
      {"GET", "bytes=-1", 1000, {206, 999, 1, "bytes 999-999/1000"}},
      {"GET", "bytes=0-", 1, {206, 0, 1, "bytes 0-0/1"}},
      {"GET", "bytes=1000-", 1000, {416, 0, 0, "bytes */1000"}},
      {"GET", "bytes=0-", 0, {416, 0, 0, "bytes */0"}},
      {"GET", "bytes=0-1,5-6", 1000, {200, 0, 1000, ""}},
      {"GET", std::nullopt, 0, {200, 0, 0, ""}},
      // A HEAD names the whole body, whatever it asks for.
      {"HEAD", "bytes=10-19", 1000, {200, 0, 1000, ""}},
      {"HEAD", "bytes=1000-", 1000, {200, 0, 1000, ""}},
  };
  for (const auto& c : cases) {
    // Both branches of the conditional need one type, hence the explicit optional; the view points
    // into `c.range`, which outlives the call.
    const RangeAnswer got = answer_range(
        c.method, c.range ? std::optional<std::string_view>(*c.range) : std::nullopt, c.size);
    EXPECT_EQ(got, c.expected) << c.method << " " << c.range.value_or("(none)") << " of " << c.size;
  }
}

}  // namespace
}  // namespace tess

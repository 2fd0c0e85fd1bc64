/*
 * Turns a request's method, its Range value and a body size into a status, an offset and a length.
 * answer_range consults parse_range only for a GET that has a range, and otherwise starts from the
 * default request for the whole body. Positions stay inclusive until answer_range turns them into
 * a length.
 */
#include "game/byte_ranges.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

namespace tess {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Only digits get this far, so what fails here is a number above 2^64-1.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

RangeRequest parse_range(std::string_view value, std::uint64_t size) {
  RangeRequest whole;
  if (!value.starts_with("bytes=")) return whole;
  const std::string_view bounds = value.substr(6);
  const auto dash = bounds.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view from = bounds.substr(0, dash);
  const std::string_view to = bounds.substr(dash + 1);
  if (from.empty()) {
    auto count = parse_number(to);
    if (!count) return whole;
    if (*count == 0 || size == 0) return {RangeRequest::Kind::kUnsatisfiable, {}};
    // With size 1000, "bytes=-300" gives 700 to 999, and "bytes=-5000" is cut to n = 1000, giving
    // 0 to 999. The zero checks above keep size - 1 from wrapping.
    const std::uint64_t n = std::min(*count, size);
    return {RangeRequest::Kind::kPart, {size - n, size - 1}};
  }
  auto first = parse_number(from);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto parsed = parse_number(to);
    // Compared before the cut to the end: with size 1000, "bytes=2000-3000" must reach the
    // unsatisfiable case below, while "bytes=2000-1500" is ignored.
    if (!parsed || *parsed < *first) return whole;
    last = std::min(*parsed, last);
  }
  if (*first >= size) return {RangeRequest::Kind::kUnsatisfiable, {}};
  return {RangeRequest::Kind::kPart, {*first, last}};
}

RangeAnswer answer_range(std::string_view method, std::optional<std::string_view> range,
                         std::uint64_t size) {
  RangeAnswer answer{200, 0, size, {}};
  const RangeRequest asked = range && method == "GET" ? parse_range(*range, size) : RangeRequest{};
  if (asked.kind == RangeRequest::Kind::kPart) {
    answer.status = 206;
    answer.first = asked.range.first;
    // Both ends are included, so 700 to 999 is 300 bytes.
    answer.length = asked.range.last - asked.range.first + 1;
    answer.content_range = fmt::format("bytes {}-{}/{}", asked.range.first, asked.range.last, size);
  } else if (asked.kind == RangeRequest::Kind::kUnsatisfiable) {
    answer.status = 416;
    answer.length = 0;
    answer.content_range = fmt::format("bytes */{}", size);
  }
  return answer;
}

}  // namespace tess

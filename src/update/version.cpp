/*
 * Splits versions at the dots and compares the numbers as digit strings, so no number is too large
 * for an integer type.
 */
#include "update/version.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tess {

namespace {

// One number of a dotted version, without leading zeros; none if it is not all digits.
std::optional<std::string_view> version_number(std::string_view part) {
  // Refusing empty parts rules out "", "1." and "1..2". The limit of 64 counts leading zeros,
  // since they are stripped only afterwards.
  if (part.empty() || part.size() > 64) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
  return part;
}

// The views point into the caller's text, which has to outlive the result.
std::optional<std::vector<std::string_view>> parse_version(std::string_view v) {
  std::vector<std::string_view> numbers;
  while (true) {
    auto dot = v.find('.');
    auto n = version_number(v.substr(0, dot));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace

bool is_version(std::string_view v) {
  return parse_version(v).has_value();
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  std::size_t n = std::max(va->size(), vb->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view x = i < va->size() ? (*va)[i] : "0";
    std::string_view y = i < vb->size() ? (*vb)[i] : "0";
    // Without leading zeros the longer number is the larger: "10" beats "9" here, although text
    // order would put it first.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace tess

// Versions of the program: dotted decimal numbers ("0.1.10"), compared number by number.
// Plain functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace tess {

// Compares two versions of dotted decimal numbers number by number ("0.1.10" > "0.1.9"); missing
// trailing numbers count as 0. Returns <0, 0 or >0, or none when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Whether `v` is a version: one or more decimal numbers of at most 64 digits, separated by dots.
bool is_version(std::string_view v);

}  // namespace tess

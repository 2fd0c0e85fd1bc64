// Checks shared by the tests of the game's strict JSON records (the build's files, the manifest's
// index and shards, the seed).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tess::test {

inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A document that must be rejected, and a piece of the reason that says why.
struct Invalid {
  std::string doc;
  std::string reason;
};

template <class Parse>
void expect_rejected(const std::vector<Invalid>& cases, Parse parse) {
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(parse(c.doc, &reason).has_value()) << c.doc;
    EXPECT_NE(reason.find(c.reason), std::string::npos)
        << "document: " << c.doc << "\nreason: " << reason << "\nwanted: " << c.reason;
  }
}

}  // namespace tess::test

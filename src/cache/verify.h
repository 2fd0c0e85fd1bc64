// Verification of the cache: every blob read and checked against its hash through the store's own
// check, and the manifest copies and URL-cache records checked for what they can be checked for.
#pragma once

#include <cstdint>
#include <functional>

#include "cache/collect.h"
#include "game/data_layout.h"

namespace tess {

struct VerifyReport {
  Tally blobs_checked;
  std::uint64_t blobs_damaged = 0;     // removed
  std::uint64_t blobs_unreadable = 0;  // could not be read to their end; kept
  std::uint64_t copies_checked = 0;
  std::uint64_t copies_damaged = 0;
};
// Blocking: the work of --verify-cache with `threads` readers; `progress`, if given, is called
// from time to time with the blobs done so far.
VerifyReport verify_cache(const CacheDirs& dirs, unsigned threads,
                          const std::function<void(const Tally& done, const Tally& all)>& progress);

}  // namespace tess

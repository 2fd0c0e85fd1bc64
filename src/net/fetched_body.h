// Where a downloaded body ends up: in memory, or past a threshold in a file written as it
// arrives, so that a file of any size costs no more memory than the threshold. Plain values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/disk.h"

namespace tess {

// Where fetch_file_to() keeps a body that is larger than `threshold` bytes (by its announced
// length, or once that much has arrived): a new file at `path`, written as the body arrives.
struct SpillTo {
  std::filesystem::path path;
  std::size_t threshold = 4 << 20;
};

// A body of fetch_file_to(): in memory, or in the file it was written to as it arrived.
struct FetchedBody {
  Bytes bytes;                   // the body, unless `file` is set
  std::optional<TempFile> file;  // the body, when it was larger than the threshold
  std::string file_hash;         // with `file`: content_hash() of its bytes, taken as they arrived
};

}  // namespace tess

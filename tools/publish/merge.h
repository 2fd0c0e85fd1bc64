// Putting a publish in place: a staged tree merged into an existing output file by file in phase
// order, and the seed folder replaced whole. Internal to tools/publish.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/expected.h"
#include "files.h"
#include "publish.h"

namespace tess::publish {

// Moves the staged files into the existing tree `out`, in phase order, or links them to the
// earlier file they name. Checks first that every staged file can be renamed into `out` (no
// directory where a file goes, no file where a directory must be). Counts what it wrote and
// linked.
Expected<void, std::string> merge(const std::filesystem::path& staging,
                                  const std::filesystem::path& out, std::vector<Staged> files,
                                  Summary& summary);

// Replaces the directory `target` (missing, or holding an earlier seed) by `staging` with
// base/disk's replace_directory (one swap of names where the file system has it); on failure the
// earlier seed is in place.
Expected<void, std::string> replace_dir(const std::filesystem::path& staging,
                                        const std::filesystem::path& target);

}  // namespace tess::publish

// The documents of a publish besides the files themselves: the prefetch list it reads, and the
// build identifier it derives. Internal to tools/publish.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "files.h"

namespace tess::publish {

// The asset paths of the prefetch list file `list`, one per line (LF or CR LF, empty lines
// skipped), in its order; each must be one of `assets`.
Expected<std::vector<std::string>, std::string> read_prefetch_list(
    const std::filesystem::path& list, const std::vector<Source>& assets);

// The build identifier of a build whose files are `entries` (path, hash) in byte order of their
// paths: the content hash of that list.
std::string derived_build_id(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tess::publish

// The publisher's inputs: the client and asset directories, checked and listed. Internal to
// tools/publish.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "files.h"

namespace tess::publish {

// The absolute, normalised form of a directory given on the command line, without a trailing
// separator, symbolic links resolved where they exist.
std::filesystem::path resolved(const std::filesystem::path& p);

// That `dir`, the {what} directory, exists and is a directory; else the message saying which.
Expected<void, std::string> check_input_dir(const std::filesystem::path& dir,
                                            std::string_view what);

// Every regular file below `root`, sorted by relative path, each checked with `check`. Refuses
// a symbolic link to a directory, anything but a regular file, and a path `check` refuses.
Expected<std::vector<Source>, std::string> scan(
    const std::filesystem::path& root, std::string_view what,
    Expected<void, std::string> (*check)(std::string_view));

}  // namespace tess::publish

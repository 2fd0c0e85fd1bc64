// Unpacking an update package: a gzip-compressed (or plain) tar archive, read from memory and
// written below a destination folder, refusing anything that could write outside it.
// Plain functions of their arguments; safe from any thread for different destinations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace tess {

// The largest total size of the files one package may unpack to, unless configured otherwise.
inline constexpr std::uint64_t kDefaultMaxUnpackedBytes = std::uint64_t{4} << 30;

// Unpacks a gzip-compressed (or plain) tar archive into `dest_dir`, an existing empty directory.
// Accepts directories, regular files, symbolic links and hard links only. Refuses the whole
// archive, with an error text, when an entry has an absolute path or a ".." component, names a
// path twice or through a symbolic link of the archive, is a link that resolves outside
// `dest_dir`, is a device, FIFO or other special file, when the files add up to more than
// `max_unpacked_bytes`, or when the archive is damaged. After an error `dest_dir` may hold part of
// the archive; the caller removes it. File modes keep their permission bits but never set-id or
// sticky bits; owners and times are not restored.
Expected<void, std::string> unpack_package(
    std::string_view package, const std::filesystem::path& dest_dir,
    std::uint64_t max_unpacked_bytes = kDefaultMaxUnpackedBytes);

// A relative path of a package or a file list, with "." and empty components dropped
// ("a/./b//c" is "a/b/c"; "" for the top itself); none if it is absolute or has a ".." component.
std::optional<std::string> archive_relative_path(std::string_view p);

}  // namespace tess

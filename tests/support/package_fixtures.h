// Packages and installation trees for the updater's tests: tar archives written entry by entry
// with libarchive (hostile content included), and snapshots of folders to compare.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace tess::test {

enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, BlockDevice, Fifo };

struct TarEntry {
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // file content, or the target of a link
  int mode = 0644;
};

// A gzip-compressed tar archive of `entries`, in their order (test expectations on failure).
Bytes make_tar(const std::vector<TarEntry>& entries);

// Everything below `dir`: relative path → kind, content or link target, and permission bits
// ("dir 755", "file 644 <content>", "link <target>", "special").
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// The names in `dir`.
std::set<std::string> names_in(const std::filesystem::path& dir);

}  // namespace tess::test

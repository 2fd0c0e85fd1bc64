#include "merge.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/core.h>

#include "base/disk.h"
#include "platform/platform.h"

namespace tess::publish {

namespace fs = std::filesystem;

namespace {

// Checks that every staged file can be renamed into `out`: no directory where a file goes, no
// file where a directory must be.
Expected<void, std::string> check_merge(const fs::path& out, const std::vector<Staged>& files) {
  std::unordered_set<std::string> checked_dirs;
  for (const Staged& file : files) {
    std::size_t slash = 0;
    while ((slash = file.rel.find('/', slash)) != std::string::npos) {
      const std::string dir = file.rel.substr(0, slash++);
      if (!checked_dirs.insert(dir).second) continue;
      std::error_code ec;
      const auto st = fs::status(out / dir, ec);
      if (fs::exists(st) && !fs::is_directory(st)) {
        return unexpected(fmt::format(
            "cannot publish \"{}\" into {}: \"{}\" is a file there (of an earlier publish), "
            "not a directory",
            printable(file.rel), quoted(out), printable(dir)));
      }
    }
    std::error_code ec;
    const auto st = fs::status(out / file.rel, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) {
      return unexpected(fmt::format(
          "cannot publish \"{}\" into {}: something other than a file (a directory of an earlier "
          "publish?) is there",
          printable(file.rel), quoted(out)));
    }
  }
  return {};
}

}  // namespace

// Moves the staged files into the existing tree `out`, in phase order, or links them to the
// earlier file they name. Counts what it wrote and linked.
Expected<void, std::string> merge(const fs::path& staging, const fs::path& out,
                                  std::vector<Staged> files, Summary& summary) {
  std::stable_sort(files.begin(), files.end(),
                   [](const Staged& a, const Staged& b) { return a.phase < b.phase; });
  if (auto ok = check_merge(out, files); !ok) return ok;
  std::unordered_set<std::string> made;
  for (const Staged& file : files) {
    const fs::path dest = out / file.rel;
    const std::string parent = fs::path(file.rel).parent_path().string();
    if (!parent.empty() && made.insert(parent).second) {
      std::error_code ec;
      fs::create_directories(out / parent, ec);
      if (ec) {
        return unexpected(fmt::format("cannot create {}: {}", quoted(out / parent), ec.message()));
      }
    }
    std::error_code ec;
    if (!file.link_from.empty()) {
      // Made under a temporary name and renamed into place, as every file is; where the file
      // system refuses hard links, a copy.
      const fs::path link = staging / (file.rel + ".link");
      fs::create_directories(link.parent_path(), ec);
      fs::create_hard_link(file.link_from, link, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(file.link_from, link, ec);
      }
      if (!ec) ec = platform::rename_over(link, dest);
      if (ec) {
        return unexpected(fmt::format("cannot link {} to {}: {}", quoted(dest),
                                      quoted(file.link_from), ec.message()));
      }
      ++summary.linked;
      continue;
    }
    if (file.phase == Staged::shard) ++summary.new_shards;
    ec = platform::rename_over(staging / file.rel, dest);
    if (ec) {
      return unexpected(fmt::format("cannot move {} into place: {}", quoted(dest), ec.message()));
    }
    ++summary.written;
  }
  return {};
}

// Replaces the directory `target` (missing, or holding an earlier seed) by `staging`.
Expected<void, std::string> replace_dir(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    if (auto moved = platform::rename_no_replace(staging, target)) {
      return unexpected(
          fmt::format("cannot move the seed into {}: {}", quoted(target), moved.message()));
    }
    return {};
  }
  const fs::path old = target.parent_path() / fmt::format(".{}.old{}", target.filename().string(),
                                                          process_unique_suffix());
  fs::remove_all(old, ec);
  if (auto swapped = replace_directory(target, staging, old); !swapped) {
    return unexpected(fmt::format("cannot replace the seed {}: {}", quoted(target), swapped.error()));
  }
  fs::remove_all(old, ec);
  return {};
}

}  // namespace tess::publish

/*
 * Marks the folders an update makes beside the installation, and later deletes those folders and
 * the downloaded installers. A folder is judged twice before it goes: its name must end in the id
 * of a process that is gone or is this one, and it must hold the marker or be empty. The marker is
 * therefore what ties creation to removal, and it has to be on the disk before a folder's contents
 * can be given up. Deletions that fail are not reported, only left out of the count.
 */
#include "update/leftovers.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/text.h"
#include "platform/platform.h"
#include "update/installed_files.h"
#include "update/replace_installation.h"
#include "update/updater.h"
#include "update/version.h"

namespace tess {

namespace fs = std::filesystem;
using platform::FileKind;

namespace {

// No system the program runs on gives a process a larger identifier (Linux's are 32-bit numbers,
// Windows' far smaller): a folder named with one is not a leftover of an update.
constexpr long kLargestProcessId = std::numeric_limits<std::int32_t>::max();

constexpr std::string_view kMarkerText =
    "This folder was made by the program's updater for one update; it deletes it at its next "
    "start.\n";

}  // namespace

std::error_code mark_as_leftover(const fs::path& dir) {
  auto file =
      platform::File::open(dir / kUpdateLeftoverMarker, platform::OpenMode::kCreateOrTruncate,
                           {.no_follow = true, .permissions = 0644});
  if (!file) return file.error();
  if (auto ec = file->write_all(kMarkerText)) return ec;
  // The contents are flushed before the folder entry below, so that a marker reported as written
  // keeps both its text and its name after a power cut.
  if (auto ec = file->sync()) return ec;
  if (auto ec = file->close()) return ec;
  return platform::sync_folder_of(dir / kUpdateLeftoverMarker);
}

Expected<void, std::string> make_update_folder(const fs::path& dir) {
  if (auto ec = platform::create_directory(dir, 0755)) {
    return unexpected(fmt::format("cannot create {}: {}", utf8_of(dir), ec.message()));
  }
  // A folder without its marker would be kept by remove_update_leftovers() once it held anything,
  // so a failed marking takes the new folder away again.
  if (auto ec = mark_as_leftover(dir)) {
    (void)platform::remove_file(dir / kUpdateLeftoverMarker);
    (void)platform::remove_empty_folder(dir);
    return unexpected(
        fmt::format("cannot write {}: {}", utf8_of(dir / kUpdateLeftoverMarker), ec.message()));
  }
  return {};
}

int remove_update_leftovers(const std::filesystem::path& install_dir) {
  const std::string name = install_dir.filename().string();
  const long own_pid = platform::current_process_id();
  std::error_code ec;
  // The folders of an unfinished install are what finishes or undoes it.
  if (type_of(update_journal_path(install_dir))) return 0;
  // Collected first and deleted after the loop, so that the parent folder does not change under
  // the iterator.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(install_dir.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::string_view rest;
    for (std::string_view kind : {".old-", ".staging-"}) {
      // With an installation named "app", the entry "app.old-412" leaves "412" in `rest`;
      // "app.old-" is too short and leaves it empty.
      if (entry.size() > name.size() + kind.size() && entry.starts_with(name) &&
          std::string_view(entry).substr(name.size()).starts_with(kind)) {
        rest = std::string_view(entry).substr(name.size() + kind.size());
      }
    }
    long pid = 0;
    auto [end_of_number, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The whole rest must be one number: "412b" stops early at "b", and "-5" parses but is not
    // positive.
    if (rest.empty() || parsed != std::errc{} || end_of_number != rest.data() + rest.size() ||
        pid <= 0 || pid > kLargestProcessId) {
      continue;
    }
    const bool gone = pid == own_pid || !platform::process_exists(pid);
    std::error_code type_ec;
    // The link itself is examined, not its target, so a symbolic link to a folder is passed over.
    if (gone && it->symlink_status(type_ec).type() == fs::file_type::directory) {
      leftovers.push_back(it->path());
    }
  }
  int removed = 0;
  for (const auto& dir : leftovers) {
    // Only a folder this program made for an update: one merely named like it is not ours,
    // unless it is empty (a deletion that had removed the marker was cut short).
    if (type_of(dir / kUpdateLeftoverMarker) == FileKind::kRegular) {
      if (!remove_folder_marker_last(dir, fs::path(kUpdateLeftoverMarker))) ++removed;
    } else if (!platform::remove_empty_folder(dir)) {
      ++removed;
    }
  }
  return removed;
}

std::string installer_name(std::string_view version) {
  return fmt::format("tessary-{}-{}-setup.exe", version, kUpdatePlatform);
}

int remove_installers(const std::filesystem::path& installer_dir) {
  if (installer_dir.empty()) return 0;
  auto entries = platform::list_directory(installer_dir);
  if (!entries) return 0;
  const std::string prefix = "tessary-", suffix = fmt::format("-{}-setup.exe", kUpdatePlatform);
  int removed = 0;
  for (const auto& entry : *entries) {
    const std::string name = utf8_of(entry.name);
    // The length test comes first: it keeps the "-" of prefix and suffix from overlapping, and the
    // subtraction below from wrapping around.
    if (entry.status.kind != FileKind::kRegular || name.size() <= prefix.size() + suffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(suffix) ||
        !compare_versions(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()),
                          "0")) {
      continue;
    }
    if (!platform::remove_file(installer_dir / entry.name)) ++removed;
  }
  return removed;
}

}  // namespace tess

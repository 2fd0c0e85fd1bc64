// The installation's own files: the list at the top of an installation that names them
// (kInstalledFilesName), the layout of an installation from before such lists, and the file
// trees of installations and unpacked packages. Plain functions; blocking on the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "platform/platform.h"

namespace tess {

// The file, at the top of an installation, that lists the installation's own files: one path
// relative to the installation per line, folders ending in "/", lines starting with "#" ignored.
// An update replaces and removes only what is on it. The release package carries it, and
// install() writes it for what it installed. On Windows the installer installs and reads its own
// (UTF-16, folders ending in "\\"); the updater only checks that it can be read.
inline constexpr std::string_view kInstalledFilesName = "tess-desktop.files";
inline constexpr std::string_view kInstalledFilesHeader =
    "# The files of this installation of the program. An update replaces and removes only these.";

// The file inside a folder that an install made for one update (staging, or the replaced copy),
// without which remove_update_leftovers() never deletes a folder that holds anything.
inline constexpr std::string_view kUpdateLeftoverMarker = ".tess-update-leftover";

// What an installation consists of, as paths relative to its folder ("seed/seed.json"):
// everything but directories in `files`, directories in `dirs`.
struct FileList {
  std::set<std::string> files;
  std::set<std::string> dirs;
  bool operator==(const FileList&) const = default;
};

// What an installation without a file list holds (laid out before installations recorded their
// own files): the executable `executable_name`, the seed folder with all it holds and, when
// `app_id` is not empty, the desktop entry and icons the release tool lays out for it.
struct LegacyLayout {
  std::string executable_name = "tess-desktop";
  std::string app_id;
};

// The text of the file list for `list`, the list itself counted among the files.
std::string list_text(const FileList& list);

// Parses the text of an installation's file list; none if a line is not a plain relative path.
std::optional<FileList> parse_list(std::string_view text);

// Everything below `root`, without following symbolic links; the file list itself and the
// leftover marker at the top are not part of it. An error when a name holds a line break or a
// folder cannot be listed.
Expected<FileList, std::string> list_tree(const std::filesystem::path& root);

// The installation's own files: its file list, or the legacy layout when it has none. The list
// counts as one of the installation's files. An error text when the list is not a regular file,
// cannot be read or is damaged.
Expected<FileList, std::string> installed_list(const std::filesystem::path& install_dir,
                                               const LegacyLayout& legacy);

// Whether everything below `install_dir` belongs to the installation (a leftover marker at the
// top aside).
bool holds_only(const std::filesystem::path& install_dir, const FileList& own);

// The root of an unpacked package: the one folder it holds when that folder has a file list (the
// package unpacks into a folder of its own), else the unpacked content itself.
std::filesystem::path package_root(const std::filesystem::path& unpacked);

// The type of `p` itself (a link is not followed), or none when it does not exist (or cannot be
// looked at).
std::optional<platform::FileKind> type_of(const std::filesystem::path& p);

// Whether every folder on the way from `root` to `rel` is a real folder, not a link.
bool real_parents(const std::filesystem::path& root, std::string_view rel);

// Adds the parent directories of `rel` to `list`.
void add_parents(FileList& list, std::string_view rel);

}  // namespace tess

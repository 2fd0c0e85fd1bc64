#include "update/installed_files.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "update/unpack.h"

namespace tess {

namespace fs = std::filesystem;
using platform::FileKind;

namespace {

// The files an installation laid out before installations recorded their own: the executable,
// the seed folder with all it holds and, for `app_id`, the desktop entry and icons.
FileList legacy_list(const fs::path& install_dir, const LegacyLayout& options) {
  FileList list;
  list.files.insert(options.executable_name);
  std::error_code ec;
  if (fs::symlink_status(install_dir / "seed", ec).type() == fs::file_type::directory) {
    if (auto seed = list_tree(install_dir / "seed")) {
      for (const auto& d : seed->dirs) list.dirs.insert("seed/" + d);
      for (const auto& f : seed->files) list.files.insert("seed/" + f);
    }
    list.dirs.insert("seed");
  }
  if (!options.app_id.empty()) {
    for (std::string rel :
         {fmt::format("share/applications/{}.desktop", options.app_id),
          fmt::format("share/icons/hicolor/128x128/apps/{}.png", options.app_id),
          fmt::format("share/icons/hicolor/256x256/apps/{}.png", options.app_id)}) {
      add_parents(list, rel);
      list.files.insert(std::move(rel));
    }
  }
  return list;
}

}  // namespace

// Adds the parent directories of `rel` to `list`.
void add_parents(FileList& list, std::string_view rel) {
  for (auto slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    list.dirs.insert(std::string(rel.substr(0, slash)));
  }
}

std::string list_text(const FileList& list) {
  std::vector<std::string> lines;
  for (const auto& d : list.dirs) lines.push_back(d + "/");
  for (const auto& f : list.files) lines.push_back(f);
  if (!list.files.contains(std::string(kInstalledFilesName))) {
    lines.emplace_back(kInstalledFilesName);  // the list is one of the installation's files
  }
  std::sort(lines.begin(), lines.end());
  std::string text(kInstalledFilesHeader);
  text += '\n';
  for (const auto& l : lines) text += l + '\n';
  return text;
}

// Parses the text of an installation's file list; none if a line is not a plain relative path.
std::optional<FileList> parse_list(std::string_view text) {
  FileList list;
  for (auto line : split_lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    const bool dir = line.back() == '/';
    if (dir) line.remove_suffix(1);
    auto rel = archive_relative_path(line);
    if (!rel || rel->empty() || *rel != line) return std::nullopt;
    (dir ? list.dirs : list.files).insert(*rel);
    add_parents(list, *rel);
  }
  return list;
}

// Everything below `root`, without following symbolic links; the file list itself and the
// leftover marker at the top are not part of it.
Expected<FileList, std::string> list_tree(const fs::path& root) {
  FileList list;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (rel == kInstalledFilesName || rel == kUpdateLeftoverMarker) continue;
    if (rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos) {
      return unexpected(fmt::format("a name holds a line break: \"{}\"", rel));
    }
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      list.dirs.insert(rel);
    } else {
      list.files.insert(rel);
    }
  }
  if (ec) return unexpected(fmt::format("{}: {}", root.string(), ec.message()));
  return list;
}

// The installation's own files: its file list, or the earlier layout when it has none. The list
// counts as one of the installation's files.
Expected<FileList, std::string> installed_list(const fs::path& install_dir,
                                               const LegacyLayout& legacy) {
  const auto path = install_dir / kInstalledFilesName;
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return legacy_list(install_dir, legacy);
  if (type != fs::file_type::regular) {
    return unexpected(fmt::format("{} is not a file list", path.string()));
  }
  auto file = platform::File::open(path, platform::OpenMode::kRead, {.no_follow = true});
  if (!file) return unexpected(fmt::format("{}: {}", path.string(), file.error().message()));
  std::string text;
  std::array<char, 65536> buffer;
  while (text.size() < (64u << 20)) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return unexpected(fmt::format("{}: {}", path.string(), n.error().message()));
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  auto list = parse_list(text);
  if (!list) return unexpected(fmt::format("{} is damaged", path.string()));
  list->files.insert(std::string(kInstalledFilesName));
  return *list;
}

// Whether everything below `install_dir` belongs to the installation (a leftover marker at the
// top aside).
bool holds_only(const fs::path& install_dir, const FileList& own) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(install_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(install_dir).generic_string();
    if (rel == kUpdateLeftoverMarker) continue;
    std::error_code type_ec;
    const bool dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    if (dir ? !own.dirs.contains(rel) : !own.files.contains(rel)) return false;
  }
  return !ec;
}

// The root of an unpacked package: the one folder it holds when that folder has a file list (the
// package unpacks into a folder of its own), else the unpacked content itself.
fs::path package_root(const fs::path& unpacked) {
  std::error_code ec;
  fs::directory_iterator it(unpacked, ec);
  if (ec || it == fs::directory_iterator()) return unpacked;
  const auto first = it->path();
  if (it.increment(ec); ec || it != fs::directory_iterator()) return unpacked;
  if (type_of(first) == FileKind::kDirectory &&
      type_of(first / kInstalledFilesName) == FileKind::kRegular) {
    return first;
  }
  return unpacked;
}

// The type of `p` itself (a link is not followed), or none when it does not exist (or cannot be
// looked at).
std::optional<FileKind> type_of(const fs::path& p) {
  auto st = platform::link_status(p);
  if (!st) return std::nullopt;
  return st->kind;
}

// Whether every folder on the way from `root` to `rel` is a real folder, not a link.
bool real_parents(const fs::path& root, std::string_view rel) {
  for (auto slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    if (type_of(root / std::string(rel.substr(0, slash))) != FileKind::kDirectory) return false;
  }
  return true;
}

}  // namespace tess

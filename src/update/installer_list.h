// The file lists of the Windows installer (shell/webview2/installer.nsi): the installation's
// tess-desktop.files, and the lists an install keeps while it is at work. UTF-16LE after a byte
// order mark, every line ended by CRLF, one path relative to the installation folder per line,
// parts separated by "\" (or "/"), folders ending in "\", lines starting with "#" ignored.
//
// Read strictly: the installer writes these lists itself, so anything else is damage (a file cut
// short, overwritten, or not a list at all), and a list of one damaged line is not trusted as a
// whole. Plain functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace tess {

// One line of a list.
struct InstallerEntry {
  std::filesystem::path path;  // relative, its parts joined by this system's separator
  bool folder = false;
  bool operator==(const InstallerEntry&) const = default;
};

// The entries of the list `bytes`, in its order. An error text saying what is wrong when there is
// no byte order mark, an odd number of bytes, a code unit that is not UTF-16 (a lone surrogate),
// a control character, a line not ended by CRLF (the last one included), no entry at all, or an
// entry that could name something outside the installation folder or another file than it seems
// to (as the installer's own check refuses: a ":", a leading separator, an empty part, a part that
// ends in "." or " ").
Expected<std::vector<InstallerEntry>, std::string> parse_installer_list(std::string_view bytes);

// The entries of the list in the file `path`. The error text names the file: it cannot be read,
// or is damaged (parse_installer_list's reason).
Expected<std::vector<InstallerEntry>, std::string> read_installer_list(
    const std::filesystem::path& path);

}  // namespace tess

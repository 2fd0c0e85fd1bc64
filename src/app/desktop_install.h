// The program's place on the player's desktop: the menu entry and icons for this user, made by
// `tess-desktop --install` and removed by `--uninstall` (with `--purge`, the player's data too).
// Follows the freedesktop conventions: the entry under $XDG_DATA_HOME/applications, the icons in
// the hicolor theme under $XDG_DATA_HOME/icons, update-desktop-database run when it is installed.
// Needs no display. Each operation prints on `out` what it did and on `err` what failed, and
// returns the process exit status.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

namespace tess::desktop {

struct Places {
  std::filesystem::path data_home;   // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path executable;  // the installed program the entry starts
  std::filesystem::path data_dir;    // the player's data (cache and log) of this program
};

// The places of this user and of the running program; none when the home directory or the
// executable cannot be found.
std::optional<Places> places_of_this_user();

// Writes the desktop entry (starting `executable` by its path, which stays the same when the
// self-updater replaces the installation) and copies the icons shipped beside the executable
// (share/icons/hicolor/<size>/apps/<app id>.png) into the user's icon theme.
int install(const Places& places, std::FILE* out, std::FILE* err);

// Removes the entry and the icons that install() made; nothing else unless `purge`, which then
// removes the data directory after saying what it removes.
int uninstall(const Places& places, bool purge, std::FILE* out, std::FILE* err);

}  // namespace tess::desktop

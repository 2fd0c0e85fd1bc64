// What installs leave behind them and its removal: the replaced copy and the staging folder
// beside the installation, and the installers that updates wrote to the data directory.
// Blocking on the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.h"

namespace tess {

// Writes kUpdateLeftoverMarker into the folder `dir`, flushed: from then on
// remove_update_leftovers() may delete the folder.
std::error_code mark_as_leftover(const std::filesystem::path& dir);

// Creates the folder `dir` for one update, marked as a leftover from the start (a staging
// folder, which is of no use once its install has ended or stopped). An error text if it cannot.
Expected<void, std::string> make_update_folder(const std::filesystem::path& dir);

// Deletes what installs of `install_dir` left beside it: replaced copies (`<name>.old-<pid>`) and
// staging folders (`<name>.staging-<pid>`) of this process or of processes that no longer run,
// and only those holding kUpdateLeftoverMarker, deleted with the marker last; of such names an
// empty folder (whose marker a deletion cut short had already removed) goes too. A folder merely
// named like one that holds anything without the marker is kept. A folder of another running
// process is kept: that process may still be running from it or installing into it. Nothing at
// all while an unfinished install's journal lies beside the installation: its folders are
// needed to finish or undo it (recover_interrupted_install()). Returns how many folders it
// deleted; one it cannot delete is left for the next call.
// REQUIRES: no install() of `install_dir` runs in this process at the same time.
int remove_update_leftovers(const std::filesystem::path& install_dir);

// The file name of the installer that install() writes for `version` (packages are installers).
std::string installer_name(std::string_view version);

// Deletes the installers that earlier updates left in `installer_dir` (files named as
// installer_name() names them; one still running cannot be deleted and is left for the next
// call). Nothing when `installer_dir` is empty or missing. Returns how many it deleted.
int remove_installers(const std::filesystem::path& installer_dir);

}  // namespace tess

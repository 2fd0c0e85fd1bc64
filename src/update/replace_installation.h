// Putting a new version in the place of an installation as one transaction: stopped at any
// moment (a crash, a SIGKILL, a power cut), the installation folder holds the old version
// complete or the new one complete, or a journal beside it that the next start of either
// version finishes or undoes, without the network, before anything else uses the folder. The
// player's files in the folder are never touched, and the program's executable is never
// missing: the next start always has something to run.
//
// Two ways, chosen by what the folder holds:
// - The folder holds nothing but the installation's own files: the new version's folder and the
//   installation swap names in one step (platform::exchange_paths). No journal is needed: before
//   the swap the folder is the old version, after it the new one. Where the file system cannot
//   swap, the way below is taken instead.
// - Otherwise (or without the swap), file by file with a journal, `<name>.update-journal` beside
//   the installation, written and flushed before anything in the folder changes. It lists what
//   moves where: replaced files get a second name (a hard link) in the old copy first, files the
//   new version no longer has move into the old copy, new folders are made, everything is
//   flushed; then the new files move in and replace the old ones, the executable last, and
//   everything is flushed again. Whether the new version is complete is read from the disk (every
//   file of it has left the staging folder), not from a flag, so the decision after a crash is the
//   one the disk supports: complete, and the journal's end is finished (old folders removed, the
//   old copy marked as a leftover); incomplete, and every step is undone from the old copy.
//   Finishing and undoing are idempotent, so a crash while recovering is recovered the same way.
//   The installing process holds a lock on the journal; a journal nobody holds is one whose
//   process has ended.
//
// Blocking on the disk. REQUIRES: one install or recovery of an installation at a time in this
// process (a second process is kept out by the journal's lock).
#pragma once

#include <filesystem>
#include <string>

#include "base/expected.h"
#include "update/installed_files.h"

namespace tess {

// The journal of an unfinished install of `install_dir`: `<name>.update-journal` beside it.
std::filesystem::path update_journal_path(const std::filesystem::path& install_dir);

struct ReplaceRequest {
  std::filesystem::path install_dir;
  // The new version, complete and flushed, in a folder of this update on the same file system
  // (inside `<name>.staging-<pid>`, which holds kUpdateLeftoverMarker).
  std::filesystem::path new_root;
  FileList fresh;  // what `new_root` holds (list_tree): its file list comes on top
  FileList own;    // the installation's own files (installed_list)
  // `<name>.old-<pid>` beside the installation, not existing yet: where the replaced version
  // goes, marked as a leftover once the new version is complete and flushed.
  std::filesystem::path old_dir;
  // The program's executable, replaced last.
  std::string executable_name;
};

// Puts the new version in place as described above. A path the new version needs that is taken
// by something not the installation's refuses the whole update before anything is moved. On
// error the old version is in place (undone at once; if even that fails, the journal stays and
// the next start finishes the undoing) and the error text says what failed.
Expected<void, std::string> replace_installation(const ReplaceRequest& request);

// What recover_interrupted_install() did.
enum class Recovery {
  kNothing,    // no journal
  kBusy,       // the journal's install is still running in another process
  kCompleted,  // the new version was complete: the journal's end was finished
  kUndone,     // the new version was incomplete: the old version was put back
  kFailed,     // the journal could not be read, or a step failed: it stays for the next start
};

struct RecoveryResult {
  Recovery outcome = Recovery::kNothing;
  std::string error;  // for kFailed
};

// Finishes or undoes an install of `install_dir` whose process ended before it was done.
RecoveryResult recover_interrupted_install(const std::filesystem::path& install_dir);

}  // namespace tess

// An install by the Windows installer (shell/webview2/installer.nsi) that was stopped before it
// ended (the installer killed, a logout, a power cut) is finished or undone at the program's next
// start, before anything else reads the installation folder, so that the program runs an
// installation that is whole: the version it replaced, or the new one.
//
// The installer works in `<installation>/.tess-install` (kInstallStageName): the new version's
// files staged in new\, a second name or copy of each file it replaces (and the files it removes)
// in old\, the new version's list (new.files), the installed version's entries that the new one
// lacks (remove.files), the folders it adds (added.files), and the mark `committed`, written once
// all of that is on the disk, before the first file moves. It moves the new files in, then the
// removed ones out, then the executable, then the list last. So, found after a stop:
// - without the mark, nothing of the installation was changed: the folder is deleted;
// - with the mark and the executable moved in, only the list is left to move: it is moved in;
// - otherwise the install is undone: each new file moved in goes back into new\, and the file it
//   replaced (or removed) comes back from old\.
// Every step can be repeated, so a recovery that is stopped in turn is finished by the next. The
// installer does the same at its own start, and holds `lock` (open, unshared) while it works: a
// folder whose lock another process holds is left alone.
//
// Plain functions; the caller makes sure that no other thread of this process uses the
// installation folder meanwhile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tess {

// The installer's work folder inside the installation folder.
inline constexpr std::string_view kInstallStageName = ".tess-install";

enum class InterruptedInstall {
  kNone,       // no stopped install
  kBusy,       // an installer is at work on the folder now
  kDiscarded,  // one stopped before it changed anything (or after it ended): what it left goes
  kCompleted,  // one stopped after its executable was in place: completed
  kUndone,     // one stopped in the middle: undone, the version before it is in place
  kFailed,     // one that could not be finished or undone now (`error`); left for the next try
};

struct InterruptedInstallResult {
  InterruptedInstall outcome = InterruptedInstall::kNone;
  std::string version;  // the version the stopped install was installing, when known
  std::string error;    // kFailed: what could not be done
};

// Finishes or undoes what a stopped install left in `install_dir` (see above); `executable` is
// the program's file name in the installation.
InterruptedInstallResult finish_stopped_installer(const std::filesystem::path& install_dir,
                                                  std::string_view executable = "tess-desktop.exe");

// finish_stopped_installer() for the program's start, its outcome logged (target
// tess_desktop_lib) in the words of the Linux install's recovery (replace_installation.h): Info
// when a stopped install was completed, undone or discarded, Warn when it could not be; nothing
// otherwise.
void recover_stopped_installer(const std::filesystem::path& install_dir);

}  // namespace tess

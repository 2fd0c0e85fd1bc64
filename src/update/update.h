// The program's self-update flow: one check per run after startup, a verified download, a
// "Restart now" / "Later" question, and installation at exit when the player chose "Later".
//
// The window shell supplies the dialog and the restart through UpdateUi; the updater (updater.h)
// does the network and disk work. Log lines go to target tess::logger::kLib.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "update/updater.h"

namespace tess {

// The texts of the update dialog.
struct UpdateDialog {
  std::string title;    // "Update ready"
  std::string message;  // "Tessary {version} is ready to install. Restart now? (…)"
  std::string confirm;  // "Restart now"
  std::string cancel;   // "Later"
  bool operator==(const UpdateDialog&) const = default;
};

// The dialog texts for an update to `version`.
UpdateDialog update_dialog(std::string_view version);

// What the window shell provides to the update flow.
class UpdateUi {
 public:
  virtual ~UpdateUi() = default;
  // Shows a dialog with a confirming and another button and returns without waiting. Later calls
  // `answer` exactly once, on any thread: true for the confirming button, false for the other
  // button or when the dialog is closed.
  virtual void show_dialog(const UpdateDialog& dialog, std::function<void(bool)> answer) = 0;
  // Ends the process so that the (new) program starts in its place: on Linux by starting it; on
  // Windows the installer that the update started does, once this process has ended. Called on
  // any thread.
  virtual void restart() = 0;
};

// A downloaded, verified update together with the updater that installs it.
struct DownloadedUpdate {
  std::shared_ptr<const Updater> updater;
  Update update;
  Bytes package;
};

// The slot holding the update that waits for the program's exit. Thread-safe; the lock is held
// only while the slot is filled or emptied.
class PendingUpdate {
 public:
  // Puts `update` into the slot, replacing anything there.
  void put(DownloadedUpdate update);
  // Takes the slot's content out, leaving it empty; none if it was empty.
  std::optional<DownloadedUpdate> take();

 private:
  std::mutex mu_;
  std::optional<DownloadedUpdate> slot_;
};

// What the updater is created from.
struct UpdaterSettings {
  std::string endpoint_url;  // the game server origin followed by kUpdateEndpointPath
  std::string pubkey;        // Base64 minisign public key; empty means updates are not configured
  std::string current_version;
  std::filesystem::path install_dir;
  UpdaterOptions options;
};

// The settings fixed at build time, for an installation in `install_dir`.
UpdaterSettings build_updater_settings(std::filesystem::path install_dir);

// The update task: creates the updater, checks once, downloads and verifies the update on
// `pool`, then shows the dialog without waiting and ends. An update that this user cannot install
// (Updater::check_installable) is only logged: nothing is downloaded, no dialog is shown. The
// answer installs on `pool` and then restarts ("Restart now"; the answering thread only hands the
// work over) or puts the update into `pending` ("Later"). Failures are logged and end the task;
// nothing is retried.
// REQUIRES: `ui`, `pending` and `pool` outlive the task and the dialog's answer.
Task<void> run_update_task(UpdaterSettings settings, UpdateUi& ui, PendingUpdate& pending,
                           BlockingPool& pool);

// The exit hook: installs the update waiting in `pending`, if any. Blocks while installing; a
// SIGTERM (a logout) meanwhile takes effect once the install has ended (Updater::install).
void install_pending_on_exit(PendingUpdate& pending);

}  // namespace tess

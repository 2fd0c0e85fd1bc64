// The run of the program's window, the same for every window shell: the start (start_program,
// the media origin, the page's problem log, the update task), the close of the main window in
// steps (close_stages.h), the page's messages and the written-later repeats of its problems, and
// the end (the update task stopped, a postponed update installed, the new version started after
// "Restart now", the process ended). It drives the shell's toolkit through Toolkit, which each
// shell implements with its own calls; everything here is therefore the same on Linux and on
// Windows, and tested on both.
//
// Threads: a Session is used on the UI thread, but for ended(), and the UpdateUi it hands to the
// update task, which may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/close_stages.h"
#include "app/lib.h"
#include "app/page_errors.h"
#include "base/runtime.h"
#include "media/media_origin.h"
#include "store/data_lock.h"
#include "update/update.h"

namespace tess::window {

// The session's one-shot timers; at most one of each kind runs.
enum class Timer {
  kStorageWait,  // the bounded wait for the page's storage at close (kCloseStorageWaitMs)
  kDestroy,      // the window goes kCloseDelayMs after its page was blanked
  kPageErrors,   // counted repeats of the page's problems, written a second later
};

// What a window shell does for the session with its toolkit. Called on the UI thread, but for
// post_to_ui, which is called from any thread.
class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Runs `work` on the UI thread, later (never within this call). False when the UI thread takes
  // no more work: `work` is then dropped, on the calling thread.
  virtual bool post_to_ui(std::function<void()> work) = 0;
  // Starts `timer` to fire once `ms` milliseconds from now, through Session::timer_fired on the UI
  // thread; a running timer of that kind is replaced.
  virtual void start_timer(Timer timer, int ms) = 0;
  // Stops `timer`, if it runs.
  virtual void stop_timer(Timer timer) = 0;
  // Runs `script` in the main window's page; `answered` is called once, on the UI thread, with
  // whether the script's value is the boolean true: false also when the script cannot be run
  // (then possibly within this call).
  virtual void run_script(std::string_view script, std::function<void(bool)> answered) = 0;
  // Hides the main window, its page included, which then sees itself hidden.
  virtual void hide() = 0;
  // Navigates the main window's page to "about:blank", so that it unloads; failures ignored.
  virtual void blank() = 0;
  // Destroys the main window without another close request; nothing when it is gone.
  virtual void destroy() = 0;
  // Shows the update's question and returns without waiting; `answer` is called once, on the UI
  // thread: true for the confirming button, false for the other one or when the dialog is closed.
  virtual void show_dialog(const UpdateDialog& dialog, std::function<void(bool)> answer) = 0;
  // Shows why the program cannot start, and returns once the player has closed it.
  virtual void show_failure(const std::string& message) = 0;
  // Ends the event loop, whose run then returns `status`.
  virtual void quit(int status) = 0;
  // A message of the page's window helper (window_scripts.h: fullscreen, the wake lock) that came
  // through the bridge of a web view with one channel for every helper. A toolkit whose web view
  // gives the helper a channel of its own never gets one here.
  virtual void window_message(std::string_view /*message*/) {}
};

// How the new version takes over after the player chose "Restart now".
enum class Restart {
  kReplaceProcess,  // this process becomes the installed executable (its path as at the start)
  kByInstaller,     // the update's installer starts it once this process has ended
};

struct SessionSettings {
  // The updater's settings for an installation in the given folder (the resource directory).
  std::function<UpdaterSettings(std::filesystem::path)> updater;
  Restart restart = Restart::kReplaceProcess;
  // The loopback media origin (media_origin.h), for a web view that cannot play media from the
  // private origin itself.
  bool media_origin = false;
};

class Session {
 public:
  // Creates the runtime; nothing else happens before start().
  Session(Toolkit& toolkit, SessionSettings settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- the start, once the event loop runs --------------------------------------------------

  // The program's start (start_program): the Shell and the data directory's lock; then the media
  // origin when the settings ask for it (a failure to listen is logged, and the page loads its
  // media itself) and the page's problem log, emptied (without its file, problems are only counted
  // in memory). False when the start failed: as fail() with start_program's message.
  bool start(StartupOptions startup);
  // Spawns the update task (run_update_task), with the settings' updater for the resource
  // directory; it is asked to stop when the run ends. REQUIRES: start() succeeded.
  void start_updates();
  // A start that failed: `message` on standard error and in the toolkit's failure dialog, then the
  // event loop ends and the program's exit status is 1.
  void fail(const std::string& message);
  // Ends the event loop with exit status `status`, with nothing said (the shell has said why).
  void stop(int status);

  Runtime& runtime() { return *runtime_; }
  // The run's Shell; null before start().
  const std::shared_ptr<Shell>& shell() const { return shell_; }
  // The data directory; none before start().
  const std::optional<std::filesystem::path>& data_dir() const { return startup_.data_dir; }
  // The media origin; null when not started.
  const std::shared_ptr<MediaOrigin>& media() const { return media_; }
  // What the update task shows and restarts through: the toolkit's dialog, posted to the UI
  // thread; the restart ends the event loop (see exit_process).
  UpdateUi& update_ui();

  // ---- events of the window, on the UI thread -----------------------------------------------

  // A close request of the main window; `has_page`: it still shows its web view. True lets it
  // through (the window goes now); false cancels it, and the session closes the window in steps.
  bool close_requested(bool has_page);
  // True from the first close request on.
  bool closing() const { return close_.closing(); }
  // A timer started through the toolkit has fired.
  void timer_fired(Timer timer);
  // The close helper's "settled" message (page_scripts.h).
  void storage_settled();
  // A problem of the page, as the page's problem helper posted it (page_scripts.h): written to
  // page-errors.log at once when it makes a line of its own, a repeat within a second.
  void page_problem(std::string_view kind, std::string_view message, std::string_view where,
                    std::string_view page);
  // A message through the bridge of a web view with one channel for every helper
  // (page_scripts.h): the JSON text {"handler": name, "message": value} from the page at
  // `source`, routed by the handler's name: "settled" to storage_settled() (whatever it holds), a
  // problem, an object {kind, message, where, page} whose members missing or not strings read as
  // empty, to page_problem(); the window helper's text to the toolkit's window_message(). Only pages that stay in the window (navigation_policy) are listened
  // to; anything else, and messages to other handlers, are dropped.
  void bridge_message(std::string_view source, std::string_view json);

  // ---- the end ------------------------------------------------------------------------------

  // Once the event loop has returned `loop_status`: from now on nothing is shown or answered
  // (work posted through the session is dropped); the problems counted since the last write are
  // written, the update task is asked to stop (a download ends within a second), the runtime is
  // stopped, and a postponed update is installed (install_pending_on_exit). Returns the program's
  // exit status: that of fail() or stop(), else `loop_status`.
  int finish(int loop_status);
  // Ends the process with `status`, streams flushed and background tasks abandoned (every write
  // was complete when it returned), after waiting `linger`. After "Restart now" with
  // Restart::kReplaceProcess the new version takes this process's place instead; if it cannot,
  // that is logged and the process ends with 1 rather than go on without its installation.
  [[noreturn]] void exit_process(int status, std::chrono::milliseconds linger = {});

  // True from finish() on. Any thread.
  bool ended() const { return ended_; }

 private:
  class Updates;

  // Runs `work` on the UI thread unless the run has ended by then.
  bool post(std::function<void()> work);
  void take(CloseStep step);
  void write_page_errors();

  Toolkit& toolkit_;
  SessionSettings settings_;
  StartupOptions startup_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<Shell> shell_;
  std::optional<DataLock> data_lock_;  // held for the whole run: no cache command runs beside it
  std::shared_ptr<MediaOrigin> media_;
  std::unique_ptr<PageErrorLog> page_errors_;
  bool page_errors_due_ = false;  // Timer::kPageErrors runs
  CloseStages close_;
  PendingUpdate pending_;
  std::unique_ptr<Updates> updates_;
  std::stop_source stop_updates_;
  // The installed executable as its path was at the start: an update replaces the installation
  // under the same name, so this path then names the new version.
  std::optional<std::filesystem::path> executable_;
  bool restart_ = false;  // the event loop was ended to start the new version
  int exit_status_ = 0;
  std::atomic<bool> ended_{false};
};

}  // namespace tess::window

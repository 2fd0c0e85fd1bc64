// The application's entry into the core: where its files live and the startup sequence that
// builds the shared Shell state (game/shell.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cache/upkeep.h"
#include "base/expected.h"
#include "game/shell.h"
#include "store/data_lock.h"
#include "game/manifest.h"
#include "net/net.h"
#include "game/protocol.h"
#include "base/runtime.h"
#include "cache/webview_data.h"

namespace tess {

// What startup is built from. for_installation() gives the program's own values; tests give
// their own directories, origin and shorter time limits.
struct StartupOptions {
  std::optional<std::filesystem::path> data_dir;      // none: startup fails
  std::optional<std::filesystem::path> resource_dir;  // none: startup fails
  std::string origin;
  NetOptions net;
  ManifestOptions manifest;
  PrefetchTimings prefetch;
  // Where a web view left to itself kept the page's data; moved into the data directory at
  // startup. None: nothing to move.
  std::optional<WebViewDirectories> legacy_webview;
  UpkeepTimings upkeep;
  // The scripts the game page's security policy admits (TESS_PAGE_INLINE_SCRIPTS).
  PageScripts page_scripts = PageScripts::kStrict;

  // The data directory of this user, the executable's directory and the built-in server origin.
  static StartupOptions for_installation();
};

struct StartupFailure {
  // The HTTP client could not be created: a fatal stop whose message is "http client: " + text.
  bool http_client = false;
  std::string text;
};

// The startup sequence up to (not including) the window: data directory, log file and its first
// line, the web view's data moved in from its legacy place (webview_data.h), the fetcher, the blob
// store, the client build from client.json, the asset directories and the current stamp, the
// Shell, the seed import (run to its end), the prefetch task, the cache upkeep task and the task
// that gives freed memory back when the page goes quiet (MemoryRelease; all three spawned on
// `runtime`, never awaited). Creates the directories it needs; deletes nothing of its own.
// REQUIRES: not called from a worker thread of `runtime`; `runtime` outlives the Shell.
Expected<std::shared_ptr<Shell>, StartupFailure> startup(Runtime& runtime,
                                                         const StartupOptions& options);

// What a window shell starts with: the Shell, and the data directory's lock, held for the whole
// run so that no cache command works beside the program (none when the directory is not known or
// the lock file cannot be made: the program then runs without it, as before).
struct StartedProgram {
  std::shared_ptr<Shell> shell;
  std::optional<DataLock> data_lock;
};

// The program's own start, shared by the window shells: creates the data directory, takes its
// lock, then runs startup(). On failure, the message the shell shows and stops with: "Failed to
// setup app: a cache command is running on <dir>; try again when it has finished" while a cache
// command holds the lock, "http client: <text>" when the HTTP client cannot be created, else
// "Failed to setup app: <text>".
Expected<StartedProgram, std::string> start_program(Runtime& runtime,
                                                    const StartupOptions& options);

// The per-user data directory of the program: <app id> in the user's data folder
// (platform::user_data_folder: on Linux $XDG_DATA_HOME when it is set to an absolute path, else
// <home>/.local/share; on Windows the local application-data folder). None when it is unknown.
std::optional<std::filesystem::path> data_directory();

// The directory holding the running executable (platform::executable_path); none if it
// cannot be resolved. Shipped resources (the seed folder) lie under it.
std::optional<std::filesystem::path> executable_directory();

}  // namespace tess

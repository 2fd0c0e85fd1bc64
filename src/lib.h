// The application's entry into the core: where its files live, the shared Shell state and the
// startup sequence that builds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "collect.h"
#include "expected.h"
#include "manifest.h"
#include "net.h"
#include "protocol.h"
#include "runtime.h"
#include "webview_data.h"

namespace tess {

class Store;
class Client;
class Assets;

// The application's shared state: one for the whole run, shared by reference counting between
// the window shell, every request task and every background task. It has no lock of its own;
// each member guards itself, and none is ever replaced.
struct Shell {
  std::shared_ptr<Net> net;
  std::shared_ptr<Store> store;
  std::shared_ptr<Client> client;
  std::shared_ptr<Assets> assets;
  // The origin that serves the game's media elements ("http://127.0.0.1:<port>"; media_origin.h),
  // named in the game page's security policy; empty when there is none. Set before the first
  // request and never changed afterwards.
  std::string media_origin = {};
  // Where the game page's scripts may come from (its security policy). Fixed for the run.
  PageScripts page_scripts = PageScripts::kStrict;
};

// The waits of the background prefetch after startup.
struct PrefetchTimings {
  std::chrono::milliseconds initial_delay = std::chrono::seconds(20);
  int stamp_tries = 60;  // reads of the current stamp after the first, while there is none
  std::chrono::milliseconds stamp_retry = std::chrono::seconds(2);
  std::chrono::milliseconds quiet = std::chrono::seconds(3);  // network quiet before each asset
};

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

// The per-user data directory of the program: $XDG_DATA_HOME/<app id> when XDG_DATA_HOME is set
// to an absolute path, else <home>/.local/share/<app id>. None when no home directory is known.
std::optional<std::filesystem::path> data_directory();

// The directory holding the running executable (resolved through /proc/self/exe); none if it
// cannot be resolved. Shipped resources (the seed folder) lie under it.
std::optional<std::filesystem::path> executable_directory();

// The stamp kept in `stamp_file`: the whole file, with leading and trailing whitespace removed,
// if the file can be read, is valid UTF-8, and what remains is 1 to 16 characters of 0-9 and a-z.
// Anything else (missing, unreadable, upper case, dots, dashes, empty) is none. Logs nothing.
std::optional<std::string> read_stamp_file(const std::filesystem::path& stamp_file);

}  // namespace tess

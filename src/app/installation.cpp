// The values of an installed program that depend on the game server origin. Kept apart from the
// rest of the core so that the end-to-end variant of the program can be linked with another
// origin without compiling anything else twice.
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "base/config.h"
#include "app/lib.h"
#include "server_origin.h"
#include "update/update.h"
#include "platform/platform.h"

namespace tess {

#ifdef TESS_E2E_UPKEEP_SETTING
namespace {

// The end-to-end tests' program only: TESS_E2E_UPKEEP_MS="FIRST_LOOK QUIET WRITING_NOW" shortens
// the cache upkeep's waits (milliseconds), so that a test sees a background collection within
// seconds. What is kept and what is removed stays the same. The installed program has no such
// setting.
void shorten_upkeep_waits(UpkeepTimings& timings) {
  const char* text = std::getenv("TESS_E2E_UPKEEP_MS");
  unsigned long first_look = 0, quiet = 0, writing_now = 0;
  if (!text || std::sscanf(text, "%lu %lu %lu", &first_look, &quiet, &writing_now) != 3) return;
  timings.first_look = std::chrono::milliseconds(first_look);
  timings.quiet = std::chrono::milliseconds(quiet);
  timings.writing_now = std::chrono::milliseconds(writing_now);
}

}  // namespace
#endif

StartupOptions StartupOptions::for_installation() {
  StartupOptions options;
  options.data_dir = data_directory();
  options.resource_dir = executable_directory();
  options.origin = std::string(config::kServerOrigin);
#ifndef _WIN32
  // WebKitGTK, left to itself, kept the page's data under the user's XDG folders. WebView2 never
  // ran without the data directory's own folder, so on Windows there is nothing to move.
  options.legacy_webview = legacy_webview_directories();
#endif
  options.page_scripts =
      config::kPageInlineScripts ? PageScripts::kInlineAndBlob : PageScripts::kStrict;
#ifdef TESS_E2E_UPKEEP_SETTING
  shorten_upkeep_waits(options.upkeep);
#endif
  return options;
}

UpdaterSettings build_updater_settings(std::filesystem::path install_dir) {
  UpdaterSettings settings{
      fmt::format("{}{}", config::kServerOrigin, kUpdateEndpointPath),
      std::string(config::kUpdaterPubkey),
      std::string(config::kVersion),
      std::move(install_dir),
      {},
  };
  // What an installation without a file list holds: this executable, whatever it is named.
  auto executable = platform::executable_path();
  if (executable && executable->has_filename()) {
    settings.options.executable_name = executable->filename().string();
  }
  settings.options.app_id = std::string(config::kAppId);
  // Where a downloaded installer waits to run (packages are installers on Windows).
  if (auto data_dir = data_directory()) settings.options.installer_dir = *data_dir / "update";
  return settings;
}

}  // namespace tess

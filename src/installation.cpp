// The values of an installed program that depend on the game server origin. Kept apart from the
// rest of the core so that the end-to-end variant of the program can be linked with another
// origin without compiling anything else twice.
#include <fmt/core.h>

#include "config.h"
#include "lib.h"
#include "server_origin.h"
#include "update.h"

namespace tess {

StartupOptions StartupOptions::for_installation() {
  StartupOptions options;
  options.data_dir = data_directory();
  options.resource_dir = executable_directory();
  options.origin = std::string(config::kServerOrigin);
  options.legacy_webview = legacy_webview_directories();
  return options;
}

UpdaterSettings build_updater_settings(std::filesystem::path install_dir) {
  return UpdaterSettings{
      fmt::format("{}{}", config::kServerOrigin, kUpdateEndpointPath),
      std::string(config::kUpdaterPubkey),
      std::string(config::kVersion),
      std::move(install_dir),
      {},
  };
}

}  // namespace tess

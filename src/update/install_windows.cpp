// The install of Windows packages: the release's installer, written to the data directory and
// started on its own to run once this program has ended.
#include <array>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/text.h"
#include "platform/platform.h"
#include "update/installed_files.h"
#include "update/installer_list.h"
#include "update/leftovers.h"
#include "update/updater.h"

namespace tess {

namespace fs = std::filesystem;
using platform::FileKind;

extern const std::string_view kUpdatePlatform = "windows-x86_64";

Expected<void, std::string> Updater::check_installable() const {
  const fs::path list = install_dir_ / kInstalledFilesName;
  if (type_of(list) != FileKind::kRegular) {
    return unexpected(fmt::format("{} was not installed by the installer (it holds no {})",
                                  utf8_of(install_dir_), kInstalledFilesName));
  }
  // The installer reads the list to know what to replace: one that cannot be read, or that it
  // could not trust, is refused before anything is downloaded.
  if (auto entries = read_installer_list(list); !entries) return unexpected(entries.error());
  if (auto ec = platform::check_write_access(install_dir_)) {
    return unexpected(fmt::format("{}: {}", utf8_of(install_dir_), ec.message()));
  }
  return {};
}

Expected<void, std::string> Updater::install_verified(const Update& update,
                                                      std::string_view package,
                                                      AfterInstall after) const {
  const fs::path& dir = options_.installer_dir;
  if (dir.empty()) return unexpected(std::string("no folder to write the installer to"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(fmt::format("cannot create {}: {}", utf8_of(dir), ec.message()));
  const fs::path installer = dir / installer_name(update.version);
  if (auto failed = replace_whole_file(installer, package)) {
    return unexpected(fmt::format("cannot write {}: {}", utf8_of(installer), failed.message()));
  }
  std::vector<std::string> arguments{utf8_of(installer), "/PASSIVE",
                                     "/INSTDIR=" + utf8_of(install_dir_)};
  if (after == AfterInstall::kRestart) arguments.push_back("/RUN");
  if (auto failed = platform::start_detached(installer, arguments)) {
    return unexpected(fmt::format("cannot start {}: {}", utf8_of(installer), failed.message()));
  }
  return {};
}

}  // namespace tess

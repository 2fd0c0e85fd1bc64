// The install of Linux packages: a gzip-compressed tar of the new installation, unpacked beside
// the installation and put in its place as one transaction (replace_installation.h).
#include <fmt/core.h>

#include "base/disk.h"
#include "base/text.h"
#include "platform/platform.h"
#include "update/installed_files.h"
#include "update/leftovers.h"
#include "update/replace_installation.h"
#include "update/unpack.h"
#include "update/updater.h"

namespace tess {

namespace fs = std::filesystem;
using platform::FileKind;

extern const std::string_view kUpdatePlatform = "linux-x86_64";

namespace {

// Writes `text` to `path`, replacing a file there but never through a symbolic link.
Expected<void, std::string> write_small_file(const fs::path& path, std::string_view text) {
  auto failed = [&path](std::error_code ec) {
    return unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  };
  auto file = platform::File::open(path, platform::OpenMode::kCreateOrTruncate,
                                   {.no_follow = true, .permissions = 0644});
  if (!file) return failed(file.error());
  if (auto ec = file->write_all(text)) return failed(ec);
  if (auto ec = file->close()) return failed(ec);
  return {};
}

LegacyLayout legacy_layout(const UpdaterOptions& options) {
  return LegacyLayout{options.executable_name, options.app_id};
}

}  // namespace

Expected<void, std::string> Updater::check_installable() const {
  for (const fs::path& dir : {install_dir_.parent_path(), install_dir_}) {
    if (auto ec = platform::check_write_access(dir)) {
      return unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
    }
  }
  // An install needs to know the installation's own files before it downloads anything.
  auto own = installed_list(install_dir_, legacy_layout(options_));
  if (!own) return unexpected(own.error());
  return {};
}

Expected<void, std::string> Updater::install_verified(const Update&, std::string_view package,
                                                      AfterInstall) const {
  // A logout's SIGTERM waits for the install's end: it is a few seconds at most, and the
  // transaction is safe against the SIGKILL that may follow.
  platform::TerminationHold hold;
  // An install that an earlier run left unfinished is finished or undone first.
  if (auto recovered = recover_interrupted_install(install_dir_);
      recovered.outcome == Recovery::kFailed || recovered.outcome == Recovery::kBusy) {
    return unexpected(fmt::format("an earlier install of {} is unfinished{}", install_dir_.string(),
                                  recovered.error.empty() ? "" : " (" + recovered.error + ")"));
  }
  std::error_code ec;
  if (type_of(install_dir_) != FileKind::kDirectory) {
    return unexpected(fmt::format("{} is not a directory", install_dir_.string()));
  }
  auto own = installed_list(install_dir_, legacy_layout(options_));
  if (!own) return unexpected(own.error());
  auto name = install_dir_.filename().string();
  const long pid = platform::current_process_id();
  auto staging = install_dir_.parent_path() / fmt::format("{}.staging-{}", name, pid);
  auto old = install_dir_.parent_path() / fmt::format("{}.old-{}", name, pid);
  auto made = make_update_folder(staging);
  if (!made) return made;
  auto remove_staging = [&] {
    (void)remove_folder_marker_last(staging, fs::path(kUpdateLeftoverMarker));
    (void)platform::sync_folder_of(staging);
  };
  auto fail = [&](std::string error) {
    remove_staging();
    return unexpected(std::move(error));
  };
  const auto unpacked = staging / "package";
  if (auto made_ec = platform::create_directory(unpacked, 0755)) {
    return fail(fmt::format("cannot create {}: {}", unpacked.string(), made_ec.message()));
  }
  auto result = unpack_package(package, unpacked, options_.max_unpacked_bytes);
  if (!result) return fail("unpack: " + result.error());
  const auto root = package_root(unpacked);
  auto fresh = list_tree(root);
  if (!fresh) return fail("unpack: " + fresh.error());
  // The list names what this installation holds, whatever the package says of itself.
  auto listed = write_small_file(root / kInstalledFilesName, list_text(*fresh));
  if (!listed) return fail(listed.error());
  // The new version is complete and durable before anything of the old one changes.
  if (auto synced = platform::sync_file_system(staging)) {
    return fail(fmt::format("cannot flush {}: {}", staging.string(), synced.message()));
  }

  auto replaced = replace_installation(
      ReplaceRequest{install_dir_, root, *fresh, *own, old, options_.executable_name});
  if (!replaced) {
    // An undo that failed needs the staged files: they stay for the next start.
    if (!type_of(update_journal_path(install_dir_))) remove_staging();
    return unexpected(replaced.error());
  }
  if (!type_of(update_journal_path(install_dir_))) remove_staging();
  return {};
}

}  // namespace tess

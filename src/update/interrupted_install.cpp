#include "update/interrupted_install.h"

#include <fmt/core.h>

#include <vector>

#include "base/disk.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/platform.h"
#include "update/installer_list.h"
#include "update/updater.h"

namespace tess {

namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  return platform::link_status(path).has_value();
}

bool is_folder(const fs::path& path) {
  auto status = platform::link_status(path);
  return status && status->kind == platform::FileKind::kDirectory;
}

// The install's work folder and what it holds.
struct Stage {
  fs::path install, dir;
  fs::path staged(const fs::path& rel) const { return dir / "new" / rel; }
  fs::path kept(const fs::path& rel) const { return dir / "old" / rel; }
  fs::path placed(const fs::path& rel) const { return install / rel; }
};

std::string move_error(const fs::path& from, const fs::path& to, std::error_code ec) {
  return fmt::format("cannot move {} to {}: {}", utf8_of(from), utf8_of(to), ec.message());
}

// Undoes the install that `stage` records; the steps and their order are the installer's own
// (Undo in installer.nsi). Returns the first thing it could not do.
std::optional<std::string> undo(const Stage& stage) {
  auto removed = read_installer_list(stage.dir / "remove.files");
  if (!removed) return removed.error();
  auto fresh = read_installer_list(stage.dir / "new.files");
  if (!fresh) return fresh.error();
  // The installed version's folders and files that the install removed come back.
  for (const auto& entry : *removed) {
    if (entry.folder) {
      std::error_code ignored;
      fs::create_directories(stage.placed(entry.path), ignored);
    } else if (present(stage.kept(entry.path))) {
      if (auto ec = platform::rename_over(stage.kept(entry.path), stage.placed(entry.path))) {
        return move_error(stage.kept(entry.path), stage.placed(entry.path), ec);
      }
    }
  }
  // Each new file moved in goes back into new\, and the file it replaced comes back.
  for (const auto& entry : *fresh) {
    if (entry.folder) continue;
    const auto staged = stage.staged(entry.path), kept = stage.kept(entry.path),
               placed = stage.placed(entry.path);
    if (!present(staged) && present(placed)) {
      if (auto ec = platform::rename_no_replace(placed, staged)) {
        return move_error(placed, staged, ec);
      }
    }
    if (!present(kept)) continue;
    if (present(placed)) {
      // Not replaced yet: the copy is of the file in place.
      (void)platform::remove_file(kept);
    } else if (auto ec = platform::rename_no_replace(kept, placed)) {
      return move_error(kept, placed, ec);
    }
  }
  // The folders it added go, deepest first, when empty.
  if (auto added = read_installer_list(stage.dir / "added.files")) {
    for (auto it = added->rbegin(); it != added->rend(); ++it) {
      if (is_folder(stage.placed(it->path)))
        (void)platform::remove_empty_folder(stage.placed(it->path));
    }
  }
  return std::nullopt;
}

// Deletes what the install left in its folder, the commit mark first (a delete that is stopped
// then leaves a folder that is deleted as it is found).
void clear_stage(const Stage& stage) {
  for (const char* name : {"committed", "committed.new"})
    (void)platform::remove_file(stage.dir / name);
  (void)remove_tree(stage.dir / "new");
  (void)remove_tree(stage.dir / "old");
  for (const char* name : {"new.files", "remove.files", "added.files"}) {
    (void)platform::remove_file(stage.dir / name);
  }
}

}  // namespace

InterruptedInstallResult finish_stopped_installer(const std::filesystem::path& install_dir,
                                                  std::string_view executable) {
  InterruptedInstallResult result;
  const Stage stage{install_dir, install_dir / kInstallStageName};
  if (!is_folder(stage.dir)) return result;
  // The installer holds the lock open and unshared while it works: on Windows the open fails
  // then; elsewhere the lock says so.
  auto lock = platform::File::open(stage.dir / "lock", platform::OpenMode::kReadWriteCreate,
                                   {.no_follow = true});
  if (!lock) {
    result.outcome = InterruptedInstall::kBusy;
    return result;
  }
  if (auto taken = lock->try_lock(); !taken || !*taken) {
    result.outcome = InterruptedInstall::kBusy;
    return result;
  }
  const bool staged_anything = present(stage.dir / "new") || present(stage.dir / "committed");
  if (present(stage.dir / "committed")) {
    if (auto version = read_whole_file(stage.dir / "committed")) {
      result.version = std::string(trim_whitespace(*version));
    }
    const fs::path list{std::string(kInstalledFilesName)};
    if (!present(stage.staged(list))) {
      result.outcome = InterruptedInstall::kCompleted;  // stopped while it cleaned up
    } else if (!present(stage.staged(fs::path(std::string(executable))))) {
      if (auto ec = platform::rename_over(stage.staged(list), stage.placed(list))) {
        result.outcome = InterruptedInstall::kFailed;
        result.error = move_error(stage.staged(list), stage.placed(list), ec);
        return result;
      }
      result.outcome = InterruptedInstall::kCompleted;
    } else if (auto failed = undo(stage)) {
      result.outcome = InterruptedInstall::kFailed;
      result.error = std::move(*failed);
      return result;
    } else {
      result.outcome = InterruptedInstall::kUndone;
    }
  } else if (staged_anything) {
    result.outcome = InterruptedInstall::kDiscarded;
  }
  clear_stage(stage);
  (void)platform::sync_folder_of(stage.placed(fs::path(std::string(kInstalledFilesName))));
  lock->close();
  (void)platform::remove_file(stage.dir / "lock");
  (void)platform::remove_empty_folder(stage.dir);
  return result;
}

void recover_stopped_installer(const std::filesystem::path& install_dir) {
  const auto result = finish_stopped_installer(install_dir);
  const std::string version = result.version.empty() ? "the new version" : result.version;
  switch (result.outcome) {
    case InterruptedInstall::kNone:
    case InterruptedInstall::kBusy:
      return;
    case InterruptedInstall::kDiscarded:
      logger::info(logger::kLib, "update: deleted what an interrupted install had left in {}",
                   utf8_of(install_dir));
      return;
    case InterruptedInstall::kCompleted:
      logger::info(logger::kLib, "update: finished the interrupted install of {} in {}", version,
                   utf8_of(install_dir));
      return;
    case InterruptedInstall::kUndone:
      logger::info(logger::kLib,
                   "update: undid the interrupted install in {}; the previous version is in place",
                   utf8_of(install_dir));
      return;
    case InterruptedInstall::kFailed:
      logger::warn(logger::kLib, "update: cannot finish or undo the interrupted install in {} ({})",
                   utf8_of(install_dir), result.error);
      return;
  }
}

}  // namespace tess

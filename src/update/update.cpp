#include "update/update.h"

#include <fmt/core.h>
#include <asio/post.hpp>

#include "base/config.h"
#include "base/logger.h"
#include "update/leftovers.h"

namespace tess {

namespace {

using logger::kLib;

// Installs and restarts ("Restart now"): on `pool`, never on the thread that delivers the answer
// (the window's): verifying, unpacking and syncing take a while, and the window stays responsive
// until the new version takes the process's place.
void answer_dialog(bool restart_now, std::shared_ptr<DownloadedUpdate> downloaded, UpdateUi& ui,
                   PendingUpdate& pending, BlockingPool& pool) {
  if (!restart_now) {
    pending.put(std::move(*downloaded));
    return;
  }
  asio::post(pool.executor(), [downloaded = std::move(downloaded), &ui] {
    auto installed = downloaded->updater->install(downloaded->update, downloaded->package,
                                                  AfterInstall::kRestart);
    if (!installed) {
      logger::warn(kLib, "update: install failed ({})", installed.error());
      return;
    }
    ui.restart();
  });
}

// Shows the dialog for `downloaded` and hands the answer to answer_dialog.
void show_update_dialog(DownloadedUpdate downloaded, UpdateUi& ui, PendingUpdate& pending,
                        BlockingPool& pool) {
  auto dialog = update_dialog(downloaded.update.version);
  auto shared = std::make_shared<DownloadedUpdate>(std::move(downloaded));
  UpdateUi* ui_ptr = &ui;
  PendingUpdate* pending_ptr = &pending;
  BlockingPool* pool_ptr = &pool;
  ui.show_dialog(dialog, [shared, ui_ptr, pending_ptr, pool_ptr](bool restart_now) {
    if (!shared->updater) return;  // answered before
    auto taken = std::make_shared<DownloadedUpdate>(std::move(*shared));
    shared->updater.reset();
    answer_dialog(restart_now, std::move(taken), *ui_ptr, *pending_ptr, *pool_ptr);
  });
}

// The blocking jobs are built in plain functions: GCC 12 miscompiles a capturing lambda made
// inside a coroutine's co_await expression.
Task<std::optional<Expected<std::optional<Update>, std::string>>> check_on(
    BlockingPool& pool, const std::shared_ptr<const Updater>& updater) {
  return run_blocking(pool, [updater] { return updater->check(); });
}

Task<std::optional<Expected<Bytes, std::string>>> download_on(
    BlockingPool& pool, const std::shared_ptr<const Updater>& updater, const Update& update) {
  return run_blocking(pool, [updater, update] { return updater->download(update); });
}

// Deletes what earlier installs left: the copy an install replaced stays beside the installation
// until the next start (or the end of the run that installed it), and an installer that ran stays
// in the installers' folder. Gives how many folders beside the installation it deleted.
Task<std::optional<int>> remove_leftovers_on(BlockingPool& pool, std::filesystem::path install_dir,
                                             std::filesystem::path installer_dir) {
  return run_blocking(pool, [dir = std::move(install_dir), installers = std::move(installer_dir)] {
    remove_installers(installers);
    return remove_update_leftovers(dir);
  });
}

std::string pool_failure() {
  return make_error_code(Errc::background_task_failed).message();
}

}  // namespace

UpdateDialog update_dialog(std::string_view version) {
  return UpdateDialog{
      "Update ready",
      fmt::format("Tessary {} is ready to install. Restart now? (Otherwise it installs when you "
                  "close the game.)",
                  version),
      "Restart now",
      "Later",
  };
}

void PendingUpdate::put(DownloadedUpdate update) {
  std::optional<DownloadedUpdate> replaced;
  std::lock_guard lock(mu_);
  replaced = std::exchange(slot_, std::move(update));
}

std::optional<DownloadedUpdate> PendingUpdate::take() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

Task<void> run_update_task(UpdaterSettings settings, UpdateUi& ui, PendingUpdate& pending,
                           BlockingPool& pool) {
  // Before the check, so that an install later in this run finds its names free. The task is
  // made outside the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  auto removing = remove_leftovers_on(pool, settings.install_dir, settings.options.installer_dir);
  if (auto removed = co_await std::move(removing); removed && *removed > 0) {
    logger::info(kLib, "update: removed {} folder(s) that earlier updates left beside {}", *removed,
                 settings.install_dir.string());
  }
  auto created = Updater::create(std::move(settings.endpoint_url), settings.pubkey,
                                 std::move(settings.current_version),
                                 std::move(settings.install_dir), std::move(settings.options));
  if (!created) {
    logger::info(kLib, "update: not configured ({})", created.error());
    co_return;
  }
  std::shared_ptr<const Updater> updater = std::move(*created);

  auto checked = co_await check_on(pool, updater);
  if (!checked) {
    logger::info(kLib, "update: check failed ({})", pool_failure());
    co_return;
  }
  if (!checked->has_value()) {
    logger::info(kLib, "update: check failed ({})", checked->error());
    co_return;
  }
  if (!checked->value()) co_return;
  Update update = std::move(*checked->value());
  // An update this user cannot install is not downloaded and not offered.
  if (auto installable = updater->check_installable(); !installable) {
    logger::info(kLib,
                 "update: version {} is available, but this installation cannot be updated by "
                 "this user ({})",
                 update.version, installable.error());
    co_return;
  }

  auto downloaded = co_await download_on(pool, updater, update);
  if (!downloaded) {
    logger::warn(kLib, "update: download failed ({})", pool_failure());
    co_return;
  }
  if (!downloaded->has_value()) {
    logger::warn(kLib, "update: download failed ({})", downloaded->error());
    co_return;
  }

  show_update_dialog(DownloadedUpdate{updater, std::move(update), std::move(downloaded->value())},
                     ui, pending, pool);
}

void install_pending_on_exit(PendingUpdate& pending) {
  auto taken = pending.take();
  if (!taken) return;
  auto installed = taken->updater->install(taken->update, taken->package);
  if (!installed) {
    logger::warn(kLib, "update: install on exit failed: {}", installed.error());
    return;
  }
  remove_update_leftovers(taken->updater->install_dir());
}

}  // namespace tess

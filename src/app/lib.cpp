/*
 * Brings the program up: takes the data directory's lock, then builds the network, store, client
 * and assets into one Shell. start_program is the outer step and returns the lock together with
 * the shell, so that both live in the same StartedProgram. Inside startup the order matters: the
 * logger comes before the steps that report through it, an interrupted install is settled before
 * the seed is read from the same folder, and the seed import ends before the background tasks are
 * spawned.
 */
#include "app/lib.h"

#include <fmt/core.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "game/assets.h"
#include "game/client.h"
#include "game/data_layout.h"
#include "base/config.h"
#include "base/disk.h"
#include "base/logger.h"
#include "app/memory_release.h"
#include "game/seed.h"
#include "store/store.h"
#include "update/replace_installation.h"
#include "base/text.h"
#include "platform/platform.h"
#include "update/interrupted_install.h"

namespace tess {

std::optional<std::filesystem::path> data_directory() {
  auto folder = platform::user_data_folder();
  if (!folder) return std::nullopt;
  // The app id must stay the single last component: places_of_this_user takes this path's parent
  // as the data home.
  return *folder / std::filesystem::path(config::kAppId);
}

std::optional<std::filesystem::path> executable_directory() {
  auto exe = platform::executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

namespace {

// Creates `dir` with its parents; the error text names the directory.
Expected<void, std::string> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error, so this can run at each start.
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  return {};
}

// Finishes or undoes an install of the program's own folder that a crash, a kill or a power
// cut stopped, before anything reads the folder (the seed import does).
void recover_installation(const std::filesystem::path& install_dir) {
  auto recovered = recover_interrupted_install(install_dir);
  // No outcome stops the startup. A failed recovery leaves a warning, and kNothing and kBusy leave
  // no line in the log.
  switch (recovered.outcome) {
    case Recovery::kCompleted:
      logger::info(logger::kLib, "update: finished the interrupted install of the new version in {}",
                   utf8_of(install_dir));
      break;
    case Recovery::kUndone:
      logger::info(logger::kLib,
                   "update: undid the interrupted install in {}; the previous version is in place",
                   utf8_of(install_dir));
      break;
    case Recovery::kFailed:
      logger::warn(logger::kLib, "update: cannot finish or undo the interrupted install in {} ({})",
                   utf8_of(install_dir), recovered.error);
      break;
    case Recovery::kNothing:
    case Recovery::kBusy:
      break;
  }
}

// For failures outside the HTTP client: the false makes start_program put "Failed to setup app: "
// before the text, where the failure of Net::create gets "http client: ".
StartupFailure failure(std::string text) {
  return StartupFailure{false, std::move(text)};
}

}  // namespace

Expected<std::shared_ptr<Shell>, StartupFailure> startup(Runtime& runtime,
                                                         const StartupOptions& options) {
  if (!options.data_dir) {
    return unexpected(failure("cannot determine the local application-data folder"));
  }
  const std::filesystem::path& data = *options.data_dir;

  tune_allocator();
  // Bodies held open while the web view reads them (BlobFile) must not run out of descriptors.
  platform::raise_open_file_limit();
  // Installed before the recovery below, which logs its outcome.
  logger::install(data);
  logger::info(logger::kLib, "Tessary desktop {} starting; server {}", config::kVersion,
               options.origin);
  if (options.resource_dir) recover_installation(*options.resource_dir);
  if (options.legacy_webview) {
    move_legacy_webview_data(*options.legacy_webview, webview_directories(data));
  }
#ifdef _WIN32
  // Before anything reads the installation: an install the installer did not end is finished.
  if (options.resource_dir) recover_stopped_installer(*options.resource_dir);
#endif

  auto net = Net::create(options.origin, options.net);
  if (!net) return unexpected(StartupFailure{true, net.error()});

  auto store = Store::open(data / "store", runtime.blocking());
  if (!store) {
    return unexpected(failure(fmt::format("cannot open the store in {}: {}",
                                          (data / "store").string(), store.error().message())));
  }

  auto client = std::make_shared<Client>(data / "client.json", *net, *store);

  const auto assets_dir = data / "assets";
  if (auto made = make_directories(assets_dir / "urlcache"); !made) {
    return unexpected(failure(made.error()));
  }
  // Read before the Assets exist, because note_urlcache_layout takes the stamp first; it is then
  // moved into the Assets and must not be used here afterwards.
  auto stamp = read_stamp_file(assets_dir / "stamp.txt");
  note_urlcache_layout(CacheDirs(data), stamp);
  // Parents are created too, so this one call also makes the manifests folder handed to Assets.
  if (auto made = make_directories(assets_dir / "manifests" / "shards"); !made) {
    return unexpected(failure(made.error()));
  }
  auto assets = std::make_shared<Assets>(
      AssetsPaths{assets_dir / "manifests", assets_dir / "stamp.txt", assets_dir / "urlcache"},
      std::move(stamp), *net, *store, runtime.blocking(), options.manifest);

  auto shell = std::make_shared<Shell>(Shell{*net, *store, std::move(client), std::move(assets)});
  shell->page_scripts = options.page_scripts;

  // The earlier steps that use this directory are skipped without it; the seed path cannot be
  // formed without it, so here its absence ends the startup.
  if (!options.resource_dir) {
    return unexpected(failure("cannot determine the directory of the executable"));
  }
  const auto seed_dir = *options.resource_dir / "seed";
  Seed seed;
  // A missing or unparsable seed.json leaves the Seed empty, and the startup goes on with it.
  if (auto text = read_whole_file(seed_dir / "seed.json")) {
    if (auto parsed = parse_seed(*text)) seed = std::move(*parsed);
  }
  std::vector<std::string> prefetch = std::move(seed.prefetch);
  // A moved-from vector has an unspecified content; clearing it makes sure that neither the import
  // nor the upkeep copy carries the prefetch list.
  seed.prefetch.clear();
  // Copied before the next line moves the seed into the import; the upkeep task needs its own.
  Seed kept_by_upkeep = seed;
  // Waits for the import to end, while the tasks spawned after it run in the background and do not
  // delay the return of the shell.
  runtime.block_on(import_seed(shell, seed_dir, std::move(seed)));
  runtime.spawn(prefetch_assets(shell, std::move(prefetch), options.prefetch));
  runtime.spawn(upkeep_task(shell, data, std::move(kept_by_upkeep), options.upkeep));
  runtime.spawn(MemoryRelease::process().run(runtime.blocking()));
  return shell;
}

Expected<StartedProgram, std::string> start_program(Runtime& runtime,
                                                    const StartupOptions& options) {
  StartedProgram program;
  if (options.data_dir) {
    // The directory must exist before a lock can be taken in it on a first start. An error is
    // ignored here because startup reports the path it cannot create or open.
    std::error_code ignored;
    std::filesystem::create_directories(*options.data_dir, ignored);
    bool busy = false;
    program.data_lock = DataLock::acquire(*options.data_dir, &busy);
    // Just a lock held elsewhere ends the start here; a failure to acquire it that does not set
    // busy lets the program go on.
    if (busy) {
      return unexpected(fmt::format("Failed to setup app: a cache command is running on {}; try "
                                    "again when it has finished",
                                    utf8_of(*options.data_dir)));
    }
  }
  // Runs with the lock already taken, so that a cache command cannot remove files while the store
  // is opened and the seed imported.
  auto started = startup(runtime, options);
  if (!started) {
    return unexpected((started.error().http_client ? "http client: " : "Failed to setup app: ") +
                      started.error().text);
  }
  program.shell = *started;
  return program;
}

}  // namespace tess

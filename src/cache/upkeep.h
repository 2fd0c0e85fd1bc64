// The cache upkeep of a run: the background collection, started once a collection is due and run
// where it never holds up the page (collect.h does the work).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/runtime.h"
#include "game/seed.h"

namespace tess {

struct Shell;

struct UpkeepTimings {
  std::chrono::milliseconds first_look = std::chrono::seconds(30);  // after startup
  std::chrono::milliseconds look_every = std::chrono::seconds(30);  // while none is due
  std::chrono::milliseconds quiet = std::chrono::seconds(3);        // network quiet before a batch
  std::chrono::milliseconds writing_now = std::chrono::seconds(10);
};

// The background collection of a run: waits until a collection is due (a switch in an earlier run
// not yet followed by a collection, or one in this run), then, once the network has been quiet
// for `timings.quiet`, runs one on a thread of its own under the idle CPU policy and I/O class
// (never on the blocking pool, where the page's store reads would queue behind it): finds what is
// live, then goes one folder at a time in short bursts with pauses, pausing too while a
// foreground request is under way; then logs its Info line (target tess_desktop_lib). At most
// one collection per run; ends after it.
Task<void> upkeep_task(std::shared_ptr<Shell> shell, std::filesystem::path data_dir, Seed seed,
                       UpkeepTimings timings);

}  // namespace tess

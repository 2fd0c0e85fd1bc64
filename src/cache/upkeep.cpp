#include "cache/upkeep.h"

#include <atomic>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/logger.h"
#include "cache/collect.h"
#include "game/assets.h"
#include "game/shell.h"
#include "net/net.h"
#include "platform/platform.h"
#include "store/store.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

// Sleeps until a collection is due, then starts it (collect-due becomes collect-running).
Task<bool> wait_until_due(const CacheDirs& dirs, BlockingPool& pool, UpkeepTimings timings) {
  auto is_due = [&dirs] { return collection_due(dirs); };
  for (auto due = co_await run_blocking(pool, is_due); !due || !*due;
       due = co_await run_blocking(pool, is_due)) {
    co_await sleep_for(timings.look_every);
  }
  auto begin = [&dirs] { return begin_due_collection(dirs); };
  auto begun = co_await run_blocking(pool, begin);
  co_return begun&&* begun;
}

// The state of a background collection, shared by the task and the collecting thread, so that it
// outlives whichever of them ends last.
struct Collecting {
  Collecting(CacheDirs d, Seed s, LiveExtras e, std::shared_ptr<Net> n, std::shared_ptr<Store> st,
             UpkeepTimings t)
      : dirs(std::move(d)),
        seed(std::move(s)),
        extras(std::move(e)),
        net(std::move(n)),
        store(std::move(st)),
        timings(t) {}
  CacheDirs dirs;
  Seed seed;
  LiveExtras extras;
  std::shared_ptr<Net> net;
  std::shared_ptr<Store> store;
  UpkeepTimings timings;
  CollectReport report;
  std::atomic<bool> finished{false};
};

// A background collection's pace: bursts of 16 files (a few hundred microseconds of work), each
// followed by a pause of 20 ms, so that it uses about 2 % of one CPU at most, whatever the
// scheduler makes of its priority. A store of 50,000 blobs takes about a minute.
constexpr unsigned kBackgroundBatch = 16;
constexpr std::chrono::microseconds kBackgroundBatchPause{20000};

// On a thread of its own at the lowest priorities, not on the blocking pool, so that the page's
// store reads never queue behind it: finds what is live (reading the manifest copies), then goes
// one folder at a time, each only while no foreground request is under way.
// Whether a file the live set does not name is needed after all by what is live now.
bool named_by(const LiveSet& live, const CollectOptions::Candidate& c) {
  using Kind = CollectOptions::Candidate::Kind;
  switch (c.kind) {
    case Kind::kBlob:
      return live.all_blobs || live.blobs.contains(c.name);
    case Kind::kIndexCopy:
      return live.all_manifest_copies || live.stamps.contains(c.name);
    case Kind::kShardCopy:
      return live.all_manifest_copies || live.shards.contains(c.name);
    case Kind::kUrlEntry:
      return live.all_urlcache || live.stamps.contains(c.name);
  }
  return true;
}

void collect_in_background(const std::shared_ptr<Collecting>& state) {
  platform::lowest_priority_for_this_thread();
  try {
    Reliance& reliance = state->store->reliance();
    // Read after the collection began to note what is relied on (upkeep_task), so that whatever
    // the program relies on from here is either in it or noted.
    std::uint64_t switches = reliance.switches();
    const LiveSet live = live_set(state->dirs, state->seed, state->extras);
    if (auto line = incomplete_line(live)) logger::warn(logger::kLib, "{}", *line);
    // The records as a switch of build or stamp during the collection left them, read again when
    // a file is about to go after one.
    std::optional<LiveSet> since_switch;
    CollectOptions options;
    options.writing_now = state->timings.writing_now;
    options.batch = kBackgroundBatch;
    options.batch_pause = kBackgroundBatchPause;
    options.still_needed = [&](const CollectOptions::Candidate& candidate) {
      if (candidate.kind == CollectOptions::Candidate::Kind::kBlob &&
          reliance.relied_on(candidate.name)) {
        return true;
      }
      if (const auto now = reliance.switches(); now != switches) {
        switches = now;
        since_switch = live_set(state->dirs, state->seed, state->extras);
      }
      return since_switch && named_by(*since_switch, candidate);
    };
    const auto began = fs::file_time_type::clock::now();
    for (const auto& unit : collection_units(state->dirs)) {
      // Downloads write into the folders collected here; background ones count too.
      while (state->net->active() > 0 || state->net->downloads() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      collect_unit(state->dirs, live, unit, options, began, state->report);
    }
    std::error_code ignored;
    fs::remove(state->dirs.running, ignored);
  } catch (const std::exception&) {
    // Out of memory, say: the collection stays due (collect-running) for the next run.
  }
  state->finished = true;
}

}  // namespace

Task<void> upkeep_task(std::shared_ptr<Shell> shell, fs::path data_dir, Seed seed,
                       UpkeepTimings timings) {
  const CacheDirs dirs(std::move(data_dir));
  BlockingPool& pool = shell->store->pool();
  co_await sleep_for(timings.first_look);
  const bool begun = co_await wait_until_due(dirs, pool, timings);
  if (!begun) co_return;
  co_await shell->net->wait_until_idle(timings.quiet);
  // From here every blob the program finds, reads or stores is kept by this collection, and so is
  // every file of a build check under way: whatever it comes to rely on after the live set is
  // read below.
  shell->store->reliance().begin_collection();
  // What the program holds in memory counts too: a build adopted from the seed is in no file.
  LiveExtras extras;
  auto build = co_await shell->client->current_build();
  auto stamp = co_await shell->assets->current_stamp();
  extras.builds.push_back(std::move(build));
  extras.stamps.push_back(std::move(stamp));
  auto state = std::make_shared<Collecting>(dirs, std::move(seed), std::move(extras), shell->net,
                                            shell->store, timings);
  std::thread(collect_in_background, state).detach();  // owned through `state`
  while (!state->finished) co_await sleep_for(std::chrono::milliseconds(50));
  shell->store->reliance().end_collection();
  logger::info(logger::kLib, "{}", collection_line(state->report));
}

}  // namespace tess

#include "cache/collect.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/text.h"
#include "game/assets.h"
#include "store/data_lock.h"
#include "base/disk.h"
#include "game/shell.h"
#include "base/logger.h"
#include "game/manifest.h"
#include "net/net.h"
#include "store/store.h"
#include "platform/platform.h"

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStampRecordSuffix = kUrlcacheStampSuffix;
constexpr std::string_view kTmpSuffix = kTemporarySuffix;

// The process that a temporary name "<name>.<process>.<n>[.tmp]" was made by; none for other
// names.
std::optional<long> temp_owner(std::string_view name) {
  if (name.ends_with(kTmpSuffix)) name.remove_suffix(kTmpSuffix.size());
  const auto last = name.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const auto before = name.substr(0, last);
  const auto dot = before.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return process_id_from_digits(before.substr(dot + 1));
}

// The stamp a record file names: "" for "no stamp", none when the file is missing, unreadable or
// holds something that is not a stamp.
std::optional<std::string> read_stamp_record(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  std::string stamp(trim_whitespace(*text));
  if (!stamp.empty() && !is_valid_stamp(stamp)) return std::nullopt;
  return stamp;
}

void add_build(LiveSet& live, const Files& files) {
  for (const auto& [path, entry] : files.files) live.blobs.insert(entry.hash);
}

bool is_there(const fs::path& path) {
  std::error_code ec;
  const bool there = fs::exists(path, ec);
  return there || (ec && ec != std::errc::no_such_file_or_directory);
}

// Adds the build a record names. A record that is missing names nothing; one that is there but
// cannot be read or parsed leaves every blob unknown.
void add_build_file(LiveSet& live, const fs::path& path) {
  if (!is_there(path)) return;
  auto text = read_whole_file(path);
  auto files = text ? parse_files(*text) : std::nullopt;
  if (files) {
    add_build(live, *files);
  } else {
    live.all_blobs = true;
    live.unknown.push_back(fmt::format("{} cannot be read", path.filename().string()));
  }
}

// Adds the index copy of `stamp`, the shard copies it names and every hash they list.
void add_stamp_manifest(LiveSet& live, const CacheDirs& dirs, const std::string& stamp) {
  const auto copy = dirs.manifests / fmt::format("index-{}.json", stamp);
  auto text = read_whole_file(copy);
  auto index = text ? parse_index(*text) : std::nullopt;
  if (!index || index->stamp != stamp) {
    // Without the index neither its shards nor their assets are known. (A stamp whose manifest
    // the server never had leaves no copy either; its assets, if any, came from the seed.)
    live.all_blobs = true;
    live.all_manifest_copies = true;
    live.unknown.push_back(fmt::format("the asset manifest copy of stamp {} is {}", stamp,
                                       !is_there(copy) ? "missing" : "damaged"));
    return;
  }
  for (const auto& name : index->shards) {
    if (!is_valid_hash(name) || !live.shards.insert(name).second) continue;
    const auto shard_copy = dirs.shards / fmt::format("{}.json", name);
    // Never fetched: nothing in the store came through it.
    if (!is_there(shard_copy)) continue;
    auto shard_text = read_whole_file(shard_copy);
    auto shard = shard_text && content_hash(*shard_text) == name ? parse_shard(*shard_text)
                                                                  : std::nullopt;
    if (!shard) {
      live.all_blobs = true;
      live.unknown.push_back(
          fmt::format("the manifest shard copy {} of stamp {} is damaged", name, stamp));
      continue;
    }
    for (const auto& [path, entry] : shard->files) live.blobs.insert(entry.hash);
  }
}

// The stamp a stamp file names ("" for none when it is missing); none, with the category
// unknown, when it is there but names no stamp.
std::optional<std::string> stamp_of_file(LiveSet& live, const fs::path& path, bool current) {
  if (!is_there(path)) return std::string();
  auto stamp = current ? read_stamp_file(path) : read_stamp_record(path);
  if (!stamp) {
    live.all_blobs = true;
    live.all_manifest_copies = true;
    live.all_urlcache = true;
    live.unknown.push_back(fmt::format("{} is damaged", path.filename().string()));
  }
  return stamp;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether a removal left the name free: it succeeded, or there was nothing to remove.
bool is_gone(const std::error_code& removed) {
  return !removed || removed == std::errc::no_such_file_or_directory;
}

// A file of a collected folder, with what one metadata query told of it.
struct FileInfo {
  fs::path path;
  std::uint64_t size = 0;
  fs::file_time_type written;
};

// The regular files of `dir`, one metadata query each.
std::vector<FileInfo> files_in(const fs::path& dir) {
  std::vector<FileInfo> out;
  auto entries = platform::list_directory(dir);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (entry.status.kind != platform::FileKind::kRegular) continue;
    const auto since_epoch = std::chrono::nanoseconds(entry.status.mtime_ns);
    const auto written = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
    out.push_back(FileInfo{dir / entry.name, entry.status.size, written});
  }
  return out;
}

// Decides and acts for the files of one folder.
class UnitCollector {
 public:
  UnitCollector(const LiveSet& live, const CollectOptions& options, fs::file_time_type began,
                CollectReport& report)
      : live_(live),
        options_(options),
        young_after_(began - options.writing_now),
        report_(report) {}

  void keep(const FileInfo& file) {
    report_.kept += Tally{1, file.size};
    pace();
  }

  // Removes the file unless it was written too recently; true when it is gone (or would be).
  bool remove_unless_young(const FileInfo& file) {
    if (file.written >= young_after_) {
      keep(file);
      return false;
    }
    return remove(file);
  }

  bool remove(const FileInfo& file) {
    if (!options_.dry_run && !is_gone(platform::remove_file(file.path))) {
      keep(file);
      return false;
    }
    report_.removed += Tally{1, file.size};
    pace();
    return true;
  }

  // Removes a file that the live set does not name, unless it was written too recently or the
  // program came to need it meanwhile (CollectOptions::still_needed). To ask, the file is first
  // moved out of its place under a temporary name: whoever looks for it after that finds no file
  // (and fetches it again), and whoever found it before has said so by then, so the answer
  // covers every reader.
  bool remove_dead(const FileInfo& file, const CollectOptions::Candidate& candidate) {
    if (file.written >= young_after_) {
      keep(file);
      return false;
    }
    if (!options_.still_needed || options_.dry_run) return remove(file);
    const std::string name = file.path.filename().string();
    // In a fan-out folder, a name the store sweeps as its own leftover (Store::is_leftover_beside)
    // after a crash; elsewhere one the collection sweeps as a leftover "*.tmp".
    const fs::path aside =
        file.path.parent_path() /
        (candidate.kind == CollectOptions::Candidate::Kind::kBlob
             ? fmt::format("{}.{}.{}", name, current_process_id(), next_temporary_number())
             : fmt::format("{}.{}.{}{}", name, current_process_id(), next_temporary_number(), kTmpSuffix));
    if (const auto moved = platform::rename_over(file.path, aside)) {
      if (moved == std::errc::no_such_file_or_directory) return false;  // gone already
      keep(file);
      return false;
    }
    if (options_.still_needed(candidate)) {
      // Back in place, unless a new file has taken the place meanwhile.
      const auto linked = platform::hard_link(aside, file.path);
      if (linked && linked != std::errc::file_exists) (void)platform::rename_over(aside, file.path);
      (void)platform::remove_file(aside);
      keep(file);
      return false;
    }
    if (!is_gone(platform::remove_file(aside))) {
      (void)platform::rename_over(aside, file.path);
      keep(file);
      return false;
    }
    report_.removed += Tally{1, file.size};
    pace();
    return true;
  }

  const LiveSet& live() const { return live_; }

 private:
  void pace() {
    if (options_.batch > 0 && ++in_batch_ >= options_.batch) {
      in_batch_ = 0;
      std::this_thread::sleep_for(options_.batch_pause);
    }
  }

  const LiveSet& live_;
  const CollectOptions& options_;
  const fs::file_time_type young_after_;
  CollectReport& report_;
  unsigned in_batch_ = 0;
};

using Candidate = CollectOptions::Candidate;

// A leftover "*.tmp": removed once old enough, unless this process made it (a download or a
// replacement under way; this process removes its own leftovers itself).
void collect_temporary(UnitCollector& c, const FileInfo& file) {
  const auto owner = temp_owner(file.path.filename().string());
  if (owner && *owner == current_process_id()) {
    c.keep(file);
  } else {
    c.remove_unless_young(file);
  }
}

void collect_blobs(UnitCollector& c, const fs::path& fan_out) {
  for (const auto& file : files_in(fan_out)) {
    const std::string name = file.path.filename().string();
    if (!is_valid_hash(name)) {
      if (Store::is_leftover_beside(file.path)) {
        c.remove(file);
      } else {
        c.keep(file);
      }
    } else if (c.live().all_blobs || c.live().blobs.contains(name)) {
      c.keep(file);
    } else {
      c.remove_dead(file, Candidate{Candidate::Kind::kBlob, name});
    }
  }
}

void collect_index_copies(UnitCollector& c, const fs::path& manifests) {
  for (const auto& file : files_in(manifests)) {
    const std::string name = file.path.filename().string();
    if (ends_with(name, kTmpSuffix)) {
      collect_temporary(c, file);
    } else if (name.starts_with("index-") && ends_with(name, ".json")) {
      const std::string stamp = name.substr(6, name.size() - 6 - 5);
      if (c.live().all_manifest_copies || c.live().stamps.contains(stamp)) {
        c.keep(file);
      } else {
        c.remove_dead(file, Candidate{Candidate::Kind::kIndexCopy, stamp});
      }
    } else {
      c.keep(file);
    }
  }
}

void collect_shard_copies(UnitCollector& c, const fs::path& shards) {
  for (const auto& file : files_in(shards)) {
    const std::string name = file.path.filename().string();
    if (ends_with(name, kTmpSuffix)) {
      collect_temporary(c, file);
    } else if (ends_with(name, ".json") && is_valid_hash(name.substr(0, name.size() - 5))) {
      const std::string shard = name.substr(0, name.size() - 5);
      if (c.live().all_manifest_copies || c.live().shards.contains(shard)) {
        c.keep(file);
      } else {
        c.remove_dead(file, Candidate{Candidate::Kind::kShardCopy, shard});
      }
    } else {
      c.keep(file);
    }
  }
}

void collect_urlcache(UnitCollector& c, const fs::path& urlcache) {
  const auto files = files_in(urlcache);
  std::unordered_set<std::string> names;
  for (const auto& file : files) names.insert(file.path.filename().string());
  std::unordered_set<std::string> removed;
  for (const auto& file : files) {
    const std::string name = file.path.filename().string();
    if (!is_valid_hash(name)) continue;
    bool live = c.live().legacy_urlcache_live || c.live().all_urlcache;
    std::optional<std::string> stamp;
    if (names.contains(name + std::string(kStampRecordSuffix))) {
      stamp = read_stamp_record(urlcache_stamp_record(file.path));
      live = c.live().all_urlcache || (stamp && c.live().stamps.contains(*stamp));
    }
    // An entry whose record cannot be read is asked about as one without a stamp.
    if (live) {
      c.keep(file);
    } else if (c.remove_dead(file, Candidate{Candidate::Kind::kUrlEntry, stamp.value_or("")})) {
      removed.insert(name);
    }
  }
  for (const auto& file : files) {
    const std::string name = file.path.filename().string();
    if (is_valid_hash(name)) continue;
    if (ends_with(name, kTmpSuffix)) {
      collect_temporary(c, file);
    } else if (ends_with(name, kStampRecordSuffix)) {
      const std::string entry = name.substr(0, name.size() - kStampRecordSuffix.size());
      if (removed.contains(entry)) {
        c.remove(file);  // after its entry: an entry never stays without its record
      } else if (!names.contains(entry)) {
        c.remove_unless_young(file);  // its entry was never written
      } else {
        c.keep(file);
      }
    } else {
      c.keep(file);
    }
  }
}

}  // namespace

std::optional<std::string> incomplete_line(const LiveSet& live) {
  if (live.unknown.empty()) return std::nullopt;
  std::string what;
  for (const auto& text : live.unknown) {
    if (!what.empty()) what += "; ";
    what += text;
  }
  return fmt::format("cache: cannot tell what is still needed ({}); keeping everything it could need",
                     what);
}

LiveSet live_set(const CacheDirs& dirs, const Seed& seed, const LiveExtras& extras) {
  LiveSet live;
  add_build_file(live, dirs.client_json);
  add_build_file(live, dirs.previous_build);
  for (const auto& build : extras.builds) {
    if (build) add_build(live, *build);
  }
  for (const auto& [path, hash] : seed.files) live.blobs.insert(hash);
  if (seed.client) add_build(live, *seed.client);

  // stamp.txt holds a stamp without a line break; stamp-previous.txt may be empty (no stamp).
  if (auto current = stamp_of_file(live, dirs.stamp_file, true)) live.stamps.insert(*current);
  if (auto previous = stamp_of_file(live, dirs.previous_stamp, false)) {
    live.stamps.insert(*previous);
  }
  for (const auto& stamp : extras.stamps) live.stamps.insert(stamp.value_or(""));
  for (const auto& stamp : live.stamps) {
    if (!stamp.empty()) add_stamp_manifest(live, dirs, stamp);
  }
  // Entries written before they carried their stamp belong to the stamp current at that time
  // or an earlier one: kept while that stamp is live, or while it is not known.
  std::error_code ec;
  if (fs::exists(dirs.urlcache_since, ec)) {
    auto since = read_stamp_record(dirs.urlcache_since);
    live.legacy_urlcache_live = !since || live.stamps.contains(*since);
  }
  return live;
}

std::vector<fs::path> collection_units(const CacheDirs& dirs) {
  std::vector<fs::path> units;
  std::error_code ec;
  for (fs::directory_iterator it(dirs.blobs, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) units.push_back(it->path());
  }
  units.push_back(dirs.manifests);
  units.push_back(dirs.shards);
  units.push_back(dirs.urlcache);
  return units;
}

void collect_unit(const CacheDirs& dirs, const LiveSet& live, const fs::path& unit,
                  const CollectOptions& options, fs::file_time_type began, CollectReport& report) {
  UnitCollector collector(live, options, began, report);
  if (unit == dirs.manifests) {
    collect_index_copies(collector, unit);
  } else if (unit == dirs.shards) {
    collect_shard_copies(collector, unit);
  } else if (unit == dirs.urlcache) {
    collect_urlcache(collector, unit);
  } else if (unit.parent_path() == dirs.blobs) {
    collect_blobs(collector, unit);
  }
}

CollectReport collect_cache(const CacheDirs& dirs, const LiveSet& live,
                            const CollectOptions& options) {
  if (auto line = incomplete_line(live)) logger::warn(logger::kLib, "{}", *line);
  CollectReport report;
  const auto began = fs::file_time_type::clock::now();
  for (const auto& unit : collection_units(dirs)) {
    collect_unit(dirs, live, unit, options, began, report);
  }
  if (!options.dry_run) {
    std::error_code ignored;
    fs::remove(dirs.running, ignored);
  }
  return report;
}

std::string format_size(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000) return fmt::format("{:.2f} GB", value / 1e9);
  return fmt::format("{:.1f} MB", value / 1e6);
}

std::string collection_line(const CollectReport& report) {
  return fmt::format("cache: removed {} files, freed {}; kept {} files, {}", report.removed.files,
                     format_size(report.removed.bytes), report.kept.files,
                     format_size(report.kept.bytes));
}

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

// ---- verification ----

VerifyReport verify_cache(const CacheDirs& dirs, unsigned threads,
                          const std::function<void(const Tally&, const Tally&)>& progress) {
  VerifyReport report;
  std::vector<FileInfo> blobs;
  Tally all;
  for (const auto& unit : collection_units(dirs)) {
    if (unit.parent_path() != dirs.blobs) continue;
    for (auto& file : files_in(unit)) {
      if (!is_valid_hash(file.path.filename().string())) continue;  // not a blob
      all += Tally{1, file.size};
      blobs.push_back(std::move(file));
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done_files{0}, done_bytes{0}, damaged{0}, unreadable{0};
  auto work = [&] {
    for (std::size_t i = next++; i < blobs.size(); i = next++) {
      const fs::path& path = blobs[i].path;
      const std::string name = path.filename().string();
      std::uint64_t read = 0;
      switch (Store::check_blob_file(path, name, &read)) {
        case BlobCheck::kSound:
          break;
        case BlobCheck::kDamaged:
          std::fprintf(stderr, "store: %s is damaged or was modified; dropping it\n",
                       name.c_str());
          ++damaged;
          break;
        case BlobCheck::kUnreadable:
          // Perhaps only for now (a disk error, a file taken away for a moment): kept.
          std::fprintf(stderr, "store: %s cannot be read; kept\n", name.c_str());
          ++unreadable;
          break;
      }
      ++done_files;
      done_bytes += read;
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) workers.emplace_back(work);
  if (progress) {
    while (done_files.load() < blobs.size()) {
      progress(Tally{done_files.load(), done_bytes.load()}, all);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  for (auto& worker : workers) worker.join();
  report.blobs_checked = Tally{done_files.load(), done_bytes.load()};
  report.blobs_damaged = damaged.load();
  report.blobs_unreadable = unreadable.load();

  // Manifest copies: an index copy must be an index of its own stamp, a shard copy must hash to
  // its name. The program ignores such a copy and fetches it again, so it is dropped here too.
  auto drop = [&report](const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    ++report.copies_damaged;
  };
  for (const auto& file : files_in(dirs.manifests)) {
    const std::string name = file.path.filename().string();
    if (!name.starts_with("index-") || !ends_with(name, ".json")) continue;
    ++report.copies_checked;
    auto text = read_whole_file(file.path);
    auto index = text ? parse_index(*text) : std::nullopt;
    if (!index || index->stamp != name.substr(6, name.size() - 11)) drop(file.path);
  }
  for (const auto& file : files_in(dirs.shards)) {
    const std::string name = file.path.filename().string();
    if (!ends_with(name, ".json")) continue;
    ++report.copies_checked;
    auto text = read_whole_file(file.path);
    if (!text || content_hash(*text) != name.substr(0, name.size() - 5)) drop(file.path);
  }
  // URL-cache entries carry no hash; what can be checked is that each is readable and that its
  // stamp record names a stamp.
  for (const auto& file : files_in(dirs.urlcache)) {
    const std::string name = file.path.filename().string();
    if (is_valid_hash(name)) {
      ++report.copies_checked;
      if (!read_whole_file(file.path)) ++report.copies_damaged;
    } else if (ends_with(name, kStampRecordSuffix)) {
      ++report.copies_checked;
      if (!read_stamp_record(file.path)) {
        // Without a readable record the entry's stamp is unknown: drop both.
        std::error_code ignored;
        fs::remove(
            file.path.parent_path() / name.substr(0, name.size() - kStampRecordSuffix.size()),
            ignored);
        drop(file.path);
      }
    }
  }
  return report;
}

// ---- the command line ----

namespace {

Tally tally_of(const fs::path& dir) {
  Tally tally;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) tally += Tally{1, it->file_size(type_ec)};
  }
  return tally;
}

std::string line_of(std::string_view what, const Tally& tally) {
  return fmt::format("{:<26}{:>10}  {} files\n", what, format_size(tally.bytes), tally.files);
}

Seed read_seed(const fs::path& seed_dir) {
  if (auto text = read_whole_file(seed_dir / "seed.json")) {
    if (auto seed = parse_seed(*text)) return std::move(*seed);
  }
  return {};
}

// Takes the data directory's lock for a command, or prints why not.
std::optional<DataLock> lock_for_command(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    std::fprintf(stderr, "No game data in %s yet.\n", utf8_of(data_dir).c_str());
    return std::nullopt;
  }
  auto lock = DataLock::acquire(data_dir);
  if (!lock) {
    std::fprintf(stderr,
                 "The game is running (or another cache command is) on %s.\n"
                 "Close it and try again.\n",
                 utf8_of(data_dir).c_str());
  }
  return lock;
}

}  // namespace

int cache_info_command(const fs::path& data_dir, const fs::path& seed_dir) {
  auto lock = lock_for_command(data_dir);
  if (!lock) return 1;
  const CacheDirs dirs(data_dir);
  CollectOptions options;
  options.dry_run = true;
  options.writing_now = std::chrono::milliseconds(0);
  const LiveSet live = live_set(dirs, read_seed(seed_dir));
  const auto began = fs::file_time_type::clock::now();
  CollectReport store_only, all;
  for (const auto& unit : collection_units(dirs)) {
    collect_unit(dirs, live, unit, options, began,
                 unit.parent_path() == dirs.blobs ? store_only : all);
  }
  all.removed += store_only.removed;
  std::string out = fmt::format("Data directory: {}\n", data_dir.string());
  out += line_of("Store, in use:", store_only.kept);
  out += line_of("Store, no longer needed:", store_only.removed);
  out += line_of("URL cache:", tally_of(dirs.urlcache));
  out += line_of("Manifest copies:", tally_of(dirs.manifests));
  out += line_of("Web view data:", tally_of(data_dir / "webview"));
  out += line_of("Log:", tally_of(dirs.log));
  out += fmt::format("A cleanup would free {}.\n", format_size(all.removed.bytes));
  std::fputs(out.c_str(), stdout);
  return 0;
}

int clean_cache_command(const fs::path& data_dir, const fs::path& seed_dir) {
  auto lock = lock_for_command(data_dir);
  if (!lock) return 1;
  const CacheDirs dirs(data_dir);
  // Nothing else writes while the lock is held: nothing is too young to go.
  CollectOptions options;
  options.writing_now = std::chrono::milliseconds(0);
  std::error_code ignored;
  fs::remove(dirs.due, ignored);
  const LiveSet live = live_set(dirs, read_seed(seed_dir));
  if (auto line = incomplete_line(live)) std::printf("%s\n", line->c_str());
  const auto report = collect_cache(dirs, live, options);
  std::printf("Removed %llu files, freed %s; kept %llu files, %s.\n",
              static_cast<unsigned long long>(report.removed.files),
              format_size(report.removed.bytes).c_str(),
              static_cast<unsigned long long>(report.kept.files),
              format_size(report.kept.bytes).c_str());
  return 0;
}

int verify_cache_command(const fs::path& data_dir) {
  auto lock = lock_for_command(data_dir);
  if (!lock) return 1;
  const bool terminal = platform::standard_output_is_terminal();
  const auto started = std::chrono::steady_clock::now();
  auto progress = [&started](const Tally& done, const Tally& all) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rate = seconds > 0 ? static_cast<double>(done.bytes) / 1e6 / seconds : 0;
    std::fprintf(stdout, "\r%llu of %llu files, %s of %s, %.0f MB/s   ",
                 static_cast<unsigned long long>(done.files),
                 static_cast<unsigned long long>(all.files), format_size(done.bytes).c_str(),
                 format_size(all.bytes).c_str(), rate);
    std::fflush(stdout);
  };
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const auto report =
      verify_cache(CacheDirs(data_dir), threads, terminal ? std::function(progress) : nullptr);
  if (terminal) std::fputs("\r\033[K", stdout);
  std::printf("Checked %llu files (%s): %llu damaged and removed.\n",
              static_cast<unsigned long long>(report.blobs_checked.files),
              format_size(report.blobs_checked.bytes).c_str(),
              static_cast<unsigned long long>(report.blobs_damaged));
  if (report.blobs_unreadable > 0) {
    std::printf("%llu files could not be read and were kept; check the disk and try again.\n",
                static_cast<unsigned long long>(report.blobs_unreadable));
  }
  std::printf("Checked %llu manifest copies and URL-cache files: %llu damaged.\n",
              static_cast<unsigned long long>(report.copies_checked),
              static_cast<unsigned long long>(report.copies_damaged));
  return report.blobs_damaged + report.blobs_unreadable + report.copies_damaged > 0 ? 1 : 0;
}

}  // namespace tess

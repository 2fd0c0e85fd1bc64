#include "cache/collect.h"

#include <utility>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/logger.h"
#include "game/assets.h"
#include "game/manifest.h"
#include "platform/platform.h"
#include "store/store.h"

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

// Whether a removal left the name free: it succeeded, or there was nothing to remove.
bool is_gone(const std::error_code& removed) {
  return !removed || removed == std::errc::no_such_file_or_directory;
}

}  // namespace

std::vector<CollectedFile> files_of_folder(const fs::path& dir) {
  std::vector<CollectedFile> out;
  auto entries = platform::list_directory(dir);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (entry.status.kind != platform::FileKind::kRegular) continue;
    const auto since_epoch = std::chrono::nanoseconds(entry.status.mtime_ns);
    const auto written = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
    out.push_back(CollectedFile{dir / entry.name, entry.status.size, written});
  }
  return out;
}

namespace {

// Decides and acts for the files of one folder.
class UnitCollector {
 public:
  UnitCollector(const LiveSet& live, const CollectOptions& options, fs::file_time_type began,
                CollectReport& report)
      : live_(live),
        options_(options),
        young_after_(began - options.writing_now),
        report_(report) {}

  void keep(const CollectedFile& file) {
    report_.kept += Tally{1, file.size};
    pace();
  }

  // Removes the file unless it was written too recently; true when it is gone (or would be).
  bool remove_unless_young(const CollectedFile& file) {
    if (file.written >= young_after_) {
      keep(file);
      return false;
    }
    return remove(file);
  }

  bool remove(const CollectedFile& file) {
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
  bool remove_dead(const CollectedFile& file, const CollectOptions::Candidate& candidate) {
    if (file.written >= young_after_) {
      keep(file);
      return false;
    }
    if (!options_.still_needed || options_.dry_run) return remove(file);
    const std::string name = file.path.filename().string();
    // In a fan-out folder, a name the store sweeps as its own leftover (Store::is_leftover_beside)
    // after a crash; elsewhere one the collection sweeps as a leftover "*.tmp".
    const fs::path aside =
        file.path.parent_path() / (candidate.kind == CollectOptions::Candidate::Kind::kBlob
                                       ? name + process_unique_suffix()
                                       : name + process_unique_suffix() + std::string(kTmpSuffix));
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
void collect_temporary(UnitCollector& c, const CollectedFile& file) {
  const auto owner = temp_owner(file.path.filename().string());
  if (owner && *owner == platform::current_process_id()) {
    c.keep(file);
  } else {
    c.remove_unless_young(file);
  }
}

void collect_blobs(UnitCollector& c, const fs::path& fan_out) {
  for (const auto& file : files_of_folder(fan_out)) {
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
  for (const auto& file : files_of_folder(manifests)) {
    const std::string name = file.path.filename().string();
    if (name.ends_with(kTmpSuffix)) {
      collect_temporary(c, file);
    } else if (name.starts_with("index-") && name.ends_with(".json")) {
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
  for (const auto& file : files_of_folder(shards)) {
    const std::string name = file.path.filename().string();
    if (name.ends_with(kTmpSuffix)) {
      collect_temporary(c, file);
    } else if (name.ends_with(".json") && is_valid_hash(name.substr(0, name.size() - 5))) {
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
  const auto files = files_of_folder(urlcache);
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
    if (name.ends_with(kTmpSuffix)) {
      collect_temporary(c, file);
    } else if (name.ends_with(kStampRecordSuffix)) {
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

}  // namespace tess

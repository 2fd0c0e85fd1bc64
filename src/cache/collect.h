// Cache upkeep: which files of the data directory are still of use ("live"), the collection that
// removes the rest, and the records that tell it what the previous build and stamp were.
//
// Live are: every file of the current client build and of the build before it; every asset hash
// listed by a locally held shard of the current stamp and of the stamp before it; every hash the
// seed names; the manifest copies (index and shards) of those two stamps; the URL-cache entries
// of those two stamps; and anything modified since shortly before the collection began (files
// being written now). Everything else in store/blobs, assets/manifests and assets/urlcache is
// removed. store/tmp is left alone: its leftovers are the store's own business.
//
// Records kept in the data directory for this (each replaced whole, never written in place):
//   client-previous.json        the build before the current one (Files form)
//   assets/stamp-previous.txt   the stamp before the current one; empty text: there was none
//   collect-due                 a switch of build or stamp has happened since the last collection
//   collect-running             a collection began and has not finished (it is due again)
//   assets/urlcache-since.txt   the stamp that was current when URL-cache entries started to carry
//                               their stamp; entries without one were written before that
//   assets/urlcache/<name>.stamp  the stamp of the URL-cache entry <name> (written before it)
//
// Safety: removing a file never makes a request wrong. Every reader verifies a blob by its hash
// or treats a missing file as a miss and downloads it again, so a race with a switch that the
// collection could not see (a blob removed just as it became needed) costs one download, never a
// wrong answer. Files are removed one by one with unlink: a kill leaves whole files or none.
//
// Thread-safe: the free functions touch only the disk. Only one collection runs per data
// directory: the program holds the data directory's lock (data_lock.h) for its whole run and runs
// at most one collection, and the command-line commands take the same lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "game/client.h"
#include "game/data_layout.h"
#include "base/runtime.h"
#include "game/seed.h"

namespace tess {

struct Shell;

// ---- the rule ----

struct LiveSet {
  std::unordered_set<std::string> blobs;   // content hashes
  std::set<std::string> stamps;            // "" stands for "no stamp"
  std::unordered_set<std::string> shards;  // shard names of the live stamps' index copies
  bool legacy_urlcache_live = true;        // URL-cache entries without a stamp record

  // Where a record could not be read (missing where it must exist, unreadable or damaged), what
  // it would have named is unknown, and everything of that category is kept: every blob; every
  // index and shard copy; every URL-cache entry. `unknown` says what could not be established,
  // one text per record.
  bool all_blobs = false;
  bool all_manifest_copies = false;
  bool all_urlcache = false;
  std::vector<std::string> unknown;
};

// The Warn line of a collection whose live set is incomplete ("cache: cannot tell what is still
// needed (...); keeping everything it could need"), or none when it is complete.
std::optional<std::string> incomplete_line(const LiveSet& live);

// What the program holds in memory beside what is on disk (a build adopted from the seed, a
// stamp whose file could not be written). Empty for a command run without the program.
struct LiveExtras {
  std::vector<std::shared_ptr<const Files>> builds;
  std::vector<std::optional<std::string>> stamps;
};

// Blocking: reads client.json, client-previous.json, stamp.txt, stamp-previous.txt, the index
// copies of those stamps and the shard copies they name, and adds `seed` and `extras`. It never
// guesses: a record that is there but cannot be read or is damaged (a file cut short, a shard copy
// whose hash does not match its name, a stamp file that names no stamp), or an index copy missing
// for a live stamp, marks its category as unknown (LiveSet::all_*). A shard copy that is not
// there was never fetched, so no blob of the store came through it.
LiveSet live_set(const CacheDirs& dirs, const Seed& seed, const LiveExtras& extras = {});

// ---- one collection ----

struct Tally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  Tally& operator+=(const Tally& other) {
    files += other.files;
    bytes += other.bytes;
    return *this;
  }
};

struct CollectReport {
  Tally removed;  // what was removed (or, for a dry run, would be)
  Tally kept;     // what stays in store/blobs, assets/manifests and assets/urlcache
};

struct CollectOptions {
  // Files modified less than this long before the collection began are kept whatever the rule
  // says: they are being written now (a download of a build or stamp that is not current yet).
  std::chrono::milliseconds writing_now = std::chrono::seconds(10);
  // Only count, remove nothing.
  bool dry_run = false;
  // Pacing: after every `batch` files, sleep for `batch_pause` (0: no pauses). A background
  // collection works in short bursts, so that it never holds a CPU for long when the page's
  // threads want it.
  unsigned batch = 0;
  std::chrono::microseconds batch_pause{0};

  // A file about to be removed, as still_needed() is asked about it.
  struct Candidate {
    enum class Kind { kBlob, kIndexCopy, kShardCopy, kUrlEntry };
    Kind kind;
    std::string name;  // the blob's hash, the index copy's stamp, the shard's name, the entry's stamp
  };
  // In the program, which goes on while the collection works: asked about each file after it was
  // moved out of its place and before it is removed; true puts it back. It answers for what the
  // program came to rely on after the live set was read (Reliance). Without it files are removed
  // at once.
  std::function<bool(const Candidate&)> still_needed;
};

// A collection goes folder by folder (each fan-out folder of the store, the index copies, the
// shard copies, the URL cache), so that a background collection can pause between folders.
std::vector<std::filesystem::path> collection_units(const CacheDirs& dirs);

// Blocking: collects one folder of collection_units() into `report`. `began` is when the
// collection began (the `writing_now` margin counts back from it).
void collect_unit(const CacheDirs& dirs, const LiveSet& live, const std::filesystem::path& unit,
                  const CollectOptions& options, std::filesystem::file_time_type began,
                  CollectReport& report);

// Blocking: one collection over the data directory by `live`. Removes dead blobs, manifest copies
// and URL-cache entries (an entry before its stamp record), leftovers "*.tmp" older than the
// `writing_now` margin in the manifests and URL-cache folders (but not those of this process,
// downloads under way), and the temporary files that writes of blobs left beside them
// (Store::is_leftover_beside). Leaves store/tmp and every name it does not know alone. Removes
// collect-running at its end. Logs incomplete_line() as a Warn record when `live` is incomplete.
CollectReport collect_cache(const CacheDirs& dirs, const LiveSet& live,
                            const CollectOptions& options = {});

// The Info line of a collection: "cache: removed N files, freed X MB; kept M files, Y MB".
std::string collection_line(const CollectReport& report);

// "12.3 MB" below 1 GB, else "1.23 GB" (decimal units).
std::string format_size(std::uint64_t bytes);

// ---- in the program ----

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

// ---- the command line ----

// Each prints its short report on standard output and returns the exit status. They take the
// data directory's lock first and refuse (a message on standard error, status 1) while the
// program or another command holds it.
int cache_info_command(const std::filesystem::path& data_dir,
                       const std::filesystem::path& seed_dir);
int clean_cache_command(const std::filesystem::path& data_dir,
                        const std::filesystem::path& seed_dir);
// Verifies every blob on all cores through the store's own check (Store::check_blob_file: read in
// pieces), which drops damaged ones as a verified read does (with the same Warn line) and leaves
// a blob that cannot be read alone; checks the manifest copies and URL-cache records; status 1
// when anything was damaged or could not be read. Shows progress on standard error only when
// standard output is a terminal.
int verify_cache_command(const std::filesystem::path& data_dir);

struct VerifyReport {
  Tally blobs_checked;
  std::uint64_t blobs_damaged = 0;     // removed
  std::uint64_t blobs_unreadable = 0;  // could not be read to their end; kept
  std::uint64_t copies_checked = 0;
  std::uint64_t copies_damaged = 0;
};
// Blocking: the work of --verify-cache with `threads` readers; `progress`, if given, is called
// from time to time with the blobs done so far.
VerifyReport verify_cache(const CacheDirs& dirs, unsigned threads,
                          const std::function<void(const Tally& done, const Tally& all)>& progress);

}  // namespace tess

// The cache collection: removes the files of the data directory that the live set (live_set.h)
// does not name. Besides what is live it keeps anything modified since shortly before the
// collection began (files being written now). Everything else in store/blobs, assets/manifests
// and assets/urlcache is removed. store/tmp is left alone: its leftovers are the store's own
// business. The records it reads and leaves are those of game/data_layout.h.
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

#include "cache/live_set.h"
#include "game/data_layout.h"

namespace tess {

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

// A file of a collected folder, with what one metadata query told of it.
struct CollectedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::file_time_type written;
};

// Blocking: the regular files of `dir`, one metadata query each; none where it cannot be listed.
std::vector<CollectedFile> files_of_folder(const std::filesystem::path& dir);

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

}  // namespace tess

// The data directory's layout: where the store, the asset cache, the build records and the
// upkeep records lie below one data directory, and the small records that the build check and the
// stamp switch leave for the cache collection (cache/collect.h), which reads them.
//
// Records kept in the data directory (each replaced whole, never written in place):
//   client-previous.json        the build before the current one (Files form)
//   assets/stamp.txt            the current stamp
//   assets/stamp-previous.txt   the stamp before the current one; empty text: there was none
//   collect-due                 a switch of build or stamp has happened since the last collection
//   collect-running             a collection began and has not finished (it is due again)
//   assets/urlcache-since.txt   the stamp that was current when URL-cache entries started to carry
//                               their stamp; entries without one were written before that
//   assets/urlcache/<name>.stamp  the stamp of the URL-cache entry <name> (written before it)
//
// Blocking calls that touch only the disk; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game/client.h"

namespace tess {

// Where the upkeep records and the collected folders lie, below one data directory.
struct CacheDirs {
  explicit CacheDirs(std::filesystem::path data_dir);
  // The data directory whose assets/stamp.txt is `stamp_file`.
  static CacheDirs of_stamp_file(const std::filesystem::path& stamp_file);
  std::filesystem::path data, blobs, store_tmp, manifests, shards, urlcache, client_json,
      previous_build, stamp_file, previous_stamp, urlcache_since, due, running, log;
};

// ---- records written by the switches ----

// Called by a build check that switches from `previous` to another build, before client.json is
// replaced: keeps `previous` as the build before the current one and marks a collection as due.
// Errors are ignored (a missing record only means fewer files are kept).
void record_build_switch(const CacheDirs& dirs, const Files& previous);

// Called when the current stamp changes from `previous` (none: there was no stamp), before
// stamp.txt is replaced: keeps it as the previous stamp and marks a collection as due.
void record_stamp_switch(const CacheDirs& dirs, const std::optional<std::string>& previous);

// The sidecar record of a URL-cache entry: "<entry>.stamp".
std::filesystem::path urlcache_stamp_record(const std::filesystem::path& entry);

// Writes assets/urlcache-since.txt with `current_stamp` (empty text for none) if it does not
// exist yet. Run once per start, before any URL-cache entry is written.
void note_urlcache_layout(const CacheDirs& dirs, const std::optional<std::string>& current_stamp);

// True when a switch has happened since the last finished collection.
bool collection_due(const CacheDirs& dirs);

// The temporary file a URL-cache download of `entry` is written to before it is renamed over the
// entry: "<entry>.<process>.<n>.tmp". The collection takes such files of the running process for
// downloads under way and leaves them alone.
std::filesystem::path urlcache_download_path(const std::filesystem::path& entry);

// Starts a collection when one is due: moves collect-due to collect-running (a switch while it
// runs marks it due again) and returns true; false when none is due.
bool begin_due_collection(const CacheDirs& dirs);

// The stamp kept in `stamp_file`: the whole file, with leading and trailing whitespace removed,
// if the file can be read, is valid UTF-8, and what remains is 1 to 16 characters of 0-9 and a-z.
// Anything else (missing, unreadable, upper case, dots, dashes, empty) is none. Logs nothing.
std::optional<std::string> read_stamp_file(const std::filesystem::path& stamp_file);

// The suffix of a URL-cache entry's stamp record, and of the temporary names of downloads and
// of files a collection moved aside.
inline constexpr std::string_view kUrlcacheStampSuffix = ".stamp";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

}  // namespace tess

// The asset manifest: the records that map, for one stamp (one version of the asset set), each
// asset path to its content hash, and the rules that locate a path in them.
//
// A manifest is an `Index` ("/assets/v1/s.{stamp}/manifest/index.json") naming up to 256 shards by
// their content hash, and the `Shard` documents themselves; shard i lists the paths whose bucket is
// i. Records are plain values; once cached they are shared read-only.
//
// `Manifest` answers, for a stamp and an asset path, which content hash the manifest of that stamp
// gives. It loads indexes and shards on demand (from local copies in the manifests directory when
// they are valid, else from the game server), keeps them in memory, and makes sure that a given
// index or shard is loaded by one task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "game/client.h"
#include "net/net.h"
#include "base/runtime.h"

namespace tess {

struct Index {
  // Layout version; only 1 is usable.
  std::uint32_t format = 0;
  // The stamp this manifest is for.
  std::string stamp;
  // Entry i names the shard of bucket i, or is empty when no path falls into bucket i. Exactly
  // 256 entries when usable.
  std::vector<std::string> shards;

  friend bool operator==(const Index&, const Index&) = default;
};

struct Shard {
  // Asset path -> content hash and size.
  FileMap files;

  friend bool operator==(const Shard&, const Shard&) = default;
};

// Reads an index document: "format" (an integer from 0 to 2^32-1), "stamp" (a string) and
// "shards" (an array of strings), all required, under the strict rules of json.h. The index is not
// checked for usability here. None for an invalid document, with the reason in *reason when given.
std::optional<Index> parse_index(std::string_view text, std::string* reason = nullptr);

// Reads a shard document: "files", required, an object of path -> [hash, size] as in Files; a path
// given twice keeps the later entry. None for an invalid document.
std::optional<Shard> parse_shard(std::string_view text, std::string* reason = nullptr);

// Compact JSON forms ("format", "stamp", "shards"; "files", its entries in byte order of their
// paths, so that a shard's name depends only on its content). None when a text is not well-formed
// UTF-8.
std::optional<std::string> write_index(const Index& index);
std::optional<std::string> write_shard(const Shard& shard);

// The bucket (0-255) of an asset path: the low 8 bits of the 32-bit FNV-1a hash of its bytes,
// exactly as given. "a" gives 44, "" gives 197.
std::uint8_t bucket(std::string_view path);

// True for a stamp: 1 to 16 characters, each a digit 0-9 or a lower-case letter a-z.
bool is_valid_stamp(std::string_view text);

// The outcome of a manifest lookup.
enum class LookupKind {
  kListed,      // the manifest of the stamp lists the path; `hash` is its content hash
  kNotListed,   // the manifest is known and does not list the path, or the server's index for
                // the stamp names another stamp
  kUnresolved,  // no usable manifest data for this stamp and path can be had now
};

struct Lookup {
  LookupKind kind = LookupKind::kUnresolved;
  // The listed content hash, exactly as the shard gives it; empty unless kind is kListed.
  std::string hash;

  friend bool operator==(const Lookup&, const Lookup&) = default;
};

struct ManifestOptions {
  // How long an index load that found nothing is remembered before the next lookup tries again.
  Clock::duration missing_index_memory = std::chrono::seconds(60);
  // The shard cache is emptied in one step when an insertion finds it holding this many shards.
  std::size_t shard_cache_limit = 512;
};

// The manifest state: the manifests directory (index copies "index-{stamp}.json" in it, shard
// copies "{name}.json" in its "shards" subdirectory), the index cache, the shard cache, the stamps
// whose server index named another stamp, and the per-key load locks.
//
// Thread-safe: lookups may run from any number of tasks at once. A cache lock is held only for
// one map operation; a load lock ("index:{stamp}", "shard:{name}") is held across the whole load
// of its key, so concurrent lookups that need the same index or shard load it once. Reading,
// hashing and parsing shards run on the blocking pool. Logs under logger::kManifest.
class Manifest {
 public:
  // Creates nothing on disk: the directories are made at startup. Local copies that cannot be
  // written are simply not kept.
  // REQUIRES: `pool` outlives the manifest and every task that uses it.
  Manifest(std::filesystem::path manifests_dir, std::shared_ptr<Net> net, BlockingPool& pool,
           ManifestOptions options = {});
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // The manifest's answer for `path` (compared byte for byte, never decoded) under `stamp`:
  // kListed with the hash, kNotListed, or kUnresolved (no index or an unusable one, a malformed
  // shard name in the index, or a shard that could not be obtained). Loads what is missing. A
  // text that is not a stamp (is_valid_stamp) is kUnresolved without any disk or network work.
  // REQUIRES: the manifest outlives the returned task.
  Task<Lookup> lookup_asset(std::string stamp, std::string path);

  // Number of shards in the shard cache now.
  Task<std::size_t> cached_shard_count();

  // Forgets what was recorded for every stamp but `current` and `previous` (a loaded index or
  // the "none" of a failed load, and whether the server's index named another stamp): a stamp
  // asked for again is loaded again, from its local copy when there is one. Called when the
  // current stamp changes, so that a game that switches stamps daily keeps two stamps' records.
  Task<void> forget_stamps_except(std::string current, std::optional<std::string> previous);

  // The sizes of the tables that follow the game's use, for tests that they stay bounded.
  struct TableSizes {
    std::size_t index_records = 0;  // stamps with a recorded index load
    std::size_t mismatched = 0;     // stamps whose server index named another stamp
    std::size_t load_locks = 0;     // index and shard loads in progress or waited for
  };
  Task<TableSizes> table_sizes();

 private:
  using IndexPtr = std::shared_ptr<const Index>;
  using ShardPtr = std::shared_ptr<const Shard>;
  struct IndexRecord {
    IndexPtr index;  // null: the last load found no usable index
    Clock::time_point recorded;
  };

  // True for a loaded index, and for a "none" recorded less than missing_index_memory ago.
  bool remembered(const IndexRecord& record) const;
  Task<IndexPtr> load_index(std::string stamp);
  // The index of `stamp` from its local copy or the server; null when there is none usable.
  Task<IndexPtr> read_index(const std::string& stamp);
  Task<ShardPtr> load_shard(std::string stamp, std::string name);
  // The shard from its local copy or the server; null when it cannot be had.
  Task<ShardPtr> read_shard(const std::string& stamp, const std::string& name);

  const std::filesystem::path dir_;
  const std::filesystem::path shards_dir_;
  const std::shared_ptr<Net> net_;
  BlockingPool& pool_;
  const ManifestOptions options_;

  AsyncMutex index_mu_;
  std::unordered_map<std::string, IndexRecord> indexes_;  // guarded by index_mu_
  AsyncMutex shard_mu_;
  std::unordered_map<std::string, ShardPtr> shards_;  // guarded by shard_mu_
  AsyncMutex mismatched_mu_;
  std::unordered_set<std::string> mismatched_;  // guarded by mismatched_mu_
  // One load at a time per "index:{stamp}" and "shard:{name}"; a key is in the table only while
  // some task holds or waits for it.
  KeyedMutex load_locks_;
};

}  // namespace tess

// The asset cache: the game's assets ("/assets/v1/..." on the game server) served from the blob
// store, or from the URL cache when no content hash is known for them.
//
// `Assets` also holds the asset manifest state (`Manifest`) and the current stamp, which names
// the version of the asset set that requests without a stamp use; the stamp is kept across runs
// in stamp.txt. For each request it finds the expected content hash (from the stamp's manifest,
// or from the seed table when the manifest cannot answer), serves the blob from the store when it
// is there and otherwise downloads it once, verifies it and stores it. Assets for which no hash is
// known are downloaded once and kept unverified in the URL-cache directory, one file per
// (stamp, asset path), named by the content hash of the text "{stamp}|{path}".
//
// Thread-safe: one Assets is shared (std::shared_ptr) by every request task and the prefetch
// task. Each distinct missing asset is downloaded by one task at a time in the process: the
// others wait for it and then find it on disk. Nothing is cached after a failed download.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "game/manifest.h"
#include "net/net.h"
#include "base/runtime.h"
#include "store/store.h"

namespace tess {

// How a download goes to the server: kForeground (a request of the page) with Net::fetch_file,
// kBackground (the prefetch) with Net::fetch_file_paced.
enum class AssetMode { kForeground, kBackground };

// How a found asset is handed back: kBytes always in memory; kOpenFile lets a large stored blob
// come back as its file held open (Store::open_blob), for a caller that hands the body on.
enum class AssetBody { kBytes, kOpenFile };

struct AssetResult {
  enum class Kind {
    kFound,     // `bytes` (or `file`) holds the asset
    kNotFound,  // the server answered with a status the fetcher does not accept (404, say)
    kFailed,    // the download failed (no connection, time limits, retries used up)
  };
  Kind kind = Kind::kFailed;
  Bytes bytes;  // empty unless kFound
  // With AssetBody::kOpenFile, a large asset: its file (the verified blob, the URL-cache entry,
  // or the file a large download was written to); `bytes` is then empty.
  std::shared_ptr<const BlobFile> file{};

  friend bool operator==(const AssetResult&, const AssetResult&) = default;
};

struct AssetsPaths {
  std::filesystem::path manifests_dir;  // holds index copies and the "shards" subdirectory
  std::filesystem::path stamp_file;     // stamp.txt
  std::filesystem::path urlcache_dir;
};

class Assets {
 public:
  // `initial_stamp` is the stamp read from the stamp file at startup (already validated), or none.
  // Creates nothing on disk: the directories are made at startup.
  // REQUIRES: `pool` outlives the object and every task that uses it; the object outlives every
  // task started on it.
  Assets(AssetsPaths paths, std::optional<std::string> initial_stamp, std::shared_ptr<Net> net,
         std::shared_ptr<Store> store, BlockingPool& pool, ManifestOptions manifest_options = {});
  Assets(const Assets&) = delete;
  Assets& operator=(const Assets&) = delete;

  // The current stamp, or none when no stamp has ever been set.
  Task<std::optional<std::string>> current_stamp();

  // Makes `text` the current stamp if it is a stamp (is_valid_stamp); anything else is ignored.
  // When the stamp changes, writes the text (no line break) as the stamp file's whole content
  // before any reader sees the new stamp; a failed write is ignored. Setting the current stamp
  // again touches nothing. A change also drops the manifest's records of every stamp but the new
  // and the previous one (Manifest::forget_stamps_except).
  Task<void> set_stamp(std::string text);

  // The manifest's answer for (stamp, path); see Manifest::lookup_asset.
  Task<Lookup> lookup_asset(std::string stamp, std::string path);

  // The asset at `path` (relative, '/' between segments, not percent-encoded): under `stamp`, or
  // under the current stamp when none is given. The expected hash is the manifest's when it lists
  // the path; when the manifest cannot answer (or there is no stamp at all) it is the seed table's
  // entry; when the manifest is known and does not list the path there is none. With an expected
  // hash the asset comes from the store, else from the server (verified; a body that does not
  // match is served, not stored, and a Warn "assets: {path} does not match the manifest" is
  // logged). Without one it comes from the URL cache, else from the server (kept unverified).
  // Server path: "/assets/v1/s.{stamp}/{encoded path}", or "/assets/v1/{encoded path}" without a
  // stamp.
  // With AssetBody::kOpenFile a stored blob comes as Store::open_blob gives it.
  // REQUIRES: `stamp`, if given, is a stamp.
  Task<AssetResult> get_asset(std::string path, std::optional<std::string> stamp, AssetMode mode,
                              AssetBody body = AssetBody::kBytes);

  // Brings the asset into the cache in the background: nothing happens when the manifest lists it
  // and the store has that blob; otherwise get_asset in kBackground mode, its result dropped.
  Task<void> prefetch_asset(std::string stamp, std::string path);

  // Replaces the seed table (asset path -> content hash) as a whole.
  Task<void> set_seed_table(std::map<std::string, std::string> table);

  // The sizes of the tables that follow the game's use: download locks now held or waited for,
  // and the manifest's (Manifest::table_sizes). For tests that they stay bounded.
  struct TableSizes {
    std::size_t download_locks = 0;
    Manifest::TableSizes manifest;
  };
  Task<TableSizes> table_sizes();

 private:
  Task<AssetResult> get_verified(std::string path, std::string server_path, std::string hash,
                                 AssetMode mode, AssetBody body);
  // The stored blob `hash` as `body` asks, or none.
  Task<std::optional<AssetResult>> from_store(std::string hash, AssetBody body);
  Task<AssetResult> get_unverified(std::string path, std::optional<std::string> stamp,
                                   std::string server_path, AssetMode mode, AssetBody body);
  // Downloads `server_path`; a large body goes to a new file at `spill` as it arrives.
  Task<Expected<FetchedBody, FetchError>> download(std::string server_path, AssetMode mode,
                                                   std::filesystem::path spill);
  // A downloaded body that went to a file, as `body` asks: the file itself (kOpenFile) or its
  // bytes read back.
  Task<AssetResult> from_download(const TempFile& file, AssetBody body);

  Manifest manifest_;
  const std::filesystem::path stamp_file_;
  const std::filesystem::path urlcache_dir_;
  AsyncRwLock stamp_mu_;
  std::optional<std::string> stamp_;  // guarded by stamp_mu_
  AsyncRwLock seed_mu_;
  std::map<std::string, std::string> seed_;  // guarded by seed_mu_
  // One download at a time per content hash or URL-cache file name; a key is in the table only
  // while some task holds or waits for it.
  KeyedMutex download_locks_;

  const std::shared_ptr<Net> net_;
  const std::shared_ptr<Store> store_;
  BlockingPool& pool_;
};

}  // namespace tess

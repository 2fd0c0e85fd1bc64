// The asset manifest of one stamp as the game server publishes it, built from a list of assets,
// for tests and benchmarks of the manifest and the asset cache.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "game_server.h"
#include "game/manifest.h"

namespace tess::test {

struct PublishedManifest {
  std::string stamp;
  Index index;
  Bytes index_document;
  // Shard name -> shard document.
  std::map<std::string, Bytes> shards;

  // The index and shards that list `files` (asset path -> content hash; sizes are written as 0):
  // format 1, 256 entries, an empty entry for every bucket without a path.
  static PublishedManifest build(std::string stamp,
                                 const std::map<std::string, std::string>& files);

  // Replaces the index (and its document).
  void set_index(Index replacement);

  // The name of the shard that holds the bucket of `asset_path`; empty if there is none.
  const std::string& shard_for(std::string_view asset_path) const;

  // "/assets/v1/s.{stamp}/manifest/index.json" and "/assets/v1/s.{stamp}/manifest/{name}.json".
  std::string index_url() const;
  std::string shard_url(std::string_view name) const;

  // Has the server answer the index and every shard.
  void serve(GameServer& server) const;
  // Writes the local copies ("index-{stamp}.json", "shards/{name}.json") into `manifests_dir`.
  void write_copies(const std::filesystem::path& manifests_dir) const;
};

// "/assets/v1/s.{stamp}/{encoded path}", or "/assets/v1/{encoded path}" for an empty stamp.
std::string asset_url(std::string_view stamp, std::string_view asset_path);

}  // namespace tess::test

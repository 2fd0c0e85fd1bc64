/*
 * Builds a complete manifest in memory and delivers it either through a GameServer or as files in
 * a folder. build sorts the assets into 256 buckets, writes one document for each bucket in use
 * and names it by the hash of its bytes; the index holds these names by bucket number. set_index
 * keeps the index and its document in step, and the URL methods, serve and write_copies all work
 * from the stored stamp and documents.
 */
#include "published_manifest.h"

#include <stdexcept>

#include <fmt/core.h>

#include "game/client.h"
#include "store/store.h"
#include "test_support.h"

namespace tess::test {

PublishedManifest PublishedManifest::build(std::string stamp,
                                           const std::map<std::string, std::string>& files) {
  Shard by_bucket[256];
  for (const auto& [path, hash] : files) by_bucket[bucket(path)].files[path] = FileEntry{hash, 0};
  PublishedManifest out;
  // Copied here because the next statement moves stamp into the index.
  out.stamp = stamp;
  Index index{1, std::move(stamp), std::vector<std::string>(256)};
  for (int b = 0; b < 256; ++b) {
    if (by_bucket[b].files.empty()) continue;
    auto document = write_shard(by_bucket[b]);
    if (!document) throw std::runtime_error("shard cannot be written");
    // Hash first, then move: the name must come from the document's bytes, which the next line
    // gives away.
    index.shards[b] = content_hash(*document);
    out.shards[index.shards[b]] = std::move(*document);
  }
  out.set_index(std::move(index));
  return out;
}

// Writes the document before changing anything, so a throw leaves the old index and document in
// place. The shards and the stamp used in URLs stay as they were.
void PublishedManifest::set_index(Index replacement) {
  auto document = write_index(replacement);
  if (!document) throw std::runtime_error("index cannot be written");
  index = std::move(replacement);
  index_document = std::move(*document);
}

const std::string& PublishedManifest::shard_for(std::string_view asset_path) const {
  // at() throws std::out_of_range if a replaced index has too few entries. The reference points
  // into index, so set_index ends its validity.
  return index.shards.at(bucket(asset_path));
}

std::string PublishedManifest::index_url() const {
  return fmt::format("/assets/v1/s.{}/manifest/index.json", stamp);
}

std::string PublishedManifest::shard_url(std::string_view name) const {
  return fmt::format("/assets/v1/s.{}/manifest/{}.json", stamp, name);
}

void PublishedManifest::serve(GameServer& server) const {
  server.serve(index_url(), Reply::ok(index_document, "application/json"));
  for (const auto& [name, document] : shards) {
    server.serve(shard_url(name), Reply::ok(document, "application/json"));
  }
}

void PublishedManifest::write_copies(const std::filesystem::path& manifests_dir) const {
  write_file(manifests_dir / fmt::format("index-{}.json", stamp), index_document);
  for (const auto& [name, document] : shards) {
    write_file(manifests_dir / "shards" / (name + ".json"), document);
  }
}

std::string asset_url(std::string_view stamp, std::string_view asset_path) {
  if (stamp.empty()) return "/assets/v1/" + encode_path(asset_path);
  return fmt::format("/assets/v1/s.{}/{}", stamp, encode_path(asset_path));
}

}  // namespace tess::test

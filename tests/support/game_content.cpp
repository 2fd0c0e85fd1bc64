#include "game_content.h"

#include <stdexcept>

#include "game/manifest.h"
#include "store/store.h"

namespace tess::test {

Files make_build(const std::string& build, const FileContents& files) {
  Files record;
  record.build = build;
  for (const auto& [path, bytes] : files) {
    record.files[path] = FileEntry{content_hash(bytes), bytes.size()};
  }
  return record;
}

Files publish_build(GameServer& server, const std::string& build, const FileContents& files) {
  Files record = make_build(build, files);
  auto document = write_files(record);
  if (!document) throw std::runtime_error("build cannot be written as JSON");
  server.serve("/files.json", Reply::ok(*document, "application/json"));
  std::map<std::string, Bytes> served;
  // serve_files() only adds or overwrites, so files of an earlier build that this one lacks stay
  // reachable.
  for (const auto& [path, bytes] : files) served[server_path(path)] = bytes;
  server.serve_files(served);
  return record;
}

void publish_assets(GameServer& server, const std::string& stamp, const FileContents& assets) {
  std::vector<Shard> shards(256);
  for (const auto& [path, bytes] : assets) {
    shards[bucket(path)].files[path] = FileEntry{content_hash(bytes), bytes.size()};
  }
  Index index;
  index.format = 1;
  index.stamp = stamp;
  index.shards.resize(256);
  const std::string base = "/assets/v1/s." + stamp + "/";
  std::map<std::string, Bytes> served;
  for (std::size_t i = 0; i < 256; ++i) {
    // An empty shard gets no document, and its slot in the index keeps the default value from
    // resize().
    if (shards[i].files.empty()) continue;
    auto document = write_shard(shards[i]);
    if (!document) throw std::runtime_error("shard cannot be written as JSON");
    // The hash covers the serialized document, so it matches the bytes served under that name.
    index.shards[i] = content_hash(*document);
    served[base + "manifest/" + index.shards[i] + ".json"] = *document;
  }
  auto index_document = write_index(index);
  if (!index_document) throw std::runtime_error("index cannot be written as JSON");
  served[base + "manifest/index.json"] = *index_document;
  for (const auto& [path, bytes] : assets) served[base + encode_path(path)] = bytes;
  server.serve_files(served);
  // Set after the files, so a client that reads the new stamp can already fetch its index.
  server.serve("/version.json", Reply::ok("{\"assets\":\"" + stamp + "\"}", "application/json"));
}

}  // namespace tess::test

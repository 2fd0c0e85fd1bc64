#include "cache/live_set.h"

#include <fmt/core.h>

#include "base/disk.h"
#include "base/text.h"
#include "game/assets.h"
#include "game/manifest.h"
#include "store/store.h"

namespace tess {

namespace fs = std::filesystem;

std::optional<std::string> read_stamp_record(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  std::string stamp(trim_whitespace(*text));
  if (!stamp.empty() && !is_valid_stamp(stamp)) return std::nullopt;
  return stamp;
}

namespace {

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
    auto shard =
        shard_text && Store::is_blob(*shard_text, name) ? parse_shard(*shard_text) : std::nullopt;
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

}  // namespace tess

#include "game/manifest.h"

#include <utility>

#include <fmt/core.h>

#include "base/disk.h"
#include "base/logger.h"
#include "store/store.h"

namespace tess {

std::optional<Index> parse_index(std::string_view text, std::string* reason) {
  Index index;
  json::UnsignedSink<std::uint32_t> format;
  json::StringSink stamp;
  json::StringListSink shards;
  format.bind(&index.format);
  stamp.bind(&index.stamp);
  shards.bind(&index.shards);
  const json::ObjectSink::Field fields[] = {
      {"format", &format, true}, {"stamp", &stamp, true}, {"shards", &shards, true}};
  json::ObjectSink record("Index", fields);
  if (!json::read(text, record, reason)) return std::nullopt;
  return index;
}

std::optional<Shard> parse_shard(std::string_view text, std::string* reason) {
  Shard shard;
  shard.files.reserve(entry_count_hint(text));
  json::FileMapSink files;
  files.bind(&shard.files);
  const json::ObjectSink::Field fields[] = {{"files", &files, true}};
  json::ObjectSink record("Shard", fields);
  if (!json::read(text, record, reason)) return std::nullopt;
  return shard;
}

std::optional<std::string> write_index(const Index& index) {
  std::string out = "{\"format\":";
  json::append_unsigned(out, index.format);
  out.append(",\"stamp\":");
  if (!json::append_string(out, index.stamp)) return std::nullopt;
  out.append(",\"shards\":");
  if (!json::append_string_array(out, index.shards)) return std::nullopt;
  out.push_back('}');
  return out;
}

std::optional<std::string> write_shard(const Shard& shard) {
  std::string out;
  out.reserve(16 + shard.files.size() * 80);
  out.append("{\"files\":");
  if (!append_file_map(out, shard.files)) return std::nullopt;
  out.push_back('}');
  return out;
}

std::uint8_t bucket(std::string_view path) {
  std::uint32_t h = 0x811c9dc5u;
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x01000193u;
  }
  return static_cast<std::uint8_t>(h & 0xFF);
}

bool is_valid_stamp(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

Manifest::Manifest(std::filesystem::path manifests_dir, std::shared_ptr<Net> net,
                   BlockingPool& pool, ManifestOptions options)
    : dir_(std::move(manifests_dir)),
      shards_dir_(dir_ / "shards"),
      net_(std::move(net)),
      pool_(pool),
      options_(options) {}

bool Manifest::remembered(const IndexRecord& record) const {
  return record.index || Clock::now() - record.recorded < options_.missing_index_memory;
}

Task<Lookup> Manifest::lookup_asset(std::string stamp, std::string path) {
  // Stamps become file names below; only a stamp can be one.
  if (!is_valid_stamp(stamp)) co_return Lookup{LookupKind::kUnresolved, {}};

  // A cached index (or a recently recorded "none") answers without taking the load lock. The
  // cache locks are tried first so that the common, uncontended case costs no extra coroutine.
  IndexPtr index;
  bool index_known = false;
  {
    auto guard = index_mu_.try_lock();
    if (!guard) {
      auto waited = co_await index_mu_.lock();
      guard.emplace(std::move(waited));
    }
    if (auto it = indexes_.find(stamp); it != indexes_.end()) {
      if (remembered(it->second)) {
        index = it->second.index;
        index_known = true;
      }
    }
  }
  if (!index_known) {
    auto loaded = co_await load_index(stamp);
    index = std::move(loaded);
  }
  if (!index) {
    auto guard = mismatched_mu_.try_lock();
    if (!guard) {
      auto waited = co_await mismatched_mu_.lock();
      guard.emplace(std::move(waited));
    }
    const bool mismatched = mismatched_.contains(stamp);
    co_return Lookup{mismatched ? LookupKind::kNotListed : LookupKind::kUnresolved, {}};
  }

  const std::string& name = index->shards[bucket(path)];
  if (name.empty()) co_return Lookup{LookupKind::kNotListed, {}};
  if (!is_valid_hash(name)) co_return Lookup{LookupKind::kUnresolved, {}};

  ShardPtr shard;
  {
    auto guard = shard_mu_.try_lock();
    if (!guard) {
      auto waited = co_await shard_mu_.lock();
      guard.emplace(std::move(waited));
    }
    if (auto it = shards_.find(name); it != shards_.end()) shard = it->second;
  }
  if (!shard) {
    auto loaded = co_await load_shard(stamp, name);
    shard = std::move(loaded);
  }
  if (!shard) co_return Lookup{LookupKind::kUnresolved, {}};

  auto entry = shard->files.find(std::string_view(path));
  if (entry == shard->files.end()) co_return Lookup{LookupKind::kNotListed, {}};
  co_return Lookup{LookupKind::kListed, entry->second.hash};
}

Task<std::size_t> Manifest::cached_shard_count() {
  auto guard = co_await shard_mu_.lock();
  co_return shards_.size();
}

Task<void> Manifest::forget_stamps_except(std::string current,
                                          std::optional<std::string> previous) {
  auto kept = [&](const std::string& stamp) { return stamp == current || stamp == previous; };
  {
    auto guard = co_await index_mu_.lock();
    std::erase_if(indexes_, [&](const auto& entry) { return !kept(entry.first); });
  }
  auto guard = co_await mismatched_mu_.lock();
  std::erase_if(mismatched_, [&](const std::string& stamp) { return !kept(stamp); });
}

Task<Manifest::TableSizes> Manifest::table_sizes() {
  TableSizes sizes;
  {
    auto guard = co_await index_mu_.lock();
    sizes.index_records = indexes_.size();
  }
  {
    auto guard = co_await mismatched_mu_.lock();
    sizes.mismatched = mismatched_.size();
  }
  sizes.load_locks = load_locks_.size();
  co_return sizes;
}

Task<Manifest::IndexPtr> Manifest::load_index(std::string stamp) {
  auto loading = co_await load_locks_.lock("index:" + stamp);
  {
    // Another task may have loaded it while this one waited. A "none" it recorded counts too:
    // otherwise every lookup queued behind a failing load would repeat the whole failing load
    // (with all of the fetcher's retries) one after the other.
    auto guard = co_await index_mu_.lock();
    if (auto it = indexes_.find(stamp); it != indexes_.end() && remembered(it->second)) {
      co_return it->second.index;
    }
  }
  IndexPtr index = co_await read_index(stamp);
  {
    auto guard = co_await index_mu_.lock();
    indexes_.insert_or_assign(stamp, IndexRecord{index, Clock::now()});
  }
  co_return index;
}

Task<Manifest::IndexPtr> Manifest::read_index(const std::string& stamp) {
  const auto copy = dir_ / fmt::format("index-{}.json", stamp);
  auto read_copy = [&copy] { return read_whole_file(copy); };
  auto local = co_await run_blocking(pool_, std::move(read_copy));

  std::optional<Index> candidate;
  if (local && *local) {
    auto parsed = parse_index(**local);
    // A damaged copy, or one for another stamp, is passed over for the server's.
    if (parsed && parsed->stamp == stamp) candidate = std::move(parsed);
  }
  if (!candidate) {
    auto body =
        co_await net_->fetch_file(fmt::format("/assets/v1/s.{}/manifest/index.json", stamp));
    if (!body) {
      if (body.error().kind() == FetchError::Kind::Status) {
        logger::info(logger::kManifest, "no asset manifest for stamp {}", stamp);
      } else {
        logger::warn(logger::kManifest, "asset manifest for {}: {}", stamp, body.error().text());
      }
    } else {
      auto parsed = parse_index(*body);
      if (parsed && parsed->stamp != stamp) {
        logger::warn(logger::kManifest, "asset manifest on the server is not for stamp {}", stamp);
        auto guard = co_await mismatched_mu_.lock();
        mismatched_.insert(stamp);
      } else if (parsed) {
        // Kept before the usability test: an unusable index is the server's answer for this
        // stamp all the same, and the copy gives the same answer without asking again.
        const Bytes& bytes = *body;
        // Replaced whole: a copy cut short by a crash would cost the next start, offline, the
        // whole stamp.
        auto write_copy = [&copy, &bytes] { (void)replace_whole_file(copy, bytes); };
        co_await run_blocking(pool_, std::move(write_copy));
        candidate = std::move(parsed);
      }
    }
  }

  if (!candidate || candidate->format != 1 || candidate->shards.size() != 256 ||
      candidate->stamp != stamp) {
    co_return nullptr;
  }
  co_return std::make_shared<const Index>(std::move(*candidate));
}

Task<Manifest::ShardPtr> Manifest::load_shard(std::string stamp, std::string name) {
  auto loading = co_await load_locks_.lock("shard:" + name);
  {
    auto guard = co_await shard_mu_.lock();
    if (auto it = shards_.find(name); it != shards_.end()) co_return it->second;
  }
  ShardPtr shard = co_await read_shard(stamp, name);
  // A shard that could not be had is not recorded: the next lookup that needs it tries again.
  if (shard) {
    // Emptied by swapping the entries out, so that freeing them happens after the lock is gone.
    decltype(shards_) evicted;
    auto guard = co_await shard_mu_.lock();
    if (shards_.size() >= options_.shard_cache_limit) evicted.swap(shards_);
    shards_.insert_or_assign(name, shard);
  }
  co_return shard;
}

namespace {

// A shard document checked against its name and read; what happened to it.
struct CheckedShard {
  bool name_matches = false;
  std::optional<Shard> shard;  // none if the name did not match or the document is invalid
};

CheckedShard check_and_parse(std::string_view bytes, const std::string& name) {
  CheckedShard out;
  if (!Store::is_blob(bytes, name)) return out;
  out.name_matches = true;
  out.shard = parse_shard(bytes);
  return out;
}

}  // namespace

Task<Manifest::ShardPtr> Manifest::read_shard(const std::string& stamp, const std::string& name) {
  const auto copy = shards_dir_ / (name + ".json");
  auto read_copy = [&copy, &name] {
    auto bytes = read_whole_file(copy);
    return bytes ? check_and_parse(*bytes, name) : CheckedShard{};
  };
  auto local = co_await run_blocking(pool_, std::move(read_copy));
  // A copy that matches its name is final, whether or not it parses: the server would only send
  // the same bytes again.
  if (local && local->name_matches) {
    if (!local->shard) co_return nullptr;
    co_return std::make_shared<const Shard>(std::move(*local->shard));
  }

  auto body =
      co_await net_->fetch_file(fmt::format("/assets/v1/s.{}/manifest/{}.json", stamp, name));
  if (!body) {
    logger::warn(logger::kManifest, "manifest shard {}: {}", name, body.error().text());
    co_return nullptr;
  }
  const Bytes& bytes = *body;
  auto keep = [&copy, &name, &bytes] {
    auto checked = check_and_parse(bytes, name);
    // Kept even if it does not parse: the copy is only ever replaced by the same bytes.
    if (checked.name_matches) (void)replace_whole_file(copy, bytes);
    return checked;
  };
  auto fetched = co_await run_blocking(pool_, std::move(keep));
  if (!fetched) co_return nullptr;
  if (!fetched->name_matches) {
    logger::warn(logger::kManifest, "manifest shard {}: content does not match its name", name);
    co_return nullptr;
  }
  if (!fetched->shard) co_return nullptr;
  co_return std::make_shared<const Shard>(std::move(*fetched->shard));
}

}  // namespace tess

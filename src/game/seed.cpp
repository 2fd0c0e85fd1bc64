/*
 * Converts the seed description between JSON text and a Seed, and puts its content to use in two
 * coroutines. import_seed fills the blob store first, then moves the Seed's parts into the asset
 * cache and the client build. It leaves the prefetch list unused, so that list has to reach
 * prefetch_assets separately. Both coroutines take their arguments by value, which keeps them
 * alive across every suspension.
 */
#include "game/seed.h"

#include "game/assets.h"
#include "game/shell.h"
#include "base/logger.h"
#include "store/store.h"

namespace tess {

std::optional<Seed> parse_seed(std::string_view text, std::string* reason) {
  Seed seed;
  json::NullableSink<std::string, json::StringSink> stamp;
  json::NullableSink<Files, json::FilesSink> client;
  json::StringMapSink files;
  json::StringListSink prefetch;
  // The sinks write straight into `seed`, so a failed read can leave it half filled; it is then
  // dropped, not returned.
  stamp.bind(&seed.stamp);
  client.bind(&seed.client);
  files.bind(&seed.files);
  prefetch.bind(&seed.prefetch);
  const json::ObjectSink::Field fields[] = {{"stamp", &stamp, false},
                                            {"client", &client, false},
                                            {"files", &files, false},
                                            {"prefetch", &prefetch, false}};
  json::ObjectSink record("Seed", fields);
  if (!json::read(text, record, reason)) return std::nullopt;
  return seed;
}

std::optional<std::string> write_seed(const Seed& seed) {
  std::string out = "{\"stamp\":";
  if (!seed.stamp) {
    out.append("null");
  } else if (!json::append_string(out, *seed.stamp)) {
    return std::nullopt;
  }
  out.append(",\"client\":");
  if (!seed.client) {
    out.append("null");
  } else {
    auto client = write_files(*seed.client);
    if (!client) return std::nullopt;
    out.append(*client);
  }
  out.append(",\"files\":{");
  // The comma goes before every entry but the first, so an empty map gives {}. The map's order
  // makes the entries ascend by path.
  bool first = true;
  for (const auto& [path, hash] : seed.files) {
    if (!first) out.push_back(',');
    first = false;
    if (!json::append_string(out, path)) return std::nullopt;
    out.push_back(':');
    if (!json::append_string(out, hash)) return std::nullopt;
  }
  out.append("},\"prefetch\":");
  if (!json::append_string_array(out, seed.prefetch)) return std::nullopt;
  out.push_back('}');
  return out;
}

Task<void> import_seed(std::shared_ptr<Shell> shell, std::filesystem::path seed_dir, Seed seed) {
  std::vector<std::string> hashes;
  hashes.reserve(seed.files.size() + (seed.client ? seed.client->files.size() : 0));
  for (const auto& [path, hash] : seed.files) hashes.push_back(hash);
  if (seed.client) {
    for (const auto& [path, entry] : seed.client->files) hashes.push_back(entry.hash);
  }

  std::int32_t imported = 0;
  const auto blobs = seed_dir / "blobs";
  for (const auto& hash : hashes) {
    // A name that is not a hash never becomes a path: seed.json cannot point outside blobs/.
    if (!is_valid_hash(hash) || shell->store->has(hash)) continue;
    // A false result is not counted and does not end the loop. A hash listed twice is skipped the
    // second time once the store has it.
    bool stored = co_await shell->store->import_file(hash, blobs / hash);
    if (stored) ++imported;
  }
  if (imported > 0) logger::info(logger::kSeed, "seed: imported {} bundled files", imported);

  // Runs after the imports, so the table and the build are handed over once their blobs have been
  // tried.
  co_await shell->assets->set_seed_table(std::move(seed.files));
  if (seed.client) co_await shell->client->adopt_build(std::move(*seed.client));
  if (seed.stamp) {
    // A stamp that is already current wins over the shipped one.
    auto current = co_await shell->assets->current_stamp();
    if (!current) co_await shell->assets->set_stamp(std::move(*seed.stamp));
  }
}

Task<void> prefetch_assets(std::shared_ptr<Shell> shell, std::vector<std::string> list,
                           PrefetchTimings timings) {
  if (list.empty()) co_return;
  co_await sleep_for(timings.initial_delay);
  auto stamp = co_await shell->assets->current_stamp();
  // With the default timings this gives up after about 20 + 60 * 2 = 140 seconds of waiting.
  for (int tries = 0; !stamp && tries < timings.stamp_tries; ++tries) {
    co_await sleep_for(timings.stamp_retry);
    stamp = co_await shell->assets->current_stamp();
  }
  if (!stamp) co_return;
  for (const auto& path : list) {
    co_await shell->net->wait_until_idle(timings.quiet);
    // Awaited one by one, all with the stamp read above, even if the current one changes
    // meanwhile.
    co_await shell->assets->prefetch_asset(*stamp, path);
  }
  logger::info(logger::kSeed, "seed: first-launch downloads done");
}

}  // namespace tess

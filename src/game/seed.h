// The seed: the game content shipped next to the executable, described by seed/seed.json.
//
// A `Seed` names the asset stamp and the client build the program was packaged with, the shipped
// assets by path, and the assets to prefetch after startup. Plain values; safe to copy.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/client.h"
#include "base/runtime.h"

namespace tess {

struct Shell;
struct PrefetchTimings;

struct Seed {
  // The stamp of the shipped assets; not validated when read.
  std::optional<std::string> stamp;
  // The client build that ships with the program.
  std::optional<Files> client;
  // Asset path -> content hash of the shipped assets.
  std::map<std::string, std::string> files;
  // Asset paths to download in the background, in this order.
  std::vector<std::string> prefetch;

  friend bool operator==(const Seed&, const Seed&) = default;
};

// Brings the shipped files into the store and makes the shipped content current where nothing
// is: imports every hash of `seed.files` and then of the seed's client build (each file read from
// <seed_dir>/blobs/<hash>, verified, stored; present blobs are not read; names that are not valid
// hashes are skipped without touching the disk), logs "seed: imported {} bundled files" when at
// least one was copied, replaces the asset cache's seed table with `seed.files`, offers the
// client build to adopt_build, and sets the seed's stamp when no stamp is current.
Task<void> import_seed(std::shared_ptr<Shell> shell, std::filesystem::path seed_dir, Seed seed);

// The background download of the seed's prefetch list: nothing for an empty list; otherwise waits
// `timings.initial_delay`, then for a current stamp (up to `timings.stamp_tries` more reads,
// `timings.stamp_retry` apart; gives up silently without one), then prefetches each asset in list
// order with that stamp, each only after the network has been quiet for `timings.quiet`, and
// logs "seed: first-launch downloads done". Failures of single assets do not stop the list.
Task<void> prefetch_assets(std::shared_ptr<Shell> shell, std::vector<std::string> list,
                           PrefetchTimings timings);

// Reads seed.json: an object whose keys are all optional: "stamp" (a string or null), "client" (a
// Files object or null), "files" (an object of strings; a path given twice keeps the later value)
// and "prefetch" (an array of strings); an absent key leaves its member empty. Strict rules of
// json.h: a key given twice makes the document invalid ("duplicate field `stamp`"). None for an
// invalid document, with the reason in *reason when given.
std::optional<Seed> parse_seed(std::string_view text, std::string* reason = nullptr);

// The compact JSON form of `seed`, with all four keys (null for an absent stamp or client). None
// when a text is not well-formed UTF-8.
std::optional<std::string> write_seed(const Seed& seed);

}  // namespace tess

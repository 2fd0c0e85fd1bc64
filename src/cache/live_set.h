// The live set: which files of the data directory are still of use to the program, read from
// the records the build check and the stamp switch leave there (game/data_layout.h lists them).
//
// Live are: every file of the current client build and of the build before it; every asset hash
// listed by a locally held shard of the current stamp and of the stamp before it; every hash the
// seed names; the manifest copies (index and shards) of those two stamps; the URL-cache entries
// of those two stamps. Whatever a record cannot tell is kept whole (LiveSet::all_*).
//
// Blocking calls that only read the disk; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "game/client.h"
#include "game/data_layout.h"
#include "game/seed.h"

namespace tess {

struct LiveSet {
  std::unordered_set<std::string> blobs;   // content hashes
  std::set<std::string> stamps;            // "" stands for "no stamp"
  std::unordered_set<std::string> shards;  // shard names of the live stamps' index copies
  bool legacy_urlcache_live = true;        // URL-cache entries without a stamp record

  // Where a record could not be read (missing where it must exist, unreadable or damaged), what
  // it would have named is unknown, and everything of that category is kept: every blob; every
  // index and shard copy; every URL-cache entry. `unknown` says what could not be established,
  // one text per record.
  bool all_blobs = false;
  bool all_manifest_copies = false;
  bool all_urlcache = false;
  std::vector<std::string> unknown;
};

// The Warn line of a collection whose live set is incomplete ("cache: cannot tell what is still
// needed (...); keeping everything it could need"), or none when it is complete.
std::optional<std::string> incomplete_line(const LiveSet& live);

// What the program holds in memory beside what is on disk (a build adopted from the seed, a
// stamp whose file could not be written). Empty for a command run without the program.
struct LiveExtras {
  std::vector<std::shared_ptr<const Files>> builds;
  std::vector<std::optional<std::string>> stamps;
};

// Blocking: reads client.json, client-previous.json, stamp.txt, stamp-previous.txt, the index
// copies of those stamps and the shard copies they name, and adds `seed` and `extras`. It never
// guesses: a record that is there but cannot be read or is damaged (a file cut short, a shard copy
// whose hash does not match its name, a stamp file that names no stamp), or an index copy missing
// for a live stamp, marks its category as unknown (LiveSet::all_*). A shard copy that is not
// there was never fetched, so no blob of the store came through it.
LiveSet live_set(const CacheDirs& dirs, const Seed& seed, const LiveExtras& extras = {});

// The stamp a record file names: "" for "no stamp", none when the file is missing, unreadable or
// holds something that is not a stamp.
std::optional<std::string> read_stamp_record(const std::filesystem::path& path);

}  // namespace tess

// An audit of a data directory of the program after a test has put it through its paces: does
// everything on disk still hold what its name and place promise, so that no later run can read
// wrong or partial data?
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace tess::test {

// Everything wrong with a data directory of the program, one readable line each; empty when sound:
// - every blob under store/blobs/hh/ has bytes whose content_hash is its name and sits in the
//   fan-out folder of its first two digits; nothing else lies under store/blobs (files being
//   written belong in store/tmp, which is not checked);
// - every URL-cache file (assets/urlcache/<32 digits>) is complete: its bytes equal one of
//   `served_bodies`, the bodies the test server handed out for unhashed assets (not checked when
//   `served_bodies` is empty); its temporary "<name>.tmp" files are allowed, nothing else is;
// - client.json, when present, parses with the client's own reader and every file it lists is
//   in the store;
// - assets/stamp.txt, when present, holds a valid stamp;
// - manifest copies parse: each assets/manifests/index-<stamp>.json is an index for that stamp,
//   each assets/manifests/shards/<name>.json is a shard whose content hash is <name> (their
//   temporary "<copy>.tmp" files are allowed);
// - each URL-cache stamp record (<32 digits>.stamp) holds a stamp or nothing.
std::vector<std::string> audit_data_directory(const std::filesystem::path& data_dir,
                                              const std::set<Bytes>& served_bodies = {});

// The content hashes of the blobs in the data directory's store now.
std::set<std::string> stored_blobs(const std::filesystem::path& data_dir);

// Nothing live is missing: every blob of `stored_before` (taken before a collection) that is live
// now (a file of the current or previous build, an asset of a locally held shard of the current
// or previous stamp) is still stored. One readable line per missing blob; empty when sound.
std::vector<std::string> missing_live_files(const std::filesystem::path& data_dir,
                                            const std::set<std::string>& stored_before);

}  // namespace tess::test

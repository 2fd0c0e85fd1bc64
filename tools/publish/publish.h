// Publishing a game: turns a web-client build directory and an asset directory into the static
// tree that a game server serves (any static web server or CDN can serve it; only "/api/" needs a
// backend of its own), and optionally into the seed folder shipped beside the executable.
//
// The published tree, for stamp S:
//
//   files.json                            the client build (a Files record)
//   <client path>                         each file of the build, at the path its server path
//                                         decodes to ("ui/a b.png" is served as "/ui/a%20b.png")
//   version.json                          {"assets":"S"}
//   assets/v1/s.S/<asset path>            each asset, under its stamp (cacheable for good)
//   assets/v1/<asset path>                each asset, without a stamp (the newest publish wins)
//   assets/v1/s.S/manifest/index.json     the manifest index: format 1, 256 shard names
//   assets/v1/s.S/manifest/<name>.json    one shard per non-empty bucket, named by its content hash
//
// A static server maps a request path to a file name by percent-decoding it (nginx does, and so
// does tess-devserver), so every file is written under its decoded relative path.
//
// The output depends only on the input: files are visited in byte order of their paths and every
// document is written with sorted members, so the same input gives the same bytes, and a shard
// whose bucket did not change keeps its name from one stamp to the next.
//
// Publishing never leaves a half-written tree. Everything is built in a temporary directory beside
// the output first. A new output directory is then renamed into place whole. An existing one is
// merged into file by file, each by a rename, in an order that keeps it consistent for a server
// that is live meanwhile: the stamped assets, then the shards, then the index, then the client
// files and unstamped assets, and "/files.json" and "/version.json" last. Nothing is deleted from
// an existing tree: clients still on an earlier build or stamp keep finding their files. A stamped
// asset or a shard whose bytes an earlier stamp already has (a shard, of any stamp; an asset, of
// the stamp "/version.json" names) is hard-linked to that file, so a new stamp costs space only
// for what changed; the desktop client keeps shards by name, so it downloads only the changed
// ones. A stamp is published once: publishing it again with other assets is refused. A seed
// folder is replaced as a whole.
//
// Not safe to run twice at once on the same output; otherwise a plain function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace tess::publish {

// Which assets the seed asks the program to download in the background after its first start.
enum class Prefetch {
  none,  // an empty list
  all,   // every asset, in byte order of their paths
  list,  // the paths listed in a file, one per line, in that order
};

struct Options {
  // The web-client build: every regular file below it, at any depth, is a file of the build.
  // It must hold an index.html.
  std::filesystem::path client_dir;
  // The asset set: every regular file below it is an asset, its path relative to this directory.
  std::filesystem::path assets_dir;
  // The stamp the assets are published under (1 to 16 characters of 0-9 and a-z).
  std::string stamp;
  // The output tree; created when missing, merged into when it exists.
  std::filesystem::path out_dir;
  // The build identifier; when empty, the content hash of the sorted list of client paths and
  // their hashes (so it changes exactly when the build does).
  std::string build;
  // When set, the seed folder to write: seed.json and blobs/<hash> for every client file and
  // asset. Replaced as a whole if it exists (it must then be empty or hold a seed.json).
  std::optional<std::filesystem::path> seed_dir;
  Prefetch prefetch = Prefetch::none;
  // For Prefetch::list: one asset path per line (LF or CR LF), empty lines skipped; every path must
  // be an asset of this publish.
  std::filesystem::path prefetch_list;
  // Receives one line (no line end) per 1,000 files read and one per later phase; may be empty.
  std::function<void(const std::string&)> progress;
};

struct Summary {
  std::string build;
  std::size_t client_files = 0;
  std::size_t assets = 0;
  // Bytes of client files and assets read.
  std::uint64_t bytes = 0;
  // Non-empty buckets, and how many of their shards no stamp of the output held yet.
  std::size_t shards = 0;
  std::size_t new_shards = 0;
  // Files of the output tree: written with new bytes; hard-linked to a file of an earlier stamp
  // with the same bytes (stamped assets and shards); already there with the same bytes.
  std::size_t written = 0;
  std::size_t linked = 0;
  std::size_t unchanged = 0;
  // Distinct blobs in the seed folder (0 without one).
  std::size_t seed_blobs = 0;
};

// Publishes as described above. On failure returns a message naming the offending file or
// directory and leaves the output and seed directories exactly as they were (a failure while
// merging into an existing tree, such as a rename refused by the file system, can leave it with
// part of the new files, never with an index or pointer document naming a file that is missing).
Expected<Summary, std::string> publish(const Options& options);

// Whether a path relative to the client directory can be a file of a published build: success
// when it can, else why not. Refused: names that are not well-formed UTF-8 or hold a control
// character (U+0000 to U+001F, U+007F); "files.json" and "version.json" (documents of the published
// tree); "api/..." (the desktop client forwards those to the game's backend); "assets/v1" and
// "assets/v1/..." (the asset area).
Expected<void, std::string> check_client_path(std::string_view path);

// Whether a path relative to the asset directory can be an asset: success when it can, else why
// not. Refused:
// names that are not well-formed UTF-8 or hold a control character; a first segment "manifest"
// (the manifest's place under each stamp); a first segment "s." followed by a valid stamp (its
// unstamped URL would read as a stamped one).
Expected<void, std::string> check_asset_path(std::string_view path);

}  // namespace tess::publish

/*
 * Builds a complete publish in temporary directories and puts it in place only once everything in
 * it has been written. Data flows from the two scanned input directories through a single read and
 * hash per file into the staged tree, the shards, the client file list and the optional seed. The
 * manifest and the other documents are then derived from those hashes, so they can be written only
 * after the last file. The finished tree is merged into the output or renamed to it, and the seed
 * directory follows. Steps that can fail report through the returned message, and the staging
 * lambdas share one error string for it.
 */
#include "publish.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/content_hash.h"
#include "base/text.h"
#include "base/utf8.h"
#include "documents.h"
#include "files.h"
#include "game/client.h"
#include "game/manifest.h"
#include "game/seed.h"
#include "merge.h"
#include "scan.h"
#include "stage.h"

namespace tess::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProgressEvery = 1000;

}  // namespace

Expected<Summary, std::string> publish(const Options& options) {
  // An empty std::function throws when called, so the callback is tested for each line.
  const auto say = [&](const std::string& line) {
    if (options.progress) options.progress(line);
  };

  // Everything that can be checked before anything is written.
  if (!is_valid_stamp(options.stamp)) {
    return unexpected(
        fmt::format("invalid stamp \"{}\": a stamp is 1 to 16 characters, each 0-9 or a-z",
                    printable(options.stamp)));
  }
  if (!options.build.empty() && !utf8::is_valid(options.build)) {
    return unexpected(std::string("the build identifier is not valid UTF-8"));
  }
  if (auto ok = check_input_dir(options.client_dir, "client"); !ok) return unexpected(ok.error());
  if (auto ok = check_input_dir(options.assets_dir, "asset"); !ok) return unexpected(ok.error());
  const fs::path client_dir = resolved(options.client_dir);
  const fs::path assets_dir = resolved(options.assets_dir);
  const fs::path out_dir = resolved(options.out_dir);
  std::error_code ec;
  const bool out_exists = fs::exists(out_dir, ec);
  if (out_exists && !fs::is_directory(out_dir, ec)) {
    return unexpected(fmt::format("the output {} is not a directory", quoted(out_dir)));
  }
  std::vector<std::pair<fs::path, std::string>> outputs = {{out_dir, "output"}};
  std::optional<fs::path> seed_dir;
  if (options.seed_dir) {
    seed_dir = resolved(*options.seed_dir);
    outputs.emplace_back(*seed_dir, "seed");
    if (fs::exists(*seed_dir, ec)) {
      if (!fs::is_directory(*seed_dir, ec)) {
        return unexpected(fmt::format("the seed {} is not a directory", quoted(*seed_dir)));
      }
      // The old seed directory is deleted after the swap, so one that holds other things is
      // refused here. An empty directory passes.
      if (!fs::is_empty(*seed_dir, ec) && !fs::exists(*seed_dir / "seed.json", ec)) {
        return unexpected(fmt::format(
            "the seed directory {} is not empty and holds no seed.json; refusing to replace it",
            quoted(*seed_dir)));
      }
    }
  } else if (options.prefetch != Prefetch::none) {
    // The prefetch paths go into seed.json and nowhere else, so without a seed directory both
    // `all` and `list` would have no effect.
    return unexpected(std::string("a prefetch list needs a seed directory"));
  }
  for (const auto& [dir, what] : outputs) {
    for (const auto& [input, input_what] :
         {std::pair{client_dir, "client"}, std::pair{assets_dir, "asset"}}) {
      // Tested both ways round. An output inside an input would be scanned as input by the next
      // publish, and an input inside the seed directory would be deleted when the seed is
      // replaced.
      if (path_is_within(dir, input) || path_is_within(input, dir)) {
        return unexpected(fmt::format("the {} directory {} and the {} directory {} overlap", what,
                                      quoted(dir), input_what, quoted(input)));
      }
    }
  }
  // The seed directory is swapped out and its old content removed, so an output nested in it would
  // go too.
  if (seed_dir && (path_is_within(*seed_dir, out_dir) || path_is_within(out_dir, *seed_dir))) {
    return unexpected(fmt::format("the seed directory {} and the output {} overlap",
                                  quoted(*seed_dir), quoted(out_dir)));
  }

  auto client = scan(client_dir, "client", check_client_path);
  if (!client) return unexpected(client.error());
  // Needs the scan result sorted by `rel` in byte order. The probe's empty path does not matter,
  // as the comparison reads `rel` alone.
  if (!std::binary_search(client->begin(), client->end(), Source{"index.html", {}},
                          [](const Source& a, const Source& b) { return a.rel < b.rel; })) {
    return unexpected(fmt::format("the client directory {} has no index.html", quoted(client_dir)));
  }
  auto assets = scan(assets_dir, "asset", check_asset_path);
  if (!assets) return unexpected(assets.error());
  std::vector<std::string> prefetch;
  if (options.prefetch == Prefetch::all) {
    for (const Source& a : *assets) prefetch.push_back(a.rel);
  } else if (options.prefetch == Prefetch::list) {
    // Read before anything is staged, so a line that names no asset fails the publish early.
    auto list = read_prefetch_list(options.prefetch_list, *assets);
    if (!list) return unexpected(list.error());
    prefetch = std::move(*list);
  }

  // Read, hash and stage every file.
  StagingCleanup cleanup;
  auto out_staging = make_staging(out_dir, "publish");
  if (!out_staging) return unexpected(out_staging.error());
  cleanup.add(*out_staging);
  // Holds a writer exactly when a seed directory was given; the later steps test this instead of
  // the option.
  std::optional<TreeWriter> seed_writer;
  if (seed_dir) {
    auto seed_staging = make_staging(*seed_dir, "publish");
    if (!seed_staging) return unexpected(seed_staging.error());
    cleanup.add(*seed_staging);
    seed_writer.emplace(*seed_staging);
  }
  Summary summary;
  Stager out(out_dir, out_exists, *out_staging, summary);
  std::unordered_set<std::string> seed_blobs;
  std::string error;
  const std::size_t total = client->size() + assets->size();
  std::size_t done = 0;

  // Ends in a slash so that relative paths can be appended: stamp "7" gives "assets/v1/s.7/".
  const std::string stamped = "assets/v1/s." + options.stamp + "/";
  std::vector<std::pair<std::string, std::string>> client_entries;
  Files files;
  files.files.reserve(client->size());
  std::array<Shard, 256> shards;
  Seed seed;

  const auto stage = [&](std::string rel, std::string_view bytes, const std::string& hash,
                         Staged::Phase phase) {
    return out.stage(std::move(rel), bytes, hash, phase, &error);
  };
  // Handles one input file from a single read, so the staged copies, the manifest entry and the
  // seed blob all describe the same bytes. False means `error` holds the reason.
  const auto stage_one = [&](const Source& source, bool is_asset) -> bool {
    auto bytes = read_whole(source.path, &error);
    if (!bytes) return false;
    const std::string hash = content_hash(*bytes);
    const std::uint64_t size = bytes->size();
    if (is_asset) {
      // With stamp "7", "ui/a.png" is staged as "assets/v1/s.7/ui/a.png" and as
      // "assets/v1/ui/a.png". The phase, not the order of these calls, decides when each copy
      // reaches an existing tree, because merge sorts by it.
      if (!stage(stamped + source.rel, *bytes, hash, Staged::stamped_asset)) return false;
      if (!stage("assets/v1/" + source.rel, *bytes, hash, Staged::unstamped_asset)) return false;
      // The array access is unchecked, so bucket() must return less than 256.
      shards[bucket(source.rel)].files.emplace(source.rel, FileEntry{hash, size});
      seed.files.emplace(source.rel, hash);
    } else {
      if (!stage(source.rel, *bytes, hash, Staged::client_file)) return false;
      files.files.emplace(source.rel, FileEntry{hash, size});
      // Appended in scan order, which is the byte order that derived_build_id asks for.
      client_entries.emplace_back(source.rel, hash);
    }
    // Blobs are named by hash, so files with equal bytes, even a client file and an asset, share
    // one blob, written the first time the hash turns up.
    if (seed_writer && seed_blobs.insert(hash).second) {
      if (!seed_writer->write("blobs/" + hash, *bytes, &error)) return false;
    }
    // Counts bytes read, so an asset counts once although it is staged twice.
    summary.bytes += size;
    // With 2500 files this reports at 1000 and 2000; there is no closing line for the rest.
    if (++done % kProgressEvery == 0) {
      say(fmt::format("{}/{} files read ({:.1f} MB)", done, total,
                      static_cast<double>(summary.bytes) / 1e6));
    }
    return true;
  };
  for (const Source& source : *client) {
    if (!stage_one(source, false)) return unexpected(error);
  }
  for (const Source& source : *assets) {
    if (!stage_one(source, true)) return unexpected(error);
  }
  summary.client_files = client->size();
  summary.assets = assets->size();

  // The documents. Texts were checked for UTF-8 above, so the writers cannot refuse them.
  const auto stage_doc = [&](const std::string& rel, const std::optional<std::string>& bytes,
                             Staged::Phase phase) -> bool {
    if (!bytes) {
      error = fmt::format("cannot write \"{}\" as JSON", rel);
      return false;
    }
    return stage(rel, *bytes, content_hash(*bytes), phase);
  };
  say(fmt::format("writing the manifest of stamp {}", options.stamp));
  // Starts with 256 empty names; a bucket without assets keeps its empty name and gets no shard
  // file.
  Index index{1, options.stamp, std::vector<std::string>(256)};
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (shards[i].files.empty()) continue;
    const auto doc = write_shard(shards[i]);
    if (!doc) return unexpected(fmt::format("cannot write the shard of bucket {} as JSON", i));
    // A shard is named by the hash of its own JSON, so each must be written before the index that
    // lists the names.
    index.shards[i] = content_hash(*doc);
    if (!stage_doc(stamped + "manifest/" + index.shards[i] + ".json", doc, Staged::shard)) {
      return unexpected(error);
    }
    ++summary.shards;
  }
  const auto index_doc = write_index(index);
  if (!stage_doc(stamped + "manifest/index.json", index_doc, Staged::index)) {
    return unexpected(error);
  }
  // Relies on the loop over client files being finished: the derived identifier covers each path
  // and hash.
  files.build = options.build.empty() ? derived_build_id(client_entries) : options.build;
  summary.build = files.build;
  const auto files_doc = write_files(files);
  if (!stage_doc("files.json", files_doc, Staged::files_doc)) return unexpected(error);
  // Joined without JSON escaping, which works because the stamp check at the start admits nothing
  // but 0-9 and a-z.
  if (!stage_doc("version.json", "{\"assets\":\"" + options.stamp + "\"}", Staged::version_doc)) {
    return unexpected(error);
  }
  if (seed_writer) {
    seed.stamp = options.stamp;
    // `files` is given away here, so files.json and the summary's build identifier have to be
    // taken from it first.
    seed.client = std::move(files);
    seed.prefetch = std::move(prefetch);
    const auto seed_doc = write_seed(seed);
    if (!seed_doc) return unexpected(std::string("cannot write seed.json as JSON"));
    if (!seed_writer->write("seed.json", *seed_doc, &error)) return unexpected(error);
    summary.seed_blobs = seed_blobs.size();
  }

  // A stamp's URLs are cached for good, so a stamp is published once: again with the same
  // content (a no-op), never with other content.
  const fs::path existing_index = out_dir / stamped / "manifest" / "index.json";
  if (out_exists && fs::exists(existing_index, ec)) {
    std::string ignored;
    const auto there = read_whole(existing_index, &ignored);
    // Comparing the index is enough to compare the assets: it names shards by content hash, and
    // the shards hold each asset's hash. An index that cannot be read counts as different. Client
    // files are not compared, so a changed client can be published under the same stamp.
    if (!there || *there != *index_doc) {
      return unexpected(fmt::format(
          "stamp {} is already published in {} with other assets; clients cache stamped URLs "
          "for good, so publish the changed assets under a new stamp",
          options.stamp, quoted(out_dir)));
    }
  }

  say(out_exists ? fmt::format("merging into {}", quoted(out_dir))
                 : fmt::format("moving the tree to {}", quoted(out_dir)));
  if (out_exists) {
    // Hands over the staged list, so it must not be read after this branch; merge does the
    // counting in `summary` as it moves files.
    if (auto ok = merge(*out_staging, out_dir, std::move(out.staged()), summary); !ok) {
      return unexpected(ok.error());
    }
  } else {
    // With no earlier tree there is no order to keep: one rename makes the whole output appear at
    // once.
    fs::rename(*out_staging, out_dir, ec);
    if (ec) {
      return unexpected(
          fmt::format("cannot move the tree to {}: {}", quoted(out_dir), ec.message()));
    }
    summary.written = out.staged().size();
    summary.new_shards = summary.shards;  // nothing was there to share
  }
  if (seed_writer) {
    // Comes last, so a failed merge or rename above returns with the earlier seed untouched.
    if (auto ok = replace_dir(seed_writer->root(), *seed_dir); !ok) return unexpected(ok.error());
  }
  return summary;
}

}  // namespace tess::publish

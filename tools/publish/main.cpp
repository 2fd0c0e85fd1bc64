// tess-publish: writes the static tree of a game server, and optionally a seed folder, from a
// web-client build and an asset directory. See publish.h for the layout and the guarantees.
#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "publish.h"

namespace {

// Printed as an argument to a "{}" format, never as the format itself, so braces added to this
// text would need no escaping.
constexpr std::string_view kUsage =
    R"(usage: tess-publish --client DIR --assets DIR --stamp STAMP --out DIR
                    [--build ID] [--seed DIR [--prefetch-all | --prefetch LISTFILE]] [--quiet]

Writes the static tree of a game server into --out: /files.json (the client build), the build's
files, /version.json naming STAMP, the assets under /assets/v1/s.STAMP/ and /assets/v1/, and the
asset manifest (/assets/v1/s.STAMP/manifest/index.json and one shard per bucket, named by its
content hash). Any static web server or CDN can serve the tree; "/api/" is your backend's.

  --client DIR        the web-client build (must hold index.html)
  --assets DIR        the asset set, one file per asset
  --stamp STAMP       the asset version: 1 to 16 characters of 0-9 and a-z, new for every
                      change of the assets (stamped URLs are cached for good)
  --out DIR           the tree to write; an existing tree is merged into and nothing is
                      deleted from it, so clients on earlier builds and stamps keep working
  --build ID          the build identifier (default: a hash of the build's file list)
  --seed DIR          also write the seed folder to ship beside the executable: seed.json and
                      blobs/<hash> of every client file and asset (replaces DIR as a whole)
  --prefetch-all      the seed's prefetch list is every asset
  --prefetch FILE     the seed's prefetch list: asset paths, one per line
  --quiet             no progress on standard error

Same input, same bytes. On failure nothing is written and the exit status is 1 (2 for a usage
error).
)";

// Returns the exit status so that main can print the message and leave in one statement. Status 2
// keeps usage errors apart from a failed publish, which exits with 1.
int usage_error(std::string_view message) {
  fmt::print(stderr, "tess-publish: {}\n{}", message, kUsage);
  return 2;
}

}  // namespace

// Parses the arguments into one Options value, checks the combinations once all are read, and only
// then calls publish(). Every usage error therefore returns before anything is published.
int main(int argc, char** argv) {
  tess::publish::Options options;
  bool quiet = false;
  // These record that an option was given, not that its value is usable: an empty --stamp still
  // counts as present and is passed on to publish().
  bool have_client = false, have_assets = false, have_stamp = false, have_out = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes effect as soon as it is reached, so later arguments are not examined, while a bad
    // argument before it has already ended the run with 2.
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--prefetch-all") {
      // The prefetch mode doubles as the "already given" mark. Either option moves it away from
      // none, so a second one is refused, whether it is the same option or the other. Other
      // options may be repeated, and the last value wins.
      if (options.prefetch != tess::publish::Prefetch::none) {
        return usage_error("give --prefetch-all or --prefetch, once");
      }
      options.prefetch = tess::publish::Prefetch::all;
    } else if (arg == "--client" || arg == "--assets" || arg == "--stamp" || arg == "--out" ||
               arg == "--build" || arg == "--seed" || arg == "--prefetch") {
      // Advancing i here keeps the loop from reading the value as an option. The next argument is
      // taken whatever it looks like: "--build --quiet" sets the build to "--quiet" and leaves
      // progress on.
      const char* v = i + 1 < argc ? argv[++i] : nullptr;
      if (!v) return usage_error(fmt::format("{} needs a value", arg));
      if (arg == "--client") {
        options.client_dir = v;
        have_client = true;
      } else if (arg == "--assets") {
        options.assets_dir = v;
        have_assets = true;
      } else if (arg == "--stamp") {
        options.stamp = v;
        have_stamp = true;
      } else if (arg == "--out") {
        options.out_dir = v;
        have_out = true;
      } else if (arg == "--build") {
        options.build = v;
        // Leaving --build out is how to ask for the default identifier, so an empty one is an
        // error rather than a second way to say it.
        if (options.build.empty()) return usage_error("--build needs a non-empty identifier");
      } else if (arg == "--seed") {
        options.seed_dir = v;
      } else {
        if (options.prefetch != tess::publish::Prefetch::none) {
          return usage_error("give --prefetch-all or --prefetch, once");
        }
        options.prefetch = tess::publish::Prefetch::list;
        // Only the name of the list file is stored; nothing is opened during parsing.
        options.prefetch_list = v;
      }
    } else {
      return usage_error(fmt::format("unknown argument \"{}\"", arg));
    }
  }
  if (!have_client || !have_assets || !have_stamp || !have_out) {
    return usage_error("--client, --assets, --stamp and --out are required");
  }
  // Tested after the loop because --seed may come after the prefetch option on the command line.
  if (options.prefetch != tess::publish::Prefetch::none && !options.seed_dir) {
    return usage_error("--prefetch-all and --prefetch need --seed");
  }
  // With --quiet the callback stays unset. The error message and the closing summary below are
  // printed either way.
  if (!quiet) {
    options.progress = [](const std::string& line) {
      fmt::print(stderr, "tess-publish: {}\n", line);
    };
  }

  const auto summary = tess::publish::publish(options);
  if (!summary) {
    fmt::print(stderr, "tess-publish: error: {}\n", summary.error());
    return 1;
  }
  // Megabytes are decimal: 2,500,000 bytes print as 2.5 MB. Shards already published are the total
  // less the new ones, so 16 shards with 4 new report 12.
  fmt::print(stderr,
             "tess-publish: published build {} and stamp {} into {}: {} client files, {} assets "
             "({:.1f} MB), {} shards ({} new, {} already published); files: {} written, {} "
             "linked to earlier stamps, {} unchanged\n",
             summary->build, options.stamp, options.out_dir.string(), summary->client_files,
             summary->assets, static_cast<double>(summary->bytes) / 1e6, summary->shards,
             summary->new_shards, summary->shards - summary->new_shards, summary->written,
             summary->linked, summary->unchanged);
  if (options.seed_dir) {
    fmt::print(stderr, "tess-publish: seed written to {}: {} blobs\n", options.seed_dir->string(),
               summary->seed_blobs);
  }
  return 0;
}

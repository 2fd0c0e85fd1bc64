// tess-publish and tess-devserver: a published tree read back with the client's own readers, the
// tools run as the programs they are, and the whole tree fetched back through the client's fetcher
// from the development server.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "game/client.h"
#include "dev_server.h"
#include "game/manifest.h"
#include "net/net.h"
#include "game/protocol.h"
#include "publish.h"
#include "game/seed.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using Tree = std::map<std::string, std::string>;  // relative path -> bytes

// Every regular file below `root`, by relative path.
Tree snapshot(const fs::path& root) {
  Tree tree;
  // A missing root yields an empty tree, since the recursive iterator would throw on it.
  // Directories themselves leave no entry, so two snapshots can be equal while an empty directory
  // differs between them.
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // The generic form writes '/' on Windows too, so the keys compare equal to the relative
      // paths spelled out in the fixture.
      tree[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
    }
  }
  return tree;
}

// Names one level below `dir`, files and directories alike. It complements snapshot(): an empty
// leftover directory shows here but not there. The directory has to exist, or the iterator throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The client build and asset set of the tests: names with a space, a non-ASCII letter, '%', '#',
// '?' and '+', nested paths, and enough assets to fill many buckets.
struct Fixture {
  // Declared ahead of `client` and `assets`, whose initialisers use it; members are initialised in
  // declaration order.
  TempDir dir;
  fs::path client = dir / "client";
  fs::path assets = dir / "assets";
  Tree client_files = {
      {"index.html", "<!doctype html><title>t</title>"},
      {"config.json", R"({"title":"t"})"},
      {"js/main.js", "console.log(1);"},
      {"css/a b.css", "body{}"},
      {"deep/nested/dir/\xC3\xA9t\xC3\xA9.txt", "summer"},
      {"assets/logo.png", test::random_bytes(300, 1)},
  };
  // Filled by the constructor. Tests edit this map or `client_files` and call write_all() again,
  // so the maps remain the expected contents of the next publish.
  Tree asset_files;

  // Builds 43 assets: 6 levels of 6 tiles, then 7 named files for the awkward cases. Each tile has
  // its own seed, level * 10 + tile, and sizes run from 100 to 285 bytes.
  Fixture() {
    for (int level = 0; level < 6; ++level) {
      for (int tile = 0; tile < 6; ++tile) {
        asset_files[fmt::format("levels/{}/tile-{}.png", level, tile)] =
            test::random_bytes(100 + 37 * tile, static_cast<unsigned>(level * 10 + tile));
      }
    }
    asset_files["ui/title banner.png"] = test::random_bytes(2000, 99);
    asset_files["data/puzzles.json"] = R"({"levels":[]})";
    asset_files["100%.txt"] = "percent";
    asset_files["q#x?y+z.txt"] = "punctuation";
    asset_files["sounds/\xC3\xA9t\xC3\xA9.wav"] = test::random_bytes(500, 7);
    asset_files["empty.bin"] = "";
    asset_files["dup.png"] = asset_files["levels/0/tile-0.png"];  // same bytes, two paths
    write_all();
  }

  // Writes what the maps hold and removes nothing: a path erased from a map would stay on disk, so
  // a test that wants a file gone has to delete it itself.
  void write_all() const {
    for (const auto& [rel, bytes] : client_files) write_file(client / rel, bytes);
    for (const auto& [rel, bytes] : asset_files) write_file(assets / rel, bytes);
  }

  // Leaves `seed_dir` and `prefetch` at their defaults; a test that wants a seed sets them on the
  // returned object.
  publish::Options options(const fs::path& out, std::string stamp = "abc1") const {
    publish::Options o;
    o.client_dir = client;
    o.assets_dir = assets;
    o.stamp = std::move(stamp);
    o.out_dir = out;
    return o;
  }
};

// The file a static server reads for a server path: the path percent-decoded, '/' dropped in
// front.
fs::path file_served_for(const fs::path& root, std::string_view server_path) {
  // Decoding comes first, then the leading '/' is cut: "/css/a%20b.css" becomes "/css/a b.css" and
  // then "css/a b.css". With the slash left on, the right operand would be an absolute path and
  // replace `root`. The server path must not be empty, as substr(1) would throw.
  return root / percent_decode(server_path).substr(1);
}

// Publishes once with a seed and rebuilds each expectation from the fixture's maps in memory, so
// the publisher's own output is never the measure of itself. The walk goes from files.json through
// the index and its shards to the assets, then to the seed, which has to agree with what was found
// in the tree.
TEST(Publish, TreeReadsBackWithTheClientsReaders) {
  Fixture f;
  const fs::path out = f.dir / "site";
  const fs::path seed_dir = f.dir / "seed";
  auto options = f.options(out, "k3x9");
  options.seed_dir = seed_dir;
  options.prefetch = publish::Prefetch::all;
  const auto summary = publish::publish(options);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->client_files, f.client_files.size());
  EXPECT_EQ(summary->assets, f.asset_files.size());
  // Nothing but the tree and the seed beside the inputs: no staging directory left behind.
  EXPECT_EQ(names_in(f.dir.path()), (std::set<std::string>{"assets", "client", "seed", "site"}));

  // The client build.
  std::string reason;
  const auto files = parse_files(read_file(out / "files.json"), &reason);
  ASSERT_TRUE(files.has_value()) << reason;
  EXPECT_EQ(files->build, summary->build);
  EXPECT_TRUE(is_valid_hash(files->build));
  FileMap expected_client;
  for (const auto& [rel, bytes] : f.client_files) {
    // Hash and size come from the fixture's bytes, not from the published file.
    expected_client[rel] = {content_hash(bytes), bytes.size()};
    // A round trip: server_path writes the URL path and file_served_for undoes it, which has to
    // lead back to the same file for names with a space or a non-ASCII letter too.
    EXPECT_EQ(read_file(file_served_for(out, server_path(rel))), bytes) << rel;
  }
  EXPECT_EQ(files->files, expected_client);
  EXPECT_EQ(read_file(out / "version.json"), R"({"assets":"k3x9"})");

  // The manifest: 256 entries, a shard exactly for each bucket that holds a path, each shard
  // named by its content hash and listing exactly the paths of its bucket.
  const fs::path stamped = out / "assets/v1/s.k3x9";
  const auto index = parse_index(read_file(stamped / "manifest/index.json"), &reason);
  ASSERT_TRUE(index.has_value()) << reason;
  EXPECT_EQ(index->format, 1u);
  EXPECT_EQ(index->stamp, "k3x9");
  ASSERT_EQ(index->shards.size(), 256u);
  // A set, because several paths can fall into one bucket; its size is then the number of shards
  // to expect.
  std::set<int> used_buckets;
  for (const auto& [rel, bytes] : f.asset_files) used_buckets.insert(bucket(rel));
  // Guards the fixture itself. 43 paths can fill at most 43 of the 256 buckets; with only a few in
  // use, the checks on empty and filled buckets would prove little.
  EXPECT_GT(used_buckets.size(), 30u);
  FileMap listed;
  for (int i = 0; i < 256; ++i) {
    const std::string& name = index->shards[i];
    // Checks both directions at once: a bucket with paths must name a shard, and a bucket without
    // paths must have an empty name. It is fatal because the lines below open the file by that
    // name.
    ASSERT_EQ(name.empty(), !used_buckets.contains(i)) << "bucket " << i;
    if (name.empty()) continue;
    ASSERT_TRUE(is_valid_hash(name));
    const std::string doc = read_file(stamped / "manifest" / (name + ".json"));
    EXPECT_EQ(content_hash(doc), name);
    const auto shard = parse_shard(doc, &reason);
    ASSERT_TRUE(shard.has_value()) << reason;
    for (const auto& [rel, entry] : shard->files) {
      EXPECT_EQ(bucket(rel), i) << rel;
      // Gathers the entries of the shards into one map, compared as a whole after the loop, so a
      // missing path and an extra one both show up.
      listed[rel] = entry;
    }
  }
  EXPECT_EQ(summary->shards, used_buckets.size());
  FileMap expected_assets;
  for (const auto& [rel, bytes] : f.asset_files) {
    expected_assets[rel] = {content_hash(bytes), bytes.size()};
    // Each asset stands in the tree twice, once below the stamp and once at the unstamped path,
    // with the same bytes.
    EXPECT_EQ(read_file(file_served_for(out, "/assets/v1/s.k3x9" + server_path(rel))), bytes);
    EXPECT_EQ(read_file(file_served_for(out, "/assets/v1" + server_path(rel))), bytes);
  }
  EXPECT_EQ(listed, expected_assets);

  // Nothing else in the tree.
  const Tree tree = snapshot(out);
  // The 3 are files.json, version.json and the stamp's manifest/index.json. With 6 client files
  // and 43 assets in two places that makes 6 + 86 + 3 = 95 files plus the shards.
  EXPECT_EQ(tree.size(), f.client_files.size() + 2 * f.asset_files.size() + summary->shards + 3);

  // The seed: the same build, every asset by hash, every asset to prefetch, one blob per hash.
  const auto seed = parse_seed(read_file(seed_dir / "seed.json"), &reason);
  ASSERT_TRUE(seed.has_value()) << reason;
  EXPECT_EQ(seed->stamp, "k3x9");
  EXPECT_EQ(seed->client, files);
  std::map<std::string, std::string> expected_seed_files;
  std::vector<std::string> all_assets;
  // A set, since blobs are stored by content: dup.png and levels/0/tile-0.png share one hash, so
  // 43 assets and 6 client files, 49 paths in all, give 48 blobs.
  std::set<std::string> hashes;
  for (const auto& [rel, bytes] : f.asset_files) {  // in byte order of the paths
    expected_seed_files[rel] = content_hash(bytes);
    all_assets.push_back(rel);
    hashes.insert(content_hash(bytes));
  }
  for (const auto& [rel, entry] : expected_client) hashes.insert(entry.hash);
  EXPECT_EQ(seed->files, expected_seed_files);
  // A comparison of vectors, so the order of the prefetch list counts as well as its members.
  EXPECT_EQ(seed->prefetch, all_assets);
  const Tree blobs = snapshot(seed_dir / "blobs");
  EXPECT_EQ(blobs.size(), hashes.size());
  EXPECT_EQ(summary->seed_blobs, hashes.size());
  // The snapshot key is the path below blobs/, so this also requires the blobs to lie flat in that
  // folder, named by the bare hash.
  for (const auto& [name, bytes] : blobs) EXPECT_EQ(content_hash(bytes), name);
  EXPECT_EQ(names_in(seed_dir), (std::set<std::string>{"blobs", "seed.json"}));
}

// The two runs differ only in where they write, so equal snapshots mean that no output path, time
// or directory order found its way into the published bytes or the seed.
TEST(Publish, SameInputGivesTheSameBytes) {
  Fixture f;
  auto first = f.options(f.dir / "one");
  first.seed_dir = f.dir / "seed-one";
  first.prefetch = publish::Prefetch::all;
  auto second = first;
  second.out_dir = f.dir / "two";
  second.seed_dir = f.dir / "seed-two";
  ASSERT_TRUE(publish::publish(first).has_value());
  ASSERT_TRUE(publish::publish(second).has_value());
  EXPECT_EQ(snapshot(f.dir / "one"), snapshot(f.dir / "two"));
  EXPECT_EQ(snapshot(f.dir / "seed-one"), snapshot(f.dir / "seed-two"));

  // A shard's bytes depend on its entries only, not on the order the map was filled in.
  Shard forward, backward;
  std::vector<std::string> paths;
  for (const auto& [rel, bytes] : f.asset_files) paths.push_back(rel);
  // The path doubles as the content here; the entries need only be distinct and the same in both
  // shards.
  for (const auto& p : paths) forward.files[p] = {content_hash(p), p.size()};
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    backward.files[*it] = {content_hash(*it), it->size()};
  }
  EXPECT_EQ(write_shard(forward), write_shard(backward));
}

// Publishing again into the same seed folder replaces the earlier seed whole: its stamp, its
// blobs (none of the earlier stamp's own left), and nothing left beside it.
TEST(Publish, SeedOfANewStampReplacesTheEarlierSeedWhole) {
  Fixture f;
  const fs::path seed_dir = f.dir / "seed";
  auto options = f.options(f.dir / "site", "a");
  options.seed_dir = seed_dir;
  ASSERT_TRUE(publish::publish(options).has_value());
  // Taken before the map entry is overwritten below; afterwards the old hash could no longer be
  // computed from the fixture.
  const std::string old_banner = content_hash(f.asset_files["ui/title banner.png"]);
  // Proves that the blob was there under this name, without which the later check for its absence
  // could pass for the wrong reason.
  ASSERT_TRUE(fs::exists(seed_dir / "blobs" / old_banner));

  f.asset_files["ui/title banner.png"] = "a new banner";
  f.write_all();
  options.stamp = "b";
  const auto summary = publish::publish(options);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  std::string reason;
  const auto seed = parse_seed(read_file(seed_dir / "seed.json"), &reason);
  ASSERT_TRUE(seed.has_value()) << reason;
  EXPECT_EQ(seed->stamp, "b");
  EXPECT_FALSE(fs::exists(seed_dir / "blobs" / old_banner));
  EXPECT_TRUE(fs::exists(seed_dir / "blobs" / content_hash("a new banner")));
  EXPECT_EQ(names_in(f.dir.path()), (std::set<std::string>{"assets", "client", "seed", "site"}));
}

// One site directory goes through five publishes, and each step builds on the last: stamp a, stamp
// b with changes, b again unchanged, b with other assets, and c with a path conflict. The last two
// are refused, and both are measured against the `before` snapshot taken after b.
TEST(Publish, NewStampReusesUnchangedShardsAndKeepsTheOldStamp) {
  Fixture f;
  const fs::path out = f.dir / "site";
  ASSERT_TRUE(publish::publish(f.options(out, "a")).has_value());
  // Kept as bytes, not as a path: stamp b shares files with stamp a, so a write in place through
  // b's name would change a as well, and only an earlier copy of the contents can show it.
  const Tree stamp_a = snapshot(out / "assets/v1/s.a");
  const auto index_a = *parse_index(read_file(out / "assets/v1/s.a/manifest/index.json"));

  // Stamp b: one asset changed, one added, one client file changed.
  f.asset_files["ui/title banner.png"] = "a new banner";
  f.asset_files["levels/9/extra.png"] = "extra";
  f.client_files["js/main.js"] = "console.log(2);";
  f.write_all();
  const auto summary = publish::publish(f.options(out, "b"));
  ASSERT_TRUE(summary.has_value()) << summary.error();
  // A set again: if both paths fell into one bucket, a single shard would change and the expected
  // count would be 1, not 2.
  const std::set<int> changed = {bucket("ui/title banner.png"), bucket("levels/9/extra.png")};
  EXPECT_EQ(summary->new_shards, changed.size());
  const auto index_b = *parse_index(read_file(out / "assets/v1/s.b/manifest/index.json"));
  for (int i = 0; i < 256; ++i) {
    if (!changed.contains(i)) {
      EXPECT_EQ(index_b.shards[i], index_a.shards[i]) << i;
    }
  }
  // Holds for a bucket that was empty under stamp a too, because its name goes from empty to a
  // hash.
  for (const int i : changed) EXPECT_NE(index_b.shards[i], index_a.shards[i]);
  // Unchanged stamped assets and shards share the earlier stamp's files.
  EXPECT_TRUE(fs::equivalent(out / "assets/v1/s.a/data/puzzles.json",
                             out / "assets/v1/s.b/data/puzzles.json"));
  // There are 44 assets by now, of which the changed and the added one are new files, so 42 are
  // linked, plus the shards of the untouched buckets. Files at the unstamped paths are not part of
  // this count.
  EXPECT_EQ(summary->linked, (f.asset_files.size() - 2) + (summary->shards - changed.size()));

  // The old stamp is untouched; the pointers and the unstamped assets are the new ones.
  EXPECT_EQ(snapshot(out / "assets/v1/s.a"), stamp_a);
  EXPECT_EQ(read_file(out / "version.json"), R"({"assets":"b"})");
  EXPECT_EQ(read_file(out / "assets/v1/ui/title banner.png"), "a new banner");
  EXPECT_EQ(read_file(out / "js/main.js"), "console.log(2);");
  const auto files = parse_files(read_file(out / "files.json"));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->files.at("js/main.js").hash, content_hash("console.log(2);"));
  EXPECT_EQ(files->build, summary->build);

  // The same stamp again with the same input: nothing written.
  const Tree before = snapshot(out);
  const auto again = publish::publish(f.options(out, "b"));
  ASSERT_TRUE(again.has_value()) << again.error();
  // Both counters have to be zero for the sum to be: neither a fresh file nor a new link is made.
  EXPECT_EQ(again->written + again->linked, 0u);
  EXPECT_EQ(snapshot(out), before);

  // The same stamp with other assets is refused, and the tree stays as it was.
  f.asset_files["empty.bin"] = "no longer empty";
  f.write_all();
  const auto refused = publish::publish(f.options(out, "b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("stamp b is already published"), std::string::npos)
      << refused.error();
  EXPECT_EQ(snapshot(out), before);

  // An asset whose path needs a directory where an earlier stamp has a file: refused, untouched.
  fs::remove(f.assets / "empty.bin");
  // Turns empty.bin from a file into a directory among the inputs. Stamp c has no folder of its
  // own yet, so the clash is at the unstamped path, where assets/v1/empty.bin is still the file
  // published with b. The file has to be removed first for the directory to take its name.
  write_file(f.assets / "empty.bin/inner.png", "x");
  const auto conflict = publish::publish(f.options(out, "c"));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_NE(conflict.error().find("is a file there"), std::string::npos) << conflict.error();
  EXPECT_EQ(snapshot(out), before);
  EXPECT_EQ(names_in(f.dir.path()), (std::set<std::string>{"assets", "client", "site"}));
}

// Runs a program; returns its exit status (-1 when it did not exit normally) and what it wrote
// to standard error.
std::pair<int, std::string> run(const std::vector<std::string>& args) {
  // Has its own directory, apart from the fixture's, so that the captured stderr.txt does not
  // appear in the snapshots the callers compare.
  TempDir dir;
  test::ChildProcess program(args, test::environment_with({}), fs::path(), dir / "stderr.txt");
  if (!program.started()) return {-1, "cannot start " + args[0]};
  const auto status = program.wait_exit(std::chrono::minutes(2));
  // Without a status from the wait, or with an abnormal end, the result is -1, which matches no
  // expected status in these tests. The file is read after the wait, when the program has finished
  // writing to it.
  return {status ? test::exit_status_of(*status).value_or(-1) : -1, read_file(dir / "stderr.txt")};
}

// Runs the real executable once per case. Faults in the inputs are expected to end with status 1,
// and command lines that lack a needed option with status 2. The message is searched for as a
// substring of standard error, so a case names only the telling part.
TEST(Publish, BadInputFailsAndLeavesNothing) {
  struct Case {
    std::string name;
    // Changes the inputs and returns the extra or replaced arguments.
    std::function<void(Fixture&, std::vector<std::string>&)> setup;
    int status;
    std::string message;
  };
  // Replaces the value that follows `flag`, or appends the pair if the flag is absent. It relies
  // on each flag it finds being followed by a value.
  const auto set = [](std::vector<std::string>& args, const std::string& flag, std::string value) {
    const auto it = std::find(args.begin(), args.end(), flag);
    if (it != args.end()) {
      *(it + 1) = std::move(value);
    } else {
      args.push_back(flag);
      args.push_back(std::move(value));
    }
  };
  // Each setup runs against a fresh fixture and a complete, valid command line, so a case changes
  // just the one thing it is about.
  const std::vector<Case> cases = {
      {"missing client directory",
       [&](Fixture& f, auto& a) { set(a, "--client", (f.dir / "nope").string()); }, 1,
       "does not exist"},
      {"asset directory is a file",
       [&](Fixture& f, auto& a) { set(a, "--assets", (f.client / "index.html").string()); }, 1,
       "is not a directory"},
      {"upper-case stamp", [&](Fixture&, auto& a) { set(a, "--stamp", "ABC"); }, 1,
       "invalid stamp \"ABC\""},
      {"empty stamp", [&](Fixture&, auto& a) { set(a, "--stamp", ""); }, 1, "invalid stamp"},
      {"17-character stamp", [&](Fixture&, auto& a) { set(a, "--stamp", "0123456789abcdefg"); }, 1,
       "invalid stamp"},
      {"client name not UTF-8",
       [](Fixture& f, auto&) { write_file(f.client / "js/bad\xFF.js", "x"); }, 1,
       "not valid UTF-8"},
      {"asset name with a line feed",
       [](Fixture& f, auto&) { write_file(f.assets / "a\nb.png", "x"); }, 1, "control character"},
      {"asset under manifest/",
       [](Fixture& f, auto&) { write_file(f.assets / "manifest/index.json", "{}"); }, 1,
       "manifest"},
      {"asset under a stamp-like folder",
       [](Fixture& f, auto&) { write_file(f.assets / "s.v2/x.png", "x"); }, 1, "reads as a stamp"},
      {"client file under api/",
       [](Fixture& f, auto&) { write_file(f.client / "api/mock.json", "{}"); }, 1, "/api/"},
      {"client file version.json",
       [](Fixture& f, auto&) { write_file(f.client / "version.json", "{}"); }, 1, "writes itself"},
      {"client file in the asset area",
       [](Fixture& f, auto&) { write_file(f.client / "assets/v1/x.png", "x"); }, 1, "asset area"},
      {"client without index.html", [](Fixture& f, auto&) { fs::remove(f.client / "index.html"); },
       1, "has no index.html"},
      {"output inside the client directory",
       [&](Fixture& f, auto& a) { set(a, "--out", (f.client / "site").string()); }, 1, "overlap"},
      {"prefetch list naming no asset",
       [&](Fixture& f, auto& a) {
         write_file(f.dir / "list.txt", "data/puzzles.json\nnot/there.png\n");
         set(a, "--seed", (f.dir / "seed").string());
         set(a, "--prefetch", (f.dir / "list.txt").string());
       },
       1, "line 2: \"not/there.png\" is not an asset"},
      {"seed over a directory that is not a seed",
       [&](Fixture& f, auto& a) {
         // A file the tool did not make: the seed folder may be replaced only if it holds a
         // seed.json, and the snapshot comparison below shows that this file survives the refusal.
         write_file(f.dir / "seed/precious.txt", "keep me");
         set(a, "--seed", (f.dir / "seed").string());
       },
       1, "holds no seed.json"},
      {"prefetch without a seed", [](Fixture&, auto& a) { a.push_back("--prefetch-all"); }, 2,
       "need --seed"},
      {"no output", [](Fixture&, auto& a) { a.resize(a.size() - 2); }, 2, "are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // --out and its value have to stay the last two arguments, because the "no output" case
    // removes them by shortening the vector by two.
    std::vector<std::string> args = {TESS_PUBLISH_EXE,
                                     "--client",
                                     f.client.string(),
                                     "--assets",
                                     f.assets.string(),
                                     "--stamp",
                                     "v1",
                                     "--out",
                                     (f.dir / "site").string()};
    c.setup(f, args);
    // Taken after setup, so the files a case adds count as inputs and not as something the tool
    // left behind.
    const Tree inputs_before = snapshot(f.dir.path());
    const auto [status, err] = run(args);
    EXPECT_EQ(status, c.status) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // No tree, no seed, no staging directory: the inputs are all there is.
    EXPECT_EQ(snapshot(f.dir.path()), inputs_before);
    // Not covered by the snapshot, which would miss an output directory created but left empty.
    // The second path is the output of the case that writes inside the client directory.
    EXPECT_FALSE(fs::exists(f.dir / "site"));
    EXPECT_FALSE(fs::exists(f.client / "site"));
  }
}

TEST(Publish, BadInputLeavesAnExistingTreeAsItWas) {
  Fixture f;
  const fs::path out = f.dir / "site";
  ASSERT_TRUE(publish::publish(f.options(out, "v1")).has_value());
  const Tree before = snapshot(out);
  // A good new file beside the bad one: the run has to fail before even this one is copied into
  // the tree.
  write_file(f.assets / "ok-but-new.png", "new");
  write_file(f.assets / "z/\x01.png", "control");
  const auto [status, err] = run({TESS_PUBLISH_EXE, "--client", f.client.string(), "--assets",
                                  f.assets.string(), "--stamp", "v2", "--out", out.string()});
  EXPECT_EQ(status, 1);
  // The doubled backslash matches a literal \x01 in the message: the control character is printed
  // escaped, not raw.
  EXPECT_NE(err.find("z/\\x01.png"), std::string::npos) << err;
  EXPECT_EQ(snapshot(out), before);
  EXPECT_EQ(names_in(f.dir.path()), (std::set<std::string>{"assets", "client", "site"}));
}

// tess-devserver as a child process on an ephemeral port; stopped with SIGTERM (Windows: ended).
class DevServer : public test::DevServer {
 public:
  // Binds only the executable; the port, the origin and the log lines the tests use come from the
  // base class.
  explicit DevServer(const fs::path& root) : test::DevServer(TESS_DEVSERVER_EXE, root) {}
};

// Checks static files, refusals, the API endpoints and the log in one server run. The score and
// report checks depend on order, because the server keeps what was posted earlier.
TEST(DevServer, ServesThePublishedTreeAndTheApi) {
  Fixture f;
  const fs::path out = f.dir / "site";
  ASSERT_TRUE(publish::publish(f.options(out, "k3x9")).has_value());
  DevServer server(out);
  ASSERT_GT(server.port(), 0);
  httplib::Client http("127.0.0.1", server.port());

  auto res = http.Get("/css/a%20b.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "body{}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/css; charset=utf-8");
  // Files outside a stamp can change under the same URL, so the client has to ask again before it
  // uses a cached copy.
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  res = http.Get("/assets/v1/s.k3x9/ui/title%20banner.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, f.asset_files["ui/title banner.png"]);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  // A stamped URL can be cached for 365 days (31536000 seconds) without asking again, because
  // publishing other assets under an existing stamp is refused.
  EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  res = http.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, f.client_files["index.html"]);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The first two targets climb from site/ to the fixture's client/index.html, a file that really
  // exists, so a server that followed them would answer 200. One hides the dots behind
  // percent-encoding, the other behind a folder. The last target is a directory and gets no
  // listing.
  for (const auto& [target, status] :
       std::vector<std::pair<std::string, int>>{{"/%2e%2e/client/index.html", 400},
                                                {"/js/../../client/index.html", 400},
                                                {"/nope.js", 404},
                                                {"/assets/v1/s.k3x9/manifest/", 404}}) {
    res = http.Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, status) << target;
  }
  res = http.Post("/index.html", "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);

  // The echoed target must come back as sent, with %20 still encoded, and the non-ASCII body must
  // pass through JSON unchanged.
  res = http.Put("/api/echo?q=a%20b", "payload \xC3\xA9", "text/x-test");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto echo = nlohmann::json::parse(res->body);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["target"], "/api/echo?q=a%20b");
  EXPECT_EQ(echo["content_type"], "text/x-test");
  EXPECT_EQ(echo["body"], "payload \xC3\xA9");

  struct Score {
    std::string body;
    int status;
    int best;  // -1: no "best" expected
  };
  // The order matters, as the lowest number of moves per level is kept: for level 1, 15 then 12
  // gives 12, and 20 leaves it at 12, while level 2 starts on its own at 30. Level 0, a missing
  // "moves" and a body that is not JSON are refused.
  for (const Score& s : std::vector<Score>{{R"({"level":1,"moves":15})", 200, 15},
                                           {R"({"level":1,"moves":12})", 200, 12},
                                           {R"({"level":1,"moves":20})", 200, 12},
                                           {R"({"level":2,"moves":30})", 200, 30},
                                           {R"({"level":0,"moves":3})", 400, -1},
                                           {R"({"level":1})", 400, -1},
                                           {"not json", 400, -1}}) {
    res = http.Post("/api/score", s.body, "application/json");
    ASSERT_TRUE(res) << s.body;
    EXPECT_EQ(res->status, s.status) << s.body;
    // A refused score has to be answered in JSON too, since parse would throw on anything else.
    const auto answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer["ok"], s.status == 200) << s.body;
    if (s.best >= 0) {
      EXPECT_EQ(answer["best"], s.best) << s.body;
    }
  }
  res = http.Get("/api/score");
  ASSERT_TRUE(res);
  const auto scores = nlohmann::json::parse(res->body);
  // The four accepted posts are all listed, including those that were not a best; the three
  // refused ones are not. The levels in "best" are strings, as JSON object keys have to be.
  EXPECT_EQ(scores["scores"].size(), 4u);
  EXPECT_EQ(scores["best"], nlohmann::json({{"1", 12}, {"2", 30}}));

  const std::string report = R"({"assets":59,"failed":0,"stamp":"k3x9","version":"0.1.4"})";
  res = http.Post("/api/loaded", report, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = http.Get("/api/loaded");
  ASSERT_TRUE(res);
  EXPECT_EQ(nlohmann::json::parse(res->body)["reports"],
            nlohmann::json::array({nlohmann::json::parse(report)}));
  res = http.Get("/api/nothing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  // One log line per request: method, target, status, bytes, milliseconds.
  const std::string line = server.wait_for_line("GET /css/a%20b.css ");
  // Cuts off the last field, the time, which differs from run to run. The 6 is the length of
  // "body{}".
  EXPECT_EQ(line.substr(0, line.rfind(' ')), "GET /css/a%20b.css 200 6") << line;
  EXPECT_TRUE(line.ends_with("ms")) << line;
  EXPECT_NE(server.wait_for_line("PUT /api/echo?q=a%20b 200 "), "");
}

// `body` undone from `coding` ("br" or "gzip"); none when it does not decode.
std::optional<std::string> decoded(const std::string& body, const std::string& coding) {
  std::string out;
  if (coding == "br") {
    // Created once and carried through the loop, as the stream's state has to survive from one
    // output chunk to the next. It is destroyed before the result is judged, so both outcomes
    // release it.
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t in_left = body.size();
    auto* in = reinterpret_cast<const uint8_t*>(body.data());
    BrotliDecoderResult result;
    do {
      uint8_t chunk[65536];
      std::size_t out_left = sizeof chunk;
      uint8_t* next = chunk;
      // The call moves `in` and `next` forward and lowers the two counts. What it leaves of
      // `out_left` is the unused part of the chunk, so the difference is what gets appended.
      result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
      out.append(reinterpret_cast<char*>(chunk), sizeof chunk - out_left);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // The whole body was offered at once, so a request for more input means it was cut short and
    // ends the loop without success. Input left over means bytes after the end of the stream; that
    // is refused as well.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
    return out;
  }
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip header and trailer only, so a
  // bare zlib stream fails. The zeroed struct above selects zlib's default allocators.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  int status;
  // Goes on while inflate makes progress. A complete stream ends with Z_STREAM_END; cut-off input
  // ends with an error code instead, because a call that can make no progress does not return
  // Z_OK.
  do {
    char chunk[65536];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (status == Z_OK);
  inflateEnd(&z);
  if (status != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
  return out;
}

// Text files go out compressed in the coding the client prefers, made once per file content:
// every answer decodes to the file's bytes as they are now, also after the file changed; ranges,
// pictures and clients that accept no coding get the bytes as they are.
TEST(DevServer, CompressesTextOnceAndFollowsChanges) {
  Fixture f;
  const fs::path out = f.dir / "site";
  ASSERT_TRUE(publish::publish(f.options(out, "k3x9")).has_value());
  std::string script;
  // The lines vary but repeat their shape, so the text shrinks well below a third. At about 44
  // bytes a line this takes some 68,000 rounds, which keeps i * 7919 near 540 million, within the
  // range of int.
  for (int i = 0; script.size() < 3'000'000; ++i) {
    script += fmt::format("function f{}(a) {{ return a * {} + {}; }}\n", i, i % 97, i * 7919 % 1013);
  }
  // Added straight to the published tree after publishing, so it is in neither files.json nor a
  // shard; the server reads it from disk all the same.
  test::write_file(out / "big.js", script);
  DevServer server(out);
  ASSERT_GT(server.port(), 0);
  httplib::Client http("127.0.0.1", server.port());
  // Otherwise httplib could undo the coding itself, and the size and decoding checks would not see
  // the body as it was sent.
  http.set_decompress(false);

  struct Case {
    std::string target, accept, range;
    std::string coding;  // expected Content-Encoding ("" for none)
    int status;
  };
  const std::vector<Case> cases = {
      {"/big.js", "gzip, deflate, br", "", "br", 200},
      {"/big.js", "gzip, deflate, br", "", "br", 200},  // the kept body
      {"/big.js", "gzip", "", "gzip", 200},
      {"/big.js", "br;q=0, gzip;q=0.5", "", "gzip", 200},
      {"/big.js", "", "", "", 200},
      {"/big.js", "br", "bytes=10-19", "", 206},
      {"/assets/v1/s.k3x9/ui/title%20banner.png", "gzip, br", "", "", 200},
  };
  // `want` is the whole plain file, also for a range. A fatal assertion in here returns from the
  // lambda only, so the cases after it still run.
  const auto check = [&](const Case& c, const std::string& want) {
    httplib::Headers headers;
    if (!c.accept.empty()) headers.emplace("Accept-Encoding", c.accept);
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = http.Get(c.target, headers);
    ASSERT_TRUE(res) << c.target << " " << c.accept;
    EXPECT_EQ(res->status, c.status) << c.target << " " << c.accept;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.coding) << c.target << " " << c.accept;
    std::string body = res->body;
    if (!c.coding.empty()) {
      // Compares the body as received, before it is decoded, so a body sent plain under a
      // compressed label fails here.
      EXPECT_LT(body.size(), want.size() / 3) << c.accept;
      auto plain = decoded(body, c.coding);
      ASSERT_TRUE(plain) << c.accept;
      body = *plain;
    }
    // "bytes=10-19" includes both ends: ten bytes from offset 10, hence substr(10, 10).
    EXPECT_EQ(body, c.range.empty() ? want : want.substr(10, 10)) << c.target << " " << c.accept;
  };
  for (const auto& c : cases) {
    check(c, c.target == "/big.js" ? script : f.asset_files["ui/title banner.png"]);
  }
  // The log shows the bytes sent: the compressed size.
  const std::string line = server.wait_for_line("GET /big.js 200 ");
  const auto bytes = std::stoul(line.substr(std::string("GET /big.js 200 ").size()));
  EXPECT_LT(bytes, script.size() / 3) << line;

  // Same length, other bytes: the next answers are the new content's.
  std::string changed = script;
  // "function" and "var zz=1" are both 8 characters long, so the size stays the same and a
  // compressed body kept by path and size alone would now be stale.
  changed.replace(0, 8, "var zz=1");
  test::write_file(out / "big.js", changed);
  // Both codings were already requested for the old content, so each has an earlier body that must
  // not be served again.
  check(cases[0], changed);
  check(cases[2], changed);
}

// The client's own fetcher against the development server: every document and file of the
// published tree arrives at the URL the client builds for it, and verifies against its hash.
TEST(DevServer, ClientFetchesAndVerifiesEveryPublishedFile) {
  Fixture f;
  const fs::path out = f.dir / "site";
  ASSERT_TRUE(publish::publish(f.options(out, "k3x9")).has_value());
  DevServer server(out);
  ASSERT_GT(server.port(), 0);
  // Declared before the net client and the store so that it outlives them; the store is opened on
  // its blocking part.
  Runtime rt(2, 2);
  auto net = Net::create(server.origin());
  ASSERT_TRUE(net.has_value()) << net.error();
  auto store = Store::open(f.dir / "data", rt.blocking());
  ASSERT_TRUE(store.has_value());
  const auto fetch = [&](const std::string& path) -> std::string {
    const auto body = rt.block_on((*net)->fetch_file(path));
    // The streamed text is evaluated only if the check fails, so error() is not called on a
    // successful result. A failure is recorded and an empty string returned, which lets the
    // remaining files still be tried.
    EXPECT_TRUE(body.has_value()) << path << ": " << body.error().text();
    return body.has_value() ? *body : std::string();
  };
  // Fetches, verifies against `hash` and stores.
  const auto fetch_verified = [&](const std::string& path, const std::string& hash) {
    const std::string body = fetch(path);
    EXPECT_EQ(content_hash(body), hash) << path;
    const auto put = rt.block_on((*store)->put(body));
    // The store works out the hash on its own, so this confirms that its result, the manifest's
    // entry and content_hash agree. The test on has_value() has to come first, as *put needs a
    // value.
    EXPECT_TRUE(put.has_value() && *put == hash) << path;
  };

  const auto document = [&](const std::string& path) -> std::string {
    // The two top-level documents, files.json and version.json, come this way with a limit of
    // eight seconds; the index, the shards and the files go through fetch_file.
    const auto body = rt.block_on((*net)->fetch_document(path, std::chrono::seconds(8)));
    EXPECT_TRUE(body.has_value()) << path << ": " << body.error().text();
    return body.has_value() ? *body : std::string();
  };
  const auto files = parse_files(document("/files.json"));
  ASSERT_TRUE(files.has_value());
  for (const auto& [rel, entry] : files->files) fetch_verified(server_path(rel), entry.hash);

  const auto version = nlohmann::json::parse(document("/version.json"), nullptr, false);
  ASSERT_EQ(version["assets"], "k3x9");
  const std::string base = "/assets/v1/s.k3x9";
  const auto index = parse_index(fetch(base + "/manifest/index.json"));
  ASSERT_TRUE(index.has_value());
  std::size_t assets = 0;
  for (const std::string& name : index->shards) {
    if (name.empty()) continue;
    const std::string doc = fetch(base + "/manifest/" + name + ".json");
    // The shard's name came from the index, so a match ties the fetched document to the index
    // before its entries are used.
    EXPECT_EQ(content_hash(doc), name);
    const auto shard = parse_shard(doc);
    ASSERT_TRUE(shard.has_value());
    for (const auto& [rel, entry] : shard->files) {
      fetch_verified(base + server_path(rel), entry.hash);
      // The same entry has to verify at the unstamped URL as well, which shows that both copies
      // are served with identical bytes.
      fetch_verified("/assets/v1" + server_path(rel), entry.hash);
      EXPECT_TRUE((*store)->has(entry.hash));
      ++assets;
    }
  }
  // Counts paths, not contents, so dup.png counts separately and the total is 43. It also keeps
  // the test from passing on an index whose shard names are all empty, where the loop would check
  // nothing.
  EXPECT_EQ(assets, f.asset_files.size());
}

}  // namespace
}  // namespace tess

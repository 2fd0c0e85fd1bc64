/*
 * Runs cache collections over data directories built on disk and checks which files are left. A
 * test writes the records that decide what is live (client.json, the stamp file, the recorded
 * previous build or stamp, manifest copies), then live_set() reads them and collect_cache()
 * removes what that set and the file's age or process do not protect. The directory is the only
 * link between these steps, so the records must be in place before live_set() is called. Further
 * tests cover the mark that says a collection is due, the report line, and collections racing with
 * real downloads.
 */
#include "cache/collect.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/disk.h"
#include "base/logger.h"
#include "child_process.h"
#include "data_audit.h"
#include "data_dir.h"
#include "game/assets.h"
#include "game/protocol.h"
#include "game_content.h"
#include "game_server.h"
#include "net/net.h"
#include "published_manifest.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DataDir;
using test::PublishedManifest;

// Names files by their position in the list: {shared, b2} becomes file0.js and file1.js. The
// recorded size is 1 whatever the blob's real length, so the tests using it rely on the hashes
// alone.
Files build_of(std::string id, const std::vector<std::string>& hashes) {
  Files files{std::move(id), {}};
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    files.files[fmt::format("file{}.js", i)] = FileEntry{hashes[i], 1};
  }
  return files;
}

// Three builds and three stamps, the seed, URL-cache entries of every kind and leftovers: after
// one collection exactly the live ones are left.
TEST(Collect, KeepsWhatIsLiveAndRemovesTheRest) {
  DataDir d;
  const auto& dirs = d.dirs();
  const std::string shared = d.blob("shared by every build");
  const std::string b0 = d.blob("only in build 0");
  const std::string b1 = d.blob("only in build 1");
  const std::string b2 = d.blob("only in build 2");
  // client.json makes b2 the current build and the switch record makes b1 the previous one. b0 is
  // recorded nowhere, so its blob has nothing to keep it.
  d.write(dirs.client_json, *write_files(build_of("b2", {shared, b2})));
  record_build_switch(dirs, build_of("b1", {shared, b1}));

  const std::string a_all = d.blob("asset in every stamp");
  const std::string a1 = d.blob("asset of stamp s1");
  const std::string a2 = d.blob("asset of stamp s2");
  const std::string a3 = d.blob("asset of stamp s3");
  const std::string seeded = d.blob("asset the seed ships");
  const std::string stray = d.blob("named by nothing");
  const std::string writing = d.blob("being written now");
  // Nothing names this blob, just like the stray one. Its recent time is the only thing that can
  // save it.
  d.young(dirs.blobs / writing.substr(0, 2) / writing);
  // a_all is named by s1 too, so it must survive the end of s1 through s2 and s3, while a1, named
  // by s1 alone, goes.
  auto m1 = d.manifest("s1", {{"all.png", a_all}, {"one.png", a1}});
  auto m2 = d.manifest("s2", {{"all.png", a_all}, {"two.png", a2}});
  auto m3 = d.manifest("s3", {{"all.png", a_all}, {"three.png", a3}});
  // s3 is current and s2 previous. s1 is left only in its manifest copies and its URL-cache entry,
  // which are not enough to keep it.
  d.write(dirs.stamp_file, "s3");
  record_stamp_switch(dirs, "s2");
  // The legacy entry is expected to live as long as s2 does: kept while the live stamps are s3 and
  // s2, gone once they are s4 and s3.
  d.write(dirs.urlcache_since, "s2");

  const fs::path url_s1 = d.url_entry("s1", "extra.json");
  const fs::path url_s2 = d.url_entry("s2", "extra.json");
  const fs::path url_s3 = d.url_entry("s3", "extra.json");
  const fs::path url_none = d.url_entry("", "extra.json");
  const fs::path url_legacy = d.url_entry("s2", "legacy.json", /*legacy=*/true);
  const fs::path orphan_record = urlcache_stamp_record(dirs.urlcache / std::string(32, 'a'));
  // The record names the live stamp s3, so the missing entry beside it is the only reason for its
  // removal.
  d.write(orphan_record, "s3");
  const fs::path url_tmp_old = dirs.urlcache / (std::string(32, 'b') + ".tmp");
  d.write(url_tmp_old, "partial");
  // Same kind of name and same content as the old leftover. Neither name carries a process id, so
  // age alone has to tell them apart.
  const fs::path url_tmp_young = dirs.urlcache / (std::string(32, 'c') + ".tmp");
  d.write(url_tmp_young, "partial");
  d.young(url_tmp_young);
  const fs::path store_tmp = dirs.store_tmp / "leftover.123";
  d.write(store_tmp, "left by a dead process");
  // Lies in a blob folder under a name that is not a hash. The collection must leave such files
  // alone, even though nothing names them.
  const fs::path not_a_blob = dirs.blobs / "ab" / "notes.txt";
  d.write(not_a_blob, "not ours");

  // No stamp names this asset. It is live only through the seed, so passing an empty Seed would
  // lose it.
  Seed seed;
  seed.files["seeded.png"] = seeded;
  const CollectReport report = collect_cache(dirs, live_set(dirs, seed));

  // A blob lies in a folder named by the first two characters of its hash.
  const auto blob_path = [&](const std::string& hash) {
    return dirs.blobs / hash.substr(0, 2) / hash;
  };
  struct Case {
    std::string what;
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {"file of the current build", blob_path(b2), true},
      {"file of the previous build", blob_path(b1), true},
      {"file shared by the builds", blob_path(shared), true},
      {"file of an older build", blob_path(b0), false},
      {"asset of every stamp", blob_path(a_all), true},
      {"asset of the current stamp", blob_path(a3), true},
      {"asset of the previous stamp", blob_path(a2), true},
      {"asset of an older stamp", blob_path(a1), false},
      {"asset the seed names", blob_path(seeded), true},
      {"blob named by nothing", blob_path(stray), false},
      {"blob being written now", blob_path(writing), true},
      {"file in the store that is not a blob", not_a_blob, true},
      {"leftover in store/tmp (the store's own)", store_tmp, true},
      {"index copy of the current stamp", dirs.manifests / "index-s3.json", true},
      {"index copy of the previous stamp", dirs.manifests / "index-s2.json", true},
      {"index copy of an older stamp", dirs.manifests / "index-s1.json", false},
      {"shard copy of the current stamp", dirs.shards / (m3.shard_for("three.png") + ".json"),
       true},
      {"shard copy of the previous stamp", dirs.shards / (m2.shard_for("two.png") + ".json"), true},
      {"shard copy of an older stamp", dirs.shards / (m1.shard_for("one.png") + ".json"), false},
      {"URL-cache entry of the current stamp", url_s3, true},
      {"its stamp record", urlcache_stamp_record(url_s3), true},
      {"URL-cache entry of the previous stamp", url_s2, true},
      {"URL-cache entry of an older stamp", url_s1, false},
      {"its stamp record, after it", urlcache_stamp_record(url_s1), false},
      {"URL-cache entry without a stamp", url_none, false},
      {"earlier version's entry, its stamp still live", url_legacy, true},
      {"stamp record without its entry", orphan_record, false},
      {"old URL-cache leftover", url_tmp_old, false},
      {"URL-cache file being written now", url_tmp_young, true},
  };
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.what;
  EXPECT_GT(report.removed.files, 0u);
  EXPECT_GT(report.kept.files, 0u);

  // Two stamps later the earlier version's entries go too; a second collection finds nothing.
  record_stamp_switch(dirs, "s3");
  // s4 has no index copy in this directory, yet the URL-cache entries of s2 must still go: the
  // stamp names alone are enough to decide about them.
  d.write(dirs.stamp_file, "s4");
  (void)collect_cache(dirs, live_set(dirs, seed));
  EXPECT_FALSE(fs::exists(url_legacy));
  EXPECT_FALSE(fs::exists(url_s2));
  EXPECT_TRUE(fs::exists(url_s3));
  EXPECT_EQ(collect_cache(dirs, live_set(dirs, seed)).removed.files, 0u);
}

TEST(Collect, IsDueAfterASwitchUntilACollectionHasFinished) {
  DataDir d;
  const auto& dirs = d.dirs();
  EXPECT_FALSE(collection_due(dirs));
  // With nothing due there is nothing to begin, and the call must not create a mark of its own.
  EXPECT_FALSE(begin_due_collection(dirs));
  // A first switch, with no previous stamp, makes a collection due as well.
  record_stamp_switch(dirs, std::nullopt);
  EXPECT_TRUE(collection_due(dirs));
  ASSERT_TRUE(begin_due_collection(dirs));
  // Killed here: still due at the next start.
  EXPECT_TRUE(collection_due(dirs));
  // A switch while it runs makes another one due after it.
  record_build_switch(dirs, build_of("b1", {}));
  (void)collect_cache(dirs, live_set(dirs, Seed{}));
  // Finishing clears only what was due when the collection began. The build switch came after
  // that, so its mark must outlast this collection.
  EXPECT_TRUE(collection_due(dirs));
  // This begin takes up the later switch, which lets the next finished collection clear the mark
  // for good.
  ASSERT_TRUE(begin_due_collection(dirs));
  (void)collect_cache(dirs, live_set(dirs, Seed{}));
  EXPECT_FALSE(collection_due(dirs));
}

TEST(Collect, ReportLineNamesSizesInMegabytesAndGigabytes) {
  CollectReport report;
  // Units are decimal: 3,400,000 bytes / 1,000,000 gives 3.4 MB, and 1,250,000,000 / 1,000,000,000
  // gives 1.25 GB. Binary units would give other figures.
  report.removed = Tally{12, 3'400'000};
  report.kept = Tally{2000, 1'250'000'000};
  EXPECT_EQ(collection_line(report),
            "cache: removed 12 files, freed 3.4 MB; kept 2000 files, 1.25 GB");
}

// The real asset cache on a real game server, four stamps: collections run over and over while
// the page loads the current stamp's assets, blobs are stored and the stamp switches. Every answer
// is right, and once the page has asked for them, the current stamp's assets are all there.
TEST(Collect, DownloadsAndASwitchDuringCollectionsNeverGiveWrongBytes) {
  Runtime rt{2};
  test::GameServer server;
  DataDir d;
  const auto& dirs = d.dirs();
  constexpr int kAssets = 60;
  std::map<std::string, std::map<std::string, Bytes>> content;  // stamp -> path -> bytes
  for (int s = 1; s <= 4; ++s) {
    const std::string stamp = fmt::format("s{}", s);
    std::map<std::string, std::string> hashes;
    // The seed of the random bytes decides what changes. Asset 3 uses 1003 in s1 and 2003 in s2,
    // so it differs, while asset 4 uses 4 in each stamp and shares one blob. That makes 20
    // changing assets and 40 shared ones.
    for (int i = 0; i < kAssets; ++i) {
      const std::string path = fmt::format("a/{}.bin", i);
      // A third of the assets change with every stamp.
      Bytes bytes = test::random_bytes(2000 + i, i % 3 == 0 ? 1000 * s + i : i);
      hashes[path] = content_hash(bytes);
      server.serve(test::asset_url(stamp, path), test::Reply::ok(bytes));
      // Moved last, because the hash and the server's reply above still read these bytes.
      content[stamp][path] = std::move(bytes);
    }
    PublishedManifest::build(stamp, hashes).serve(server);
  }
  NetOptions net_options;
  net_options.retry_pauses = {1ms, 1ms, 1ms};
  auto net = Net::create(server.origin(), net_options);
  ASSERT_TRUE(net);
  // The store lies inside the directory the collections sweep, so both work on the same blobs.
  auto store = Store::open(dirs.data / "store", rt.blocking());
  ASSERT_TRUE(store);
  auto assets =
      std::make_shared<Assets>(AssetsPaths{dirs.manifests, dirs.stamp_file, dirs.urlcache},
                               std::nullopt, *net, *store, rt.blocking());

  std::atomic<int> wrong{0};
  // Loads the stamp's assets one after another and compares them with the published bytes. An
  // answer that is not found counts as wrong too, so a removed blob has to be fetched again
  // unnoticed by the caller.
  auto load = [&](const std::string& stamp) {
    for (const auto& [path, bytes] : content[stamp]) {
      auto result = rt.block_on(assets->get_asset(path, stamp, AssetMode::kForeground));
      if (result.kind != AssetResult::Kind::kFound || result.bytes != bytes) ++wrong;
    }
  };
  // Going through the stamps in order leaves s1's own versions of the changing assets behind,
  // which gives the collections something to remove.
  for (const char* stamp : {"s1", "s2", "s3"}) {
    rt.block_on(assets->set_stamp(stamp));
    load(stamp);
  }

  std::atomic<bool> done{false};
  std::atomic<int> collections{0};
  std::thread collector([&] {
    CollectOptions options;
    options.writing_now = 0ms;  // the harshest: nothing is protected by its age
    // The live set is read anew on each pass, so passes follow the stamp switch, and one may have
    // read its set just before the switch.
    while (!done) {
      (void)collect_cache(dirs, live_set(dirs, Seed{}), options);
      ++collections;
    }
  });
  for (int round = 0; round < 3; ++round) load("s3");
  rt.block_on(assets->set_stamp("s4"));  // the switch, in the middle of collections
  for (int round = 0; round < 3; ++round) load("s4");
  done = true;
  // Joined before the locals the thread refers to are checked, so no collection is still changing
  // the directory below.
  collector.join();
  // Without at least one finished collection the loads would have raced with nothing.
  EXPECT_GT(collections.load(), 0);
  EXPECT_EQ(wrong.load(), 0);

  // Taken before the last collection, which runs alone and with the default options, so that the
  // check after it can tell what had been stored.
  const auto stored_before = test::stored_blobs(dirs.data);
  (void)collect_cache(dirs, live_set(dirs, Seed{}));
  EXPECT_EQ(test::missing_live_files(dirs.data, stored_before), std::vector<std::string>{});
  // Fetches again whatever the racing collections took away, so the loop below can demand each s4
  // asset in the store.
  load("s4");
  for (const auto& [path, bytes] : content["s4"]) {
    EXPECT_TRUE((*store)->has(content_hash(bytes))) << path;
  }
  // s1's own assets are gone; everything on disk is sound and nothing live is missing.
  EXPECT_FALSE((*store)->has(content_hash(content["s1"]["a/0.bin"])));
  EXPECT_EQ(test::audit_data_directory(dirs.data), std::vector<std::string>{});
  EXPECT_EQ(wrong.load(), 0);
}

// A record the collection cannot read keeps everything of its kind: nothing of the current stamp
// (s2) or the previous one (s1) is removed, and one Warn line says why.
TEST(Collect, IncompleteRecordsKeepEverythingTheyCouldNeed) {
  struct Case {
    std::string what;
    // Gets the published s2 manifest because a shard copy's file name must be looked up by asset
    // path. The index and stamp files have names known beforehand.
    std::function<void(DataDir&, const PublishedManifest& current)> damage;
  };
  const Case cases[] = {
      {"a shard copy of the current stamp cut short",
       [](DataDir& d, const PublishedManifest& current) {
         const fs::path copy = d.dirs().shards / (current.shard_for("two.png") + ".json");
         const std::string text = test::read_file(copy);
         // Half the text leaves a file that exists but cannot be read as a whole, a different case
         // from a missing one.
         d.write(copy, text.substr(0, text.size() / 2));
       }},
      {"the index copy of the current stamp missing",
       [](DataDir& d, const PublishedManifest&) {
         fs::remove(d.dirs().manifests / "index-s2.json");
       }},
      {"the index copy of the current stamp cut short",
       [](DataDir& d, const PublishedManifest&) {
         d.write(d.dirs().manifests / "index-s2.json", "{\"format\":1,\"sta");
       }},
      {"stamp.txt empty after a power cut",
       [](DataDir& d, const PublishedManifest&) { d.write(d.dirs().stamp_file, ""); }},
      {"stamp.txt holding no stamp",
       [](DataDir& d, const PublishedManifest&) { d.write(d.dirs().stamp_file, "s2\x01\xff"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataDir d;
    const auto& dirs = d.dirs();
    const std::string a1 = d.blob("asset of s1");
    const std::string a2 = d.blob("asset of s2");
    d.manifest("s1", {{"one.png", a1}});
    const PublishedManifest current = d.manifest("s2", {{"two.png", a2}});
    d.write(dirs.stamp_file, "s2");
    // Both stamps are live, so each path in the list below must stay. Only the damage could make
    // the collection think otherwise.
    record_stamp_switch(dirs, "s1");
    const fs::path url_s1 = d.url_entry("s1", "extra.json");
    const fs::path url_s2 = d.url_entry("s2", "extra.json");
    std::vector<fs::path> needed{dirs.blobs / a1.substr(0, 2) / a1,
                                 dirs.blobs / a2.substr(0, 2) / a2,
                                 dirs.manifests / "index-s1.json",
                                 url_s1,
                                 url_s2};
    // Shard names come from the manifests, so they are listed from disk, before the damage is
    // done.
    for (const auto& file : fs::directory_iterator(dirs.shards)) needed.push_back(file.path());
    c.damage(d, current);
    // The damage may itself delete a file, as with the missing index copy. Such a path is dropped
    // here, or the collection would be blamed for it.
    needed.erase(std::remove_if(needed.begin(), needed.end(),
                                [](const fs::path& p) { return !fs::exists(p); }),
                 needed.end());

    // Capturing starts before live_set() is called, so a warning from reading the records counts
    // as well as one from the removal.
    logger::Capture capture;
    (void)collect_cache(dirs, live_set(dirs, Seed{}));
    for (const auto& path : needed) EXPECT_TRUE(fs::exists(path)) << path;
    const auto warned = capture.starting_with("cache: cannot tell what is still needed");
    // Must stop the test on failure, since front() on an empty list is undefined.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned.front().level, logger::Level::Warn);
  }
}

// Temporary files: those of a process that no longer runs are leftovers and go (in the URL cache,
// and beside blobs, where a write across file systems or a collection leaves them); this
// process's own are downloads and writes under way and stay, whatever their age.
TEST(Collect, SweepsLeftoversOfEndedProcessesButNotFilesInUse) {
  DataDir d;
  const auto& dirs = d.dirs();
  const long ended = static_cast<long>(test::ended_process_id());
  // Without the id of a process that has ended, the two cases built on it would prove nothing.
  ASSERT_NE(ended, 0);
  const long self = static_cast<long>(test::this_process_id());
  // The temporary names below are made of a hash, a process id and a number, with .tmp added in
  // the URL cache.
  const std::string entry = content_hash("|slow.bin");
  const std::string blob = content_hash("a blob being written");
  struct Case {
    std::string what;
    fs::path path;
    bool young;
    bool kept;
  };
  // The first two files differ only in the process id and neither is marked young, so the id alone
  // must decide between keeping and removing.
  const Case cases[] = {
      {"this process's URL-cache download, quiet for an hour",
       dirs.urlcache / fmt::format("{}.{}.7.tmp", entry, self), false, true},
      {"an ended process's URL-cache download",
       dirs.urlcache / fmt::format("{}.{}.7.tmp", entry, ended), false, false},
      {"an ended process's write beside the blobs",
       dirs.blobs / blob.substr(0, 2) / fmt::format("{}.{}.3", blob, ended), false, false},
      {"this process's write beside the blobs, under way",
       dirs.blobs / blob.substr(0, 2) / fmt::format("{}.{}.4", blob, self), true, true},
  };
  for (const Case& c : cases) {
    d.write(c.path, "partial");
    if (c.young) d.young(c.path);
  }
  (void)collect_cache(dirs, live_set(dirs, Seed{}));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.what;
}

}  // namespace
}  // namespace tess

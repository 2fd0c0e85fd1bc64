// The asset cache against the scripted game server, a real blob store and a real URL-cache
// directory: which hash an asset is expected to have, where it is fetched from, what is kept on
// disk, single downloads under concurrency, failures, and the current stamp.
#include "game/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/core.h>

#include "game_server.h"
#include "base/logger.h"
#include "published_manifest.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logger::Level;
using test::asset_url;
using test::GameServer;
using test::PublishedManifest;
using test::Reply;

// A loopback address, so that the tests of an unreachable server do not depend on any outside
// network.
constexpr std::string_view kUnreachable = "http://127.0.0.1:1";

AssetResult found(Bytes bytes) {
  return AssetResult{AssetResult::Kind::kFound, std::move(bytes)};
}
const AssetResult kNotFound{AssetResult::Kind::kNotFound, {}};
const AssetResult kFailed{AssetResult::Kind::kFailed, {}};

// Every regular file below `dir`.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

// Has to follow the wording of the program's warning. A test that expects no such line would pass
// with any wording, so the tests that expect two are the ones that notice a change.
std::string mismatch_line(std::string_view path) {
  return fmt::format("assets: {} does not match the manifest", path);
}

// prefetch_asset with a result, so that it can be waited for.
Task<bool> prefetch(std::shared_ptr<Assets> assets, std::string stamp, std::string path) {
  // The arguments are taken by value because the coroutine may still run after its caller's
  // expression has ended; the shared pointer keeps the Assets alive until then.
  co_await assets->prefetch_asset(std::move(stamp), std::move(path));
  co_return true;
}

// GoogleTest builds a new fixture for each test, so each starts with its own server, folders and
// empty store. A test scripts the server's replies, makes an Assets with make(), asks through
// get() and then looks at the requests the server saw, the blobs in the store and the files in the
// URL cache.
class AssetsTest : public ::testing::Test {
 protected:
  AssetsTest() {
    fs::create_directories(manifests_ / "shards");
    // files_under() throws on a folder that does not exist, so this one is made up front even for
    // tests that expect it to stay empty.
    fs::create_directories(urlcache_);
    store_ = open_store();
  }

  // Each call opens a new Store on the same folder, which is how a test plays a later run of the
  // program. Failure is thrown because the ASSERT macros work only in functions that return void.
  std::shared_ptr<Store> open_store() {
    auto store = Store::open(dir_ / "store", rt_.blocking());
    if (!store) throw std::runtime_error(store.error().message());
    return *store;
  }

  // An Assets object as a fresh start of the program would make it.
  std::shared_ptr<Assets> make(std::optional<std::string> stamp = {}, std::string origin = {},
                               std::shared_ptr<Store> store = {}) {
    // An empty origin stands for the scripted server and a null store for the fixture's own, so a
    // test names only what it changes.
    NetOptions options;
    // Pauses of a millisecond keep the cases that go through the retries quick.
    options.retry_pauses = {1ms, 1ms, 1ms};
    auto net = Net::create(origin.empty() ? server_.origin() : origin, options);
    if (!net) throw std::runtime_error(net.error());
    // Keeps the client of the latest make(), so that tests can read its active(). An Assets made
    // earlier holds on to its own client.
    net_ = *net;
    return std::make_shared<Assets>(AssetsPaths{manifests_, stamp_file_, urlcache_},
                                    std::move(stamp), net_, store ? store : store_, rt_.blocking());
  }

  AssetResult get(Assets& assets, std::string path, std::optional<std::string> stamp,
                  AssetMode mode = AssetMode::kForeground) {
    return rt_.block_on(assets.get_asset(std::move(path), std::move(stamp), mode));
  }
  void seed(Assets& assets, std::map<std::string, std::string> table) {
    rt_.block_on(assets.set_seed_table(std::move(table)));
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
  void put(std::string_view bytes) { ASSERT_TRUE(rt_.block_on(put_hash(store_, bytes))); }
  // The coroutine holds a mere view of the bytes; put() keeps them valid by blocking until it has
  // finished.
  static Task<bool> put_hash(std::shared_ptr<Store> store, std::string_view bytes) {
    auto hash = co_await store->put(bytes);
    co_return hash.has_value();
  }

  std::size_t requests_for(std::string_view url) { return server_.requests_for(url).size(); }
  // An entry's file is named by the hash of its key text, which is the stamp, a bar and the path,
  // as in "abc|u.png".
  fs::path url_file(std::string_view key_text) { return urlcache_ / content_hash(key_text); }

  // The order of the members matters. They are destroyed from the last to the first, so the client
  // and the store go before the folder and the server, and the runtime whose pool they use goes
  // last. The paths are built from dir_ and have to follow it.
  Runtime rt_{2};
  GameServer server_;
  test::TempDir dir_;
  fs::path manifests_ = dir_ / "assets" / "manifests";
  fs::path urlcache_ = dir_ / "assets" / "urlcache";
  fs::path stamp_file_ = dir_ / "assets" / "stamp.txt";
  std::shared_ptr<Store> store_;
  std::shared_ptr<Net> net_;
};

TEST_F(AssetsTest, ManySimultaneousRequestsForOneMissingAssetMakeOneDownload) {
  const Bytes listed_bytes = test::random_bytes(300'000, 1);
  const Bytes unlisted_bytes = test::random_bytes(200'000, 2);
  PublishedManifest::build("abc", {{"big/listed.bin", content_hash(listed_bytes)}}).serve(server_);
  // Slow answers, so that every request arrives while the download is in progress.
  server_.serve(asset_url("abc", "big/listed.bin"), Reply::ok(listed_bytes).after(200ms));
  server_.serve(asset_url("abc", "big/unlisted.bin"), Reply::ok(unlisted_bytes).after(200ms));
  auto assets = make();

  struct Case {
    std::string path;
    Bytes bytes;
    fs::path kept;
  };
  // The cases cover both places an asset can be kept: a listed one in the store under its hash, an
  // unlisted one in the URL cache under its key text.
  const Case cases[] = {
      {"big/listed.bin", listed_bytes, store_->blob_path(content_hash(listed_bytes))},
      {"big/unlisted.bin", unlisted_bytes, url_file("abc|big/unlisted.bin")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::shared_ptr<SharedResult<AssetResult>>> running;
    for (int i = 0; i < 40; ++i) {
      // All 40 tasks are started before the first is waited for. Waiting inside this loop would
      // run them one after another, and the single request would then only show that the cache
      // works.
      running.push_back(spawn_shared(
          rt_.executor(), assets->get_asset(c.path, std::string("abc"), AssetMode::kForeground)));
    }
    for (auto& r : running) {
      auto got = rt_.block_on(r->wait());
      ASSERT_TRUE(got.has_value());
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies, hundreds of
      // thousands of bytes, on a failure.
      EXPECT_TRUE(*got == found(c.bytes));
    }
    EXPECT_EQ(requests_for(asset_url("abc", c.path)), 1u);
    EXPECT_EQ(test::read_file(c.kept), c.bytes);
  }
}

TEST_F(AssetsTest, ListedAssetIsDownloadedOnceThenServedFromTheStoreAlsoInALaterRun) {
  const std::string path = "textures/a.png";
  const Bytes bytes = test::random_bytes(5000, 3);
  PublishedManifest::build("abc", {{path, content_hash(bytes)}}).serve(server_);
  server_.serve(asset_url("abc", path), Reply::ok(bytes));
  {
    auto assets = make();
    EXPECT_EQ(get(*assets, path, "abc"), found(bytes));
    // Spelled out to pin the form of the path on the wire independently of asset_url().
    EXPECT_EQ(server_.requests_for("/assets/v1/s.abc/textures/a.png").size(), 1u);
    EXPECT_TRUE(store_->has(content_hash(bytes)));
    EXPECT_EQ(get(*assets, path, "abc"), found(bytes));
    EXPECT_EQ(requests_for(asset_url("abc", path)), 1u);
  }
  // A later run, with a store that has verified nothing yet and no server to ask.
  const auto requests = server_.requests().size();
  auto later = make({}, std::string(kUnreachable), open_store());
  // There is no seed table and the URL cache is empty, so this succeeds only if the first run also
  // kept the manifest on disk: without the listed hash there is no way to find the blob.
  EXPECT_EQ(get(*later, path, "abc"), found(bytes));
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_TRUE(files_under(urlcache_).empty());
}

TEST_F(AssetsTest, RequestWithoutAStampUsesTheCurrentStamp) {
  const Bytes listed = "listed bytes", unlisted = "unlisted bytes";
  PublishedManifest::build("abc", {{"l.png", content_hash(listed)}}).serve(server_);
  server_.serve(asset_url("abc", "l.png"), Reply::ok(listed));
  server_.serve(asset_url("abc", "u.png"), Reply::ok(unlisted));
  auto assets = make("abc");

  EXPECT_EQ(get(*assets, "l.png", std::nullopt), found(listed));
  EXPECT_EQ(get(*assets, "u.png", std::nullopt), found(unlisted));
  EXPECT_EQ(requests_for("/assets/v1/s.abc/l.png"), 1u);
  EXPECT_EQ(requests_for("/assets/v1/s.abc/u.png"), 1u);
  EXPECT_TRUE(store_->has(content_hash(listed)));
  EXPECT_EQ(test::read_file(url_file("abc|u.png")), unlisted);

  // The same assets asked for with the stamp are the same cache entries.
  const auto requests = server_.requests().size();
  EXPECT_EQ(get(*assets, "l.png", "abc"), found(listed));
  EXPECT_EQ(get(*assets, "u.png", "abc"), found(unlisted));
  // Counts requests of every kind, so the manifest must not be fetched again either.
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(AssetsTest, AssetTheManifestDoesNotListGoesToTheUrlCacheWhateverTheSeedSays) {
  const std::string path = "textures/a.png";
  const Bytes server_bytes = "from the server", seed_bytes = "shipped with the program";
  // This manifest can be read and lacks the path, which is a definite answer. The seed table
  // decides only when the manifest cannot be had.
  PublishedManifest::build("abc", {{"other.png", content_hash("x")}}).serve(server_);
  server_.serve(asset_url("abc", path), Reply::ok(server_bytes));
  // With the seed's blob already in the store, a lookup that wrongly followed the seed would
  // return these bytes without any request, and the checks below would fail.
  put(seed_bytes);
  auto assets = make();
  seed(*assets, {{path, content_hash(seed_bytes)}});

  EXPECT_EQ(get(*assets, path, "abc"), found(server_bytes));
  EXPECT_EQ(requests_for(asset_url("abc", path)), 1u);
  // The entry and the record of its stamp, which the cache collection reads.
  auto kept = files_under(urlcache_);
  // Directory iteration has no fixed order.
  std::sort(kept.begin(), kept.end());
  // The names are written out instead of computed with url_file(), so that a change to the key
  // text or the hash, which would orphan the entries players already have, fails here.
  EXPECT_EQ(kept, (std::vector<fs::path>{urlcache_ / "4ee513fd1d7f2cb032578ec877f48a09",
                                         urlcache_ / "4ee513fd1d7f2cb032578ec877f48a09.stamp"}));
  EXPECT_EQ(test::read_file(urlcache_ / "4ee513fd1d7f2cb032578ec877f48a09"), server_bytes);
  EXPECT_EQ(test::read_file(urlcache_ / "4ee513fd1d7f2cb032578ec877f48a09.stamp"), "abc");

  // The second request has to be answered from the URL cache, so the count stays at one.
  EXPECT_EQ(get(*assets, path, "abc"), found(server_bytes));
  EXPECT_EQ(requests_for(asset_url("abc", path)), 1u);
}

TEST_F(AssetsTest, UnresolvedManifestFallsBackToTheSeedTable) {
  // No manifest for abc on the server: every lookup is unresolved.
  const Bytes stored = "seeded and stored", missing = "seeded, not stored yet",
              other = "not seeded";
  put(stored);
  server_.serve(asset_url("abc", "seeded-missing.png"), Reply::ok(missing));
  server_.serve(asset_url("abc", "unseeded.png"), Reply::ok(other));
  auto assets = make();
  seed(*assets,
       {{"seeded.png", content_hash(stored)}, {"seeded-missing.png", content_hash(missing)}});

  struct Case {
    std::string path;
    Bytes bytes;
    std::size_t downloads;
    fs::path kept;
  };
  // A seeded hash whose blob is stored needs no download. A seeded hash without a blob takes one,
  // and the result goes to the store. With no hash known from anywhere, the download goes to the
  // URL cache.
  const Case cases[] = {
      {"seeded.png", stored, 0, store_->blob_path(content_hash(stored))},
      {"seeded-missing.png", missing, 1, store_->blob_path(content_hash(missing))},
      {"unseeded.png", other, 1, url_file("abc|unseeded.png")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(*assets, c.path, "abc"), found(c.bytes)) << c.path;
    // Only the asset's own URL is counted; the failed manifest lookups reach the server as well.
    EXPECT_EQ(requests_for(asset_url("abc", c.path)), c.downloads) << c.path;
    EXPECT_EQ(test::read_file(c.kept), c.bytes) << c.path;
  }
  EXPECT_EQ(files_under(urlcache_).size(), 2u);  // the entry and its stamp record
}

TEST_F(AssetsTest, WithNoStampAtAllTheSeedAndTheStamplessKeyAreUsed) {
  const Bytes seeded = "seeded", unseeded = "unseeded";
  // Without a stamp the URL has no stamp segment: "/assets/v1/textures/b.png" where stamp abc
  // would give "/assets/v1/s.abc/textures/b.png".
  server_.serve("/assets/v1/textures/b.png", Reply::ok(seeded));
  server_.serve("/assets/v1/textures/a.png", Reply::ok(unseeded));
  auto assets = make();
  seed(*assets, {{"textures/b.png", content_hash(seeded)}});

  EXPECT_EQ(get(*assets, "textures/b.png", std::nullopt), found(seeded));
  EXPECT_TRUE(store_->has(content_hash(seeded)));
  EXPECT_EQ(get(*assets, "textures/a.png", std::nullopt), found(unseeded));
  // The stampless entry has a file of its own, apart from the one that the same path gets under
  // stamp abc further down.
  EXPECT_EQ(test::read_file(urlcache_ / "8c950a9c1702c5daa9cd8ff6db25a2b0"), unseeded);
  EXPECT_EQ(get(*assets, "textures/a.png", std::nullopt), found(unseeded));
  EXPECT_EQ(requests_for("/assets/v1/textures/b.png"), 1u);
  EXPECT_EQ(requests_for("/assets/v1/textures/a.png"), 1u);
  // No stamp: no manifest was asked for.
  EXPECT_EQ(server_.requests().size(), 2u);

  // Once a stamp is current, stampless requests use its key texts.
  rt_.block_on(assets->set_stamp("abc"));
  server_.serve(asset_url("abc", "textures/a.png"), Reply::ok("abc's a"));
  // The body differs from the stampless one, so an answer from the old entry would be noticed.
  EXPECT_EQ(get(*assets, "textures/a.png", std::nullopt), found("abc's a"));
  EXPECT_EQ(test::read_file(urlcache_ / "4ee513fd1d7f2cb032578ec877f48a09"), "abc's a");
  // Switching to a stamp adds an entry and leaves the stampless one as it was.
  EXPECT_EQ(test::read_file(urlcache_ / "8c950a9c1702c5daa9cd8ff6db25a2b0"), unseeded);
}

TEST_F(AssetsTest, FailedDownloadIsNotFoundOrFailedLeavesNoFileAndIsNotRemembered) {
  const Bytes listed = "listed", unlisted = "unlisted";
  auto published = PublishedManifest::build("abc", {{"l.png", content_hash(listed)}});
  published.serve(server_);
  // With copies on disk the manifest resolves even when the server cannot be reached, so l.png
  // counts as listed in each case.
  published.write_copies(manifests_);
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // none: the server cannot be reached
    AssetResult want;
  };
  // 404 and 410 are answers about the asset itself and give kNotFound. A 502 or a failed
  // connection says nothing about whether it exists and gives kFailed.
  const Case cases[] = {
      {"404", Reply::status(404, "not here"), kNotFound},
      {"410", Reply::status(410), kNotFound},
      {"502 after retries", Reply::status(502), kFailed},
      {"unreachable", std::nullopt, kFailed},
  };
  for (const auto& c : cases) {
    for (const auto& [path, bytes] : {std::pair{"l.png", listed}, std::pair{"u.png", unlisted}}) {
      SCOPED_TRACE(c.name + " " + path);
      std::shared_ptr<Assets> assets;
      if (c.reply) {
        server_.serve(asset_url("abc", path), *c.reply);
        assets = make();
      } else {
        assets = make({}, std::string(kUnreachable));
      }
      EXPECT_EQ(get(*assets, path, "abc"), c.want);
      EXPECT_TRUE(files_under(urlcache_).empty());
      // This takes in the store's temporary folder too, so a partly written file would also be
      // found.
      EXPECT_TRUE(files_under(dir_ / "store").empty());

      // The next request tries again.
      server_.serve(asset_url("abc", path), Reply::ok(bytes));
      // Where the server did reply, the same Assets is asked again, which shows that it kept no
      // memory of the failure. The unreachable origin is fixed in its client, so that case needs a
      // new object.
      if (!c.reply) assets = make();
      EXPECT_EQ(get(*assets, path, "abc"), found(bytes));
      // The successful request has just cached the asset, and a cached copy would answer the next
      // case without asking the server. Both places are emptied and the store is opened anew on
      // the bare folder.
      fs::remove_all(urlcache_);
      fs::create_directories(urlcache_);
      fs::remove_all(dir_ / "store");
      store_ = open_store();
    }
  }
}

TEST_F(AssetsTest, BodyThatDoesNotMatchIsServedNotStoredAndWarnedEveryTime) {
  const Bytes expected = "what the manifest describes", actual = "what the server sends";
  PublishedManifest::build("abc", {{"m.png", content_hash(expected)}}).serve(server_);
  server_.serve(asset_url("abc", "m.png"), Reply::ok(actual));
  server_.serve(asset_url("abc", "s.png"), Reply::ok(actual));
  auto assets = make();
  // An upper-case hash can never match: unresolved assets with such a seed entry behave alike.
  auto upper = content_hash(actual);
  // The cast is needed because std::toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  seed(*assets, {{"s.png", upper}});
  // Takes the place of the index served above, so that stamp abc no longer resolves and s.png gets
  // its hash from the seed table.
  server_.serve("/assets/v1/s.abc/manifest/index.json", Reply::status(404));
  PublishedManifest::build("def", {{"m.png", content_hash(expected)}}).serve(server_);
  server_.serve(asset_url("def", "m.png"), Reply::ok(actual));

  struct Case {
    std::string stamp, path;
  };
  const Case cases[] = {{"def", "m.png"}, {"abc", "s.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp + " " + c.path);
    logger::Capture log;
    // Nothing keeps the body, so the second request downloads and warns again: two requests and
    // two warnings. The capture is made anew for each case and holds only that case's lines.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(get(*assets, c.path, c.stamp), found(actual));
    EXPECT_EQ(requests_for(asset_url(c.stamp, c.path)), 2u);
    EXPECT_EQ(log.count(Level::Warn, logger::kAssets, mismatch_line(c.path)), 2u);
    EXPECT_TRUE(files_under(dir_ / "store").empty());
    EXPECT_TRUE(files_under(urlcache_).empty());
  }
}

// Assets larger than a download keeps in memory: written to the disk as they arrive, stored (or
// kept in the URL cache) from that file and served from it; one that does not match is served
// but not stored; nothing is left in the temporary folders.
TEST_F(AssetsTest, LargeAssetsGoFromTheNetworkToTheDiskAndAreServedFromTheirFile) {
  // 5 << 20 is 5,242,880 bytes. The test means something only while this is more than a download
  // keeps in memory; if that limit is raised, these sizes have to grow with it.
  const Bytes big = test::random_bytes(5 << 20, 21), chunked = test::random_bytes(5 << 20, 22),
              other = test::random_bytes(5 << 20, 23), unlisted = test::random_bytes(5 << 20, 24),
              fresh = test::random_bytes(5 << 20, 25);
  PublishedManifest::build("abc", {{"big.bin", content_hash(big)},
                                   {"chunked.bin", content_hash(chunked)},
                                   {"wrong.bin", content_hash("what the manifest describes")},
                                   {"fresh.bin", content_hash(fresh)}})
      .serve(server_);
  server_.serve(asset_url("abc", "big.bin"), Reply::ok(big));
  // Arrives as 80 pieces of 65,536 bytes, so the file has to be put together from many writes.
  server_.serve(asset_url("abc", "chunked.bin"), Reply::ok(chunked).in_pieces(64 << 10, 0ms));
  server_.serve(asset_url("abc", "wrong.bin"), Reply::ok(other));
  server_.serve(asset_url("abc", "unlisted.bin"), Reply::ok(unlisted));
  server_.serve(asset_url("abc", "fresh.bin"), Reply::ok(fresh));
  auto assets = make();
  // Asks for an open file in place of the bytes, which get() does not do.
  auto as_file = [&](std::string path) {
    return rt_.block_on(
        assets->get_asset(std::move(path), "abc", AssetMode::kForeground, AssetBody::kOpenFile));
  };
  // A missing file or a short read gives a marker text that cannot equal a 5 MiB body, so the
  // comparison fails without a null file being used.
  auto body_of = [](const AssetResult& r) {
    if (!r.file) return Bytes("(not a file)");
    Bytes bytes(r.file->size(), '\0');
    if (r.file->read_at(0, bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size())) {
      return Bytes("(short read)");
    }
    return bytes;
  };

  struct Case {
    std::string path;
    const Bytes* body;
    std::size_t downloads;  // after two requests
  };
  // wrong.bin is downloaded twice because a body that does not match is never stored. unlisted.bin
  // has no hash to be checked against, so its first download is kept and answers the second
  // request.
  const Case cases[] = {
      {"big.bin", &big, 1},
      {"chunked.bin", &chunked, 1},
      {"wrong.bin", &other, 2},
      {"unlisted.bin", &unlisted, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    logger::Capture log;
    for (int i = 0; i < 2; ++i) {
      auto r = as_file(c.path);
      EXPECT_EQ(r.kind, AssetResult::Kind::kFound);
      // The body comes as a file alone, with no second copy of it in memory.
      EXPECT_TRUE(r.bytes.empty());
      EXPECT_TRUE(body_of(r) == *c.body);
    }
    EXPECT_EQ(requests_for(asset_url("abc", c.path)), c.downloads);
    EXPECT_EQ(log.count(Level::Warn, logger::kAssets, mismatch_line(c.path)),
              c.path == "wrong.bin" ? 2u : 0u);
  }
  EXPECT_TRUE(store_->has(content_hash(big)));
  EXPECT_TRUE(store_->has(content_hash(chunked)));
  EXPECT_FALSE(store_->has(content_hash(other)));
  EXPECT_TRUE(test::read_file(url_file("abc|unlisted.bin")) == unlisted);
  // Whoever wants the bytes themselves still gets them, from the store or from the download.
  EXPECT_EQ(get(*assets, "big.bin", "abc"), found(big));
  // fresh.bin has not been asked for before, so this covers a download too large for memory whose
  // caller still wants the bytes.
  EXPECT_EQ(get(*assets, "fresh.bin", "abc"), found(fresh));
  EXPECT_TRUE(store_->has(content_hash(fresh)));
  EXPECT_TRUE(files_under(dir_ / "store" / "tmp").empty());
  for (const auto& file : files_under(urlcache_)) EXPECT_NE(file.extension(), ".tmp") << file;
  EXPECT_EQ(files_under(urlcache_).size(), 2u);  // the entry and the record of its stamp
}

TEST_F(AssetsTest, DamagedBlobIsDownloadedAgainInTheSameRequest) {
  const Bytes bytes = test::random_bytes(4000, 9);
  PublishedManifest::build("abc", {{"d.png", content_hash(bytes)}}).serve(server_);
  server_.serve(asset_url("abc", "d.png"), Reply::ok(bytes));
  auto assets = make();
  EXPECT_EQ(get(*assets, "d.png", "abc"), found(bytes));
  // The blob is overwritten after this run has stored and served it, so the damage has to be
  // noticed on a later read and not just when a blob is first used.
  test::write_file(store_->blob_path(content_hash(bytes)), "damaged");

  logger::Capture log;
  EXPECT_EQ(get(*assets, "d.png", "abc"), found(bytes));
  // One request for the first download and one for the repair; the caller sees only the good
  // bytes.
  EXPECT_EQ(requests_for(asset_url("abc", "d.png")), 2u);
  EXPECT_EQ(test::read_file(store_->blob_path(content_hash(bytes))), bytes);
  EXPECT_EQ(log.starting_with("store: ").size(), 1u);
}

TEST_F(AssetsTest, PathWithASpaceIsEncodedOnlyOnTheWire) {
  const Bytes listed = "listed", unlisted = "unlisted";
  PublishedManifest::build("abc", {{"ui/a b.png", content_hash(listed)}}).serve(server_);
  // The encoded paths are written out, so a request with a bare space, or one encoded twice, would
  // not find its reply.
  server_.serve("/assets/v1/s.abc/ui/a%20b.png", Reply::ok(listed));
  server_.serve("/assets/v1/s.abc/ui/c%20d.png", Reply::ok(unlisted));
  auto assets = make();
  EXPECT_EQ(get(*assets, "ui/a b.png", "abc"), found(listed));
  EXPECT_EQ(get(*assets, "ui/c d.png", "abc"), found(unlisted));
  EXPECT_EQ(requests_for("/assets/v1/s.abc/ui/a%20b.png"), 1u);
  EXPECT_EQ(requests_for("/assets/v1/s.abc/ui/c%20d.png"), 1u);
  EXPECT_TRUE(store_->has(content_hash(listed)));
  // The key text keeps the space, as the path in the manifest does. Encoding it there would give
  // the entry another file name.
  EXPECT_EQ(test::read_file(url_file("abc|ui/c d.png")), unlisted);
}

TEST_F(AssetsTest, PrefetchDownloadsOnlyWhatIsMissingAndInTheBackground) {
  const Bytes stored = "stored", missing = test::random_bytes(20'000, 4), unlisted = "unlisted";
  auto published = PublishedManifest::build(
      "abc", {{"stored.png", content_hash(stored)}, {"missing.png", content_hash(missing)}});
  // The manifest is only on disk and not served, so the request counts in this test are about the
  // assets alone.
  published.write_copies(manifests_);
  put(stored);
  auto assets = make();

  rt_.block_on(assets->prefetch_asset("abc", "stored.png"));
  // The blob is in the store already, so the prefetch must not ask the server for anything.
  EXPECT_TRUE(server_.requests().empty());

  // A background download is not foreground activity of the fetcher.
  server_.serve(asset_url("abc", "missing.png"), Reply::ok(missing).after(300ms));
  auto running = spawn_shared(rt_.executor(), prefetch(assets, "abc", "missing.png"));
  // Once the request has arrived, its delayed reply keeps the download in progress while active()
  // is read. Reading it earlier could give 0 simply because nothing had started.
  ASSERT_TRUE(server_.wait_for_requests(1, 5s));
  EXPECT_EQ(net_->active(), 0u);
  // A task that ended without a result counts as false here and fails the check.
  EXPECT_TRUE(rt_.block_on(running->wait()).value_or(false));
  EXPECT_EQ(test::read_file(store_->blob_path(content_hash(missing))), missing);

  server_.serve(asset_url("abc", "unlisted.png"), Reply::ok(unlisted));
  rt_.block_on(assets->prefetch_asset("abc", "unlisted.png"));
  EXPECT_EQ(test::read_file(url_file("abc|unlisted.png")), unlisted);
  // One request each for missing.png and unlisted.png, none for stored.png.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(AssetsTest, ForegroundDownloadCountsAsActivity) {
  server_.serve(asset_url("abc", "f.png"), Reply::ok("f").after(300ms));
  auto assets = make();
  seed(*assets, {{"f.png", content_hash("f")}});
  // Leaves the manifest unresolved, so the expected hash comes from the seed table.
  server_.serve("/assets/v1/s.abc/manifest/index.json", Reply::status(404));
  auto running = spawn_shared(
      rt_.executor(), assets->get_asset("f.png", std::string("abc"), AssetMode::kForeground));
  // After one request the task could still be at its manifest lookup. Once the second has arrived,
  // the reply's 300 ms delay holds the asset's download open while active() is read.
  ASSERT_TRUE(server_.wait_for_requests(2, 5s));  // the index, then the asset
  EXPECT_EQ(net_->active(), 1u);
  EXPECT_EQ(rt_.block_on(running->wait()), found("f"));
}

TEST_F(AssetsTest, SetStampChangesOnlyToANewValidStampAndWritesOnlyThen) {
  auto assets = make("abc");
  auto current = [&] { return rt_.block_on(assets->current_stamp()); };
  struct Case {
    std::string text;
    std::string current_after;
    std::optional<std::string> file_after;  // none: no stamp file
  };
  // The rows run in order on one object, and each expects the state that the rows before it left.
  // No stamp file may appear until "def", the first stamp that is both valid and new.
  const Case cases[] = {
      {"abc", "abc", std::nullopt},  // the current stamp again: nothing is written
      {"ABC", "abc", std::nullopt},
      {"", "abc", std::nullopt},
      {"abcdefghijklmnopq", "abc", std::nullopt},  // 17 characters
      {"ab.c", "abc", std::nullopt},
      {"abc ", "abc", std::nullopt},
      {"def", "def", "def"},
      {"0123456789abcdef", "0123456789abcdef", "0123456789abcdef"},  // 16 characters
  };
  for (const auto& c : cases) {
    rt_.block_on(assets->set_stamp(c.text));
    EXPECT_EQ(current(), c.current_after) << '"' << c.text << '"';
    if (c.file_after) {
      // The file holds the bare stamp, without a line end.
      EXPECT_EQ(test::read_file(stamp_file_), *c.file_after) << c.text;
    } else {
      EXPECT_FALSE(fs::exists(stamp_file_)) << c.text;
    }
  }
  // Setting the current stamp again leaves the file alone.
  test::write_file(stamp_file_, "left alone");
  rt_.block_on(assets->set_stamp("0123456789abcdef"));
  // The text differs from the stamp on purpose: had the file held the stamp itself, writing it
  // again would go unnoticed.
  EXPECT_EQ(test::read_file(stamp_file_), "left alone");

  auto fresh = make();
  // An Assets made without a stamp starts with none, although a stamp file with other text is
  // there. The first valid stamp then replaces that text.
  EXPECT_EQ(rt_.block_on(fresh->current_stamp()), std::nullopt);
  rt_.block_on(fresh->set_stamp("xyz"));
  EXPECT_EQ(rt_.block_on(fresh->current_stamp()), "xyz");
  EXPECT_EQ(test::read_file(stamp_file_), "xyz");
}

// A game that loads new assets all day and switches stamp daily: the download locks, manifest
// load locks and per-stamp records do not pile up, while each missing asset is still fetched
// once however many requests want it at the same time.
TEST_F(AssetsTest, TablesStayBoundedOverManyAssetsAndStampSwitches) {
  auto assets = make();
  constexpr int kDays = 6, kAssets = 30, kAsking = 3;
  for (int day = 0; day < kDays; ++day) {
    const std::string stamp = fmt::format("day{}", day);
    std::map<std::string, std::string> listed;
    std::map<std::string, Bytes> bytes;
    for (int i = 0; i < kAssets; ++i) {
      const std::string path = fmt::format("level{}/tile{}.bin", day, i);
      // day * 100 + i differs for each asset as long as kAssets is at most 100 (day 2, tile 5
      // gives 205). Two assets with the same bytes would share a hash, and the store could answer
      // for the second without a request.
      bytes[path] = test::random_bytes(2000 + i, day * 100 + i);
      // Every third asset is missing from the manifest: it goes to the URL cache.
      if (i % 3 != 0) listed[path] = content_hash(bytes[path]);
      server_.serve(asset_url(stamp, path), Reply::ok(bytes[path]).after(20ms));
    }
    PublishedManifest::build(stamp, listed).serve(server_);
    // The requests below carry no stamp and use the current one, so the switch comes after the
    // day's files and manifest are being served.
    rt_.block_on(assets->set_stamp(stamp));

    std::vector<std::shared_ptr<SharedResult<AssetResult>>> running;
    // Each round asks for all 30 assets before the next begins, so the requests for one asset are
    // 30 tasks apart, and 90 tasks are started before any is waited for.
    for (int k = 0; k < kAsking; ++k) {
      for (const auto& [path, body] : bytes) {
        running.push_back(spawn_shared(
            rt_.executor(), assets->get_asset(path, std::nullopt, AssetMode::kForeground)));
      }
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
      auto result = rt_.block_on(running[i]->wait());
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->kind, AssetResult::Kind::kFound);
    }
    for (const auto& [path, body] : bytes) {
      // Three tasks wanted each asset, yet the server may have seen only one request for it.
      EXPECT_EQ(requests_for(asset_url(stamp, path)), 1u) << path;
    }
    // A page of an older release still asks for its own stamp now and then.
    if (day > 1) {
      // Two days back is neither the current stamp nor the one before it: on day 5 this asks for
      // day3. tile1 is one of the listed assets, since 1 % 3 is not 0.
      const std::string old = fmt::format("day{}", day - 2);
      EXPECT_EQ(get(*assets, fmt::format("level{}/tile1.bin", day - 2), old).kind,
                AssetResult::Kind::kFound);
    }

    // Read once all requests have ended, so any lock still in a table would be a leftover. By day
    // 5 six stamps have been in use; if records were never dropped, the count would be 6 and break
    // the limit of 3.
    const auto sizes = rt_.block_on(assets->table_sizes());
    EXPECT_EQ(sizes.download_locks, 0u) << stamp;
    EXPECT_EQ(sizes.manifest.load_locks, 0u) << stamp;
    // Today's and yesterday's, and the older stamp asked for since the switch.
    EXPECT_LE(sizes.manifest.index_records, 3u) << stamp;
  }
}

}  // namespace
}  // namespace tess

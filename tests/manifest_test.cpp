// Manifest lookups against the scripted game server and a real manifests directory: outcomes,
// index and shard loads from local copies and from the server, what is remembered, what is
// logged, the shard cache bound and single-flight loads.
#include "game/manifest.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "game_server.h"
#include "base/logger.h"
#include "published_manifest.h"
#include "store/store.h"
#include "test_support.h"
#include "record_checks.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logger::Level;
using test::GameServer;
using test::PublishedManifest;
using test::Reply;

// Nothing is expected to listen on this loopback port, so each request fails. Tests combine it
// with an empty log to show that no request was tried.
constexpr std::string_view kUnreachable = "http://127.0.0.1:1";

// The `n`th of the names "asset{i}.png" whose bucket is `b`.
std::string path_in_bucket(int b, int n = 0) {
  // n counts down only on a match, because && skips the decrement otherwise; n = 0 gives the first
  // match. The bucket must lie in 0 to 255, or the search finds nothing and does not end.
  for (int i = 0;; ++i) {
    auto path = fmt::format("asset{}.png", i);
    if (bucket(path) == b && n-- == 0) return path;
  }
}

Lookup listed(std::string hash) {
  return Lookup{LookupKind::kListed, std::move(hash)};
}
// An empty bucket or a shard without the path gives the first answer; a failed load, an unusable
// index or a malformed shard name gives the second.
const Lookup kNotListed{LookupKind::kNotListed, {}};
const Lookup kUnresolved{LookupKind::kUnresolved, {}};

class ManifestTest : public ::testing::Test {
 protected:
  // The members below are already initialized when this body runs, so manifests_ can be used here.
  ManifestTest() { fs::create_directories(manifests_ / "shards"); }

  // Each call builds a Manifest with nothing in memory over the same directory, which is how the
  // tests play a later run of the program. An empty origin selects the scripted server. The pauses
  // of 1 ms keep the three retries but make them quick.
  std::unique_ptr<Manifest> make(ManifestOptions options = {}, std::string origin = {}) {
    NetOptions net_options;
    net_options.retry_pauses = {1ms, 1ms, 1ms};
    auto net = Net::create(origin.empty() ? server_.origin() : origin, net_options);
    // Throws because the ASSERT macros of GoogleTest work only in functions that return void.
    if (!net) throw std::runtime_error(net.error());
    return std::make_unique<Manifest>(manifests_, *net, rt_.blocking(), options);
  }
  std::unique_ptr<Manifest> make_offline() { return make({}, std::string(kUnreachable)); }

  Lookup lookup(Manifest& m, std::string stamp, std::string path) {
    return rt_.block_on(m.lookup_asset(std::move(stamp), std::move(path)));
  }
  // Counts since the start of the test, not since the last Manifest was made, so tests that loop
  // over cases compare with an earlier count or use a new stamp for each case.
  std::size_t requests_for(std::string_view url) { return server_.requests_for(url).size(); }
  // Index copies are named by stamp, e.g. index-abc.json, while shard copies are named by their
  // content hash alone, so stamps can share a shard file.
  fs::path index_copy(std::string_view stamp) {
    return manifests_ / fmt::format("index-{}.json", stamp);
  }
  fs::path shard_copy(std::string_view name) {
    return manifests_ / "shards" / (std::string(name) + ".json");
  }

  // Declared first and so destroyed last, after the server and the directory. manifests_ is built
  // from dir_ and has to stay below it.
  Runtime rt_{2};
  GameServer server_;
  test::TempDir dir_;
  fs::path manifests_ = dir_ / "manifests";
};

// Four assets in three buckets; bucket 7 is listed in the index under a name that is no hash.
struct Fixture {
  // The order of these members matters: files reads the listed paths, and the lambda that builds
  // published reads files.
  std::string listed_a = path_in_bucket(44);  // shares its shard with listed_b
  std::string listed_b = path_in_bucket(44, 1);
  std::string unlisted_in_shard = path_in_bucket(44, 2);
  std::string listed_c = path_in_bucket(200);
  std::string in_empty_bucket = path_in_bucket(3);
  std::string in_malformed_bucket = path_in_bucket(7);
  std::map<std::string, std::string> files = {
      {listed_a, content_hash("a")}, {listed_b, content_hash("b")}, {listed_c, content_hash("c")}};
  PublishedManifest published = [this] {
    auto p = PublishedManifest::build("abc", files);
    Index index = p.index;
    // Has the length of a hash but uses capital letters. Such an entry makes lookups in its bucket
    // unresolved, whereas an empty entry means that the bucket holds no files.
    index.shards[7] = "0123456789ABCDEF0123456789ABCDEF";
    p.set_index(std::move(index));
    return p;
  }();
};

TEST_F(ManifestTest, AnswersFromTheServerLoadingOnlyWhatTheLookupNeeds) {
  Fixture f;
  f.published.serve(server_);
  auto m = make();
  struct Case {
    std::string path;
    Lookup want;
  };
  // The first three paths are all in bucket 44 and need one shard between them. The last three are
  // settled by the index entry alone, so the six lookups cost two requests.
  const Case cases[] = {
      {f.listed_a, listed(content_hash("a"))}, {f.listed_b, listed(content_hash("b"))},
      {f.unlisted_in_shard, kNotListed},       {f.in_empty_bucket, kNotListed},
      {f.in_malformed_bucket, kUnresolved},    {"", kNotListed},  // bucket 197, empty
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(*m, "abc", c.path), c.want) << c.path;

  EXPECT_EQ(requests_for(f.published.index_url()), 1u);
  EXPECT_EQ(requests_for(f.published.shard_url(f.published.shard_for(f.listed_a))), 1u);
  // Nothing else was asked for: not the shard of listed_c, nothing for empty or malformed entries.
  EXPECT_EQ(server_.requests().size(), 2u);

  EXPECT_EQ(lookup(*m, "abc", f.listed_c), listed(content_hash("c")));
  // Only the shard of bucket 200 was added; the index came from memory.
  EXPECT_EQ(server_.requests().size(), 3u);

  // The local copies are the server's bytes exactly.
  EXPECT_EQ(test::read_file(index_copy("abc")), f.published.index_document);
  // Can check each published shard because the lookups above have loaded both of them, the one of
  // bucket 44 and the one of bucket 200.
  for (const auto& [name, document] : f.published.shards) {
    EXPECT_EQ(test::read_file(shard_copy(name)), document);
  }
}

TEST_F(ManifestTest, PathsAreComparedExactlyAsGiven) {
  const std::string path = "ui/a b.png";
  auto published = PublishedManifest::build("abc", {{path, content_hash("x")}});
  published.serve(server_);
  auto m = make();
  EXPECT_EQ(lookup(*m, "abc", path), listed(content_hash("x")));
  // One variant each for percent-encoding, a doubled space, capital letters and a leading slash.
  // None may be normalized to the listed path.
  for (std::string other : {"ui/a%20b.png", "ui/a  b.png", "UI/a b.png", "/ui/a b.png"}) {
    auto got = lookup(*m, "abc", other);
    EXPECT_NE(got.kind, LookupKind::kListed) << other;
  }
}

TEST_F(ManifestTest, UnusableIndexGivesUnresolvedAndIsKeptWhenItCameFromTheServer) {
  struct Case {
    std::string stamp;
    std::uint32_t format;
    std::size_t shards;
  };
  // A usable index has format 1 and 256 shards; each case breaks just one of the two. The stamps
  // differ so that no case sees the memory or the copy of another.
  const Case cases[] = {{"s255", 1, 255}, {"s257", 1, 257}, {"f2", 2, 256}};
  auto m = make();
  for (const auto& c : cases) {
    auto published = PublishedManifest::build(c.stamp, {{"a", content_hash("a")}});
    Index index = published.index;
    index.format = c.format;
    // Cuts off the last entry or appends an empty one. The entry for "a", in bucket 44, survives,
    // so the lookup has a shard name at hand and must still not ask for it.
    index.shards.resize(c.shards);
    published.set_index(index);
    published.serve(server_);

    EXPECT_EQ(lookup(*m, c.stamp, "a"), kUnresolved) << c.stamp;
    // The document parses and names the right stamp, so it is stored although it cannot be used;
    // asking again would bring the same answer.
    EXPECT_EQ(test::read_file(index_copy(c.stamp)), published.index_document) << c.stamp;
    EXPECT_EQ(lookup(*m, c.stamp, "b"), kUnresolved) << c.stamp;
    EXPECT_EQ(requests_for(published.index_url()), 1u) << c.stamp;
    EXPECT_EQ(requests_for(published.shard_url(published.shard_for("a"))), 0u) << c.stamp;
  }

  // A later run takes the same answer from the copy and does not ask the server.
  logger::Capture log;
  // A request to the unreachable origin would log a warning, so the empty log proves that the
  // copies alone gave the answers.
  auto offline = make_offline();
  for (const auto& c : cases) EXPECT_EQ(lookup(*offline, c.stamp, "a"), kUnresolved) << c.stamp;
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ManifestTest, MissingIndexIsRememberedForAWhileThenAskedForAgain) {
  logger::Capture log;
  // The sleeps of 500 ms below are chosen to outlast this span; a longer memory here needs longer
  // sleeps.
  auto m = make({.missing_index_memory = 400ms});
  const std::string url = "/assets/v1/s.abc/manifest/index.json";
  EXPECT_EQ(lookup(*m, "abc", "a"), kUnresolved);
  EXPECT_EQ(lookup(*m, "abc", "b"), kUnresolved);
  // The second lookup used another path but the same stamp: what is remembered is the absence of
  // the index, not the answer for one path.
  EXPECT_EQ(requests_for(url), 1u);
  EXPECT_EQ(log.count(Level::Info, logger::kManifest, "no asset manifest for stamp abc"), 1u);

  std::this_thread::sleep_for(500ms);
  auto published = PublishedManifest::build("abc", {{"a", content_hash("a")}});
  published.serve(server_);
  EXPECT_EQ(lookup(*m, "abc", "a"), listed(content_hash("a")));
  EXPECT_EQ(requests_for(url), 2u);

  // A loaded index is kept for good, however long ago it was loaded.
  std::this_thread::sleep_for(500ms);
  // By now the 400 ms have passed again. The request count stays at 2 because the time limit
  // applies to absent indexes only.
  EXPECT_EQ(lookup(*m, "abc", "a"), listed(content_hash("a")));
  EXPECT_EQ(requests_for(url), 2u);
}

// Uses the default options and pins down only that the memory lasts longer than 1.1 seconds, not
// its exact length.
TEST_F(ManifestTest, DefaultMemoryOfAMissingIndexOutlastsAnImmediateSecondLookup) {
  auto m = make();
  EXPECT_EQ(lookup(*m, "abc", "a"), kUnresolved);
  std::this_thread::sleep_for(1100ms);  // past any rounding to whole seconds
  EXPECT_EQ(lookup(*m, "abc", "a"), kUnresolved);
  EXPECT_EQ(requests_for("/assets/v1/s.abc/manifest/index.json"), 1u);
}

TEST_F(ManifestTest, IndexThatCannotBeHadIsLoggedByKindAndLeavesNoCopy) {
  const std::string url = "/assets/v1/s.abc/manifest/index.json";
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // none: the server cannot be reached
    // None together with a reply means that nothing may be logged. None without a reply means that
    // the error text depends on the system, so only its level and beginning are checked.
    std::optional<logger::Record> logged;
  };
  const Case cases[] = {
      {"404", Reply::status(404),
       logger::Record{Level::Info, std::string(logger::kManifest),
                      "no asset manifest for stamp abc"}},
      {"502 after retries", Reply::status(502),
       logger::Record{Level::Warn, std::string(logger::kManifest),
                      "asset manifest for abc: " + url + ": HTTP 502"}},
      {"not JSON", Reply::ok("<html>"), std::nullopt},
      {"repeated key", Reply::ok(R"({"format":1,"format":1,"stamp":"abc","shards":[]})"),
       std::nullopt},
      {"unreachable", std::nullopt, std::nullopt},
  };
  // Each case needs a new Manifest, since the previous one would remember that the index was
  // absent and not ask for it again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture log;
    std::unique_ptr<Manifest> m;
    if (c.reply) {
      server_.serve(url, *c.reply);
      m = make();
    } else {
      m = make_offline();
    }
    EXPECT_EQ(lookup(*m, "abc", "a"), kUnresolved);
    EXPECT_FALSE(fs::exists(index_copy("abc")));
    auto records = log.records();
    if (c.logged) {
      EXPECT_EQ(records, std::vector<logger::Record>{*c.logged});
    } else if (c.reply) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::Warn);
      // rfind with position 0 tries only the start of the string, so this is a test for the
      // prefix.
      EXPECT_EQ(records[0].message.rfind("asset manifest for abc: " + url + ": ", 0), 0u)
          << records[0].message;
    }
  }
}

TEST_F(ManifestTest, IndexNamingAnotherStampGivesNotListedAndTheStampIsRemembered) {
  logger::Capture log;
  auto other = PublishedManifest::build("xyz", {{"a", content_hash("a")}});
  // Serves a well-formed index for xyz under the address of abc. Parsing succeeds, and only the
  // stamp inside the document gives the mismatch away.
  server_.serve("/assets/v1/s.abc/manifest/index.json", Reply::ok(other.index_document));
  auto m = make({.missing_index_memory = 200ms});
  // This differs from an index that cannot be loaded, which gives unresolved. The second lookup
  // falls within the 200 ms memory, so the warning appears once.
  EXPECT_EQ(lookup(*m, "abc", "a"), kNotListed);
  EXPECT_EQ(lookup(*m, "abc", "anything"), kNotListed);
  EXPECT_EQ(log.count(Level::Warn, logger::kManifest,
                      "asset manifest on the server is not for stamp abc"),
            1u);
  EXPECT_FALSE(fs::exists(index_copy("abc")));

  // Remembered after the missing index has expired and the server has no index at all...
  std::this_thread::sleep_for(300ms);
  server_.serve("/assets/v1/s.abc/manifest/index.json", Reply::status(404));
  EXPECT_EQ(lookup(*m, "abc", "a"), kNotListed);
  // The count shows that the server was asked again and answered 404. A plain 404 would give
  // unresolved, so the answer above comes from the remembered stamp.
  EXPECT_EQ(requests_for("/assets/v1/s.abc/manifest/index.json"), 2u);
  // ...until a usable index for the stamp arrives.
  std::this_thread::sleep_for(300ms);
  PublishedManifest::build("abc", {{"a", content_hash("a")}}).serve(server_);
  EXPECT_EQ(lookup(*m, "abc", "a"), listed(content_hash("a")));
}

TEST_F(ManifestTest, ValidLocalCopiesAnswerWithoutTheServer) {
  Fixture f;
  f.published.write_copies(manifests_);
  logger::Capture log;
  auto m = make_offline();
  EXPECT_EQ(lookup(*m, "abc", f.listed_a), listed(content_hash("a")));
  EXPECT_EQ(lookup(*m, "abc", f.listed_c), listed(content_hash("c")));
  EXPECT_EQ(lookup(*m, "abc", f.unlisted_in_shard), kNotListed);
  EXPECT_EQ(lookup(*m, "abc", f.in_empty_bucket), kNotListed);
  // The malformed entry is recognized without a request, as the empty log below confirms.
  EXPECT_EQ(lookup(*m, "abc", f.in_malformed_bucket), kUnresolved);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ManifestTest, OfflineLookupsAnswerAsTheyDidOnline) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i)
    files[fmt::format("tiles/{}.png", i)] = content_hash(fmt::format("{}", i));
  auto published = PublishedManifest::build("v2", files);
  published.serve(server_);
  std::vector<std::string> paths;
  for (int i = 0; i < 320; ++i) paths.push_back(fmt::format("tiles/{}.png", i));  // 20 unlisted

  std::vector<Lookup> online;
  {
    auto m = make();
    for (const auto& p : paths) online.push_back(lookup(*m, "v2", p));
  }
  // Guards the comparison below: without these two checks it would also pass if each lookup had
  // failed alike, online and offline.
  EXPECT_EQ(online[5], listed(files["tiles/5.png"]));
  EXPECT_EQ(online[310].kind, LookupKind::kNotListed);

  logger::Capture log;
  auto offline = make_offline();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(lookup(*offline, "v2", paths[i]), online[i]) << paths[i];
  }
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ManifestTest, DamagedLocalCopiesAreReplacedFromTheServer) {
  Fixture f;
  f.published.serve(server_);
  const std::string shard = f.published.shard_for(f.listed_a);
  struct Case {
    std::string name;
    fs::path file;
    Bytes damaged;
    std::string url;
    Bytes original;
  };
  // Changing one bit keeps the length, so only the content hash can reveal the damage.
  Bytes flipped = f.published.shards.at(shard);
  flipped[flipped.size() / 2] ^= 1;
  // A valid index stored in the file for abc. The stamp inside the document decides, not the name
  // of the file.
  auto other_stamp = PublishedManifest::build("xyz", f.files);
  const Case cases[] = {
      {"shard with a changed byte", shard_copy(shard), flipped, f.published.shard_url(shard),
       f.published.shards.at(shard)},
      {"empty shard", shard_copy(shard), "", f.published.shard_url(shard),
       f.published.shards.at(shard)},
      {"index that is not JSON", index_copy("abc"), "{\"format\":1", f.published.index_url(),
       f.published.index_document},
      {"index for another stamp", index_copy("abc"), other_stamp.index_document,
       f.published.index_url(), f.published.index_document},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores all copies before damaging one, so exactly one request is due: the intact copies
    // must not be fetched again.
    f.published.write_copies(manifests_);
    test::write_file(c.file, c.damaged);
    const auto before = requests_for(c.url);
    auto m = make();
    EXPECT_EQ(lookup(*m, "abc", f.listed_a), listed(content_hash("a")));
    EXPECT_EQ(requests_for(c.url), before + 1);
    EXPECT_EQ(test::read_file(c.file), c.original);
  }
}

TEST_F(ManifestTest, ShardThatCannotBeHadGivesUnresolvedAndIsTriedAgain) {
  Fixture f;
  f.published.serve(server_);
  const std::string shard = f.published.shard_for(f.listed_a);
  const std::string url = f.published.shard_url(shard);
  struct Case {
    std::string name;
    Reply reply;
    std::string logged;
  };
  // The three cases fail at different points: a 404 is final at once, a 503 only after the
  // retries, and the appended space leaves valid JSON whose hash no longer equals the shard name.
  const Case cases[] = {
      {"404", Reply::status(404), fmt::format("manifest shard {}: HTTP 404", shard)},
      {"503 after retries", Reply::status(503),
       fmt::format("manifest shard {}: {}: HTTP 503", shard, url)},
      {"content of another name", Reply::ok(f.published.shards.at(shard) + " "),
       fmt::format("manifest shard {}: content does not match its name", shard)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::Capture log;
    server_.serve(url, c.reply);
    auto m = make();
    const auto before = requests_for(url);
    EXPECT_EQ(lookup(*m, "abc", f.listed_a), kUnresolved);
    EXPECT_EQ(lookup(*m, "abc", f.listed_b), kUnresolved);
    const auto attempts = requests_for(url) - before;
    EXPECT_EQ(attempts % 2, 0u);  // both lookups went to the server, with the same retries
    EXPECT_GE(attempts, 2u);
    // Both paths need the same shard and each lookup logs its own failure, so a failed shard load
    // is not remembered the way an absent index is.
    EXPECT_EQ(log.count(Level::Warn, logger::kManifest, c.logged), 2u);
    EXPECT_FALSE(fs::exists(shard_copy(shard)));

    server_.serve(url, Reply::ok(f.published.shards.at(shard)));
    // The same Manifest recovers as soon as the server does. This success stores a copy, which has
    // to be removed or the next case would be answered from disk.
    EXPECT_EQ(lookup(*m, "abc", f.listed_a), listed(content_hash("a")));
    fs::remove(shard_copy(shard));
  }
}

TEST_F(ManifestTest, ShardThatMatchesItsNameButDoesNotParseIsKeptAndFinal) {
  const Bytes document = R"({"files":{"a":["x",1]},"files":{}})";  // repeated key
  // The name is computed from the broken document, so the hash check passes and only parsing
  // fails.
  const std::string name = content_hash(document);
  auto published = PublishedManifest::build("abc", {{"a", content_hash("a")}});
  Index index = published.index;
  index.shards[bucket("a")] = name;
  published.set_index(index);
  published.serve(server_);
  // Has to be added by hand, because the published manifest knows only the shards it was built
  // with.
  server_.serve(published.shard_url(name), Reply::ok(document));

  logger::Capture log;
  auto m = make();
  EXPECT_EQ(lookup(*m, "abc", "a"), kUnresolved);
  EXPECT_EQ(test::read_file(shard_copy(name)), document);
  EXPECT_EQ(lookup(*m, "abc", "a"), kUnresolved);
  // The second load took the copy: its name matched, so the server would only repeat it.
  EXPECT_EQ(requests_for(published.shard_url(name)), 1u);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ManifestTest, FullShardCacheIsEmptiedBeforeTheNextInsertion) {
  std::map<std::string, std::string> files;
  std::vector<std::string> paths;
  // Four different buckets make four shards, one more than the limit of 3 set below.
  for (int b : {10, 20, 30, 40}) {
    paths.push_back(path_in_bucket(b));
    files[paths.back()] = content_hash(paths.back());
  }
  auto published = PublishedManifest::build("abc", files);
  published.serve(server_);
  auto m = make({.shard_cache_limit = 3});
  auto cached = [&] { return rt_.block_on(m->cached_shard_count()); };

  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(*m, "abc", paths[i]), listed(files[paths[i]]));
  EXPECT_EQ(cached(), 3u);
  // Looking up cached shards again inserts nothing.
  for (int i = 0; i < 3; ++i) lookup(*m, "abc", paths[i]);
  EXPECT_EQ(cached(), 3u);

  EXPECT_EQ(lookup(*m, "abc", paths[3]), listed(files[paths[3]]));
  // The fourth insertion finds the cache full with 3 entries, drops them all and then adds its
  // own. It does not evict just one.
  EXPECT_EQ(cached(), 1u);
  // The evicted shards load again, from their local copies.
  const auto requests = server_.requests().size();
  EXPECT_EQ(lookup(*m, "abc", paths[0]), listed(files[paths[0]]));
  EXPECT_EQ(cached(), 2u);
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(ManifestTest, DefaultShardCacheHolds512Shards) {
  // Three stamps whose manifests share no shard: 768 distinct shards from local copies.
  std::vector<std::pair<std::string, std::string>> lookups;  // stamp, path
  for (std::string stamp : {"s1", "s2", "s3"}) {
    std::map<std::string, std::string> files;
    for (int b = 0; b < 256; ++b) {
      auto path = path_in_bucket(b);
      // Hashing the stamp together with the path gives each stamp different shard contents and so
      // different shard names. Without the stamp, all three would share 256 shards and the cache
      // would not fill.
      files[path] = content_hash(stamp + path);
      lookups.emplace_back(stamp, path);
    }
    PublishedManifest::build(stamp, files).write_copies(manifests_);
  }
  auto m = make_offline();
  auto cached = [&] { return rt_.block_on(m->cached_shard_count()); };
  // Covers s1 and s2 completely, 2 × 256 shards. Entry 512 is then the first shard of s3 and meets
  // a full cache.
  for (std::size_t i = 0; i < 512; ++i) {
    ASSERT_EQ(lookup(*m, lookups[i].first, lookups[i].second).kind, LookupKind::kListed);
  }
  EXPECT_EQ(cached(), 512u);
  EXPECT_EQ(lookup(*m, lookups[512].first, lookups[512].second).kind, LookupKind::kListed);
  EXPECT_EQ(cached(), 1u);
}

TEST_F(ManifestTest, SimultaneousLookupsLoadTheIndexAndEachShardOnce) {
  Fixture f;
  f.published.serve(server_);
  // Slow answers, so that every lookup arrives while the loads are in progress.
  server_.serve(f.published.index_url(), Reply::ok(f.published.index_document).after(150ms));
  const std::string shard = f.published.shard_for(f.listed_a);
  server_.serve(f.published.shard_url(shard), Reply::ok(f.published.shards.at(shard)).after(150ms));

  auto m = make();
  struct Case {
    std::string path;
    Lookup want;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 8; ++i) {
    cases.push_back({f.listed_a, listed(content_hash("a"))});
    cases.push_back({f.listed_b, listed(content_hash("b"))});
    cases.push_back({f.unlisted_in_shard, kNotListed});
  }
  std::vector<std::shared_ptr<SharedResult<Lookup>>> running;
  // Starts all 24 lookups before waiting for any. Waiting inside this loop would run them one
  // after another and hide a repeated load.
  for (const auto& c : cases) {
    running.push_back(spawn_shared(rt_.executor(), m->lookup_asset("abc", c.path)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = rt_.block_on(running[i]->wait());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, cases[i].want) << cases[i].path;
  }
  EXPECT_EQ(requests_for(f.published.index_url()), 1u);
  EXPECT_EQ(requests_for(f.published.shard_url(shard)), 1u);
}

TEST_F(ManifestTest, SimultaneousLookupsShareOneFailingIndexLoad) {
  // Lookups queued behind a load that found nothing take its answer instead of repeating it: with
  // the server down, each repetition would cost the fetcher's full round of retries.
  const std::string url = "/assets/v1/s.abc/manifest/index.json";
  server_.serve(url, Reply::status(503).after(50ms));
  logger::Capture log;
  auto m = make();
  std::vector<std::shared_ptr<SharedResult<Lookup>>> running;
  for (int i = 0; i < 10; ++i) {
    running.push_back(spawn_shared(rt_.executor(), m->lookup_asset("abc", fmt::format("{}", i))));
  }
  for (auto& r : running) EXPECT_EQ(rt_.block_on(r->wait()), kUnresolved);
  // If each of the ten lookups loaded the index itself, the server would see 40 requests.
  EXPECT_EQ(requests_for(url), 4u);  // one load: the first attempt and three retries
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(ManifestTest, TextThatIsNotAStampIsUnresolvedWithoutDiskOrNetwork) {
  auto m = make();
  // A stamp becomes part of a file name and of a request path, so "../abc" or "abc/def" would
  // point elsewhere. The long one has 17 characters, one more than a stamp may have.
  for (std::string stamp : {"", "ABC", "../abc", "abc/def", "abcdefghijklmnopq", "a.b"}) {
    EXPECT_EQ(lookup(*m, stamp, "a"), kUnresolved) << stamp;
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace

// --- The index and shard records ----------------------------------------------------------------

namespace {

using test::expect_rejected;
using test::Invalid;
using test::kMaxU64;

TEST(IndexTest, ReadsValidDocuments) {
  std::string reason;
  // Fields may come in any order, and the unknown field note is skipped whatever it contains.
  auto index =
      parse_index(R"({"shards":["a","",""],"note":{"x":[1]},"stamp":"k3x9","format":1})", &reason);
  ASSERT_TRUE(index.has_value()) << reason;
  EXPECT_EQ(*index, (Index{1, "k3x9", {"a", "", ""}}));

  // The reader does not judge usability: any format in range and any number of shards.
  index = parse_index(R"({"format":4294967295,"stamp":"","shards":[]})");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->format, 4294967295u);
  EXPECT_TRUE(index->shards.empty());

  std::string shards_257 = "[";
  // Puts a comma before each entry except the first. The closing bracket comes with the last
  // literal of the document below.
  for (int i = 0; i < 257; ++i) shards_257 += std::string(i ? "," : "") + "\"\"";
  index = parse_index(R"({"format":2,"stamp":"s","shards":)" + shards_257 + "]}");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->shards.size(), 257u);
}

// The number 4294967296 is one more than a u32 can hold. The last case shows that spaces after the
// document are passed over but other characters are not.
TEST(IndexTest, RejectsMalformedDocumentsForTheRightReason) {
  expect_rejected(
      {
          {R"({"stamp":"s","shards":[]})", "missing field `format`"},
          {R"({"format":1,"shards":[]})", "missing field `stamp`"},
          {R"({"format":1,"stamp":"s"})", "missing field `shards`"},
          {R"({"format":1,"format":1,"stamp":"s","shards":[]})", "duplicate field `format`"},
          {R"({"format":1,"stamp":"s","shards":[],"stamp":"s"})", "duplicate field `stamp`"},
          {R"({"format":4294967296,"stamp":"s","shards":[]})",
           "integer `4294967296`, expected u32"},
          {R"({"format":-1,"stamp":"s","shards":[]})", "integer `-1`, expected u32"},
          {R"({"format":1.0,"stamp":"s","shards":[]})", "floating point"},
          {R"({"format":"1","stamp":"s","shards":[]})", "expected u32"},
          {R"({"format":1,"stamp":"s","shards":[1]})",
           "invalid type: integer `1`, expected a string"},
          {R"({"format":1,"stamp":"s","shards":[null]})", "invalid type: null"},
          {R"({"format":1,"stamp":"s","shards":null})", "invalid type: null"},
          {R"({"format":1,"stamp":"s","shards":{}})", "invalid type: map"},
          {R"({"format":1,"stamp":"s","shards":[]}  ])", "trailing characters"},
      },
      [](std::string_view doc, std::string* reason) { return parse_index(doc, reason); });
}

TEST(ShardTest, ReadsValidDocuments) {
  // A path repeated inside files is allowed and the last entry wins, here h2 with 20, while a
  // repeated files field is an error. The space at the end is accepted.
  auto shard = parse_shard(R"({"v":2,"files":{"sprites/hero.png":["h1",10],"a":["h",1],)"
                           R"("sprites/hero.png":["h2",20]}} )");
  ASSERT_TRUE(shard.has_value());
  EXPECT_EQ(shard->files, (FileMap{{"sprites/hero.png", {"h2", 20}}, {"a", {"h", 1}}}));
  EXPECT_EQ(parse_shard(R"({"files":{}})"), Shard{});
}

// An entry must be an array of exactly two elements, a string and a whole number that is not
// negative; one element or three are both refused.
TEST(ShardTest, RejectsMalformedDocumentsForTheRightReason) {
  expect_rejected(
      {
          {R"({})", "missing field `files`"},
          {R"({"files":{},"files":{}})", "duplicate field `files`"},
          {R"({"files":{"a":["h",1,2]}})", "invalid length"},
          {R"({"files":{"a":["h"]}})", "invalid length 1"},
          {R"({"files":{"a":["h",-1]}})", "integer `-1`"},
          {R"({"files":{"a":["h",2.5]}})", "floating point"},
          {R"({"files":{}} x)", "trailing characters"},
          {R"([{"files":{}}])", "invalid type: sequence, expected struct Shard"},
      },
      [](std::string_view doc, std::string* reason) { return parse_shard(doc, reason); });
}

TEST(ManifestRecordsTest, IndexAndShardRoundTrip) {
  Index index{1, "k3x9", std::vector<std::string>(256)};
  index.shards[44] = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(parse_index(*write_index(index)), index);
  // The path holds a space and a two-byte UTF-8 character, and the size is the largest 64-bit
  // value, which would lose digits if it passed through a double.
  Shard shard{{{"a", {"h", 1}}, {"b c/\xC3\xA9", {"h2", kMaxU64}}}};
  EXPECT_EQ(parse_shard(*write_shard(shard)), shard);
  // Compares text rather than parsed values, which fixes the order of the fields and the absence
  // of spaces.
  EXPECT_EQ(write_shard(Shard{}), R"({"files":{}})");
  EXPECT_EQ(write_index(Index{1, "s", {"", "x"}}), R"({"format":1,"stamp":"s","shards":["","x"]})");
}

TEST(ManifestRecordsTest, BucketIsTheLowByteOfFnv1a) {
  // For "a" the low byte of the hash is 0x2c = 44; for the empty path nothing is mixed in, and the
  // offset basis ends in 0xc5 = 197. Other tests here rely on both numbers.
  const std::vector<std::pair<std::string, int>> cases = {
      {"a", 44},  // FNV-1a 0xe40c292c
      {"", 197},  // the offset basis 0x811c9dc5
      {"sprites/hero.png", 0x3f},
      {"ui/a b.png", 0x00},
      {"\xC3\xA9", 0xc1},  // bytes as given, not decoded
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(bucket(path), want) << path;
}

TEST(ManifestRecordsTest, StampValidity) {
  // Allows 1 to 16 digits and small letters. The letters go beyond f, as "zz" shows, so a stamp
  // need not be hexadecimal.
  for (std::string_view ok :
       std::vector<std::string_view>{"0", "k3x9", "abcdefghijklmnop", "0123456789abcdef", "zz"}) {
    EXPECT_TRUE(is_valid_stamp(ok)) << ok;
  }
  // The last entry gives its length explicitly, since a view made from the bare literal would end
  // at the zero byte and be the valid stamp "a".
  for (std::string_view bad :
       std::vector<std::string_view>{"", "0123456789abcdefg", "K3X9", "abc-123", "abc 1", "abc\n",
                                     "s.k3x9", "\xC3\xA9", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_stamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace tess

// The startup sequence, the data layout and the first-launch seed, on a real data directory and
// a real game server on 127.0.0.1.
#include <gtest/gtest.h>

#include "child_process.h"
#include "game/assets.h"
#include "game/client.h"
#include "base/config.h"
#include "game_content.h"
#include "game_server.h"
#include "app/lib.h"
#include "base/logger.h"
#include "game/protocol.h"
#include "game/seed.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GameServer;
using test::Reply;

// With this origin no download can succeed, so content that a test still gets was already on disk
// or is built into the program.
constexpr const char* kNowhere = "http://127.0.0.1:1";  // nothing listens there

// Runs the headless driver (a fresh process per start) with `commands` after its options and
// returns what it printed on its standard output (its standard error goes nowhere).
std::string run_headless(const fs::path& data, const fs::path& resources, const std::string& origin,
                         const std::vector<std::string>& commands) {
  std::vector<std::string> args = {TESS_HEADLESS_PATH,       "--data",   utf8_of(data),
                                   "--resources",            utf8_of(resources),
                                   "--origin",               origin};
  args.insert(args.end(), commands.begin(), commands.end());
  // The output file lives in its own folder, apart from the data directory, so the tests see only
  // what the program itself wrote there.
  test::TempDir dir;
  test::ChildProcess driver(args, test::environment_with({}), dir / "output.txt", fs::path());
  // A driver that does not start, or still runs after 60 seconds, yields an empty string. The exit
  // status is not looked at, so callers have to check the text itself.
  if (!driver.started() || !driver.wait_exit(60s)) return "";
  return test::read_file(dir / "output.txt");
}

// A seed folder with a client build and assets, one file shared by both.
struct SeedFolder {
  // The maps hold three entries each, but shared.png has the same bytes in both and so the same
  // content hash: 3 + 3 - 1 = 5 distinct blobs, the number kDistinct states.
  test::FileContents client = {{"index.html", "<!doctype html><title>seeded</title>"},
                               {"js/app.js", "seeded();"},
                               {"shared.png", "shared-bytes"}};
  test::FileContents assets = {{"tiles/a.png", "tile-a"},
                               {"tiles/b.png", "tile-b"},
                               {"shared.png", "shared-bytes"}};
  // Kept after write() so that a test can alter the record and write seed.json again over the same
  // blobs.
  Seed seed;

  // Writes seed/seed.json and seed/blobs under `resources`.
  void write(const fs::path& resources, const std::string& stamp = "seed1") {
    seed.stamp = stamp;
    seed.client = test::make_build("seeded-build", client);
    for (const auto& [path, bytes] : assets) seed.files[path] = content_hash(bytes);
    for (const auto* files : {&client, &assets}) {
      // A blob is named by the hash of its bytes, so shared.png is written twice to one path with
      // equal content, which does no harm.
      for (const auto& [path, bytes] : *files) {
        test::write_file(resources / "seed" / "blobs" / content_hash(bytes), bytes);
      }
    }
    test::write_file(resources / "seed" / "seed.json", *write_seed(seed));
  }
  // Distinct files of the seed: the client's three and the assets' two others.
  static constexpr int kDistinct = 5;
};

class StartupTest : public ::testing::Test {
 protected:
  // Prefetch and retry settings keep their defaults here. The struct is returned by value, so a
  // test can change its own copy before calling startup().
  StartupOptions options(const std::string& origin) {
    StartupOptions o;
    o.data_dir = data_.path();
    o.resource_dir = resources_.path();
    o.origin = origin;
    return o;
  }
  // Calls the request handler directly and blocks the test thread until the response is there.
  Response get(const std::shared_ptr<Shell>& shell, std::string target) {
    return runtime_.block_on(handle_request(shell, Request{"GET", std::move(target), {}, {}}));
  }

  // Members are destroyed in reverse order, so the runtime goes before the two folders that its
  // work may still be using. Keep it declared last.
  test::TempDir data_;
  test::TempDir resources_;
  Runtime runtime_;
};

TEST_F(StartupTest, FirstStartLaysOutTheDataDirectoryAndLogsItsStartLine) {
  // Removes the folder that the fixture made, so startup has to create the data directory itself
  // and not just the folders inside it.
  fs::remove_all(data_.path());
  auto shell = startup(runtime_, options(kNowhere));
  ASSERT_TRUE(shell.has_value()) << shell.error().text;
  for (const char* dir : {"store/blobs", "store/tmp", "assets/urlcache", "assets/manifests/shards"}) {
    EXPECT_TRUE(fs::is_directory(data_.path() / dir)) << dir;
  }
  // Read while the shell is still alive: the start line has to reach the disk during startup, not
  // when the program closes its log.
  const std::string log = test::read_file(data_.path() / "desktop.log");
  EXPECT_EQ(log.substr(0, log.find('\n')),
            fmt::format("INFO Tessary desktop {} starting; server {}", config::kVersion, kNowhere));
  // No seed folder at all: an empty seed, nothing served but the offline page.
  EXPECT_EQ(get(*shell, "/").body, offline_page());
}

TEST_F(StartupTest, RequiredDirectoriesThatCannotBeCreatedFailStartup) {
  // A regular file holds the name store/blobs, so no directory can be created there.
  test::write_file(data_.path() / "store" / "blobs", "a file where a directory belongs");
  auto shell = startup(runtime_, options(kNowhere));
  ASSERT_FALSE(shell.has_value());
  EXPECT_FALSE(shell.error().http_client);
  // The message has to tell which path failed; finding "store" in it is enough here.
  EXPECT_NE(shell.error().text.find("store"), std::string::npos) << shell.error().text;
  // The start line was written before the failure; the failure itself is not logged.
  const std::string log = test::read_file(data_.path() / "desktop.log");
  EXPECT_TRUE(log.starts_with("INFO Tessary desktop"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(StartupTest, UrlCacheAndShardDirectoriesAreRequiredToo) {
  // The first name is a required directory itself. The second is the parent of
  // assets/manifests/shards, so the failure comes from a path component above the required one.
  for (const char* blocker : {"assets/urlcache", "assets/manifests"}) {
    // A fresh folder for each round; otherwise the file left by the first blocker would make the
    // second round fail whatever the second blocker does.
    test::TempDir data;
    test::write_file(data.path() / blocker, "x");
    auto o = options(kNowhere);
    o.data_dir = data.path();
    auto shell = startup(runtime_, o);
    EXPECT_FALSE(shell.has_value()) << blocker;
  }
}

TEST_F(StartupTest, MalformedClientJsonMeansNoBuildAndIsKept) {
  // The text is a complete JSON object followed by one stray word, so a reader that stops at the
  // closing brace would wrongly accept it.
  test::write_file(data_.path() / "client.json", R"({"build":"b","files":{}} trailing)");
  auto shell = startup(runtime_, options(kNowhere));
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(runtime_.block_on((*shell)->client->current_build()), nullptr);
  EXPECT_EQ(get(*shell, "/").body, offline_page());
  // Startup neither deletes nor rewrites a record it cannot read: the bytes are the same
  // afterwards.
  EXPECT_EQ(test::read_file(data_.path() / "client.json"), R"({"build":"b","files":{}} trailing)");
}

TEST_F(StartupTest, FirstStartWithASeedRunsTheShippedGameWithoutTheNetwork) {
  SeedFolder folder;
  folder.write(resources_.path());
  // Has to exist before startup() runs, because the import is logged during that call.
  logger::Capture capture;
  auto shell = startup(runtime_, options(kNowhere));
  ASSERT_TRUE(shell.has_value());

  EXPECT_EQ(capture.count(logger::Level::Info, logger::kSeed,
                          fmt::format("seed: imported {} bundled files", SeedFolder::kDistinct)),
            1u);
  for (const auto* files : {&folder.client, &folder.assets}) {
    for (const auto& [path, bytes] : *files) EXPECT_TRUE((*shell)->store->has(content_hash(bytes)));
  }
  EXPECT_EQ(test::read_file(data_.path() / "assets" / "stamp.txt"), "seed1");
  EXPECT_FALSE(fs::exists(data_.path() / "client.json"));  // adopted, not written
  EXPECT_EQ(get(*shell, "/").body, folder.client["index.html"]);
  EXPECT_EQ(get(*shell, "/js/app.js").body, folder.client["js/app.js"]);
  // Offline, the stamp's manifest cannot be had: the seed table names the asset's hash.
  EXPECT_EQ(get(*shell, "/assets/v1/s.seed1/tiles/a.png").body, "tile-a");
  // The same kind of lookup without a stamp segment in the path; it also has to find the seeded
  // bytes.
  EXPECT_EQ(get(*shell, "/assets/v1/tiles/b.png").body, "tile-b");
}

TEST_F(StartupTest, SecondStartCopiesNothingAndStartsAFreshLog) {
  SeedFolder folder;
  folder.write(resources_.path());
  // Each start is a separate process, so whatever the second one knows it has read from the data
  // directory.
  auto first = run_headless(data_.path(), resources_.path(), kNowhere, {"get", "/"});
  EXPECT_NE(first.find("body " + std::to_string(folder.client["index.html"].size())),
            std::string::npos)
      << first;
  // Read before the second start, which begins the log afresh and would take this line with it.
  const std::string first_log = test::read_file(data_.path() / "desktop.log");
  EXPECT_NE(first_log.find("seed: imported 5 bundled files"), std::string::npos) << first_log;

  auto second = run_headless(data_.path(), resources_.path(), kNowhere, {"get", "/"});
  // Equal output shows that the game is served as before. Two failed runs would also compare
  // equal, as empty strings, which is why the first output is checked for its body line above.
  EXPECT_EQ(second, first);
  const std::string second_log = test::read_file(data_.path() / "desktop.log");
  EXPECT_TRUE(second_log.starts_with("INFO Tessary desktop")) << second_log;
  EXPECT_EQ(second_log.find("seed: imported"), std::string::npos) << second_log;
}

TEST_F(StartupTest, BrokenSeedEntriesAreSkippedAndTheRestImported) {
  SeedFolder folder;
  folder.write(resources_.path());
  // One shipped file is missing, one has the wrong bytes, one name is not a hash at all.
  fs::remove(resources_.path() / "seed" / "blobs" / content_hash("tile-a"));
  // The file keeps its name, but the hash of "tampered" is not that name, so the import has to
  // compare content and not just find the file.
  test::write_file(resources_.path() / "seed" / "blobs" / content_hash("tile-b"), "tampered");
  test::write_file(resources_.path() / "outside", "outside the seed folder");
  // Taken from seed/blobs, this name leads to the file written just above. The target exists, so
  // the entry cannot be skipped merely because nothing is there.
  folder.seed.files["escape.png"] = "../../outside";
  test::write_file(resources_.path() / "seed" / "seed.json", *write_seed(folder.seed));

  logger::Capture capture;
  auto shell = startup(runtime_, options(kNowhere));
  ASSERT_TRUE(shell.has_value());
  // Of the five distinct blobs, tile-a and tile-b drop out, leaving index.html, js/app.js and
  // shared.png. The escaping name adds nothing to the count.
  EXPECT_EQ(capture.count(logger::Level::Info, logger::kSeed, "seed: imported 3 bundled files"), 1u);
  EXPECT_FALSE((*shell)->store->has(content_hash("tile-a")));
  EXPECT_FALSE((*shell)->store->has(content_hash("tile-b")));
  EXPECT_FALSE((*shell)->store->has(content_hash("outside the seed folder")));
  EXPECT_EQ(get(*shell, "/").body, folder.client["index.html"]);
}

TEST_F(StartupTest, InvalidSeedDocumentsAreTheEmptySeed) {
  SeedFolder folder;
  folder.write(resources_.path());
  // Only the record is replaced; the blobs stay in place. The repeated "stamp" key makes the whole
  // document invalid, so neither of its two values is taken.
  test::write_file(resources_.path() / "seed" / "seed.json",
                   R"({"stamp":"seed1","stamp":"seed2","files":{},"prefetch":[]})");
  logger::Capture capture;
  auto shell = startup(runtime_, options(kNowhere));
  ASSERT_TRUE(shell.has_value());
  // No message with this prefix is logged at all, neither an import count nor a complaint about
  // the document.
  EXPECT_TRUE(capture.starting_with("seed:").empty());
  EXPECT_FALSE(fs::exists(data_.path() / "assets" / "stamp.txt"));
  EXPECT_EQ(get(*shell, "/").body, offline_page());
}

TEST_F(StartupTest, AnUpperCaseSeedStampIsIgnored) {
  SeedFolder folder;
  // The record itself parses, since reading does not validate the stamp; the upper-case value is
  // turned down later, when startup would adopt it.
  folder.write(resources_.path(), "SEED1");
  auto shell = startup(runtime_, options(kNowhere));
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(runtime_.block_on((*shell)->assets->current_stamp()), std::nullopt);
  EXPECT_FALSE(fs::exists(data_.path() / "assets" / "stamp.txt"));
}

TEST_F(StartupTest, AnExistingBuildAndStampWinOverTheSeedsButItsFilesAreStillImported) {
  SeedFolder folder;
  folder.write(resources_.path());
  test::FileContents own = {{"index.html", "<!doctype html><title>own</title>"}};
  GameServer server;
  // The files of this build are not put in the local store, so the page checked below has to be
  // fetched from the server.
  test::publish_build(server, "own-build", own);
  test::write_file(data_.path() / "client.json", *write_files(test::make_build("own-build", own)));
  // The line feed is deliberate: the stamp read back below is "mine" without it.
  test::write_file(data_.path() / "assets" / "stamp.txt", "mine\n");

  auto shell = startup(runtime_, options(server.origin()));
  ASSERT_TRUE(shell.has_value());
  // js/app.js belongs to the seed's build and not to the player's own, so its presence can only
  // come from the import.
  EXPECT_TRUE((*shell)->store->has(content_hash(folder.client["js/app.js"])));
  EXPECT_EQ(get(*shell, "/").body, own["index.html"]);
  EXPECT_EQ(runtime_.block_on((*shell)->assets->current_stamp()), "mine");
}

TEST_F(StartupTest, PrefetchWaitsForAQuietNetworkThenDownloadsTheListInTheBackground) {
  GameServer server;
  test::FileContents assets;
  // The index seeds the generator, so the files differ in content and the store check at the end
  // tests each of them separately.
  for (int i = 0; i < 4; ++i) assets["p/" + std::to_string(i) + ".png"] = test::random_bytes(4096, i);
  assets["big.bin"] = test::random_bytes(262144, 99);  // one second at the background rate
  test::publish_assets(server, "pre1", assets);
  server.serve("/api/busy", Reply::ok("done").in_pieces(1, 400ms));  // ~2.4 s of page traffic

  // The seed names paths to prefetch but has no file hashes and no blobs, so there is nothing to
  // import and each asset has to come from the server.
  Seed seed;
  seed.stamp = "pre1";
  for (const auto& [path, bytes] : assets) seed.prefetch.push_back(path);
  test::write_file(resources_.path() / "seed" / "seed.json", *write_seed(seed));

  auto o = options(server.origin());
  // Shorter than the slow reply, so it is the page's traffic and not this delay that holds the
  // downloads back.
  o.prefetch.initial_delay = 100ms;
  logger::Capture capture;
  auto shell = startup(runtime_, o);
  ASSERT_TRUE(shell.has_value());

  // The page is busy from the start until its call ends.
  auto busy = runtime_.block_on(handle_request(*shell, Request{"GET", "/api/busy", {}, {}}));
  // Taken after the response has returned, so slightly later than the true end of the traffic. The
  // check below therefore asks for 2900 ms rather than the full 3000.
  const auto page_quiet_from = Clock::now();
  EXPECT_EQ(busy.body, "done");

  // About three seconds of quiet and one of downloading are expected. The limit only keeps a stuck
  // prefetch from hanging the test; the assertion after the loop then reports it.
  const auto deadline = Clock::now() + 30s;
  while (capture.count(logger::Level::Info, logger::kSeed, "seed: first-launch downloads done") ==
             0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(capture.count(logger::Level::Info, logger::kSeed, "seed: first-launch downloads done"),
            1u);
  for (const auto& [path, bytes] : assets) {
    // Exactly one request per asset: none left out and none fetched twice. The assertion also
    // guards the access to requests[0].
    auto requests = server.requests_for("/assets/v1/s.pre1/" + path);
    ASSERT_EQ(requests.size(), 1u) << path;
    EXPECT_GE(requests[0].arrived, page_quiet_from + 2900ms) << path;  // 3 s of quiet first
    EXPECT_TRUE((*shell)->store->has(content_hash(bytes)));
  }
}

}  // namespace
}  // namespace tess

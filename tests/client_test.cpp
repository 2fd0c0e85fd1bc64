// The Client against the scripted game server on 127.0.0.1 and a blob store on disk: loading
// client.json, build checks (up to date, switches, every way a check fails), the order of checks,
// and reading one file of a build.
#include "game/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "game_server.h"
#include "base/logger.h"
#include "net/net.h"
#include "store/store.h"
#include "test_support.h"
#include "record_checks.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logger::Level;
using logger::Record;
using test::GameServer;
using test::ReceivedRequest;
using test::Reply;

// A build as the server publishes it: its record and the bytes of each of its files.
struct Published {
  // What the server lists, while `bodies` is what it serves. Tests edit one without the other to
  // make them disagree, or to shorten the list.
  Files files;
  std::map<std::string, Bytes> bodies;  // relative path -> bytes
};

Published make_build(std::string id, std::vector<std::pair<std::string, Bytes>> contents) {
  Published out;
  out.files.build = std::move(id);
  for (auto& [path, bytes] : contents) {
    // Hash and size must be read before the next line moves the bytes away.
    out.files.files[path] = FileEntry{content_hash(bytes), bytes.size()};
    out.bodies[path] = std::move(bytes);
  }
  return out;
}

}  // namespace

namespace logger {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// `Record`; that is why the unnamed namespace is closed above and reopened below.
void PrintTo(const Record& r, std::ostream* os) {
  *os << level_name(r.level) << ' ' << r.target << ": " << r.message;
}
}  // namespace logger

namespace {

// The records of the client's own target, in order.
std::vector<Record> client_records(const logger::Capture& capture) {
  std::vector<Record> out;
  for (auto& r : capture.records()) {
    // Records of other targets, such as the store's, are left out, so tests can compare the whole
    // list with what the client itself should log.
    if (r.target == logger::kClient) out.push_back(r);
  }
  return out;
}

// An expected record under the client's target, to be compared with an element of
// `client_records`.
Record warn(std::string message) {
  return Record{Level::Warn, std::string(logger::kClient), std::move(message)};
}
Record info(std::string message) {
  return Record{Level::Info, std::string(logger::kClient), std::move(message)};
}

// The text of the Info record for a switch. It is also expected when the identifier stays the same
// but a missing file had to be downloaded.
std::string now_on(std::string_view build) {
  return fmt::format("client: now on build {}", build);
}

// Limits of seconds and pauses of 10 ms keep the tests of failing requests short.
NetOptions quick_options() {
  NetOptions options;
  options.connect_timeout = 2s;
  options.read_timeout = 2s;
  options.total_timeout = 5s;
  options.retry_pauses = {10ms, 10ms, 10ms};
  return options;
}

// Joins a scripted server, a real store and a real `Net` around one client.json path. A test first
// sets the disk and server state with `put_all`, `remember` and `publish`, then makes a client and
// runs its coroutines to the end through the blocking helpers below.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    fs::create_directories(data_dir);
    // The store lies beside the data directory, not in it, so `entries(data_dir)` shows what is
    // written around client.json and no blobs.
    store = *Store::open(dir / "store", runtime.blocking());
    net = make_net(server.origin());
  }

  // Takes the origin as an argument so that a test can also build a `Net` for an address other
  // than the scripted server's.
  static std::shared_ptr<Net> make_net(std::string origin) {
    auto net = Net::create(std::move(origin), quick_options());
    EXPECT_TRUE(net.has_value());
    return *net;
  }

  // Each call gives a new client over the same client.json and store, so a second call in one test
  // stands for a restart.
  std::shared_ptr<Client> make_client(std::shared_ptr<Net> with = nullptr) {
    return std::make_shared<Client>(client_json, with ? with : net, store);
  }

  // Blocks until the check has ended. The result is the build current afterwards: the same pointer
  // as before if nothing was switched, null if there was none and the check failed.
  std::shared_ptr<const Files> check(Client& client) {
    return runtime.block_on(client.refresh_build());
  }
  std::shared_ptr<const Files> current(Client& client) {
    return runtime.block_on(client.current_build());
  }
  // Takes the build explicitly, so a test can read from a record that is not the current one. The
  // result is empty when the file is not listed, cannot be fetched or does not match its entry.
  std::optional<Bytes> file(Client& client, std::shared_ptr<const Files> build, std::string path) {
    return runtime.block_on(client.build_file(std::move(build), std::move(path)));
  }

  void put(const Bytes& bytes) {
    auto stored = runtime.block_on(store->put(bytes));
    // A fatal assertion returns from this helper alone; the calling test runs on, with the failure
    // recorded.
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  void put_all(const Published& p) {
    for (auto& [path, bytes] : p.bodies) put(bytes);
  }
  // Looks up by content, not by path, so it tells whether these exact bytes are in the store
  // whatever file they came from.
  bool stored(const Bytes& bytes) const { return store->has(content_hash(bytes)); }

  // Serves the record as "/files.json" and each file under its server path.
  void publish(const Published& p) {
    // A later `server.serve()` for one path replaces what is set here; tests rely on that order to
    // swap in a 404 or an altered record.
    server.serve("/files.json", Reply::ok(*write_files(p.files), "application/json"));
    std::map<std::string, Bytes> files;
    // The key is the encoded request path: "ui/a b.png" is served as "/ui/a%20b.png".
    for (auto& [path, bytes] : p.bodies) files[server_path(path)] = bytes;
    server.serve_files(files);
  }

  // client.json holding `files`, with a modification time in the past so that a rewrite shows.
  void remember(const Files& files) {
    test::write_file(client_json, *write_files(files));
    // Going back 24 hours lets a test tell a rewrite even if the bytes come out the same: a fresh
    // file is newer than one hour ago, an untouched one is not.
    fs::last_write_time(client_json, fs::last_write_time(client_json) - 24h);
  }

  // Covers all requests since the fixture was made, in the order the server lists them. Nothing
  // resets the list, so a test with several checks has to count on from earlier ones.
  std::vector<std::string> file_requests() const {
    std::vector<std::string> out;
    for (auto& r : server.requests()) {
      if (r.path() != "/files.json") out.push_back(r.path());
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The paths derive from `dir`, and
  // `store` and `net` are released before the runtime, the server and the directory go away.
  test::TempDir dir;
  const fs::path data_dir = dir / "data";
  const fs::path client_json = data_dir / "client.json";
  GameServer server;
  Runtime runtime{2, 2};
  std::shared_ptr<Store> store;
  std::shared_ptr<Net> net;
};

// client.json as it was: its bytes and modification time.
struct Snapshot {
  std::string content;
  fs::file_time_type mtime;
  // Comparing the time as well as the bytes catches a rewrite with identical content.
  bool operator==(const Snapshot&) const = default;
};

// The file has to exist: `last_write_time` throws for a missing path.
Snapshot snapshot(const fs::path& p) {
  return {test::read_file(p), fs::last_write_time(p)};
}

// Lists one level, in an unspecified order, so a caller expecting more than one entry would have
// to sort first.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST_F(ClientTest, LoadsClientJsonAtStartupAndCountsAnyInvalidFileAsMissing) {
  // The hash is made up and no such blob is stored: loading the record does not depend on its
  // files being present.
  const Files build{"b1", {{"index.html", {"00112233445566778899aabbccddeeff", 12}}}};
  // The broken variants are derived from this text, so each differs from a loadable file in one
  // respect, such as the missing closing brace.
  const std::string valid = *write_files(build);
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool loads;
  };
  const Case cases[] = {
      {"missing", [] {}, false},
      {"valid", [&] { test::write_file(client_json, valid); }, true},
      {"trailing whitespace", [&] { test::write_file(client_json, valid + " \n\t\r\n"); }, true},
      {"text after the closing brace", [&] { test::write_file(client_json, valid + "x"); }, false},
      {"a second object after the first", [&] { test::write_file(client_json, valid + valid); },
       false},
      {"truncated", [&] { test::write_file(client_json, valid.substr(0, valid.size() - 1)); },
       false},
      {"empty", [&] { test::write_file(client_json, ""); }, false},
      {"no files key", [&] { test::write_file(client_json, R"({"build":"b1"})"); }, false},
      {"a directory", [&] { fs::create_directory(client_json); }, false},
  };
  for (const auto& c : cases) {
    // Also clears the directory that a case may leave behind, and is no error when nothing is
    // there.
    fs::remove_all(client_json);
    c.setup();
    // Opened before the client is made, so a record logged while loading would be caught too.
    logger::Capture capture;
    auto client = make_client();
    auto loaded = current(*client);
    if (c.loads) {
      ASSERT_NE(loaded, nullptr) << c.name;
      EXPECT_EQ(*loaded, build) << c.name;
    } else {
      EXPECT_EQ(loaded, nullptr) << c.name;
    }
    EXPECT_TRUE(capture.records().empty()) << c.name;
  }
  // Loading is purely local: none of the clients made above contacted the server.
  EXPECT_TRUE(server.requests().empty());
}

// Runs every failure twice, first with no build and then with b1 on disk. In both rounds memory
// and client.json must be as they were before the check.
TEST_F(ClientTest, CheckThatCannotFetchOrReadFilesJsonKeepsTheBuildItHad) {
  auto previous = make_build("b1", {{"index.html", "<p>one</p>"}});
  put_all(previous);
  // Nothing is expected to listen on port 1, so the connection fails and the scripted server sees
  // no request.
  auto unreachable = make_net("http://127.0.0.1:1");
  // This record lists no files, so a reader that overlooked the "x" appended to it below would
  // switch to b2 at once and fail the test.
  const std::string valid_new = *write_files(make_build("b2", {}).files);
  const std::string_view prefix = "client: cannot check for a new build (";
  const std::string_view suffix = "); using the one on disk";

  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the server cannot be reached
    // The error text the Warn line carries; "" for any non-empty text; none: nothing is logged.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      // The fetcher's description of a refused connection varies (it tells the time taken).
      {"unreachable", std::nullopt, ""},
      {"404", Reply::status(404, "nope"), "HTTP 404"},
      {"503", Reply::status(503), "HTTP 503"},
      {"not JSON", Reply::ok("<html>", "text/html"), std::nullopt},
      {"text after the record", Reply::ok(valid_new + "x"), std::nullopt},
      {"a repeated key", Reply::ok(R"({"build":"b2","build":"b3","files":{}})"), std::nullopt},
      {"a size below zero", Reply::ok(R"({"build":"b2","files":{"a":["h",-1]}})"), std::nullopt},
  };
  for (bool had_build : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, had_build ? "with a build" : "without a build"));
      fs::remove_all(client_json);
      if (had_build) remember(previous.files);
      if (c.reply) server.serve("/files.json", *c.reply);
      // The server's list grows across the cases, so the count is taken as a difference.
      const std::size_t requests_before = server.requests().size();
      auto client = make_client(c.reply ? net : unreachable);
      auto before = current(*client);
      // Makes sure the case starts from the intended state; otherwise the comparisons with
      // `before` would prove little.
      ASSERT_EQ(before != nullptr, had_build);

      logger::Capture capture;
      auto result = check(*client);
      // Compares pointers, so even an equal copy of the record would fail. Without a build both
      // are null.
      EXPECT_EQ(result, before);
      EXPECT_EQ(current(*client), before);
      auto logged = client_records(capture);
      // A document that arrives but cannot be read as a record is passed over silently; the Warn
      // line belongs to fetches that fail.
      if (!c.error) {
        EXPECT_TRUE(logged.empty());
      } else if (!c.error->empty()) {
        EXPECT_EQ(logged,
                  std::vector<Record>{warn(fmt::format("{}{}{}", prefix, *c.error, suffix))});
      } else {
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, Level::Warn);
        const std::string_view m = logged[0].message;
        // The strict size comparison requires some text between prefix and suffix and rules out
        // that the two overlap.
        EXPECT_TRUE(m.starts_with(prefix) && m.ends_with(suffix) &&
                    m.size() > prefix.size() + suffix.size())
            << m;
      }
      // One request even for a 404 or 503: an answer with an error status is not asked for again
      // within the check.
      EXPECT_EQ(server.requests().size() - requests_before, c.reply ? 1u : 0u);
      if (had_build) {
        EXPECT_EQ(parse_files(test::read_file(client_json)), previous.files);
      } else {
        EXPECT_FALSE(fs::exists(client_json));
      }
    }
  }
}

TEST_F(ClientTest, UpToDateCheckMakesOneRequestAndChangesNothing) {
  auto build = make_build("b1", {{"index.html", "<p>one</p>"},
                                 {"js/app.js", "let x = 1;"},
                                 {"ui/a b.png", test::random_bytes(5000, 1)}});
  // Matching identifiers are not enough to be up to date. With one of these files missing from the
  // store, the check would download it and switch.
  put_all(build);
  remember(build.files);
  publish(build);
  auto client = make_client();
  auto before = current(*client);
  ASSERT_NE(before, nullptr);
  const auto disk_before = snapshot(client_json);

  logger::Capture capture;
  auto result = check(*client);
  // The very same object is expected, so pages holding the pointer and later checks share one
  // record.
  EXPECT_EQ(result, before);
  EXPECT_EQ(current(*client), before);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path(), "/files.json");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(snapshot(client_json), disk_before);

  // A record under the same identifier that lists fewer files, all stored, is up to date too; the
  // record in memory stays the one that was current.
  auto fewer = build;
  // Shortens the record but leaves the body, so the server's list has two files and the client's
  // has three.
  fewer.files.files.erase("js/app.js");
  publish(fewer);
  result = check(*client);
  EXPECT_EQ(result, before);
  // Still the old record with its three entries, not the two-entry one just served.
  EXPECT_EQ(result->files.size(), 3u);
  EXPECT_EQ(file_requests(), std::vector<std::string>{});
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(snapshot(client_json), disk_before);
}

TEST_F(ClientTest, SameIdentifierWithOneFileMissingDownloadsItAndSwitches) {
  const Bytes missing = test::random_bytes(7000, 2);
  auto build = make_build(
      "b1", {{"index.html", "<p>one</p>"}, {"js/app.js", "let x = 1;"}, {"ui/a b.png", missing}});
  // Two of the three files are stored; the third is left for the check to find missing.
  put(build.bodies["index.html"]);
  put(build.bodies["js/app.js"]);
  remember(build.files);
  publish(build);
  auto client = make_client();
  auto before = current(*client);
  ASSERT_NE(before, nullptr);

  logger::Capture capture;
  auto result = check(*client);
  ASSERT_NE(result, nullptr);
  // The contents equal the old record, yet the pointer is new: completing a build counts as a
  // switch, with its log line and its rewrite of client.json.
  EXPECT_NE(result, before);
  EXPECT_EQ(*result, build.files);
  EXPECT_EQ(current(*client), result);
  // Stored files are not downloaded again, so one request is made, under the encoded name.
  EXPECT_EQ(file_requests(), std::vector<std::string>{"/ui/a%20b.png"});
  EXPECT_TRUE(stored(missing));
  EXPECT_EQ(client_records(capture), std::vector<Record>{info(now_on("b1"))});
  EXPECT_EQ(parse_files(test::read_file(client_json)), build.files);
  // `remember` set the time a day back, so a time within the last hour proves the file was written
  // again.
  EXPECT_GT(fs::last_write_time(client_json), fs::file_time_type::clock::now() - 1h);
  EXPECT_EQ(entries(data_dir), std::vector<fs::path>{client_json}) << "a temporary file was left";
}

// With no files listed there is nothing to wait for, so the record's own request is the only one
// before the switch.
TEST_F(ClientTest, NewIdentifierWithNoFilesSwitchesAtOnce) {
  auto old = make_build("b1", {{"index.html", "<p>one</p>"}});
  put_all(old);
  remember(old.files);
  auto empty = make_build("b2", {});
  publish(empty);
  auto client = make_client();

  logger::Capture capture;
  auto result = check(*client);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, empty.files);
  EXPECT_EQ(current(*client), result);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(client_records(capture), std::vector<Record>{info(now_on("b2"))});
  // Compares the exact text, which also shows that nothing of the longer b1 record is left in the
  // file.
  EXPECT_EQ(test::read_file(client_json), R"({"build":"b2","files":{}})");
}

TEST_F(ClientTest, FirstCheckWithoutAnyBuildSwitchesAndWritesClientJson) {
  // The second path has quotes and a non-ASCII letter, so it must survive both JSON escaping in
  // the record and percent-encoding in the request.
  auto build = make_build("b1", {{"index.html", "<p>one</p>"}, {"\"q\"/é.js", "1"}});
  publish(build);
  auto client = make_client();
  ASSERT_EQ(current(*client), nullptr);

  auto result = check(*client);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, build.files);
  EXPECT_EQ(file_requests().size(), 2u);
  // What was written is what a later start loads.
  auto restarted = make_client();
  // The restarted client has made no check, so what it holds can only come from client.json.
  auto loaded = current(*restarted);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(*loaded, build.files);

  // A changed document is read anew: the server moves on to another build.
  auto later = make_build("b2", {{"index.html", "<p>two</p>"}});
  publish(later);
  // Uses the first client again, which still has b1 in memory and must fetch the record once more
  // to learn of b2.
  result = check(*client);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, later.files);
  EXPECT_EQ(parse_files(test::read_file(client_json)), later.files);
}

TEST_F(ClientTest, FailedFileStopsTheCheckAndTheNextCheckFetchesOnlyWhatIsLeft) {
  auto old = make_build("b1", {{"index.html", "<p>one</p>"}});
  put_all(old);
  remember(old.files);
  auto next =
      make_build("b2", {{"a.js", "a"}, {"b.js", "b"}, {"c.js", "c"}, {"d.js", "d"}, {"e.js", "e"}});
  // The record is served by path, while its files go through the default handler below, which can
  // thus count file requests alone.
  server.serve("/files.json", Reply::ok(*write_files(next.files)));
  std::map<std::string, Bytes> by_server_path;
  for (auto& [path, bytes] : next.bodies) by_server_path[server_path(path)] = bytes;
  // The third file asked for is answered 404, whichever it is.
  std::atomic<int> asked{0};
  server.set_default([&](const ReceivedRequest& r) {
    // Counts requests instead of naming a file, because the test does not fix the order in which
    // the client visits the files.
    if (++asked == 3) return Reply::status(404);
    auto it = by_server_path.find(r.path());
    return it == by_server_path.end() ? Reply::status(404) : Reply::ok(it->second);
  });
  auto client = make_client();
  auto before = current(*client);
  const auto disk_before = snapshot(client_json);

  logger::Capture capture;
  auto result = check(*client);
  EXPECT_EQ(result, before);
  EXPECT_EQ(current(*client), before);
  EXPECT_EQ(snapshot(client_json), disk_before);
  // The order actually used is read back from the server: the first two were answered with their
  // bytes and the third with 404.
  auto first_round = file_requests();
  ASSERT_EQ(first_round.size(), 3u) << "the files after the failed one must not be requested";
  // Dropping the leading slash gives the path in the log line. That works because these names
  // contain nothing that would be encoded.
  const std::string failed = first_round[2].substr(1);
  EXPECT_EQ(client_records(capture),
            std::vector<Record>{warn(fmt::format("client: {}: HTTP 404", failed))});
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(stored(by_server_path[first_round[i]])) << i;
  // The other three are the one that failed and the two that were not asked for; none may be in
  // the store.
  for (auto& [path, bytes] : by_server_path) {
    if (path != first_round[0] && path != first_round[1]) {
      EXPECT_FALSE(stored(bytes)) << path;
    }
  }

  // Replaces the counting handler, so each listed file is now answered with its bytes.
  server.set_default([&](const ReceivedRequest& r) {
    auto it = by_server_path.find(r.path());
    return it == by_server_path.end() ? Reply::status(404) : Reply::ok(it->second);
  });
  result = check(*client);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, next.files);
  auto all = file_requests();
  // The first three entries belong to the failed check, so the rest is the second round. Three and
  // three make the six expected below: files stored in the first round are not fetched again.
  std::set<std::string> second_round(all.begin() + 3, all.end());
  std::set<std::string> rest;
  for (auto& [path, bytes] : by_server_path) rest.insert(path);
  rest.erase(first_round[0]);
  rest.erase(first_round[1]);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(second_round, rest);
  // The capture still holds the warning of the first round, so only the last record is compared.
  EXPECT_EQ(client_records(capture).back(), info(now_on("b2")));
}

TEST_F(ClientTest, UpperCaseEntryHashIsAlwaysFetchedAndNeverBecomesCurrent) {
  auto old = make_build("b1", {{"index.html", "<p>one</p>"}});
  put_all(old);
  remember(old.files);
  auto next = make_build("b2", {{"index.html", "<p>two</p>"}});
  // Serves the correct body; the record is then replaced by one whose hash differs in letter case
  // alone.
  publish(next);
  auto shouting = next.files;
  // Digits stay as they are. The body remains intact, so a mismatch shows that hashes are compared
  // exactly, case included.
  for (auto& c : shouting.files["index.html"].hash) c = static_cast<char>(std::toupper(c));
  server.serve("/files.json", Reply::ok(*write_files(shouting)));
  auto client = make_client();
  auto before = current(*client);

  logger::Capture capture;
  // The rejected body is not stored, so the second round has to download it again: one file
  // request in total after round one, two after round two.
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(check(*client), before) << round;
    EXPECT_EQ(file_requests().size(), static_cast<std::size_t>(round));
  }
  const auto mismatch =
      warn("client: index.html does not match files.json; keeping the previous build");
  // Each round warns anew; an earlier failure does not silence the next.
  EXPECT_EQ(client_records(capture), (std::vector<Record>{mismatch, mismatch}));
  EXPECT_FALSE(stored(next.bodies["index.html"])) << "a body that failed its check was stored";
  EXPECT_EQ(parse_files(test::read_file(client_json)), old.files);
}

// A failed store write is treated differently from a failed fetch: the check goes on through the
// remaining files and ends without a switch, and the client's own target logs nothing.
TEST_F(ClientTest, FileThatCannotBeStoredKeepsVisitingThenKeepsThePreviousBuild) {
  auto old = make_build("b1", {{"index.html", "<p>one</p>"}});
  put_all(old);
  remember(old.files);
  auto next =
      make_build("b2", {{"a.js", "a"}, {"b.js", "b"}, {"c.js", "c"}, {"d.js", "d"}, {"e.js", "e"}});
  publish(next);
  auto client = make_client();
  auto before = current(*client);
  const auto disk_before = snapshot(client_json);
  // Every write of the store goes through its temporary directory.
  fs::remove_all(store->root() / "tmp");

  logger::Capture capture;
  EXPECT_EQ(check(*client), before);
  EXPECT_EQ(current(*client), before);
  EXPECT_EQ(file_requests().size(), 5u) << "every file after the failed one is still requested";
  // All five downloads came to nothing, so the next check has to start from the first file again.
  for (auto& [path, bytes] : next.bodies) EXPECT_FALSE(stored(bytes)) << path;
  EXPECT_TRUE(client_records(capture).empty());
  EXPECT_EQ(snapshot(client_json), disk_before);

  // With the directory back, the same client completes the switch, so the earlier failure left no
  // lasting state behind.
  fs::create_directory(store->root() / "tmp");
  auto result = check(*client);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, next.files);
}

// Writing client.json is not a condition for the switch: the new build becomes current in memory
// and is reported with the usual Info record even when the write fails.
TEST_F(ClientTest, SwitchHappensInMemoryWhenClientJsonCannotBeWritten) {
  auto old = make_build("b1", {{"index.html", "<p>one</p>"}});
  // The store is shared by both cases. The first one leaves b2's file there, so the second can
  // switch without a download; for that reason requests are not counted here.
  put_all(old);
  auto next = make_build("b2", {{"index.html", "<p>two</p>"}});
  publish(next);
  struct Case {
    const char* name;
    std::function<void()> break_it;
  };
  const Case cases[] = {
      // rename() cannot put a file over a directory that holds something.
      {"client.json is a directory",
       [&] {
         fs::remove_all(client_json);
         // The inner "x" matters: it makes the directory non-empty.
         fs::create_directories(client_json / "x");
       }},
      {"the data directory is gone", [&] { fs::remove_all(data_dir); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a fresh data directory, since the one before it left it damaged or
    // gone.
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    remember(old.files);
    auto client = make_client();
    // Done before the check, so the obstacle is in place when the switch tries to write.
    c.break_it();

    logger::Capture capture;
    auto result = check(*client);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, next.files);
    EXPECT_EQ(current(*client), result);
    EXPECT_EQ(client_records(capture), std::vector<Record>{info(now_on("b2"))});
    // Listing a directory that does not exist would throw, so the look for leftovers is skipped if
    // it is still gone.
    if (fs::exists(data_dir)) {
      // Beside client.json only the cache collection's records of the switch.
      auto left = entries(data_dir);
      // `std::erase` does nothing when the entry is absent, so the test holds whether or not these
      // two files were written.
      std::erase(left, data_dir / "client-previous.json");
      std::erase(left, data_dir / "collect-due");
      EXPECT_EQ(left, std::vector<fs::path>{client_json}) << "a temporary file was left";
    }
  }
}

TEST_F(ClientTest, ChecksRunOneAfterTheOther) {
  auto build = make_build("b1", {{"index.html", "<p>one</p>"}});
  // Holds the first check in its download long enough to show an overlap. Were the second check
  // not made to wait, its request for the record would arrive well before these 300 ms are over.
  constexpr auto kSlow = 300ms;
  server.serve("/files.json", Reply::ok(*write_files(build.files)));
  server.serve("/index.html", Reply::ok(build.bodies["index.html"]).after(kSlow));
  auto client = make_client();

  // Both checks are started before either is waited for; awaiting the first before starting the
  // second would make the order trivial.
  auto first = spawn_shared(runtime.executor(), client->refresh_build());
  auto second = spawn_shared(runtime.executor(), client->refresh_build());
  auto first_result = runtime.block_on(first->wait());
  auto second_result = runtime.block_on(second->wait());
  // The outer test is for a result from `wait()`, the inner one for a build that is not null.
  ASSERT_TRUE(first_result && *first_result);
  ASSERT_TRUE(second_result && *second_result);
  EXPECT_EQ(**first_result, build.files);
  // The second check found the first one's build up to date.
  EXPECT_EQ(*second_result, *first_result);

  auto documents = server.requests_for("/files.json");
  auto downloads = server.requests_for("/index.html");
  // Each check reads the record for itself, but the file is fetched once, since the second check
  // finds it stored.
  ASSERT_EQ(documents.size(), 2u);
  ASSERT_EQ(downloads.size(), 1u) << "the same build was downloaded twice";
  // The first check was still waiting for its file this long after asking for it.
  EXPECT_GE(documents[1].arrived, downloads[0].arrived + kSlow);
}

TEST_F(ClientTest, BuildFileReadsTheStoreAndFetchesWhatIsMissingOrDamaged) {
  auto build = make_build("b1", {{"index.html", "<p>one</p>"},
                                 {"js/app.js", test::random_bytes(3000, 3)},
                                 {"ui/a b.png", test::random_bytes(3000, 4)},
                                 {"gone.css", "body{}"}});
  // Two files are stored in advance; the image and gone.css are left out so that reading them
  // needs the server.
  put(build.bodies["index.html"]);
  put(build.bodies["js/app.js"]);
  auto lying = build;
  // The entry describes "the truth", which is 9 bytes long, while the server sends "a lie", so
  // neither hash nor size fits.
  lying.files.files["lies.js"] = FileEntry{content_hash("the truth"), 9};
  lying.bodies["lies.js"] = "a lie";
  publish(lying);
  // Has to follow `publish`, which has just served this path successfully.
  server.serve("/gone.css", Reply::status(404));
  auto client = make_client();
  // The client has no current build here. Reading a file relies on the record passed in, not on
  // the one the client holds.
  auto record = std::make_shared<const Files>(lying.files);

  // Not listed: no request at all, even though the server has the path.
  EXPECT_EQ(file(*client, record, "robots.txt"), std::nullopt);
  // "js" is a directory in a listed path but no entry itself; lookups take whole paths.
  EXPECT_EQ(file(*client, record, "js"), std::nullopt);
  // A null build is accepted and yields no file.
  EXPECT_EQ(file(*client, nullptr, "index.html"), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  // Stored: read from the store without a request.
  EXPECT_EQ(file(*client, record, "index.html"), build.bodies["index.html"]);
  EXPECT_TRUE(server.requests().empty());

  // Missing: fetched from its server path, stored, returned.
  EXPECT_EQ(file(*client, record, "ui/a b.png"), build.bodies["ui/a b.png"]);
  EXPECT_EQ(file_requests(), std::vector<std::string>{"/ui/a%20b.png"});
  EXPECT_TRUE(stored(build.bodies["ui/a b.png"]));

  // Fetch failure or content that does not match: none, nothing stored.
  EXPECT_EQ(file(*client, record, "gone.css"), std::nullopt);
  // The download itself succeeds here; it is the comparison with the record's entry that discards
  // the bytes.
  EXPECT_EQ(file(*client, record, "lies.js"), std::nullopt);
  EXPECT_FALSE(stored("a lie"));

  // Damaged on disk: the store drops the blob, and the file is fetched and stored again.
  const fs::path blob = store->blob_path(content_hash(build.bodies["js/app.js"]));
  // The replacement has the same 3000 bytes in length, so the damage shows in the content and not
  // in the size.
  test::write_file(blob, test::random_bytes(3000, 99));
  // Starts here, so the failures above are not part of the counts below.
  logger::Capture capture;
  EXPECT_EQ(file(*client, record, "js/app.js"), build.bodies["js/app.js"]);
  EXPECT_EQ(server.requests_for("/js/app.js").size(), 1u);
  // Reads the blob straight from disk: returning the right bytes is not enough, the damaged copy
  // must have been replaced.
  EXPECT_EQ(test::read_file(blob), build.bodies["js/app.js"]);
  EXPECT_EQ(capture.count(Level::Warn, logger::kStore,
                          fmt::format("store: {} is damaged or was modified; dropping it",
                                      content_hash(build.bodies["js/app.js"]))),
            1u);
  EXPECT_TRUE(client_records(capture).empty());
}

// A page opened on b1 goes on holding that record after the client has moved to b2. Both builds
// list index.html under different hashes, so the two blobs stand side by side in the store.
TEST_F(ClientTest, BuildKeepsServingItsOwnFilesAfterASwitch) {
  auto old = make_build("b1", {{"index.html", "<p>one</p>"}});
  auto next = make_build("b2", {{"index.html", "<p>two</p>"}});
  put_all(old);
  remember(old.files);
  publish(next);
  auto client = make_client();
  auto page_build = current(*client);

  auto switched = check(*client);
  ASSERT_NE(switched, page_build);
  EXPECT_EQ(page_build->build, "b1");
  // These bytes can only come from the store: the server now answers this path with b2's page,
  // which would not match b1's entry.
  EXPECT_EQ(file(*client, page_build, "index.html"), old.bodies["index.html"]);
  EXPECT_EQ(file(*client, switched, "index.html"), next.bodies["index.html"]);
}

TEST_F(ClientTest, AdoptBuildFillsOnlyAnEmptySlotAndWritesNothing) {
  // No file of this build is stored, which adopting it does not require.
  const Files shipped{"seed", {{"index.html", {"00112233445566778899aabbccddeeff", 3}}}};
  auto client = make_client();
  runtime.block_on(client->adopt_build(shipped));
  auto adopted = current(*client);
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(*adopted, shipped);
  EXPECT_FALSE(fs::exists(client_json));

  // The slot is taken by now, so this call changes nothing; the pointer comparison below shows
  // that the first record was not even replaced by a copy.
  runtime.block_on(client->adopt_build(Files{"other", {}}));
  EXPECT_EQ(current(*client), adopted);
}

}  // namespace

// --- The build's files record (files.json) and server paths ----------------------------------

namespace {

using test::expect_rejected;
using test::Invalid;
using test::kMaxU64;

TEST(FilesTest, ReadsValidDocuments) {
  struct Case {
    std::string doc;
    Files want;
  };
  const std::vector<Case> cases = {
      {R"({"build":"b1","files":{}})", {"b1", {}}},
      {" \r\n\t{\"build\":\"b\",\"files\":{\"a\":[\"h\",1]}} \n\t\r ", {"b", {{"a", {"h", 1}}}}},
      // Key order is free.
      {R"({"files":{"index.html":["0123456789abcdef0123456789abcdef",512]},"build":"x"})",
       {"x", {{"index.html", {"0123456789abcdef0123456789abcdef", 512}}}}},
      // Unknown keys are skipped whatever their value, also when repeated.
      {R"({"x":{"deep":[1,[2,{"y":null,"build":7}]]},"build":"b","extra":[],"x":true,
          "files":{"a":["h",0]},"zz":"s","n":-1.5e3})",
       {"b", {{"a", {"h", 0}}}}},
      // Sizes span the whole 64-bit range.
      {R"({"build":"b","files":{"big":["h",18446744073709551615],"zero":["h",0]}})",
       {"b", {{"big", {"h", kMaxU64}}, {"zero", {"h", 0}}}}},
      // A path given twice keeps the later entry.
      {R"({"build":"b","files":{"a":["h1",1],"b":["h",2],"a":["h2",3]}})",
       {"b", {{"a", {"h2", 3}}, {"b", {"h", 2}}}}},
      // Escapes and non-ASCII text; the hash is not checked for form.
      {R"({"build":"q\"\\\u00e9","files":{"a b\/c\u0001":["ABC",5],"\u00e9/\ud83d\ude00":["",6]}})",
       {"q\"\\\xC3\xA9", {{"a b/c\x01", {"ABC", 5}}, {"\xC3\xA9/\xF0\x9F\x98\x80", {"", 6}}}}},
  };
  for (const auto& c : cases) {
    std::string reason;
    auto files = parse_files(c.doc, &reason);
    ASSERT_TRUE(files.has_value()) << c.doc << "\n" << reason;
    EXPECT_EQ(*files, c.want) << c.doc;
  }
}

TEST(FilesTest, RejectsMalformedDocumentsForTheRightReason) {
  // The outermost bracket passes as the start of an entry; the second stands where the hash string
  // belongs, so the document is rejected there without reading deeper.
  const std::string nested_value = std::string(100, '[') + std::string(100, ']');
  // Each document is paired with text from its reason, so a rejection for another cause does not
  // pass. A size is judged by how it is written: 1.0 and -0 are refused although their values are
  // whole, and 18446744073709551616, one above the largest size, counts as floating point.
  expect_rejected(
      {
          {"", "syntax error"},
          {"   ", "syntax error"},
          {"[]", "invalid type: sequence, expected struct Files"},
          {"null", "invalid type: null, expected struct Files"},
          {R"("build")", "invalid type: string"},
          {R"({"build":"b"})", "missing field `files`"},
          {R"({"files":{}})", "missing field `build`"},
          {R"({"build":"b","build":"c","files":{}})", "duplicate field `build`"},
          {R"({"build":"b","files":{},"files":{}})", "duplicate field `files`"},
          {R"({"build":"b","files":{}} x)", "trailing characters"},
          {R"({"build":"b","files":{}}{})", "trailing characters"},
          {R"({"build":"b","files":{}},)", "trailing characters"},
          {R"({"build":"b","files":{}} // note)", "trailing characters"},
          {R"({"build":"b","files":{"a":["h",-1]}})", "integer `-1`, expected u64"},
          {R"({"build":"b","files":{"a":["h",-0]}})", "integer `-0`, expected u64"},
          {R"({"build":"b","files":{"a":["h",1.5]}})", "floating point `1.5`"},
          {R"({"build":"b","files":{"a":["h",1.0]}})", "floating point `1`"},
          {R"({"build":"b","files":{"a":["h",1e3]}})", "floating point `1000`"},
          {R"({"build":"b","files":{"a":["h",18446744073709551616]}})", "floating point"},
          {R"({"build":"b","files":{"a":["h","5"]}})", "invalid type: string \"5\", expected u64"},
          {R"({"build":"b","files":{"a":["h",null]}})", "invalid type: null, expected u64"},
          {R"({"build":"b","files":{"a":["h"]}})", "invalid length 1"},
          {R"({"build":"b","files":{"a":[]}})", "invalid length 0"},
          {R"({"build":"b","files":{"a":["h",1,2]}})", "invalid length"},
          {R"({"build":"b","files":{"a":{"hash":"h","size":1}}})", "invalid type: map"},
          {R"({"build":"b","files":{"a":[5,1]}})", "invalid type: integer `5`, expected a string"},
          {R"({"build":"b","files":{"a":"h"}})", "invalid type: string"},
          {R"({"build":"b","files":[]})", "invalid type: sequence"},
          {R"({"build":"b","files":null})", "invalid type: null"},
          {R"({"build":null,"files":{}})", "invalid type: null, expected a string"},
          {R"({"build":7,"files":{}})", "invalid type: integer `7`"},
          {R"({"build":true,"files":{}})", "invalid type: boolean `true`"},
          {R"({"build":"b","files":{"a":["h",1],}})", "syntax error"},
          {R"({"build":"b","files":{)", "syntax error"},
          {"{\"build\":\"\xFF\",\"files\":{}}", "syntax error"},
          {"{\"build\":\"b\",\"files\":{\"a\":" + nested_value + "}}",
           "invalid type: sequence, expected a string"},
      },
      [](std::string_view doc, std::string* reason) { return parse_files(doc, reason); });
}

TEST(FilesTest, SkipsUnknownValuesOfAnyDepth) {
  // Nesting far deeper than any record: skipping keeps a count, not a stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // "files" comes after the nested value, so a result shows that reading resumes at the right
  // place once the value has been skipped.
  auto files = parse_files(R"({"build":"b","junk":)" + deep + R"(,"files":{}})");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->build, "b");
}

TEST(FilesTest, WritesCompactlyBuildFirst) {
  EXPECT_EQ(write_files(Files{"x", {}}), R"({"build":"x","files":{}})");
  EXPECT_EQ(write_files(Files{"b", {{"ui/a b.png", {"h", kMaxU64}}}}),
            R"({"build":"b","files":{"ui/a b.png":["h",18446744073709551615]}})");
  EXPECT_EQ(write_files(Files{"q\"\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9", {}}),
            "{\"build\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\",\"files\":{}}");
}

// Puts invalid UTF-8 in the build, a path and a hash in turn: a byte that UTF-8 does not use, a
// lead byte without its continuation, and an encoded surrogate. The writer gives no value instead
// of replacing the bytes.
TEST(FilesTest, WriterRefusesTextThatCouldNotBeReadBack) {
  EXPECT_FALSE(write_files(Files{"\xFF", {}}).has_value());
  EXPECT_FALSE(write_files(Files{"b", {{"\xC3", {"h", 1}}}}).has_value());
  EXPECT_FALSE(write_files(Files{"b", {{"a", {"\xED\xA0\x80", 1}}}}).has_value());
}

TEST(FilesTest, RoundTripsThroughItsJsonForm) {
  Files files{"build-42", {}};
  for (int i = 0; i < 500; ++i) {
    // The number in each name keeps all 500 paths distinct. The cast has to come before the shift,
    // as shifting an `int` by 40 is undefined; from i = 1 the sizes no longer fit 32 bits.
    files.files.emplace("dir " + std::to_string(i % 7) + "/f\"" + std::to_string(i) + "\xC3\xA9",
                        FileEntry{std::to_string(i * 7919), static_cast<std::uint64_t>(i) << 40});
  }
  const auto text = write_files(files);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(parse_files(*text), files);
  // Lookups by a path view find the entries.
  const std::string_view path = "dir 3/f\"10\xC3\xA9";
  ASSERT_NE(files.files.find(path), files.files.end());
  // Entry 10 lies in "dir 3" because 10 % 7 = 3, and its hash text is 10 * 7919 = 79190.
  EXPECT_EQ(files.files.find(path)->second.hash, "79190");
}

TEST(ServerPathTest, EncodesEverySegment) {
  // Letters, digits, "-._~" and the slash stay; every other byte becomes a percent sign and two
  // upper-case hex digits. Empty segments, a leading slash and ".." are kept without being
  // resolved. The name with a NUL byte needs its length of 7 given, or the string would end at
  // "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ui/a b.png", "/ui/a%20b.png"},
      {"", "/"},
      {"index.html", "/index.html"},
      {"-._~AZaz09/x", "/-._~AZaz09/x"},
      {"\xC3\xA9t\xC3\xA9.png", "/%C3%A9t%C3%A9.png"},
      {"100%/x", "/100%25/x"},
      {"q?x#y", "/q%3Fx%23y"},
      {"a+b:c;d=e&f@g!h*i'j(k)l,m$n", "/a%2Bb%3Ac%3Bd%3De%26f%40g%21h%2Ai%27j%28k%29l%2Cm%24n"},
      {"back\\slash", "/back%5Cslash"},
      {std::string("nul\0x\x7f\x1f", 7), "/nul%00x%7F%1F"},
      {"a//b/", "/a//b/"},
      {"/lead", "//lead"},
      {"..", "/.."},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(server_path(path), want) << path;
    // `server_path` is the encoded path with one slash in front, so cutting the first character of
    // the expected text gives the result of `encode_path`.
    EXPECT_EQ(encode_path(path), want.substr(1)) << path;
  }
}

}  // namespace
}  // namespace tess

// The private origin's router against a real game server on 127.0.0.1 and a real data directory.
#include <gtest/gtest.h>

#include "base/config.h"
#include "game_content.h"
#include "game_server.h"
#include "app/lib.h"
#include "game/protocol.h"
#include "test_support.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::GameServer;
using test::Reply;

// Requests are handed straight to the core's handler, and the status, headers and body of each
// answer are checked. The fixture owns a local game server, a data directory and a runtime; a test
// publishes content on the server, starts the core, and then sends requests that block until
// answered. For tests that expect game files, a first load of "/" must come before the others,
// because it brings the build in. Header lookups compare names exactly, take the first match and
// give nullopt when the header is absent.
std::optional<std::string> field(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Members are destroyed in reverse order, so the fixture lets go of shell_ before the runtime, the
// directories and the server it was started with. Keep shell_ last.
class RoutingTest : public ::testing::Test {
 protected:
  // The seed folder is left empty, so a build can come only from the test server.
  void SetUp() override { (void)std::filesystem::create_directories(resources_.path() / "seed"); }

  // Starts the core against the test server (once per test).
  void start() {
    StartupOptions options;
    options.data_dir = data_.path();
    options.resource_dir = resources_.path();
    options.origin = server_.origin();
    auto shell = startup(runtime_, options);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    shell_ = *shell;
  }

  Response send(std::string method, std::string target, HeaderFields headers = {},
                Bytes body = {}) {
    // No socket or HTTP parser stands between the test and the router, so malformed methods and
    // raw targets arrive exactly as written.
    Request request{std::move(method), std::move(target), std::move(headers), std::move(body)};
    return runtime_.block_on(handle_request(shell_, std::move(request)));
  }
  Response get(std::string target) { return send("GET", std::move(target)); }

  GameServer server_;
  test::TempDir data_;
  test::TempDir resources_;
  Runtime runtime_;
  std::shared_ptr<Shell> shell_;
};

// The entries are chosen to be confusable: two index pages differ only in case, and the two logos
// have different bodies, so a wrong lookup shows in the answer. The keys of config.json are
// deliberately out of order.
const test::FileContents kBuildFiles = {
    {"index.html", "<!doctype html><title>game</title>"},
    {"Index.html", "<!doctype html><title>upper</title>"},
    {"js/app.js", "console.log('app');"},
    {"assets/logo.png", "PNG-logo-in-assets"},
    {"logo.png", "PNG-logo-at-root"},
    {"about/PAGE.HTML", "<p>about</p>"},
    {"config.json", R"({"zeta":1,"serverName":"x","alpha":{"b":2,"a":1}})"},
};

TEST_F(RoutingTest, RoutesEveryPathToItsAnswer) {
  test::publish_build(server_, "b1", kBuildFiles);
  test::publish_assets(server_, "k3x9", {{"sprites/hero.png", "hero-k3x9"}});
  // These three addresses must not count as stamped: one has capitals in its stamp, one has a
  // stamp of 17 characters, and one has none. The table therefore expects "no-cache" for them
  // instead of the immutable policy.
  server_.serve_files({{"/assets/v1/s.K3X9/hero.png", "upper-stamp"},
                       {"/assets/v1/s.0123456789abcdefg/hero.png", "long-stamp"},
                       {"/assets/v1/sprites/hero.png", "hero-unstamped"}});
  start();
  ASSERT_EQ(get("/").status, 200);  // the first page load brings the build in

  const std::string html = std::string(kHtmlType);
  struct Case {
    std::string method, target;
    int status;
    std::string content_type, cache_control, body;
    bool policy = false;  // carries the content security policy
  };
  // The path check comes before the method and API rules: "POST /api/.." is 400 and is not
  // forwarded. Only a whole ".." segment is refused, so "/a/.../b" and "/a/..b" are merely not
  // found. A missing path without a dot is a client route and gets index.html ("/lobby/room/7"),
  // while "/lobby.js" is 404. HEAD keeps its body at this level. "/about/PAGE.HTML" is typed as
  // HTML but expected without the security policy.
  const Case cases[] = {
      {"GET", "/a/../b", 400, std::string(kPlainTextType), "no-store", "bad path"},
      {"GET", "/api/../x", 400, std::string(kPlainTextType), "no-store", "bad path"},
      {"GET", "/%2e%2e/x", 400, std::string(kPlainTextType), "no-store", "bad path"},
      {"POST", "/api/..", 400, std::string(kPlainTextType), "no-store", "bad path"},
      {"GET", "/a/.../b", 404, std::string(kPlainTextType), "no-store", "not found"},
      {"GET", "/a/..b", 404, std::string(kPlainTextType), "no-store", "not found"},
      {"POST", "/save", 405, std::string(kPlainTextType), "no-store", "method not allowed"},
      {"OPTIONS", "/", 405, std::string(kPlainTextType), "no-store", "method not allowed"},
      {"get", "/", 405, std::string(kPlainTextType), "no-store", "method not allowed"},
      {"GET", "/index.html?x=1", 200, html, "no-cache", kBuildFiles.at("index.html"), true},
      {"HEAD", "/index.html", 200, html, "no-cache", kBuildFiles.at("index.html"), true},
      {"GET", "/lobby", 200, html, "no-cache", kBuildFiles.at("index.html"), true},
      {"GET", "/lobby/room/7", 200, html, "no-cache", kBuildFiles.at("index.html"), true},
      {"GET", "/lobby.js", 404, std::string(kPlainTextType), "no-store", "not found"},
      {"GET", "/js/app.js", 200, "text/javascript; charset=utf-8", "no-cache",
       kBuildFiles.at("js/app.js")},
      {"GET", "/assets/logo.png", 200, "image/png", std::string(kImmutable),
       kBuildFiles.at("assets/logo.png")},
      {"GET", "//logo.png", 200, "image/png", "no-cache", kBuildFiles.at("logo.png")},
      {"GET", "/Index.html", 200, html, "no-cache", kBuildFiles.at("Index.html"), true},
      {"GET", "/about/PAGE.HTML", 200, html, "no-cache", kBuildFiles.at("about/PAGE.HTML")},
      {"GET", "/assets/v1/s.k3x9/sprites/hero.png", 200, "image/png", std::string(kImmutable),
       "hero-k3x9"},
      {"GET", "/assets/v1/s.K3X9/hero.png", 200, "image/png", "no-cache", "upper-stamp"},
      {"GET", "/assets/v1/s.0123456789abcdefg/hero.png", 200, "image/png", "no-cache",
       "long-stamp"},
      {"GET", "/assets/v1/sprites/hero.png", 200, "image/png", "no-cache", "hero-unstamped"},
      {"GET", "/assets/v1/s.k3x9/missing.png", 404, std::string(kPlainTextType), "no-store",
       "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // field() returns an optional, so a missing header fails this comparison too.
    EXPECT_EQ(field(r, "content-type"), c.content_type);
    EXPECT_EQ(field(r, "cache-control"), c.cache_control);
    EXPECT_EQ(r.body, c.body);
    // Checks absence as well as presence, so a policy on a row that does not ask for one fails.
    EXPECT_EQ(field(r, "content-security-policy").has_value(), c.policy);
    if (c.policy) {
      EXPECT_EQ(field(r, "content-security-policy"), security_policy(server_.origin()));
    }
    // Built isolated, every answer (refusals included) carries the two policies; else none does.
    const auto isolated = [](const char* value) {
      return config::kCrossOriginIsolated ? std::optional<std::string>(value) : std::nullopt;
    };
    EXPECT_EQ(field(r, "cross-origin-opener-policy"), isolated("same-origin"));
    EXPECT_EQ(field(r, "cross-origin-embedder-policy"), isolated("require-corp"));
  }

  auto config = get("/config.json");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(field(config, "content-type"), "application/json");
  EXPECT_EQ(field(config, "cache-control"), "no-store");
  // config.json is a build file, but it is answered as a document made from the server's origin
  // and that file, hence "no-store" where other build files get "no-cache".
  EXPECT_EQ(config.body, config_document(server_.origin(), kBuildFiles.at("config.json")));
  // Keys come out sorted at every depth: "zeta" was first in the file but "alpha" leads here, and
  // its {"b":2,"a":1} has become {"a":1,"b":2}.
  EXPECT_TRUE(config.body.starts_with(R"({"alpha":{"a":1,"b":2},"assetBase":"/assets/v1",)"))
      << config.body;
}

TEST_F(RoutingTest, HostilePathsNeverNameAFileOutsideTheContent) {
  test::publish_build(server_, "b1", kBuildFiles);
  start();
  ASSERT_EQ(get("/").status, 200);
  // A real file for the traversal attempts to hit. None of the expected bodies contains the word
  // "secret", so finding it in an answer means the file leaked.
  test::write_file(data_.path() / "secret.txt", "secret");
  const std::string long_path = "/" + std::string(100000, 'a');
  struct Case {
    std::string target;
    int status;
  };
  // "/%2e%2e%2fsecret.txt" is 400 because the path is judged after decoding, when the encoded
  // slash already separates segments. The dot rule still applies to odd bytes:
  // "/secret.txt%00.png" is a missing file, and "/%00" is a route.
  const Case cases[] = {
      {"/%2e%2e%2fsecret.txt", 400},
      {"/assets/v1/..%2f..%2fsecret.txt", 400},
      {"/assets/v1/s.k3x9/%2e%2e/x", 400},
      {"/..%5c..%5csecret.txt", 404},         // backslashes are ordinary characters
      {"/%2E%2E/secret.txt", 400},
      {"/%c0%ae%c0%ae/secret.txt", 404},      // overlong dots decode to U+FFFD, not ".."
      {"/secret.txt%00.png", 404},
      {"/%00", 200},                          // dotless: a route inside the web client
      {long_path, 200},
      {"/client.json", 404},                  // files of the data directory are not files of the build
      {"/store/tmp", 200},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one target is 100,001 bytes long.
    SCOPED_TRACE(c.target.substr(0, 80));
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    // A 200 is acceptable only as the client's index page, so "/store/tmp" cannot reveal the data
    // directory's own folder.
    if (c.status == 200) {
      EXPECT_EQ(r.body, kBuildFiles.at("index.html"));
    }
  }
}

TEST_F(RoutingTest, ForwardsApiCallsWithOnlyMethodTargetContentTypeAndBody) {
  // The server's own failure must reach the page with its status and body intact, not be turned
  // into an error of the core.
  server_.serve("/api/score", Reply::status(500, R"({"error":"full"})", "application/json"));
  server_.serve("/api/find", Reply::ok("found", "text/plain"));
  // The empty content type makes the core supply its default, checked below as
  // application/octet-stream.
  server_.serve("/api/raw", Reply::status(201, "raw", ""));
  start();

  auto r = send("POST", "/api/score",
                {{"Content-Type", "application/json"},
                 {"Cookie", "session=1"},
                 {"Authorization", "Bearer t"},
                 {"X-Custom", "1"}},
                R"({"moves":12})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(field(r, "content-type"), "application/json");
  EXPECT_EQ(field(r, "cache-control"), "no-store");
  EXPECT_EQ(r.body, R"({"error":"full"})");
  auto sent = server_.requests_for("/api/score");
  // Exactly one request: a POST answered with 500 must not be sent again.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"moves":12})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("cookie"));
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_FALSE(sent[0].header("x-custom"));

  EXPECT_EQ(send("DELETE", "/api/find?q=a%20b").body, "found");
  ASSERT_EQ(server_.requests_for("/api/find").size(), 1u);
  // The query arrives still encoded; decoding and encoding it again could change what the server
  // reads.
  EXPECT_EQ(server_.requests_for("/api/find")[0].target, "/api/find?q=a%20b");
  EXPECT_EQ(server_.requests_for("/api/find")[0].method, "DELETE");

  // The control byte makes the content type unfit for a header. The value is dropped, but the call
  // still goes through and gets its 201.
  auto raw = send("PUT", "/api/raw", {{"content-type", "text/plain\x01"}}, "x");
  EXPECT_EQ(raw.status, 201);
  EXPECT_EQ(field(raw, "content-type"), "application/octet-stream");
  EXPECT_FALSE(server_.requests_for("/api/raw")[0].header("content-type"));

  // A space cannot be part of an HTTP method, so the answer is the core's own 502.
  auto bad = send("BAD METHOD", "/api/score");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, "invalid HTTP method");
}

TEST_F(RoutingTest, VersionDocumentIsPassedThroughAndNamesTheStamp) {
  test::publish_assets(server_, "k3x9", {{"sprites/hero.png", "hero-k3x9"}});
  // Served as text/plain on purpose: the core must answer with application/json all the same.
  server_.serve("/version.json", Reply::ok(R"({"assets":"k3x9","web":"1.2"})", "text/plain"));
  start();
  auto r = get("/version.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(field(r, "content-type"), "application/json");
  EXPECT_EQ(field(r, "cache-control"), "no-store");
  EXPECT_EQ(r.body, R"({"assets":"k3x9","web":"1.2"})");
  // Passing the document through has a side effect: the stamp it names is saved in the data
  // directory.
  EXPECT_EQ(test::read_file(data_.path() / "assets" / "stamp.txt"), "k3x9");
  // A stampless asset request now uses the stamp's manifest and server path.
  auto asset = get("/assets/v1/sprites/hero.png");
  EXPECT_EQ(asset.body, "hero-k3x9");
  // Without a stamp in the address, the same URL can mean other bytes after the next stamp, so it
  // must be revalidated.
  EXPECT_EQ(field(asset, "cache-control"), "no-cache");

  // Passing on and adopting are separate: neither this stamp nor the text that is not JSON
  // replaces the saved one, though both bodies reach the page unchanged.
  server_.serve("/version.json", Reply::ok(R"({"assets":"NOT-VALID"})", "application/json"));
  EXPECT_EQ(get("/version.json").body, R"({"assets":"NOT-VALID"})");
  server_.serve("/version.json", Reply::ok("not json at all"));
  EXPECT_EQ(get("/version.json").body, "not json at all");
  EXPECT_EQ(test::read_file(data_.path() / "assets" / "stamp.txt"), "k3x9");

  // Even a server that answers counts as offline here when it has no version document.
  server_.serve("/version.json", Reply::status(404));
  auto offline = get("/version.json");
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body, "offline");
}

TEST_F(RoutingTest, WithoutABuildEveryPageAndFileIsTheOfflinePage) {
  // Does not use start(), which would point the core at the running test server. Startup must
  // succeed with no server, no stored build and an empty seed.
  StartupOptions options;
  options.data_dir = data_.path();
  options.resource_dir = resources_.path();
  options.origin = "http://127.0.0.1:1";  // nothing listens there
  auto shell = startup(runtime_, options);
  ASSERT_TRUE(shell.has_value());
  shell_ = *shell;
  for (const char* target : {"/", "/index.html", "/config.json", "/js/app.js"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, offline_page()) << target;
    EXPECT_EQ(field(r, "content-security-policy"), security_policy(options.origin));
  }
  // The version request is the exception: it gets a plain 503 instead of the offline page with
  // status 200.
  auto version = get("/version.json");
  EXPECT_EQ(version.status, 503);
  EXPECT_EQ(version.body, "offline");
}

TEST_F(RoutingTest, PageWaitsAtMostThreeSecondsForASlowCheckWhenABuildIsCurrent) {
  test::publish_build(server_, "b1", kBuildFiles);
  start();
  // Makes b1 current, which gives the slow check below something to fall back on.
  ASSERT_EQ(get("/").body, kBuildFiles.at("index.html"));

  // The server now names a new build, but only after 5 seconds.
  auto next_files = kBuildFiles;
  // Only the index page changes; the other files keep their b1 content, so no new bytes need
  // serving for them.
  next_files["index.html"] = "<!doctype html><title>next</title>";
  auto next = test::make_build("b2", next_files);
  server_.serve("/files.json", Reply::ok(*write_files(next), "application/json").after(5s));
  server_.serve_files({{"/index.html", next_files["index.html"]}});

  auto start_time = Clock::now();
  auto page = get("/");
  auto waited = Clock::now() - start_time;
  EXPECT_EQ(page.body, kBuildFiles.at("index.html"));
  // The lower bound shows that the page did wait for the check, with 100 ms of slack below three
  // seconds. The upper bound lies under the server's 5 s delay, so the page cannot have waited for
  // the reply.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 4500ms);

  // The check goes on alone and switches; the next load serves the new build.
  std::this_thread::sleep_for(2500ms);
  // By now about 3 s of waiting and 2.5 s of sleep have passed, some 5.5 s in all, so the delayed
  // reply has arrived and left half a second for the switch. The delay is removed so that this
  // load's own check is not slow again.
  server_.serve("/files.json", Reply::ok(*write_files(next), "application/json"));
  EXPECT_EQ(get("/").body, next_files["index.html"]);
}

}  // namespace
}  // namespace tess

// The core under a misbehaving game server: every kind of wrong answer, at every place the core
// talks to the server, through the core's real entry points. For each fault the request gets the
// answer the program promises (a kept build, the offline answers, "not found", "download failed"),
// the failure is logged where the program logs it, wrong bytes are never kept as verified, the
// next request succeeds once the server behaves, and the data directory is sound afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "game/assets.h"
#include "game/client.h"
#include "data_audit.h"
#include "game_content.h"
#include "game_server.h"
#include "app/lib.h"
#include "base/logger.h"
#include "game/protocol.h"
#include "published_manifest.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GameServer;
using test::Reply;

// ---------------------------------------------------------------------------------------------
// The faults, as the server gives them for one path whose right answer is `right`.

enum class Kind {
  kGood,       // odd but correct: the right bytes arrive
  kRefused,    // a final status the fetcher takes at once (one request)
  kRetried,    // a failure the fetcher tries again (4 requests for a file), then gives up
  kWrongBody,  // a 2xx answer whose bytes are not the right ones
};

struct Fault {
  std::string name;
  Kind kind;
  std::vector<Reply> replies;         // for the faulted path
  std::map<std::string, Reply> hops;  // further paths the fault sends the client to
  std::optional<int> status;          // the final status the server gave, if it gave one
  Bytes delivered;                    // the body a client that honours the framing receives
};

Bytes head(int code, std::string_view reason, std::string_view fields) {
  return fmt::format("HTTP/1.1 {} {}\r\n{}\r\n", code, reason, fields);
}

std::vector<Fault> faults_for(const Bytes& right) {
  const std::size_t n = right.size();
  const Bytes half = right.substr(0, n / 2);
  Bytes same_length = test::random_bytes(n, 977);
  if (same_length == right) same_length[0] ^= 1;
  const Bytes longer = right + "!";
  const Bytes status_body = "the server says no";
  const auto length = [](std::size_t size) { return fmt::format("Content-Length: {}\r\n", size); };

  std::vector<Fault> faults;
  auto add = [&](std::string name, Kind kind, Reply reply, std::optional<int> status = {},
                 Bytes delivered = {}) {
    faults.push_back(
        Fault{std::move(name), kind, {std::move(reply)}, {}, status, std::move(delivered)});
  };

  // 1xx: interim answers before the real one are skipped; one that is never followed is a hang.
  add("100 then 200", Kind::kGood,
      Reply::verbatim(head(100, "Continue", "") + head(200, "OK", length(n)) + right), 200, right);
  add("103 then 200", Kind::kGood,
      Reply::verbatim(head(103, "Early Hints", "Link: </x.css>; rel=preload\r\n") +
                      head(200, "OK", length(n)) + right),
      200, right);
  add("100 and nothing after", Kind::kRetried, Reply::verbatim(head(100, "Continue", "")));
  // 2xx other than 200.
  add("201 with the body", Kind::kGood, Reply::status(201, right), 201, right);
  add("203 with the body", Kind::kGood, Reply::status(203, right), 203, right);
  add("204 without a body", Kind::kWrongBody, Reply::status(204), 204, "");
  add("206 with half the body", Kind::kWrongBody, Reply::status(206, half), 206, half);
  add("wrong bytes of the right length", Kind::kWrongBody, Reply::ok(same_length), 200,
      same_length);
  add("wrong bytes of another length", Kind::kWrongBody, Reply::ok(longer), 200, longer);
  add("content-length short of the body", Kind::kWrongBody,
      Reply::verbatim(head(200, "OK", length(n - 3)) + right), 200, right.substr(0, n - 3));
  // 3xx that cannot be followed.
  for (int code : {300, 301, 302, 303, 307, 308}) {
    add(fmt::format("{} without location", code), Kind::kRefused, Reply::status(code, status_body),
        code, status_body);
  }
  add("304", Kind::kRefused, Reply::status(304), 304, "");
  // 4xx and 5xx.
  for (int code : {400, 401, 403, 404, 405, 410, 451}) {
    add(fmt::format("{}", code), Kind::kRefused, Reply::status(code, status_body), code,
        status_body);
  }
  for (int code : {408, 429, 500, 502, 503, 504}) {
    add(fmt::format("{}", code), Kind::kRetried, Reply::status(code, status_body), code,
        status_body);
  }
  // Hangs at each stage.
  add("no answer", Kind::kRetried, Reply::silent());
  add("header fields then silence", Kind::kRetried, Reply::ok(right).stall(0));
  add("half the body then silence", Kind::kRetried, Reply::ok(right).stall(n / 2));
  add("half the chunks then silence", Kind::kRetried,
      Reply::ok(right).in_pieces(n / 4, 0ms).stall(n / 2));
  add("content-length beyond the body", Kind::kRetried,
      Reply::verbatim(head(200, "OK", length(n + 10)) + right));
  // Connections closed early.
  add("closed after the header fields", Kind::kRetried, Reply::ok(right).close(0));
  add("closed mid-body", Kind::kRetried, Reply::ok(right).close(n / 2));
  add("closed mid-chunk", Kind::kRetried, Reply::ok(right).in_pieces(n / 4, 0ms).close(n / 2));
  // Content codings that do not decode; correct ones are decoded.
  add("gzip that does not decode", Kind::kRetried,
      Reply::verbatim(head(200, "OK", "Content-Encoding: gzip\r\n" + length(n)) + right));
  add("brotli that does not decode", Kind::kRetried,
      Reply::verbatim(head(200, "OK", "Content-Encoding: br\r\n" + length(n)) + right));
  add("unknown coding", Kind::kRetried,
      Reply::verbatim(head(200, "OK", "Content-Encoding: x-tess\r\n" + length(n)) + right));
  add("gzip", Kind::kGood, Reply::ok(right).gzip(), 200, right);
  add("brotli", Kind::kGood, Reply::ok(right).brotli(), 200, right);
  // Redirects: ten in a row are followed, eleven are too many, a loop never ends.
  for (int hops : {10, 11}) {
    Fault f{fmt::format("{} redirects", hops),
            hops == 10 ? Kind::kGood : Kind::kRetried,
            {Reply::redirect("/hop/1")},
            {},
            std::nullopt,
            {}};
    for (int i = 1; i < hops; ++i) {
      f.hops[fmt::format("/hop/{}", i)] = Reply::redirect(fmt::format("/hop/{}", i + 1));
    }
    f.hops[fmt::format("/hop/{}", hops)] = Reply::ok(right);
    if (hops == 10) {
      f.status = 200;
      f.delivered = right;
    }
    faults.push_back(std::move(f));
  }
  faults.push_back(Fault{"redirect loop",
                         Kind::kRetried,
                         {Reply::redirect("/loop")},
                         {{"/loop", Reply::redirect("/loop", 307)}},
                         std::nullopt,
                         {}});
  return faults;
}

// ---------------------------------------------------------------------------------------------
// One program against one server, with time limits short enough for hangs to end quickly.

struct Env {
  Env() { fs::create_directories(resources / "seed"); }

  void start() {
    StartupOptions options;
    options.data_dir = data.path();
    options.resource_dir = resources.path();
    options.origin = server.origin();
    options.net.connect_timeout = 2s;
    options.net.read_timeout = 200ms;
    options.net.total_timeout = 5s;
    options.net.retry_pauses = {5ms, 5ms, 5ms};
    options.manifest.missing_index_memory = 0s;
    auto started = startup(runtime, options);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    shell = *started;
  }

  Response send(std::string method, std::string target, Bytes body = {}) {
    Request request{std::move(method), std::move(target), {}, std::move(body)};
    return runtime.block_on(handle_request(shell, std::move(request)));
  }
  Response get(std::string target) { return send("GET", std::move(target)); }

  void inject(const std::string& path, const Fault& fault) {
    server.script(path, fault.replies);
    for (const auto& [hop, reply] : fault.hops) server.serve(hop, reply);
  }

  bool stored(std::string_view bytes) const { return shell->store->has(content_hash(bytes)); }

  std::size_t requests_for(std::string_view path) const { return server.requests_for(path).size(); }

  GameServer server;
  test::TempDir data;
  test::TempDir resources;
  Runtime runtime;
  std::shared_ptr<Shell> shell;
  std::set<Bytes> unhashed_bodies;  // what the server gave for assets without a known hash
};

std::size_t count_starting(const logger::Capture& log, logger::Level level, std::string_view target,
                           std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : log.starting_with(prefix)) n += r.level == level && r.target == target;
  return n;
}

std::string all_lines(const logger::Capture& log) {
  std::string out;
  for (const auto& r : log.records()) out += std::string(r.target) + ": " + r.message + "\n";
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Requests of the faulted path that the fault brings about from one fetch.
std::size_t file_requests(Kind kind) {
  return kind == Kind::kRetried ? 4 : 1;
}

// ---------------------------------------------------------------------------------------------
// The places the core talks to the server.

const Bytes kIndexB1 = "<!doctype html><p>build one</p>";
const Bytes kIndexB2 = "<!doctype html><p>build two</p>";
const Bytes kAppB1 = test::random_bytes(3000, 1);
const Bytes kAppB2 = test::random_bytes(4000, 2);
const Bytes kHero = test::random_bytes(5000, 3);
const Bytes kExtra = test::random_bytes(4500, 4);
const Bytes kScore = R"({"rank":7,"note":"well played"})";
const std::string kStamp = "k3";

// Build b1 is current; the server now offers b2.
void on_build_one_offering_two(Env& env) {
  test::publish_build(env.server, "b1", {{"index.html", kIndexB1}, {"app.js", kAppB1}});
  env.start();
  ASSERT_EQ(env.get("/").body, kIndexB1);
  test::publish_build(env.server, "b2", {{"index.html", kIndexB2}, {"app.js", kAppB2}});
}

Bytes files_json_of_b2() {
  return *write_files(test::make_build("b2", {{"index.html", kIndexB2}, {"app.js", kAppB2}}));
}

// Stamped assets: hero.png is listed by the manifest, extra.png is not.
test::PublishedManifest manifest_k3() {
  return test::PublishedManifest::build(kStamp, {{"hero.png", content_hash(kHero)}});
}

void with_assets(Env& env) {
  manifest_k3().serve(env.server);
  env.server.serve_files({{test::asset_url(kStamp, "hero.png"), kHero},
                          {test::asset_url(kStamp, "extra.png"), kExtra}});
  env.start();
}

struct Target {
  std::string name;
  std::string path;  // the faulted server path
  Bytes right;       // its right answer
  std::function<void(Env&)> prepare;
  // Makes the request under the fault and checks the outcome.
  std::function<void(Env&, const Fault&, const logger::Capture&)> check;
  // Makes the request again with the server behaving and checks that it succeeds.
  std::function<void(Env&, const Fault&)> recovered;
  // False where preparing the place damaged the directory on purpose (a blob removed).
  bool sound_under_fault = true;
};

void PrintTo(const Target& target, std::ostream* os) {
  *os << target.name;
}

std::vector<Target> targets() {
  std::vector<Target> t;

  t.push_back(Target{
      "FilesJson", "/files.json", files_json_of_b2(), on_build_one_offering_two,
      [](Env& env, const Fault& f, const logger::Capture& log) {
        auto page = env.get("/");
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, f.kind == Kind::kGood ? kIndexB2 : kIndexB1);
        EXPECT_EQ(env.requests_for("/files.json"), 2u);  // one attempt per check
        const bool fetch_failed = f.kind == Kind::kRefused || f.kind == Kind::kRetried;
        EXPECT_EQ(count_starting(log, logger::Level::Warn, logger::kClient,
                                 "client: cannot check for a new build ("),
                  fetch_failed ? 1u : 0u)
            << all_lines(log);
        if (f.status && fetch_failed) {
          EXPECT_EQ(log.count(logger::Level::Warn, logger::kClient,
                              fmt::format("client: cannot check for a new build (HTTP {}); using "
                                          "the one on disk",
                                          *f.status)),
                    1u);
        }
      },
      [](Env& env, const Fault&) {
        EXPECT_EQ(env.get("/").body, kIndexB2);
        EXPECT_EQ(env.get("/app.js").body, kAppB2);
        EXPECT_EQ(parse_files(test::read_file(env.data / "client.json"))->build, "b2");
      }});

  t.push_back(Target{
      "BuildFileDuringCheck", "/app.js", kAppB2, on_build_one_offering_two,
      [](Env& env, const Fault& f, const logger::Capture& log) {
        auto page = env.get("/");
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, f.kind == Kind::kGood ? kIndexB2 : kIndexB1);
        EXPECT_EQ(env.requests_for("/app.js"), 1 + file_requests(f.kind));
        if (f.kind == Kind::kRefused || f.kind == Kind::kRetried) {
          EXPECT_EQ(count_starting(log, logger::Level::Warn, logger::kClient, "client: app.js: "),
                    1u)
              << all_lines(log);
        }
        if (f.kind == Kind::kWrongBody) {
          EXPECT_EQ(log.count(logger::Level::Warn, logger::kClient,
                              "client: app.js does not match files.json; keeping the previous "
                              "build"),
                    1u)
              << all_lines(log);
          EXPECT_FALSE(env.stored(f.delivered));
        }
        if (f.kind != Kind::kGood) {
          EXPECT_EQ(env.get("/app.js").body, kAppB1);  // the kept build's own file
          EXPECT_EQ(parse_files(test::read_file(env.data / "client.json"))->build, "b1");
          EXPECT_FALSE(log.starting_with("client: now on build").size());
        }
      },
      [](Env& env, const Fault&) {
        EXPECT_EQ(env.get("/").body, kIndexB2);
        EXPECT_EQ(env.get("/app.js").body, kAppB2);
        EXPECT_TRUE(env.stored(kAppB2));
      }});

  t.push_back(Target{
      "BuildFileOnDemand", "/app.js", kAppB1,
      [](Env& env) {
        test::publish_build(env.server, "b1", {{"index.html", kIndexB1}, {"app.js", kAppB1}});
        env.start();
        ASSERT_EQ(env.get("/").body, kIndexB1);
        // The blob went missing: the file is fetched again when the page asks for it.
        fs::remove(env.shell->store->blob_path(content_hash(kAppB1)));
      },
      [](Env& env, const Fault& f, const logger::Capture&) {
        const std::size_t before = env.requests_for("/app.js");
        auto file = env.get("/app.js");
        if (f.kind == Kind::kGood) {
          EXPECT_EQ(file.status, 200);
          EXPECT_EQ(file.body, kAppB1);
        } else {
          EXPECT_EQ(file.status, 404);
          EXPECT_EQ(file.body, "not found");
          EXPECT_FALSE(env.stored(kAppB1));
          if (f.kind == Kind::kWrongBody) {
            EXPECT_FALSE(env.stored(f.delivered));
          }
        }
        EXPECT_EQ(env.requests_for("/app.js") - before, file_requests(f.kind));
      },
      [](Env& env, const Fault&) {
        EXPECT_EQ(env.get("/app.js").body, kAppB1);
        EXPECT_TRUE(env.stored(kAppB1));
      },
      false});

  t.push_back(Target{
      "VersionJson", "/version.json", R"({"assets":"k3"})", [](Env& env) { env.start(); },
      [](Env& env, const Fault& f, const logger::Capture&) {
        auto version = env.get("/version.json");
        if (f.kind == Kind::kRefused || f.kind == Kind::kRetried) {
          EXPECT_EQ(version.status, 503);
          EXPECT_EQ(version.body, "offline");
        } else {
          EXPECT_EQ(version.status, 200);
          EXPECT_EQ(version.body, f.delivered);
        }
        EXPECT_EQ(env.requests_for("/version.json"), 1u);  // never retried
        const auto stamp = env.runtime.block_on(env.shell->assets->current_stamp());
        EXPECT_EQ(stamp, f.kind == Kind::kGood ? std::optional<std::string>(kStamp) : std::nullopt);
      },
      [](Env& env, const Fault&) {
        auto version = env.get("/version.json");
        EXPECT_EQ(version.status, 200);
        EXPECT_EQ(version.body, R"({"assets":"k3"})");
        EXPECT_EQ(test::read_file(env.data / "assets" / "stamp.txt"), kStamp);
      }});

  // Without its manifest the asset's hash is unknown: it is fetched and kept unverified.
  t.push_back(Target{
      "ManifestIndex", manifest_k3().index_url(), manifest_k3().index_document, with_assets,
      [](Env& env, const Fault& f, const logger::Capture& log) {
        auto hero = env.get("/assets/v1/s.k3/hero.png");
        EXPECT_EQ(hero.status, 200);
        EXPECT_EQ(hero.body, kHero);
        EXPECT_EQ(env.requests_for(manifest_k3().index_url()), file_requests(f.kind));
        EXPECT_EQ(env.stored(kHero), f.kind == Kind::kGood);
        if (f.kind != Kind::kGood) env.unhashed_bodies.insert(kHero);
        const std::size_t info =
            log.count(logger::Level::Info, logger::kManifest, "no asset manifest for stamp k3");
        const std::size_t warn =
            count_starting(log, logger::Level::Warn, logger::kManifest, "asset manifest for k3: ");
        EXPECT_EQ(info, f.kind == Kind::kRefused ? 1u : 0u) << all_lines(log);
        EXPECT_EQ(warn, f.kind == Kind::kRetried ? 1u : 0u) << all_lines(log);
      },
      [](Env& env, const Fault&) {
        // A new lookup finds the index; the asset is now verified and stored.
        EXPECT_EQ(env.get("/assets/v1/s.k3/hero.png").body, kHero);
        auto lookup = env.runtime.block_on(env.shell->assets->lookup_asset(kStamp, "hero.png"));
        EXPECT_EQ(lookup.kind, LookupKind::kListed);
        EXPECT_TRUE(fs::exists(env.data / "assets" / "manifests" / "index-k3.json"));
      }});

  {
    const auto m = manifest_k3();
    const std::string shard = m.shard_for("hero.png");
    t.push_back(Target{
        "ManifestShard", m.shard_url(shard), m.shards.at(shard), with_assets,
        [shard](Env& env, const Fault& f, const logger::Capture& log) {
          auto hero = env.get("/assets/v1/s.k3/hero.png");
          EXPECT_EQ(hero.status, 200);
          EXPECT_EQ(hero.body, kHero);
          EXPECT_EQ(env.requests_for(manifest_k3().shard_url(shard)), file_requests(f.kind));
          EXPECT_EQ(env.stored(kHero), f.kind == Kind::kGood);
          if (f.kind != Kind::kGood) env.unhashed_bodies.insert(kHero);
          const auto shard_copy = env.data / "assets" / "manifests" / "shards" / (shard + ".json");
          EXPECT_EQ(fs::exists(shard_copy), f.kind == Kind::kGood);
          if (f.kind == Kind::kRefused || f.kind == Kind::kRetried) {
            EXPECT_EQ(count_starting(log, logger::Level::Warn, logger::kManifest,
                                     "manifest shard " + shard + ": "),
                      1u)
                << all_lines(log);
          }
          if (f.kind == Kind::kWrongBody) {
            EXPECT_EQ(log.count(logger::Level::Warn, logger::kManifest,
                                "manifest shard " + shard + ": content does not match its name"),
                      1u)
                << all_lines(log);
          }
        },
        [shard](Env& env, const Fault&) {
          auto lookup = env.runtime.block_on(env.shell->assets->lookup_asset(kStamp, "hero.png"));
          EXPECT_EQ(lookup.kind, LookupKind::kListed);
          EXPECT_EQ(env.get("/assets/v1/s.k3/hero.png").body, kHero);
          EXPECT_EQ(
              test::read_file(env.data / "assets" / "manifests" / "shards" / (shard + ".json")),
              manifest_k3().shards.at(shard));
        }});
  }

  t.push_back(Target{"HashedAsset", test::asset_url(kStamp, "hero.png"), kHero, with_assets,
                     [](Env& env, const Fault& f, const logger::Capture& log) {
                       auto hero = env.get("/assets/v1/s.k3/hero.png");
                       switch (f.kind) {
                         case Kind::kGood:
                           EXPECT_EQ(hero.status, 200);
                           EXPECT_EQ(hero.body, kHero);
                           EXPECT_TRUE(env.stored(kHero));
                           break;
                         case Kind::kRefused:
                           EXPECT_EQ(hero.status, 404);
                           EXPECT_EQ(hero.body, "not found");
                           break;
                         case Kind::kRetried:
                           EXPECT_EQ(hero.status, 502);
                           EXPECT_EQ(hero.body, "download failed");
                           break;
                         case Kind::kWrongBody:
                           // Served as the page asked, but never kept: not as the asset, not under
                           // its own hash.
                           EXPECT_EQ(hero.status, 200);
                           EXPECT_EQ(hero.body, f.delivered);
                           EXPECT_EQ(log.count(logger::Level::Warn, logger::kAssets,
                                               "assets: hero.png does not match the manifest"),
                                     1u)
                               << all_lines(log);
                           EXPECT_FALSE(env.stored(f.delivered));
                           break;
                       }
                       if (f.kind != Kind::kGood) {
                         EXPECT_FALSE(env.stored(kHero));
                       }
                       EXPECT_TRUE(fs::is_empty(env.data / "assets" / "urlcache"));
                       EXPECT_EQ(env.requests_for(test::asset_url(kStamp, "hero.png")),
                                 file_requests(f.kind));
                     },
                     [](Env& env, const Fault&) {
                       EXPECT_EQ(env.get("/assets/v1/s.k3/hero.png").body, kHero);
                       EXPECT_TRUE(env.stored(kHero));
                     }});

  t.push_back(Target{
      "UnhashedAsset", test::asset_url(kStamp, "extra.png"), kExtra, with_assets,
      [](Env& env, const Fault& f, const logger::Capture&) {
        auto extra = env.get("/assets/v1/s.k3/extra.png");
        switch (f.kind) {
          case Kind::kGood:
          case Kind::kWrongBody:
            // Nothing is known to check it against: what the server sent is what is kept.
            EXPECT_EQ(extra.status, 200);
            EXPECT_EQ(extra.body, f.delivered);
            env.unhashed_bodies.insert(f.delivered);
            break;
          case Kind::kRefused:
            EXPECT_EQ(extra.status, 404);
            EXPECT_EQ(extra.body, "not found");
            EXPECT_TRUE(fs::is_empty(env.data / "assets" / "urlcache"));
            break;
          case Kind::kRetried:
            EXPECT_EQ(extra.status, 502);
            EXPECT_EQ(extra.body, "download failed");
            EXPECT_TRUE(fs::is_empty(env.data / "assets" / "urlcache"));
            break;
        }
        EXPECT_EQ(env.requests_for(test::asset_url(kStamp, "extra.png")), file_requests(f.kind));
      },
      [](Env& env, const Fault& f) {
        env.unhashed_bodies.insert(kExtra);
        // A cached answer is kept for good; a failure left nothing behind and is tried again.
        const bool cached = f.kind == Kind::kGood || f.kind == Kind::kWrongBody;
        EXPECT_EQ(env.get("/assets/v1/s.k3/extra.png").body, cached ? f.delivered : kExtra);
      }});

  t.push_back(Target{"ApiCall", "/api/score", kScore, [](Env& env) { env.start(); },
                     [](Env& env, const Fault& f, const logger::Capture&) {
                       auto answer = env.send("POST", "/api/score", R"({"points":12})");
                       if (f.status) {
                         // Every status the server gives is the answer, as it is.
                         EXPECT_EQ(answer.status, *f.status);
                         EXPECT_EQ(answer.body, f.delivered);
                       } else {
                         EXPECT_EQ(answer.status, 502);
                         EXPECT_FALSE(answer.body.empty());
                         EXPECT_NE(answer.body, "download failed");
                       }
                       EXPECT_EQ(env.requests_for("/api/score"), 1u);  // never retried
                     },
                     [](Env& env, const Fault&) {
                       auto answer = env.send("POST", "/api/score", R"({"points":12})");
                       EXPECT_EQ(answer.status, 200);
                       EXPECT_EQ(answer.body, kScore);
                     }});

  return t;
}

class NetworkFaultTest : public ::testing::TestWithParam<Target> {};

TEST_P(NetworkFaultTest, EveryFaultGivesItsOutcomeAndLeavesNothingBehind) {
  const Target& target = GetParam();
  for (const Fault& fault : faults_for(target.right)) {
    SCOPED_TRACE(target.name + ": " + fault.name);
    Env env;
    target.prepare(env);
    ASSERT_TRUE(env.shell);
    env.inject(target.path, fault);
    {
      logger::Capture log;
      target.check(env, fault, log);
      // Nothing that failed verification was stored, under any name.
      if (target.sound_under_fault) {
        EXPECT_EQ(joined(test::audit_data_directory(env.data.path(), env.unhashed_bodies)), "");
      }
    }
    env.server.serve(target.path, Reply::ok(target.right));
    target.recovered(env, fault);
    EXPECT_EQ(joined(test::audit_data_directory(env.data.path(), env.unhashed_bodies)), "");
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Places, NetworkFaultTest, ::testing::ValuesIn(targets()),
                         [](const auto& info) { return info.param.name; });

// A coded body whose coded stream ends early, though the transfer itself is complete (its
// content-length is met), is a body cut short: it must not be taken as the whole asset.
TEST(CodedBodyCutShort, IsNotTakenAsTheWholeAsset) {
  const Bytes right = test::random_bytes(6000, 5);
  for (const auto& [name, coded] :
       {std::pair{"gzip", test::gzip_encode(right)}, std::pair{"br", test::brotli_encode(right)}}) {
    SCOPED_TRACE(name);
    Env env;
    with_assets(env);
    const Bytes cut = coded.substr(0, coded.size() / 2);
    env.server.serve(test::asset_url(kStamp, "extra.png"),
                     Reply::verbatim(head(200, "OK",
                                          fmt::format("Content-Encoding: {}\r\nContent-Length: "
                                                      "{}\r\n",
                                                      name, cut.size())) +
                                     cut));
    auto extra = env.get("/assets/v1/s.k3/extra.png");
    EXPECT_EQ(extra.status, 502) << extra.body.size() << " of " << right.size() << " bytes";
    EXPECT_TRUE(fs::is_empty(env.data / "assets" / "urlcache"));
  }
}

}  // namespace
}  // namespace tess

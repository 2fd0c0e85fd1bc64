// The private origin under load: 2,000 requests at once through one Shell, as a busy page makes
// them, against a real game server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include <fmt/core.h>

#include "game_content.h"
#include "game_server.h"
#include "app/lib.h"
#include "base/logger.h"
#include "game/protocol.h"
#include "published_manifest.h"
#include "test_support.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::GameServer;
using test::Reply;

// Counts finished requests; wakes the test when all are done.
class Completion {
 public:
  void finish() {
    std::lock_guard lk(mu_);
    ++done_;
    cv_.notify_all();
  }
  bool wait_for(std::size_t n, Clock::duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return done_ >= n; });
  }
  std::size_t done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
};

Task<void> answer_into(std::shared_ptr<Shell> shell, Request request, Response* slot,
                       Completion* completion) {
  auto response = co_await handle_request(std::move(shell), std::move(request));
  *slot = std::move(response);
  completion->finish();
}

// The program started on `data` with `resources` against `server`; null if it cannot start.
std::shared_ptr<Shell> start(Runtime& runtime, const GameServer& server, const test::TempDir& data,
                             const test::TempDir& resources) {
  StartupOptions options;
  options.data_dir = data.path();
  options.resource_dir = resources.path();
  options.origin = server.origin();
  auto started = startup(runtime, options);
  EXPECT_TRUE(started.has_value()) << started.error().text;
  return started ? *started : nullptr;
}

TEST(LoadTest, TwoThousandSimultaneousRequestsAreAllAnsweredRightAndTheMissingAssetFetchedOnce) {
  GameServer server;
  test::TempDir data;
  test::TempDir resources;

  // 40 assets that will be in the store, and one the page asks for before it is there, which the
  // server is slow to give so that its requests pile up behind the one download.
  test::FileContents assets;
  for (int i = 0; i < 40; ++i) {
    assets[fmt::format("tiles/{}.png", i)] = test::random_bytes(1024 + 997 * i, i);
  }
  const std::string missing_path = "late/boss.png";
  const Bytes missing_bytes = test::random_bytes(300000, 1000);
  assets[missing_path] = missing_bytes;
  test::publish_assets(server, "ld1", assets);
  const std::string missing_url = test::asset_url("ld1", missing_path);
  server.serve(missing_url, Reply::ok(missing_bytes).after(300ms));
  // The API echoes the method and target it received.
  server.set_default([](const test::ReceivedRequest& r) {
    if (!r.path().starts_with("/api/")) return Reply::status(404);
    return Reply::ok(r.method + " " + r.target + " " + r.body, "application/json");
  });
  const Bytes version = R"({"assets":"ld1"})";

  Runtime runtime;
  std::shared_ptr<Shell> shell = start(runtime, server, data, resources);
  ASSERT_NE(shell, nullptr);

  logger::Capture capture;
  // The page has learnt the stamp and loaded the stored assets once.
  ASSERT_EQ(runtime.block_on(handle_request(shell, Request{"GET", "/version.json", {}, {}})).body,
            version);
  for (const auto& [path, bytes] : assets) {
    if (path == missing_path) continue;
    auto r = runtime.block_on(
        handle_request(shell, Request{"GET", test::asset_url("ld1", path), {}, {}}));
    ASSERT_EQ(r.body, bytes) << path;
  }
  const std::size_t version_requests_before = server.requests_for("/version.json").size();

  // The mix: stored assets with and without the stamp, the missing asset 500 times, API calls of
  // two methods, and the version document. API calls and the version document take no download
  // permit: each has a server connection of its own while it runs.
  struct Want {
    int status;
    Bytes body;
  };
  std::vector<Request> requests;
  std::vector<Want> expected;
  auto add = [&](Request r, Bytes body) {
    requests.push_back(std::move(r));
    expected.push_back({200, std::move(body)});
  };
  for (int i = 0; i < 1350; ++i) {
    const std::string path = fmt::format("tiles/{}.png", i % 40);
    add(Request{"GET", test::asset_url(i % 3 == 0 ? "" : "ld1", path), {}, {}}, assets[path]);
  }
  for (int i = 0; i < 500; ++i) add(Request{"GET", missing_url, {}, {}}, missing_bytes);
  for (int i = 0; i < 100; ++i) {
    const std::string method = i % 2 == 0 ? "GET" : "POST";
    const std::string target = fmt::format("/api/echo?n={}", i);
    const Bytes body = method == "POST" ? fmt::format("{{\"n\":{}}}", i) : "";
    add(Request{method, target, {{"content-type", "application/json"}}, body},
        method + " " + target + " " + body);
  }
  for (int i = 0; i < 50; ++i) add(Request{"GET", "/version.json", {}, {}}, version);
  ASSERT_EQ(requests.size(), 2000u);
  std::vector<std::size_t> order(requests.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(2000));

  std::vector<Response> responses(requests.size());
  Completion completion;
  const auto begin = Clock::now();
  for (std::size_t i : order) {
    runtime.spawn(answer_into(shell, requests[i], &responses[i], &completion));
  }
  const bool all_done = completion.wait_for(requests.size(), 60s);
  const auto elapsed = Clock::now() - begin;
  if (!all_done) {
    const std::size_t done = completion.done();
    runtime.stop();  // the stuck tasks are abandoned before what they point to goes away
    FAIL() << "deadlock: only " << done << " of " << requests.size()
           << " requests answered within 60 s";
  }
  std::printf("%zu simultaneous requests answered in %lld ms\n", requests.size(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  int wrong = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (responses[i].status == expected[i].status && responses[i].body == expected[i].body) {
      continue;
    }
    if (++wrong <= 5) {
      ADD_FAILURE() << requests[i].method << " " << requests[i].target << ": status "
                    << responses[i].status << ", " << responses[i].body.size() << " bytes";
    }
  }
  EXPECT_EQ(wrong, 0);

  EXPECT_EQ(server.requests_for(missing_url).size(), 1u);
  for (const auto& [path, bytes] : assets) {
    if (path == missing_path) continue;
    EXPECT_EQ(server.requests_for(test::asset_url("ld1", path)).size(), 1u) << path;
    EXPECT_TRUE(server.requests_for(test::asset_url("", path)).empty()) << path;
  }
  EXPECT_EQ(server.requests_for("/version.json").size(), version_requests_before + 50);
  EXPECT_EQ(server.requests_for("/api/echo").size(), 100u);
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.level, logger::Level::Warn) << record.target << ": " << record.message;
  }
}

// The whole body of a response, read as the window shell reads it: from its file, in 8 KiB
// pieces, when it has one.
Bytes body_of(const Response& response) {
  if (!response.file) return response.body;
  Bytes out;
  char piece[8192];
  while (true) {
    const auto n = response.file->read_at(out.size(), piece, sizeof piece);
    if (n <= 0) break;
    out.append(piece, static_cast<std::size_t>(n));
  }
  return out;
}

// As the window shell asks: large stored assets come as their open files. 2,000 requests at once
// (large and small stored assets, one asset that is still to be downloaded) are all answered
// before any body is read, so no answer waits for a body the page has not read; the page then
// reads the bodies in an order of its own, the reverse of the one it asked in, and gets every
// byte right.
TEST(LoadTest, FileBodiesNeverHoldBackOtherRequestsAndReadInAnyOrder) {
  GameServer server;
  test::TempDir data;
  test::TempDir resources;
  test::FileContents assets;
  for (int i = 0; i < 30; ++i) {
    assets[fmt::format("big/{}.bin", i)] = test::random_bytes((96 << 10) + 4099 * i, 100 + i);
    assets[fmt::format("small/{}.png", i)] = test::random_bytes(512 + 97 * i, 200 + i);
  }
  const std::string late_path = "late/music.ogg";
  assets[late_path] = test::random_bytes(400000, 300);
  test::publish_assets(server, "ld2", assets);
  const std::string late_url = test::asset_url("ld2", late_path);
  server.serve(late_url, Reply::ok(assets[late_path]).after(200ms));

  Runtime runtime;
  std::shared_ptr<Shell> shell = start(runtime, server, data, resources);
  ASSERT_NE(shell, nullptr);
  logger::Capture capture;
  ASSERT_EQ(runtime.block_on(handle_request(shell, Request{"GET", "/version.json", {}, {}})).status,
            200);
  for (const auto& [path, bytes] : assets) {
    if (path == late_path) continue;
    auto r = runtime.block_on(
        handle_request(shell, Request{"GET", test::asset_url("ld2", path), {}, {}}));
    ASSERT_EQ(r.body, bytes) << path;
  }

  std::vector<Request> requests;
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) {
    std::string path = i % 50 == 0  ? late_path
                       : i % 2 == 0 ? fmt::format("big/{}.bin", i % 30)
                                    : fmt::format("small/{}.png", i % 30);
    Request request{"GET", test::asset_url(i % 3 == 0 ? "" : "ld2", path), {}, {}};
    request.accepts_file_body = true;
    requests.push_back(std::move(request));
    paths.push_back(std::move(path));
  }
  std::vector<Response> responses(requests.size());
  Completion completion;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    runtime.spawn(answer_into(shell, requests[i], &responses[i], &completion));
  }
  if (!completion.wait_for(requests.size(), 60s)) {
    const std::size_t done = completion.done();
    runtime.stop();
    FAIL() << "only " << done << " of " << requests.size()
           << " requests answered before any body was read";
  }

  std::size_t files = 0;
  int wrong = 0;
  for (std::size_t k = requests.size(); k-- > 0;) {
    const Response& response = responses[k];
    files += response.file != nullptr;
    if (response.status == 200 && body_of(response) == assets[paths[k]]) continue;
    if (++wrong <= 5) {
      ADD_FAILURE() << requests[k].target << ": status " << response.status << ", "
                    << body_of(response).size() << " bytes";
    }
  }
  EXPECT_EQ(wrong, 0);
  // Every large asset came as its file but for the one answer that downloaded it; small ones
  // came in memory.
  EXPECT_EQ(files, 1000u - 1u);
  EXPECT_EQ(server.requests_for(late_url).size(), 1u);
  responses.clear();
  EXPECT_EQ(BlobFile::open_count(), 0u);
  for (const auto& record : capture.records()) {
    EXPECT_NE(record.level, logger::Level::Warn) << record.target << ": " << record.message;
  }
}

}  // namespace
}  // namespace tess

// The fetcher against the scripted game server on 127.0.0.1: retries, limits, pacing, idle wait,
// content codings, connection reuse, what goes over the wire, and where URLs lead.
#include "net/net.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <httplib.h>

#include "game_server.h"
#include "store/store.h"
#include "test_support.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GameServer;
using test::ReceivedRequest;
using test::Reply;

using FetchResult = Expected<Bytes, FetchError>;

// A task's result together with the instant it was ready.
template <class T>
struct Timed {
  T value;
  // Taken inside the coroutine straight after the awaited task ends, so it does not depend on when
  // the test thread gets round to collecting the result.
  Clock::time_point at;
};

// Yields an optional already, so start() picks its overload for optional results and does not wrap
// it a second time. result() then hands back a Timed<T>.
template <class T>
Task<std::optional<Timed<T>>> timed(Task<T> task) {
  T value = co_await std::move(task);
  co_return Timed<T>{std::move(value), Clock::now()};
}

// asio's co_spawn needs results that can be made empty; Expected cannot.
template <class T>
Task<std::optional<T>> optional_result(Task<T> task) {
  co_return co_await std::move(task);
}

// Takes the Net by shared_ptr so that it outlives the suspended wait. `started` is written when
// the coroutine first runs, which may be later than the call that spawned it, so the pointed-to
// variable must outlive the task and is read only after result() has returned.
Task<std::optional<Timed<bool>>> timed_idle(std::shared_ptr<Net> net,
                                            std::chrono::milliseconds quiet,
                                            Clock::time_point* started) {
  *started = Clock::now();
  co_await net->wait_until_idle(quiet);
  co_return Timed<bool>{true, Clock::now()};
}

// Truncates to whole milliseconds, so 990.9 ms prints as 990. It serves the failure messages only;
// the checks themselves compare full durations.
std::chrono::milliseconds ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

class NetTest : public ::testing::Test {
 protected:
  // Gives a fetcher whose origin is this fixture's server. Each call creates a separate Net, so a
  // test that looks at active() or at connection counts has to keep using the one it was given.
  std::shared_ptr<Net> make_net(NetOptions options = {}) {
    return make_net_for(server.origin(), std::move(options));
  }
  std::shared_ptr<Net> make_net_for(std::string origin, NetOptions options = {}) {
    auto net = Net::create(std::move(origin), std::move(options));
    EXPECT_TRUE(net.has_value());
    return *net;
  }

  // Sets the task going on the runtime and returns at once, so several fetches can be in flight
  // while the test thread watches the server. Collect the outcome with result().
  template <class T>
  std::shared_ptr<SharedResult<std::optional<T>>> start(Task<T> task) {
    return spawn_shared(runtime.executor(), optional_result(std::move(task)));
  }
  // The more specialized overload, chosen for tasks that already yield an optional, such as
  // timed() and timed_idle(). Without it they would go through optional_result() and end up as an
  // optional inside an optional.
  template <class T>
  std::shared_ptr<SharedResult<std::optional<T>>> start(Task<std::optional<T>> task) {
    return spawn_shared(runtime.executor(), std::move(task));
  }
  // Blocks the test thread until the started task is done. An empty outcome at either level
  // becomes an exception, which gtest reports as a failure of the test. The value is moved out, so
  // collect each result once.
  template <class T>
  T result(const std::shared_ptr<SharedResult<std::optional<T>>>& r) {
    auto v = runtime.block_on(r->wait());
    if (!v || !*v) throw std::runtime_error("task failed");
    return std::move(**v);
  }
  // The blocking counterpart of start(): the task has finished when this returns, so requests made
  // through successive run() calls reach the server one after another, in the order of the calls.
  template <class T>
  T run(Task<T> task) {
    auto v = runtime.block_on(optional_result(std::move(task)));
    if (!v) throw std::runtime_error("task failed");
    return std::move(*v);
  }
  // A task without a value has nothing to wrap in an optional, so it goes to the runtime directly.
  void run(Task<void> task) { runtime.block_on(std::move(task)); }

  // Declared first so that it goes last: every connection of the fetcher ends before it does.
  GameServer server;
  Runtime runtime{2};
};

// The retry rule of file fetches, with the real pauses measured between arrivals at the server.
TEST_F(NetTest, FileFetchRetriesOnlyWhatMayHeal) {
  // Each row sets one of body, status and text. The checks below try them in that order, and the
  // last branch reads text without testing it, so a row with none of the three would be an error
  // in the table.
  struct Case {
    std::string path;
    std::vector<Reply> replies;
    std::optional<Bytes> body;                      // expected body, or...
    std::optional<int> status;                      // ...expected Status, or...
    std::optional<std::string> text;                // ...expected Message
    std::vector<std::chrono::milliseconds> pauses;  // between consecutive requests
  };
  // A status that ends the fetch is reported as Status without the path, while a retryable one
  // that outlasts all attempts becomes a Message with the path in front. "/limited" has both: 429
  // is tried again after 400 ms, then 404 ends it. "/down" lists one reply but expects four
  // requests, all of them answered with it.
  std::vector<Case> cases = {
      {"/missing", {Reply::status(404)}, {}, 404, {}, {}},
      {"/down", {Reply::status(503, "busy")}, {}, {}, "/down: HTTP 503", {400ms, 1500ms, 4000ms}},
      {"/flaky", {Reply::status(503), Reply::ok("body")}, "body", {}, {}, {400ms}},
      {"/limited", {Reply::status(429), Reply::status(404)}, {}, 404, {}, {400ms}},
      {"/slow-client",
       {Reply::status(408), Reply::status(500), Reply::ok("late")},
       "late",
       {},
       {},
       {400ms, 1500ms}},
      {"/not-modified", {Reply::status(304)}, {}, 304, {}, {}},
      {"/forbidden", {Reply::status(403, Bytes(100'000, 'x'))}, {}, 403, {}, {}},
  };
  auto net = make_net();
  std::vector<std::shared_ptr<SharedResult<std::optional<FetchResult>>>> results;
  for (const auto& c : cases) server.script(c.path, c.replies);
  // Started together, so the test lasts about as long as its slowest row, "/down" with 400 + 1500
  // + 4000 ms = 5.9 s, and not the sum of the rows. Seven fetches stay below the limit of twelve
  // at a time, so no wait for a permit distorts the gaps.
  for (const auto& c : cases) results.push_back(start(net->fetch_file(c.path)));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    FetchResult r = result(results[i]);
    if (c.body) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.body);
    } else if (c.status) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), FetchError::Kind::Status);
      EXPECT_EQ(r.error().code(), *c.status);
      EXPECT_EQ(r.error().text(), fmt::format("HTTP {}", *c.status));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), FetchError::Kind::Message);
      EXPECT_EQ(r.error().text(), *c.text);
    }
    auto seen = server.requests_for(c.path);
    // One request more than there are pauses: "/slow-client" has two pauses and three requests,
    // and a row without pauses must have asked exactly once.
    ASSERT_EQ(seen.size(), c.pauses.size() + 1);
    for (std::size_t k = 0; k < c.pauses.size(); ++k) {
      // The gap runs from arrival to arrival and so includes the answer's own travel time. The
      // pause is therefore a firm lower bound, and the upper one allows a second more: the third
      // gap of "/down" has to fall between 4000 and 5000 ms.
      auto gap = seen[k + 1].arrived - seen[k].arrived;
      EXPECT_GE(gap, c.pauses[k]) << "before attempt " << k + 2;
      EXPECT_LT(gap, c.pauses[k] + 1000ms) << "before attempt " << k + 2;
    }
  }
  EXPECT_EQ(net->active(), 0u);
}

// A request made over https is never redirected to http, which would hand over in the clear a
// body that no content hash protects (an API answer, the version document); redirects that stay
// on https are still followed. A refused redirect is a failure of its own.
TEST_F(NetTest, RedirectsNeverLeaveHttps) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  // The Windows build's cpp-httplib has no TLS (there is no OpenSSL beside Schannel), nor is there
  // an openssl command to make the certificate with.
  GTEST_SKIP() << "the test's TLS server needs cpp-httplib with OpenSSL";
#else
  test::TempDir dir;
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  // The key is left unencrypted so that the server can load it without a passphrase. The address
  // has to be in subjectAltName because the client connects to an IP address, and the certificate
  // is checked against that.
  const std::string make_cert = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
      key.string(), cert.string());
  ASSERT_EQ(std::system(make_cert.c_str()), 0) << "cannot make a certificate with openssl";
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  tls.set_keep_alive_max_count(1);  // no connection outlives its request, so stop() is prompt
  // An absolute http URL on the fixture's plain server, which would answer if asked. "/to-https"
  // below redirects with a bare path and so stays on the same https origin.
  tls.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.origin() + "/plain");
  });
  tls.Get("/to-https",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/secure"); });
  tls.Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  // Bound before the thread starts, so the port is known for building the origin.
  // listen_after_bind() then blocks its thread until stop() is called.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread listening([&tls] { tls.listen_after_bind(); });
  ASSERT_TRUE(test::eventually([&tls] { return tls.is_running(); }, 5s));
  server.serve("/plain", Reply::ok("in the clear"));

  NetOptions options;
  // The self-signed certificate acts as its own authority. Without it the handshake would fail and
  // the refusals below would come from TLS and not from the redirect rule.
  options.ca_file = cert.string();
  options.retry_pauses = {5ms, 5ms, 5ms};
  auto net = make_net_for(fmt::format("https://127.0.0.1:{}", port), options);
  // The redirect that is allowed comes first: it shows that TLS works and that redirects are
  // followed at all, which gives the refusals below their meaning.
  auto secure = run(net->fetch_file("/to-https"));
  EXPECT_TRUE(secure.has_value() && *secure == "secure")
      << (secure ? *secure : secure.error().text());

  auto file = run(net->fetch_file("/to-http"));
  auto document = run(net->fetch_document("/to-http", 8s));
  auto forwarded = run(net->forward("GET", "/to-http", std::nullopt, {}));
  // The server is stopped and its thread joined before the results are asserted. A failed ASSERT
  // returns from the test at once, and destroying a thread that is still joinable ends the whole
  // program.
  tls.stop();
  listening.join();
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), "/to-http: " + std::string(kRefusedRedirect));
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().text(), kRefusedRedirect);
  ASSERT_FALSE(forwarded.has_value());
  EXPECT_EQ(forwarded.error().text(), kRefusedRedirect);
  // The refusal has to come before the plain request is sent. Fetching "/plain" and then dropping
  // the answer would return the same errors but fail here.
  EXPECT_TRUE(server.requests_for("/plain").empty());
#endif
}

// Transport failures are retried like 5xx answers; the last attempt's description is reported.
TEST_F(NetTest, FileFetchRetriesTransportFailures) {
  NetOptions options;
  // Each attempt at "/stalled-body" and "/silent" has to run into this limit, so it is kept short:
  // four attempts and three pauses of 20 ms come to roughly 1.3 s.
  options.read_timeout = 300ms;
  options.retry_pauses = {20ms, 20ms, 20ms};
  auto net = make_net(options);
  const Bytes body = test::random_bytes(10'000, 1);
  server.serve("/stalled-body", Reply::ok(body).stall(100));
  server.serve("/silent", Reply::silent());
  // The first answer breaks off after 5,000 of its 10,000 bytes. The comparison with the whole
  // body below therefore also shows that nothing of the broken attempt is left in front of the
  // second one.
  server.script("/cut", {Reply::ok(body).close(5'000), Reply::ok(body)});
  server.serve("/old", Reply::redirect("/new"));
  server.serve("/new", Reply::ok("new"));
  server.serve("/loop", Reply::redirect("/loop"));

  auto stalled = start(net->fetch_file("/stalled-body"));
  auto silent = start(net->fetch_file("/silent"));
  auto cut = start(net->fetch_file("/cut"));
  auto moved = start(net->fetch_file("/old"));
  auto loop = start(net->fetch_file("/loop"));

  for (auto [path, r] :
       {std::pair{"/stalled-body", result(stalled)}, std::pair{"/silent", result(silent)}}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FetchError::Kind::Message);
    EXPECT_TRUE(r.error().text().starts_with(std::string(path) + ": ")) << r.error().text();
    EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
    // The first attempt and one after each of the three retry pauses.
    EXPECT_EQ(server.requests_for(path).size(), 4u);
  }
  auto c = result(cut);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, body);
  EXPECT_EQ(server.requests_for("/cut").size(), 2u);

  auto m = result(moved);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(*m, "new");

  auto l = result(loop);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().text().starts_with("/loop: ")) << l.error().text();
  // An attempt is the first request plus ten followed redirects, so 11 requests, and four attempts
  // make 44. Too many redirects is thus retried like other transport failures.
  EXPECT_EQ(server.requests_for("/loop").size(), 4u * 11u);  // 10 redirects followed per attempt

  // Nobody listens: a connection failure, reported with the path.
  auto unreachable = make_net_for("http://127.0.0.1:1", options);
  auto u = run(unreachable->fetch_file("/x"));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind(), FetchError::Kind::Message);
  EXPECT_TRUE(u.error().text().starts_with("/x: ")) << u.error().text();
  // The prefix "/x: " is four characters long, so anything longer means that a description follows
  // it.
  EXPECT_GT(u.error().text().size(), 4u);
}

TEST_F(NetTest, DocumentFetchHasOneAttemptAndTheCallersLimit) {
  auto net = make_net();  // the program's own limits: 20 s read, 600 s in all
  server.serve("/version.json", Reply::ok(R"({"assets":"abc"})", "application/json"));
  server.serve("/busy.json", Reply::status(503));
  server.serve("/gone.json", Reply::status(404));
  server.serve("/files.json", Reply::silent());

  auto ok = run(net->fetch_document("/version.json", 8s));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, R"({"assets":"abc"})");

  // 503 would be tried again by fetch_file(). Here it comes back after a single request, as a
  // Status, just like the 404.
  for (auto [path, code] : {std::pair{"/busy.json", 503}, std::pair{"/gone.json", 404}}) {
    auto r = run(net->fetch_document(path, 8s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), FetchError::Kind::Status);
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(server.requests_for(path).size(), 1u) << path;
  }

  auto begin = Clock::now();
  // The caller's limit of 1 s has to end the wait, well before the 20 s read limit. The upper
  // bound of 4 s leaves room for a slow machine and still tells the two apart.
  auto silent = run(net->fetch_document("/files.json", 1s));
  auto took = Clock::now() - begin;
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind(), FetchError::Kind::Message);
  EXPECT_FALSE(silent.error().text().starts_with("/files.json")) << "the description stands alone";
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(server.requests_for("/files.json").size(), 1u);

  auto unreachable = make_net_for("http://127.0.0.1:1");
  auto u = run(unreachable->fetch_document("/version.json", 8s));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind(), FetchError::Kind::Message);
  EXPECT_FALSE(u.error().text().empty());
}

TEST_F(NetTest, ForwardPassesEveryAnswerThrough) {
  auto net = make_net();
  server.serve("/api/fail", Reply::status(500, R"({"error":"boom"})", "application/json"));
  // An HTTP error status is a successful forward: the caller gets status, type and body as they
  // came. Only a call that gets no answer, or is refused before sending, yields an error. The
  // request count shows that a 500 is not retried either.
  auto r = run(net->forward("POST", "/api/fail", "application/json", R"({"q":1})"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->content_type, "application/json");
  EXPECT_EQ(r->body, R"({"error":"boom"})");
  EXPECT_EQ(server.requests_for("/api/fail").size(), 1u);

  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> content_type;
  };
  // A content type holding a control character, DEL or a non-ASCII byte is dropped whole, not
  // trimmed, and the body still comes through. Tab is the one control character let through.
  std::vector<Case> cases = {
      {"absent", Reply::status(200, "x", ""), std::nullopt},
      {"non-ascii", Reply::status(200, "x", "text/plain; charset=\xC3\xA9"), std::nullopt},
      {"control", Reply::status(200, "x", "text/plain\x01"), std::nullopt},
      {"delete", Reply::status(200, "x", "text/plain\x7F"), std::nullopt},
      {"tab", Reply::status(200, "x", "text/plain;\tcharset=utf-8"), "text/plain;\tcharset=utf-8"},
      {"plain", Reply::status(201, "x", "image/png"), "image/png"},
  };
  for (auto& c : cases) {
    server.serve("/api/" + c.name, c.reply);
    auto a = run(net->forward("GET", "/api/" + c.name, std::nullopt, {}));
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(a->content_type, c.content_type) << c.name;
    EXPECT_EQ(a->body, "x") << c.name;
  }

  // A HEAD answer has no body, whatever its content-length says.
  server.serve("/api/head", Reply::ok("twelve bytes", "text/plain"));
  auto head = run(net->forward("HEAD", "/api/head", std::nullopt, {}));
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(NetTest, ForwardSendsOnlyMethodTargetContentTypeAndBody) {
  auto net = make_net();
  server.set_default([](const ReceivedRequest&) { return Reply::ok("ok", "text/plain"); });
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    Bytes body;
  };
  // An absent content type and an empty one are different: the OPTIONS row passes an empty string
  // and expects the field to arrive with an empty value, while nullopt means no such field.
  // "/api/raw" has a body without a type, and none may be made up for it.
  std::vector<Case> cases = {
      {"POST", "/api/login?next=%2Fhome", "application/json", R"({"user":"a"})"},
      {"PUT", "/api/item/7", "application/octet-stream", test::random_bytes(2'000'000, 3)},
      {"DELETE", "/api/item/7", std::nullopt, ""},
      {"PATCH", "/api/item/7", "text/plain", "x"},
      {"POST", "/api/ping", std::nullopt, ""},
      {"POST", "/api/raw", std::nullopt, "a=b"},
      {"GET", "/api/me", std::nullopt, ""},
      {"OPTIONS", "/api/me", "", ""},
  };
  // Written in lower case because field names are case-insensitive; the names received are lowered
  // before the lookup. A field the client starts to send has to be added here, or every row fails.
  const std::set<std::string> allowed = {
      "host", "user-agent", "accept", "accept-encoding", "content-type", "content-length"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = run(net->forward(c.method, c.target, c.content_type, c.body));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    auto all = server.requests();
    // Exactly one request per call so far, which is what makes all.back() the request of this row.
    ASSERT_EQ(all.size(), i + 1);
    const ReceivedRequest& seen = all.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("content-type"), c.content_type);
    // The length is sent exactly when there is a body, so the empty POST to "/api/ping" carries
    // none.
    EXPECT_EQ(seen.header("content-length").has_value(), !c.body.empty());
    EXPECT_EQ(seen.header("user-agent"), "TessDesktop/0.1.4");
    EXPECT_EQ(seen.header("accept"), "*/*");
    EXPECT_EQ(seen.header("accept-encoding"), "gzip,br");
    for (const auto& [name, value] : seen.headers) {
      std::string lower = name;
      // tolower() is undefined for negative values, which a plain char can hold for bytes above
      // 0x7F, hence the cast to unsigned char first.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(allowed.count(lower)) << "unexpected field " << name << ": " << value;
    }
  }

  // Each of these would break the request line or add a line to the head: an empty name, a space,
  // a line break, a separator, a non-ASCII letter. The call has to fail before anything is sent.
  for (std::string method : {"", "GE T", "GET\r\nX-Evil: 1", "PO/ST", "G\xC3\x89T"}) {
    auto r = run(net->forward(method, "/api/x", std::nullopt, {}));
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error().text(), "invalid HTTP method");
  }
  // A line break in the content type would start a header field of the caller's own, here a
  // cookie.
  auto injected = run(net->forward("POST", "/api/x", "text/plain\r\nCookie: a=b", "x"));
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().kind(), FetchError::Kind::Message);
  EXPECT_EQ(server.requests().size(), cases.size()) << "refused calls never reach the server";
}

TEST_F(NetTest, EveryRequestCarriesTheClientsFields) {
  auto net = make_net();
  server.serve("/file", Reply::ok("f"));
  server.serve("/doc", Reply::ok("d"));
  ASSERT_TRUE(run(net->fetch_file("/file")).has_value());
  ASSERT_TRUE(run(net->fetch_file_paced("/file")).has_value());
  ASSERT_TRUE(run(net->fetch_document("/doc", 8s)).has_value());
  auto all = server.requests();
  // The same file asked for twice makes two requests, so the second was not served from a local
  // copy. run() waits for each call, so the indices below follow the order of the calls.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("user-agent"), "TessDesktop/0.1.4");
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_EQ(r.header("accept-encoding"), "gzip,br");
    EXPECT_EQ(r.header("host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_FALSE(r.header("cookie"));
  }
  EXPECT_EQ(all[0].header("cache-control"), "no-cache");
  EXPECT_EQ(all[1].header("cache-control"), "no-cache");
  EXPECT_EQ(all[2].header("cache-control"), "no-store");
}

TEST_F(NetTest, TwelveFileFetchesAtATime) {
  auto net = make_net();
  // Each answer is held for 600 ms, long enough to look at the server while the first twelve
  // fetches still have their permits.
  server.set_default([](const ReceivedRequest& r) { return Reply::ok(r.path()).after(600ms); });
  std::vector<std::shared_ptr<SharedResult<std::optional<FetchResult>>>> results;
  for (int i = 0; i < 13; ++i) results.push_back(start(net->fetch_file(fmt::format("/f{}", i))));

  ASSERT_TRUE(server.wait_for_requests(12, 5s));
  // Half of the 600 ms: enough for a thirteenth request to show up if nothing held it back, and
  // still before the first answers free a permit.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.requests().size(), 12u) << "the thirteenth waits for a permit";
  // Documents and API calls take no permit: this one is answered while all twelve are taken.
  auto doc = run(net->fetch_document("/doc", 8s));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, "/doc");

  for (int i = 0; i < 13; ++i) {
    auto r = result(results[i]);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, fmt::format("/f{}", i));
  }
  auto all = server.requests();
  ASSERT_EQ(all.size(), 14u);
  auto first = all.front().arrived;
  std::vector<ReceivedRequest> files;
  // The document arrived between the twelfth file and the thirteenth. With it filtered out, the
  // last entry is the file that had to wait.
  for (const auto& r : all) {
    if (r.path() != "/doc") files.push_back(r);
  }
  ASSERT_EQ(files.size(), 13u);
  // The permit comes free about 600 ms after the first arrival; 50 ms are allowed for measuring.
  EXPECT_GE(files.back().arrived - first, 550ms) << "the thirteenth starts when one has ended";
  EXPECT_EQ(server.max_in_progress(), 13u);  // 12 files and the document
}

TEST_F(NetTest, PacedFetchReadsAtTheBackgroundRate) {
  NetOptions options;
  // Shorter than every pacing pause: holding back the body must not count as silence.
  options.read_timeout = 300ms;
  auto net = make_net(options);
  // Twice 262,144 bytes, so at 262,144 bytes a second the body takes at least 2 s, which is the
  // lower bound checked below.
  const Bytes big = test::random_bytes(524'288, 7);
  Bytes text;
  while (text.size() < 300'000) text += "the same line, over and over, compresses well\n";
  server.serve("/paced", Reply::ok(big));
  server.serve("/paced.gz", Reply::ok(text).gzip());

  auto paced = start(timed(net->fetch_file_paced("/paced")));
  // Ready before "/paced" is, while the test thread still waits for that one. Without the instant
  // recorded by timed(), its lower bound would hold merely because of that wait.
  auto gz = start(timed(net->fetch_file_paced("/paced.gz")));
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net->active(), 0u) << "background fetches are not activity";

  auto p = result(paced);
  ASSERT_TRUE(p.value.has_value()) << p.value.error().text();
  EXPECT_EQ(*p.value, big);
  auto sent = server.requests_for("/paced").at(0).arrived;
  EXPECT_GE(p.at - sent, 2s);
  EXPECT_LT(p.at - sent, 3500ms);

  auto g = result(gz);
  ASSERT_TRUE(g.value.has_value()) << g.value.error().text();
  EXPECT_EQ(*g.value, text);
  // The pace counts decoded bytes: 300,000 / 262,144 is about 1.14 s, although this repetitive
  // text is far smaller on the wire.
  EXPECT_GE(g.at - server.requests_for("/paced.gz").at(0).arrived,
            std::chrono::duration<double>(300'000.0 / 262'144.0));

  // The same body unpaced comes at once.
  auto begin = Clock::now();
  auto fast = run(net->fetch_file("/paced"));
  ASSERT_TRUE(fast.has_value());
  EXPECT_LT(Clock::now() - begin, 1s);
}

TEST_F(NetTest, WaitUntilIdleFollowsForegroundActivity) {
  auto net = make_net();
  server.serve("/slow", Reply::ok("slow").after(900ms));

  // Quiet since creation.
  std::this_thread::sleep_for(350ms);
  auto begin = Clock::now();
  run(net->wait_until_idle(300ms));
  // Less than one 250 ms step, so the first check has to come before the first sleep.
  EXPECT_LT(Clock::now() - begin, 100ms);

  // A foreground fetch in progress: the wait ends `quiet` after it ended, checking every 250 ms.
  auto fetch = start(timed(net->fetch_file("/slow")));
  // The fetch has to be counted before the wait begins. Net has been quiet for longer than 300 ms
  // already, so a wait that started first would return at once.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  EXPECT_EQ(net->active(), 1u);
  Clock::time_point idle_started;
  auto idle = start(timed_idle(net, 300ms, &idle_started));
  auto f = result(fetch);
  ASSERT_TRUE(f.value.has_value());
  EXPECT_EQ(net->active(), 0u);
  auto i = result(idle);
  // The fetch's instant is taken just after its activity ended, so the measured gap can come out
  // slightly under 300 ms; hence 280. The upper bound adds one 250 ms step, for a quiet period
  // that ends just after a check, and 300 ms of slack.
  EXPECT_GE(i.at - f.at, 280ms);
  EXPECT_LT(i.at - f.at, 300ms + 250ms + 300ms);

  // With a short quiet period the 250 ms step shows: the fetch ends about 900 ms in, the checks
  // come at 250, 500, 750 and 1000 ms.
  std::this_thread::sleep_for(400ms);
  auto fetch2 = start(net->fetch_file("/slow"));
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  auto idle2 = start(timed_idle(net, 50ms, &idle_started));
  ASSERT_TRUE(result(fetch2).has_value());
  auto i2 = result(idle2);
  // The quiet period is over at about 950 ms, but the next check comes at 1000. A wait that woke
  // exactly on time would end too early for this bound.
  EXPECT_GE(i2.at - idle_started, 990ms) << ms(i2.at - idle_started).count();
  EXPECT_LT(i2.at - idle_started, 1500ms) << ms(i2.at - idle_started).count();

  // Documents and API calls count as well; failures end the mark too.
  server.serve("/api/slow", Reply::status(500).after(400ms));
  auto api = start(net->forward("GET", "/api/slow", std::nullopt, {}));
  ASSERT_TRUE(server.wait_for_requests(3, 5s));
  EXPECT_EQ(net->active(), 1u);
  ASSERT_TRUE(result(api).has_value());
  EXPECT_EQ(net->active(), 0u);
  // Refused for the spaces in its method, without a request. The activity count has to return to
  // zero on this early way out too.
  auto invalid = run(net->forward("NOT A METHOD", "/api/x", std::nullopt, {}));
  EXPECT_FALSE(invalid.has_value());
  EXPECT_EQ(net->active(), 0u);
}

TEST_F(NetTest, EncodedBodiesArriveDecoded) {
  auto net = make_net();
  Bytes body;
  for (int i = 0; body.size() < 200'000; ++i) body += fmt::format("line {} of the asset\n", i);
  server.serve("/a.gz", Reply::ok(body).gzip());
  server.serve("/a.br", Reply::ok(body).brotli());
  server.serve("/api/gz", Reply::ok(body, "application/json").gzip());
  // Decoding is not particular to one kind of call: the two files, the document and the forwarded
  // answer below all have to give the original bytes.
  for (const char* path : {"/a.gz", "/a.br"}) {
    auto r = run(net->fetch_file(path));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().text();
    EXPECT_EQ(*r, body) << path;
  }
  auto d = run(net->fetch_document("/a.br", 8s));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, body);
  auto a = run(net->forward("GET", "/api/gz", std::nullopt, {}));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, body);
  // The wire carried less than the body: it really was encoded.
  EXPECT_LT(test::gzip_encode(body).size(), body.size() / 4);
}

// A body past the threshold goes to its file as it arrives, whether its length is announced,
// it comes in chunks, or it is decoded on the way, hashed as it comes; a smaller one stays in
// memory. A failed attempt takes its file with it, and a file that cannot be made leaves the
// body in memory rather than failing the download.
TEST_F(NetTest, LargeBodiesGoToAFileAsTheyArrive) {
  NetOptions options;
  options.retry_pauses = {5ms, 5ms, 5ms};
  auto net = make_net(options);
  test::TempDir dir;
  // Lies between the small body of 2,000 bytes and the others of 300,000 and more, so the size
  // alone decides which rows may go to a file.
  const std::size_t threshold = 100'000;
  const Bytes big = test::random_bytes(350'000, 7), small = test::random_bytes(2'000, 8);
  Bytes text;
  for (int i = 0; text.size() < 300'000; ++i) text += fmt::format("line {} of the level\n", i);
  server.serve("/plain", Reply::ok(big));
  server.serve("/chunked", Reply::ok(big).in_pieces(16'384, 0ms));
  server.serve("/coded", Reply::ok(text).gzip());
  server.serve("/small", Reply::ok(small));
  // Cut after 200,000 bytes, past the threshold, so the failed attempt had begun its file already.
  // The second attempt uses the same path and has to end with 350,000 bytes, not 550,000.
  server.script("/cut-once", {Reply::ok(big).close(200'000), Reply::ok(big)});
  server.serve("/always-cut", Reply::ok(big).close(200'000));

  struct Case {
    std::string path;
    fs::path spill;
    const Bytes* body;  // none: the fetch fails
    bool in_file;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"/plain", dir / "plain", &big, true, 1},
      {"/chunked", dir / "chunked", &big, true, 1},
      {"/coded", dir / "coded", &text, true, 1},
      {"/small", dir / "small", &small, false, 1},
      {"/cut-once", dir / "cut-once", &big, true, 2},
      {"/always-cut", dir / "always-cut", nullptr, false, 4},
      // No folder to make the file in: the body comes in memory all the same.
      {"/plain", dir / "missing" / "plain", &big, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spill.string());
    // "/plain" appears in two rows and the server keeps counting, so each row looks only at the
    // requests added by its own fetch.
    const std::size_t asked_before = server.requests_for(c.path).size();
    {
      // The result owns the spilled file, and the enclosing block ends its life before the check
      // that the file is gone. For "/always-cut" there is no result, and the file must be gone all
      // the same.
      auto r = run(net->fetch_file_to(c.path, SpillTo{c.spill, threshold}, false));
      EXPECT_EQ(server.requests_for(c.path).size() - asked_before, c.attempts);
      if (!c.body) {
        EXPECT_FALSE(r.has_value());
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->file.has_value(), c.in_file);
        if (c.in_file) {
          EXPECT_TRUE(r->bytes.empty());
          EXPECT_EQ(r->file->path(), c.spill);
          EXPECT_EQ(r->file->size(), c.body->size());
          EXPECT_TRUE(test::read_file(c.spill) == *c.body);
          // The hash gathered during the download has to equal the one computed over the whole
          // body, for the decoded text and after a retry as well. Bytes hashed in a failed attempt
          // must not count.
          EXPECT_EQ(r->file_hash, content_hash(*c.body));
          auto reader = r->file->reader();
          ASSERT_TRUE(reader);
          Bytes back(c.body->size(), '\0');
          EXPECT_EQ(reader->read_at(0, back.data(), back.size()),
                    static_cast<std::int64_t>(back.size()));
          EXPECT_TRUE(back == *c.body);
        } else {
          EXPECT_TRUE(r->bytes == *c.body);
        }
      }
    }
    // A file nobody moved into place goes when its body does.
    EXPECT_FALSE(fs::exists(c.spill));
  }
}

TEST_F(NetTest, SequentialRequestsShareOneConnection) {
  auto net = make_net();
  std::map<std::string, Bytes> files;
  for (int i = 0; i < 20; ++i)
    files[fmt::format("/assets/v1/{}", i)] = test::random_bytes(5'000 + 1'000 * i, i);
  server.serve_files(files);
  server.serve("/api/state", Reply::ok("{}", "application/json"));
  for (const auto& [path, bytes] : files) {
    auto r = run(net->fetch_file(path));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, bytes);
  }
  // An error answer must leave the connection fit for the next request, and a 404 is not retried,
  // so it adds just one to the count.
  EXPECT_FALSE(run(net->fetch_file("/assets/v1/none")).has_value());  // a small 404 on the way
  EXPECT_TRUE(run(net->fetch_document("/assets/v1/3", 8s)).has_value());
  EXPECT_TRUE(run(net->forward("POST", "/api/state", "application/json", "{}")).has_value());
  EXPECT_TRUE(run(net->fetch_file_paced("/assets/v1/0")).has_value());
  // Twenty files, then the 404, the document, the API call and the paced fetch: 24 requests over a
  // single connection, so all kinds of call share it.
  EXPECT_EQ(server.requests().size(), 24u);
  EXPECT_EQ(server.connections(), 1u);
}

// Whatever a path or target holds, the request goes to the origin's host, with the bytes that
// cannot appear in a URL percent-encoded and everything else as given.
TEST_F(NetTest, RequestsNeverLeaveTheOrigin) {
  auto net = make_net();
  server.set_default([](const ReceivedRequest&) { return Reply::ok("here"); });
  struct Case {
    std::string target;
    std::string received;
  };
  // A percent sign stays when two hex digits follow, as in "%41", and is encoded otherwise, so
  // "/%zz" becomes "/%25zz". A target without a leading slash gets one; otherwise "@other.example"
  // right after the origin would turn the real host into user information. Dot segments are not
  // collapsed, and "#" is encoded so that the rest is not cut off as a fragment.
  std::vector<Case> cases = {
      {"//other.example/x", "//other.example/x"},
      {"/@other.example/", "/@other.example/"},
      {"@other.example/x", "/@other.example/x"},
      {"/%2e%2e/x", "/%2e%2e/x"},
      {"/../../x", "/../../x"},
      {"/a b", "/a%20b"},
      {"/x\r\nHost: other.example\r\n\r\nGET /y",
       "/x%0D%0AHost:%20other.example%0D%0A%0D%0AGET%20/y"},
      {"/x\nHost: other.example", "/x%0AHost:%20other.example"},
      {"/tab\there", "/tab%09here"},
      {"/a#frag", "/a%23frag"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/q?x=1&y=a b&z=%41", "/q?x=1&y=a%20b&z=%41"},
      {"/100%", "/100%25"},
      {"/%zz", "/%25zz"},
      {"/a\\b/\"<{|}>^`[]", "/a%5Cb/%22%3C%7B%7C%7D%3E%5E%60%5B%5D"},
      {"/http://other.example/", "/http://other.example/"},
      {"/ok-._~!$&'()*+,;=:@", "/ok-._~!$&'()*+,;=:@"},
  };
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.received);
    auto f = run(net->forward("GET", c.target, std::nullopt, {}));
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->body, "here");
    auto d = run(net->fetch_file(c.target));
    ASSERT_TRUE(d.has_value()) << d.error().text();
    auto all = server.requests();
    // Every target goes out twice, through forward() and through fetch_file(), so row i owns
    // entries 2i and 2i + 1: for i = 3 there are eight requests, and entries 6 and 7 are checked.
    ASSERT_EQ(all.size(), 2 * (i + 1));
    for (const auto& seen : {all[2 * i], all[2 * i + 1]}) {
      EXPECT_EQ(seen.target, c.received);
      EXPECT_EQ(seen.header("host"), host);
    }
  }
}

}  // namespace
}  // namespace tess

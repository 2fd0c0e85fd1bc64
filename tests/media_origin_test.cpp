// The media origin over real sockets on 127.0.0.1, answering from a real data directory with files
// published by a real game server.
#include "media/media_origin.h"

#include <gtest/gtest.h>

#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "game/client.h"
#include "game_content.h"
#include "game_server.h"
#include "app/lib.h"
#include "store/store.h"
#include "tcp_socket.h"
#include "test_support.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::GameServer;

TEST(IsMediaFile, TakesWhatMediaElementsPlayAndNothingElse) {
  struct Case {
    std::string_view path;
    bool media;
  };
  const Case cases[] = {
      {"/music/theme.ogg", true},
      {"/A.MP3", true},
      {"/s.wav", true},
      {"/v/intro.mp4", true},
      {"/v/intro.WebM", true},
      {"/a/b.opus", true},
      {"/api/x.ogg", false},
      {"/", false},
      {"/index.html", false},
      {"/x", false},
      {"/x/y", false},
      {"/hero.png", false},
      {"/logo.svg", false},
      {"/app.js", false},
      {"/config.json", false},
      {"/v.mp4/inside", false},
      {"/a.mp4.html", false},
      {"/ogg", false},
      {"/music.ogg/", false},
      {"/notes.txt", false},
      {"/x.bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_media_file(c.path), c.media) << c.path;
}

// One HTTP exchange as the raw bytes of the answer(s): `request` is sent as it is and the
// connection read until the server closes it.
std::string http_exchange(std::uint16_t port, std::string_view request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  std::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The answers in `raw`, one after the other.
std::vector<Answer> parse_answers(std::string_view raw) {
  std::vector<Answer> answers;
  while (!raw.empty()) {
    Answer a;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos) break;
    std::string_view head = raw.substr(0, head_end);
    a.status = std::stoi(std::string(head.substr(9, 3)));
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
      const auto end = head.find("\r\n", at + 2);
      const auto line = head.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
      const auto colon = line.find(": ");
      a.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
      at = end;
    }
    raw.remove_prefix(head_end + 4);
    std::size_t length = std::stoul(a.headers["content-length"]);
    a.body = std::string(raw.substr(0, length));
    raw.remove_prefix(std::min(length, raw.size()));
    answers.push_back(std::move(a));
  }
  return answers;
}

class MediaOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)std::filesystem::create_directories(resources_.path() / "seed");
    for (int i = 0; i < 300000; ++i) music_.push_back(static_cast<char>('a' + i * 7 % 26));
    test::publish_build(server_, "m1",
                        {{"index.html", "<!doctype html>"},
                         {"music/theme.ogg", music_},
                         {"music/short.wav", "RIFF-short"},
                         {"music/dam aged.wav", "will be damaged"},
                         {"video/intro.mp4", "not really a film"},
                         {"sprites/hero.png", "PNG"},
                         {"js/app.js", "let x;"},
                         {"data/level.json", "{}"},
                         {"notes.txt", "text"}});
    StartupOptions options;
    options.data_dir = data_.path();
    options.resource_dir = resources_.path();
    options.origin = server_.origin();
    auto shell = startup(runtime_, options);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    shell_ = *shell;
    Request first_page{"GET", "/", {}, {}};
    auto page = runtime_.block_on(handle_request(shell_, std::move(first_page)));
    ASSERT_EQ(page.status, 200);
    auto media = MediaOrigin::start(runtime_.executor(), shell_, limits_);
    ASSERT_TRUE(media.has_value()) << media.error().message();
    media_ = *media;
    const std::string& base = media_->base();
    port_ = static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
    token_ = base.substr(base.rfind('/') + 1);
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (media_) media_->stop();
  }

  // GET (or `method`) of `path` under the token, with `fields` ("Name: value\r\n" lines).
  Answer fetch(std::string path, std::string fields = {}, std::string method = "GET") {
    auto answers = parse_answers(http_exchange(port_, method + " /" + token_ + path +
                                                          " HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                                                          fields + "Connection: close\r\n\r\n"));
    return answers.empty() ? Answer{} : answers.front();
  }

  GameServer server_;
  test::TempDir data_;
  test::TempDir resources_;
  Runtime runtime_;
  std::shared_ptr<Shell> shell_;
  MediaOriginLimits limits_;
  std::shared_ptr<MediaOrigin> media_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string host_;
  std::string music_;
};

TEST_F(MediaOriginTest, ServesFilesWholeAndInRanges) {
  EXPECT_EQ(media_->origin(), "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(token_.size(), 32u);

  auto whole = fetch("/music/theme.ogg");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, music_);
  EXPECT_EQ(whole.headers["content-type"], "audio/ogg");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-length"], std::to_string(music_.size()));

  struct Case {
    std::string range;
    int status;
    std::string content_range, body;
  };
  const std::string size = std::to_string(music_.size());
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, music_.substr(0, 10)},
      {"bytes=200000-", 206, "bytes 200000-299999/" + size, music_.substr(200000)},
      {"bytes=-5", 206, "bytes 299995-299999/" + size, music_.substr(299995)},
      {"bytes=299999-400000", 206, "bytes 299999-299999/" + size, music_.substr(299999)},
      {"bytes=300000-", 416, "bytes */" + size, ""},
      {"bytes=0-1,4-5", 200, "", music_},
  };
  for (const auto& c : cases) {
    auto a = fetch("/music/theme.ogg", "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.headers["content-range"], c.content_range) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
  }

  // A media container the type table does not know goes out as bytes for the player to read.
  auto film = fetch("/video/intro.mp4");
  EXPECT_EQ(film.status, 200);
  EXPECT_EQ(film.body, "not really a film");
  EXPECT_EQ(film.headers["content-type"], "application/octet-stream");

  // HEAD: the same head, no body; the query is not part of the file's name.
  auto head = fetch("/music/theme.ogg?v=2", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], size);

  // The page's origin may read the answers (an element with crossorigin set); no other origin.
  EXPECT_EQ(fetch("/music/short.wav", "Origin: tess://localhost\r\n")
                .headers["access-control-allow-origin"],
            "tess://localhost");
  EXPECT_EQ(fetch("/music/short.wav", "Origin: http://example.com\r\n")
                .headers.count("access-control-allow-origin"),
            0u);
}

TEST_F(MediaOriginTest, KeepsTheConnectionForTheNextRequest) {
  const std::string get = "GET /" + token_ + "/music/short.wav HTTP/1.1\r\nHost: " + host_ +
                          "\r\nRange: bytes=0-3\r\n\r\n";
  const std::string last = "GET /" + token_ + "/music/missing.wav HTTP/1.1\r\nHost: " + host_ +
                           "\r\nConnection: close\r\n\r\n";
  auto answers = parse_answers(http_exchange(port_, get + get + last));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "RIFF");
  EXPECT_EQ(answers[1].body, "RIFF");
  EXPECT_EQ(answers[2].status, 404);
}

// Only media files under the token: everything else is 404 (or 400, 405), and, unless it is a media
// file that is missing, ends the connection: the request behind it on the same connection is never
// answered.
TEST_F(MediaOriginTest, RefusesWhatIsNotAFileOfTheGame) {
  const std::string wrong_token(32, '0');
  const std::string t = "/" + token_;
  struct Case {
    std::string request;
    int status;
    bool kept = false;
  };
  const Case cases[] = {
      {"GET " + t + "/music/missing.ogg HTTP/1.1", 404, true},
      {"GET /" + wrong_token + "/music/short.wav HTTP/1.1", 404},
      {"GET /" + token_.substr(0, 31) + "/music/short.wav HTTP/1.1", 404},
      {"GET /music/short.wav HTTP/1.1", 404},
      {"GET " + t + " HTTP/1.1", 404},
      {"GET " + t + "/ HTTP/1.1", 404},
      {"GET " + t + "/index.html HTTP/1.1", 404},
      {"GET " + t + "//index.html HTTP/1.1", 404},
      {"GET " + t + "/index.html?x=a.ogg HTTP/1.1", 404},
      {"GET " + t + "/anything HTTP/1.1", 404},
      {"GET " + t + "/x/y HTTP/1.1", 404},
      {"GET " + t + "/music HTTP/1.1", 404},
      {"GET " + t + "/sprites/hero.png HTTP/1.1", 404},
      {"GET " + t + "/js/app.js HTTP/1.1", 404},
      {"GET " + t + "/data/level.json HTTP/1.1", 404},
      {"GET " + t + "/notes.txt HTTP/1.1", 404},
      {"GET " + t + "/%61pi/save.ogg HTTP/1.1", 404},
      {"GET " + t + "/version.json HTTP/1.1", 404},
      {"GET " + t + "/config.json HTTP/1.1", 404},
      {"GET " + t + "/music/../index.html HTTP/1.1", 404},
      {"GET " + t + "/music/%2e%2e/music/short.wav HTTP/1.1", 404, true},
      {"POST " + t + "/music/short.wav HTTP/1.1", 405},
      {"PUT /" + wrong_token + "/music/short.wav HTTP/1.1", 404},
      {"GET http://127.0.0.1/" + token_ + "/music/short.wav HTTP/1.1", 400},
      {"GET " + t + "/music/short.wav HTTP/2", 400},
      {"GET " + t + "/music/short.wav\x01 HTTP/1.1", 400},
  };
  const std::string next =
      "GET " + t + "/music/short.wav HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    auto answers =
        parse_answers(http_exchange(port_, c.request + "\r\nHost: " + host_ + "\r\n\r\n" + next));
    ASSERT_EQ(answers.size(), c.kept ? 2u : 1u) << c.request;
    EXPECT_EQ(answers[0].status, c.status) << c.request;
    EXPECT_EQ(answers[0].headers["content-type"], "text/plain; charset=utf-8") << c.request;
    EXPECT_EQ(answers[0].headers.count("accept-ranges"), 0u) << c.request;
    EXPECT_EQ(answers[0].headers["connection"], c.kept ? "keep-alive" : "close") << c.request;
    if (c.kept) {
      EXPECT_EQ(answers[1].body, "RIFF-short") << c.request;
    }
  }
  // The right token still works after all that.
  EXPECT_EQ(fetch("/music/short.wav").body, "RIFF-short");
}

// A request for another host name (a page whose name resolves to the loopback address) gets
// nothing of a file even with the right token, and loses its connection.
TEST_F(MediaOriginTest, RefusesOtherHosts) {
  const std::string get = "GET /" + token_ + "/music/short.wav HTTP/1.1\r\n";
  const std::string next = get + "Host: " + host_ + "\r\nConnection: close\r\n\r\n";
  const std::string hosts[] = {
      "",
      "Host: localhost:" + std::to_string(port_) + "\r\n",
      "Host: game.example:" + std::to_string(port_) + "\r\n",
      "Host: 127.0.0.1\r\n",
      "Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n",
      "Host: 127.0.0.1:" + std::to_string(port_) + ".game.example\r\n",
      "Host: " + host_ + "\r\nHost: " + host_ + "\r\n",
  };
  for (const auto& host : hosts) {
    auto answers = parse_answers(http_exchange(port_, get + host + "\r\n" + next));
    ASSERT_EQ(answers.size(), 1u) << host;
    EXPECT_EQ(answers[0].status, 421) << host;
    EXPECT_EQ(answers[0].body, "misdirected request") << host;
    EXPECT_EQ(answers[0].headers["connection"], "close") << host;
  }
  EXPECT_EQ(fetch("/music/short.wav").body, "RIFF-short");
}

TEST_F(MediaOriginTest, ServesOnlyVerifiedBytes) {
  // A blob changed on disk is found out before it is served: the file comes from the server again.
  const auto hash = content_hash("will be damaged");
  ASSERT_TRUE(shell_->store->has(hash));
  test::write_file(shell_->store->blob_path(hash), "wilL be damaged");
  EXPECT_EQ(fetch("/music/dam%20aged.wav").body, "will be damaged");
  // Where the server cannot give it either, the element gets 404, as for a missing file.
  test::write_file(shell_->store->blob_path(hash), "wilL be damaged");
  server_.serve(server_path("music/dam aged.wav"), test::Reply::status(404));
  auto a = fetch("/music/dam%20aged.wav");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "not found");
}

TEST_F(MediaOriginTest, EndsConnectionsThatSendTooMuchHead) {
  const std::string request =
      "GET /" + token_ + "/music/short.wav HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_EQ(http_exchange(port_, request), "");
  EXPECT_EQ(fetch("/music/short.wav").body, "RIFF-short");
}

// True once `done()` holds, checked every 20 ms for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

#ifndef _WIN32
// CPU seconds the whole process (every thread) has used so far.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
#endif

// The media origin with small limits, against clients that hold connections without using them.
class MediaOriginLimitsTest : public MediaOriginTest {
 protected:
  MediaOriginLimitsTest() {
    limits_.max_connections = 8;
    limits_.first_request = std::chrono::seconds(2);
    limits_.stalled_write = std::chrono::seconds(1);
    limits_.accept_retry = std::chrono::milliseconds(100);
  }
  void TearDown() override {
    clients_.clear();
    MediaOriginTest::TearDown();
  }
  std::vector<test::TcpSocket> clients_;
};

// A client that asks for much and never reads, and another that opens connections far past the
// cap and sends nothing: the page still gets its sound, the server never holds more than its cap,
// and every one of those connections is closed in the end.
TEST_F(MediaOriginLimitsTest, StalledAndIdleClientsLeaveRoomForThePage) {
  test::TcpSocket stalled = test::TcpSocket::connect("127.0.0.1", port_, 4096);
  ASSERT_TRUE(stalled.valid());
  std::string requests;
  for (int i = 0; i < 40; ++i) {
    requests += "GET /" + token_ + "/music/theme.ogg HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  }
  ASSERT_EQ(stalled.send_some(requests), static_cast<std::ptrdiff_t>(requests.size()));
  ASSERT_TRUE(eventually([&] { return media_->connection_count() == 1; }, 5s));
  std::this_thread::sleep_for(200ms);  // its first answer fills the buffers

  const std::size_t flood = 3 * limits_.max_connections;
  for (std::size_t i = 0; i < flood; ++i) {
    clients_.push_back(test::TcpSocket::connect("127.0.0.1", port_));
    ASSERT_TRUE(clients_.back().valid());
  }
  EXPECT_LE(media_->connection_count(), limits_.max_connections);
  EXPECT_EQ(fetch("/music/short.wav").body, "RIFF-short");
  EXPECT_EQ(fetch("/music/theme.ogg", "Range: bytes=0-9\r\n").body, music_.substr(0, 10));
  EXPECT_LE(media_->connection_count(), limits_.max_connections);

  // The oldest idle connections made room as new ones came.
  const std::size_t made_room = flood - (limits_.max_connections - 1);
  std::size_t closed = 0;
  for (std::size_t i = 0; i < made_room; ++i) closed += clients_[i].closed_by_peer(2s);
  EXPECT_EQ(closed, made_room);
  // The rest sent no request in time, and the stalled answer took no bytes for too long.
  EXPECT_TRUE(eventually([&] { return media_->connection_count() == 0; }, 10s))
      << media_->connection_count() << " connections still open";
  EXPECT_TRUE(stalled.closed_by_peer(10s));
  EXPECT_EQ(fetch("/music/short.wav").body, "RIFF-short");
}

// Out of descriptors, accepting fails while connections wait: the server waits before it tries
// again instead of spinning, and serves as soon as descriptors are free again.
TEST_F(MediaOriginLimitsTest, WaitsWhenAcceptingFails) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no small limit of open handles that a process could lower";
#else
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (the undefined-behaviour check of a virtual call
  // opens a pipe to probe memory): with none left they report every such call as invalid.
  GTEST_SKIP() << "a process without a free descriptor cannot run under the sanitizers";
#endif
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  struct rlimit lowered = saved;
  lowered.rlim_cur = open_now + 16;
  ASSERT_LE(lowered.rlim_cur, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  struct Restore {
    const struct rlimit& saved;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};
  // Connections until this process has no descriptor left: the last ones wait to be accepted.
  for (int i = 0; i < 64; ++i) {
    test::TcpSocket client = test::TcpSocket::connect("127.0.0.1", port_);
    if (!client.valid()) break;
    clients_.push_back(std::move(client));
  }
  ASSERT_GE(clients_.size(), 4u);
  std::this_thread::sleep_for(200ms);
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(2s);
  const double used = process_cpu_seconds() - before;
  // Retrying at once keeps a thread busy; waiting costs next to nothing (about 0.01 s).
  EXPECT_LT(used, 0.3) << "CPU seconds in 2 s while accepting failed";

  clients_.clear();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(fetch("/music/short.wav").body, "RIFF-short");
#endif
}

}  // namespace
}  // namespace tess

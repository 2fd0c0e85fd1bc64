// The window shell's file bodies without a window: the stream the web view reads a stored blob
// through, on a GLib main loop, with a real local socket of this process standing in for the
// web view's socket to its web process.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blob_stream.h"
#include "base/disk.h"
#include "ipc_backlog.h"
#include "test_support.h"

namespace tess::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair of local sockets; `full()` writes into the first until its send buffer takes
// no more, as when the peer process falls behind.
class SocketPair {
 public:
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
  }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void fill() {
    const std::string piece(4096, 'x');
    while (::write(fds_[0], piece.data(), piece.size()) > 0) {
    }
  }
  // The peer takes up to `bytes` of what waits for it; returns how many it took.
  std::size_t take(std::size_t bytes = SIZE_MAX) {
    char buffer[4096];
    std::size_t taken = 0;
    while (taken < bytes) {
      const ssize_t n = ::read(fds_[1], buffer, std::min(sizeof buffer, bytes - taken));
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
    return taken;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(IpcBacklog, FullWhileAPeerIsBehindButNeverWaitsOnAPeerThatTakesNothing) {
  SocketPair pair;
  IpcBacklog backlog;
  EXPECT_FALSE(backlog.full());

  pair.fill();
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(backlog.full()) << "a full send queue";
  ASSERT_GT(pair.take(), 0u);
  std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(backlog.full()) << "the peer has taken everything";

  pair.fill();
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(backlog.full());
  std::this_thread::sleep_for(IpcBacklog::kStuck + 100ms);
  EXPECT_FALSE(backlog.full()) << "the peer has taken nothing for longer than kStuck";
  ASSERT_EQ(pair.take(16 << 10), std::size_t{16} << 10);
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(backlog.full()) << "the peer takes again, but the queue is still more than half full";
}

// One body read as the web view reads it: 8 KiB at a time, each read started when the last one
// has finished, on the main loop.
struct Reader {
  GInputStream* stream;
  std::string got;
  char buffer[8192];
  bool done = false;
  bool failed = false;

  void next() {
    g_input_stream_read_async(
        stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Reader*>(data);
          GError* error = nullptr;
          const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
          if (n < 0) {
            g_error_free(error);
            self->failed = self->done = true;
          } else if (n == 0) {
            self->done = true;
          } else {
            self->got.append(self->buffer, static_cast<std::size_t>(n));
            self->next();
          }
        },
        this);
  }
};

std::shared_ptr<const BlobFile> blob_file(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::kRead);
  EXPECT_TRUE(file.has_value()) << path;
  return std::make_shared<BlobFile>(std::move(*file), std::filesystem::file_size(path));
}

// Runs the default main context until `done` or `limit` has passed; true if `done`.
template <class Done>
bool iterate_until(Done done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Many bodies read at once, as a page that asks for many assets: none of them hands a piece over
// while the socket is full and its peer is taking what it was sent, and every one of them ends,
// with every byte right, once the peer has caught up, or when the peer takes nothing at all.
TEST(BlobStream, HandsNothingOverWhileThePeerIsBehindAndEveryBodyEnds) {
  // A warning of GLib about the stream's sources (a refused closure, say) ends the test.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  test::TempDir dir;
  std::vector<std::string> bodies;
  for (int i = 0; i < 40; ++i) {
    bodies.push_back(test::random_bytes((20 << 10) + 7919 * i, 40 + i));
    test::write_file(dir.path() / std::to_string(i), bodies.back());
  }
  for (const bool peer_catches_up : {true, false}) {
    SCOPED_TRACE(peer_catches_up ? "the peer catches up" : "the peer takes nothing");
    SocketPair pair;
    pair.fill();
    std::this_thread::sleep_for(1ms);
    std::vector<std::unique_ptr<Reader>> readers;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto* stream = blob_input_stream(blob_file(dir.path() / std::to_string(i)));
      readers.push_back(std::make_unique<Reader>(Reader{stream, {}, {}, false, false}));
    }
    const auto started = Clock::now();
    for (auto& reader : readers) reader->next();
    auto all_done = [&] {
      for (auto& reader : readers) {
        if (!reader->done) return false;
      }
      return true;
    };
    if (peer_catches_up) {
      // While the peer is behind (it takes a piece now and then, so it is not stuck), nothing is
      // handed over.
      const auto behind_until = started + 200ms;
      auto taken = started;
      while (Clock::now() < behind_until) {
        g_main_context_iteration(nullptr, FALSE);
        if (Clock::now() - taken >= 20ms) {
          pair.take(4096);
          taken = Clock::now();
        }
        std::this_thread::sleep_for(1ms);
      }
      for (auto& reader : readers) EXPECT_EQ(reader->got.size(), 0u);
      std::jthread peer([&pair](std::stop_token stop) {
        while (!stop.stop_requested()) {
          pair.take();
          std::this_thread::sleep_for(100us);
        }
      });
      ASSERT_TRUE(iterate_until(all_done, 10s));
    } else {
      ASSERT_TRUE(iterate_until(all_done, 10s));
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      EXPECT_FALSE(readers[i]->failed) << i;
      EXPECT_TRUE(readers[i]->got == bodies[i]) << i << ": " << readers[i]->got.size() << " bytes";
      g_object_unref(readers[i]->stream);
    }
  }
}

}  // namespace
}  // namespace tess::shell

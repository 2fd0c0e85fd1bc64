// The window shell's file bodies without a window: the stream the web view reads a stored blob
// through, on a GLib main loop, held back by an intake window whose probes a test peer answers
// in place of the web view's web process.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/disk.h"
#include "body_stream.h"
#include "intake_window.h"
#include "test_support.h"

namespace tess::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands in for the web view's processes: keeps each probe until the test (or `take_every`, on
// the main loop) answers it, oldest first, as the web process answers in the order it was sent.
class Peer {
 public:
  IntakeWindow::Probe probe() {
    return [this](std::function<void()> answered) { out_.push_back(std::move(answered)); };
  }
  std::size_t out() const { return out_.size(); }
  // Answers the oldest probe; false if none is out.
  bool answer() {
    if (out_.empty()) return false;
    auto answered = std::move(out_.front());
    out_.pop_front();
    answered();
    return true;
  }
  void answer_all() {
    while (answer()) {
    }
  }

 private:
  std::deque<std::function<void()>> out_;
};

// What the window lets through, and when it shuts and opens again, without streams.
TEST(IntakeWindow, ShutsAtTheWindowAndOpensAsProbesAreAnswered) {
  Peer peer;
  auto window = std::make_shared<IntakeWindow>(peer.probe());
  constexpr std::size_t piece = 8 << 10;
  EXPECT_TRUE(window->open());

  // The first piece goes out with a probe behind it; the next ones wait for a probe of their
  // own until kProbeEvery more have been handed over.
  window->handed(piece);
  EXPECT_EQ(peer.out(), 1u);
  while (window->open()) window->handed(piece);
  EXPECT_EQ(window->untaken(), IntakeWindow::kWindow);
  EXPECT_EQ(peer.out(), IntakeWindow::kWindow / IntakeWindow::kProbeEvery);

  // The first probe was sent after one piece: answering it frees that piece only, and the window
  // stays shut until half of it has been taken.
  ASSERT_TRUE(peer.answer());
  EXPECT_EQ(window->untaken(), IntakeWindow::kWindow - piece);
  EXPECT_FALSE(window->open());
  while (window->untaken() > IntakeWindow::kWindow / 2) {
    EXPECT_FALSE(window->open());
    ASSERT_TRUE(peer.answer());
  }
  EXPECT_TRUE(window->open());
  EXPECT_EQ(window->untaken(), IntakeWindow::kWindow / 2 - piece);

  // Pieces handed over after the last probe get one when the probes out have been answered, so
  // that nothing stays counted as untaken once the web view has taken everything.
  window->handed(piece);
  peer.answer_all();
  EXPECT_EQ(window->untaken(), 0u);
  EXPECT_EQ(peer.out(), 0u);

  // A probe answered at once, as when the view is gone, lets everything through.
  auto gone = std::make_shared<IntakeWindow>([](std::function<void()> answered) { answered(); });
  for (int i = 0; i < 2000; ++i) gone->handed(piece);
  EXPECT_TRUE(gone->open());
  EXPECT_EQ(gone->untaken(), 0u);
}

// One body read as the web view reads it: 8 KiB at a time, each read started when the last one
// has finished, on the main loop.
struct Reader {
  explicit Reader(GInputStream* s) : stream(s), cancel(g_cancellable_new()) {}
  ~Reader() {
    g_object_unref(stream);
    g_object_unref(cancel);
  }
  GInputStream* stream;
  GCancellable* cancel;
  std::string got;
  std::size_t largest = 0;  // the most one read gave
  char buffer[8192];
  bool done = false;
  bool failed = false;

  void next() {
    g_input_stream_read_async(
        stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancel,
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
            self->largest = std::max(self->largest, static_cast<std::size_t>(n));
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

struct Bodies {
  test::TempDir dir;
  std::vector<std::string> bytes;
  explicit Bodies(int count) {
    // Enough for several windows' worth, of uneven sizes.
    for (int i = 0; i < count; ++i) {
      bytes.push_back(test::random_bytes((300 << 10) + 7919 * i, 40 + i));
      test::write_file(dir.path() / std::to_string(i), bytes.back());
    }
  }
  std::shared_ptr<const BlobFile> file(std::size_t i) {
    return blob_file(dir.path() / std::to_string(i));
  }
};

// Many bodies read at once, as a page that asks for many assets: while the peer takes slowly,
// what it has not taken stays within the window (plus at most one piece), and every
// body ends, with every byte right, whether the peer keeps taking, takes nothing at all (each
// probe then counts as answered after kStuck), or readers give up while they wait.
TEST(BlobStream, HandsOverNoMoreThanTheWindowAndEveryBodyEnds) {
  // A warning of GLib about the stream's sources (a refused closure, say) ends the test.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  Bodies bodies(60);  // about 20 MB
  enum class Case { kPeerTakes, kPeerTakesNothing, kReadersCancelled };
  for (const Case c : {Case::kPeerTakes, Case::kPeerTakesNothing, Case::kReadersCancelled}) {
    SCOPED_TRACE(static_cast<int>(c));
    Peer peer;
    auto window = std::make_shared<IntakeWindow>(peer.probe());
    std::vector<std::unique_ptr<Reader>> readers;
    bool cancelled = false;
    for (std::size_t i = 0; i < bodies.bytes.size(); ++i) {
      auto* stream = blob_input_stream(bodies.file(i), window);
      readers.push_back(std::make_unique<Reader>(stream));
    }
    for (auto& reader : readers) reader->next();
    auto all_done = [&] {
      return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->done; });
    };
    std::uint64_t most = 0;
    const auto started = Clock::now();
    auto last_answer = started;
    while (!all_done() && Clock::now() - started < 20s) {
      g_main_context_iteration(nullptr, FALSE);
      most = std::max(most, window->untaken());
      if (c == Case::kPeerTakes && Clock::now() - last_answer >= 1ms) {
        // The peer takes one probe's worth a millisecond: slower than the readers read.
        peer.answer();
        last_answer = Clock::now();
      }
      if (c == Case::kReadersCancelled && !cancelled && Clock::now() - started >= 50ms) {
        // The window is shut and most readers wait: every other one gives up (its read fails
        // as cancelled). The others go on once the peer takes again.
        ASSERT_FALSE(window->open());
        for (std::size_t i = 0; i < readers.size(); i += 2)
          g_cancellable_cancel(readers[i]->cancel);
        cancelled = true;
      }
      if (c == Case::kReadersCancelled && cancelled) peer.answer();
    }
    ASSERT_TRUE(all_done());
    EXPECT_LE(most, IntakeWindow::kWindow + kBodyPiece);
    if (c == Case::kPeerTakesNothing) {
      EXPECT_GE(Clock::now() - started, IntakeWindow::kStuck) << "the readers waited for the peer";
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const bool gave_up = c == Case::kReadersCancelled && i % 2 == 0;
      if (gave_up) continue;
      EXPECT_FALSE(readers[i]->failed) << i;
      EXPECT_TRUE(readers[i]->got == bodies.bytes[i])
          << i << ": " << readers[i]->got.size() << " bytes";
    }
  }
}

// A body from its file and one from memory, of the sizes around a piece, read as the web view
// reads them: every byte comes out, no read gives more than a piece (a larger one would go to the
// web process through a shared-memory file of its own), and the bytes in memory are let go when
// the web view closes the stream, not later when the stream itself goes.
TEST(BodyStream, GivesEveryByteInPiecesThatFitTheWebViewsInlineMessages) {
  test::TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kBodyPiece, kBodyPiece + 1,
                                 std::size_t{8192}, std::size_t{(3 << 20) + 17}}) {
    SCOPED_TRACE(size);
    const std::string bytes = test::random_bytes(size, static_cast<unsigned>(size));
    const auto path = dir.path() / std::to_string(size);
    test::write_file(path, bytes);

    bool let_go = false;
    auto* held = new std::string(bytes);
    GBytes* memory = g_bytes_new_with_free_func(
        held->data(), held->size(),
        [](gpointer p) {
          auto* kept = static_cast<std::pair<std::string*, bool*>*>(p);
          delete kept->first;
          *kept->second = true;
          delete kept;
        },
        new std::pair<std::string*, bool*>(held, &let_go));
    Reader from_memory(bytes_input_stream(memory));
    g_bytes_unref(memory);
    Reader from_file(blob_input_stream(blob_file(path), nullptr));

    for (Reader* reader : {&from_memory, &from_file}) {
      reader->next();
      ASSERT_TRUE(iterate_until([&] { return reader->done; }, 10s));
      EXPECT_FALSE(reader->failed);
      EXPECT_TRUE(reader->got == bytes) << reader->got.size() << " bytes";
      EXPECT_LE(reader->largest, kBodyPiece);
    }
    EXPECT_FALSE(let_go);
    ASSERT_TRUE(g_input_stream_close(from_memory.stream, nullptr, nullptr));
    EXPECT_TRUE(let_go);
  }
}

}  // namespace
}  // namespace tess::shell

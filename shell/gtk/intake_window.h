// How much of what this process has handed the web view its processes have not taken yet, and
// the streams of file bodies that wait for them to catch up.
//
// The web view sends every piece of a response body to its web process as a message. The
// message first waits in a queue in this process, which one thread of the web view empties into
// the socket (body_stream.h: how big a piece is and why), then in the socket, then in the web
// process until its main thread takes it. Whichever of them is slowest depends on the machine:
// with two cores the web process falls behind and the socket fills; with many, the socket stays
// empty while the queue before it grows by hundreds of MB. Either way the pieces not yet sent wait
// in this process's memory, with no limit.
//
// IntakeWindow therefore counts the bytes handed over and sends a probe behind them (a message
// the web process answers from its main thread, after every message sent before it): an answer
// shows that everything handed over before its probe has been taken. A probe goes out for each
// kProbeEvery bytes, and whenever bytes are handed over while none is out. While kWindow bytes
// or more are not known to have been taken the window is shut: the file bodies' streams hand over
// nothing and their reads wait (queued here, not as sources of the main loop, so that a thousand
// waiting reads cost its iterations nothing). Once half of the window has been taken, the answer
// that shows it lets as many of them go on as there is room for, in the order in which they
// started waiting: the UI thread hands over in runs of half a window, not a piece per answer, and
// the web view's thread that sends them gets them in batches. So the pieces go at the pace at which
// the web view takes them, whatever its slowest part is on this machine, and what waits for it
// stays under kWindow plus one piece.
//
// A probe unanswered for kStuck while streams wait (a web process that is stopped, or busy for
// that long) is counted as answered, so that the streams never wait on it for longer than that;
// its answer, when it comes, changes nothing.
//
// UI thread only (the thread whose main context the streams are read on).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace tess::shell {

class IntakeWindow : public std::enable_shared_from_this<IntakeWindow> {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends the web view's processes a probe behind everything handed over so far and calls
  // `answered` once they have taken it, or once they never will (the view or its web process is
  // gone). `answered` may be called before the probe returns.
  using Probe = std::function<void(std::function<void()> answered)>;

  static constexpr std::uint64_t kWindow = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kProbeEvery = std::uint64_t{1} << 20;
  static constexpr Clock::duration kStuck = std::chrono::milliseconds(500);

  // REQUIRES: created with std::make_shared (answers refer to it weakly).
  explicit IntakeWindow(Probe probe);
  ~IntakeWindow();
  IntakeWindow(const IntakeWindow&) = delete;
  IntakeWindow& operator=(const IntakeWindow&) = delete;

  // True until kWindow of the bytes handed over are not known to have been taken; once shut,
  // true again when no more than half of kWindow are.
  bool open() const { return shut_ ? untaken() <= kWindow / 2 : untaken() < kWindow; }

  // `bytes` were handed to the web view.
  void handed(std::size_t bytes);

  // Bytes handed over that the web view's processes are not known to have taken.
  std::uint64_t untaken() const { return handed_ - taken_; }

  // Probes sent and not yet answered (nor counted as answered).
  std::size_t probes_out() const { return probes_.size(); }

  // Runs `go` once the window has room: at once if it is open, otherwise when answers make
  // room, in the order in which the waiters came. `go` is expected to hand a piece over. A waiter
  // whose `cancellable` (may be null) is cancelled leaves the queue and `cancelled` runs instead,
  // on the main context of the thread that called when_open.
  void when_open(std::function<void()> go, GCancellable* cancellable,
                 std::function<void()> cancelled);

  // Waiters in the queue.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Sent {
    std::uint64_t mark;  // handed_ when it was sent
    Clock::time_point at;
  };
  struct Waiter {
    std::function<void()> go;
    std::function<void()> cancelled;
    GCancellable* cancellable;  // a reference, or null
    gulong handler;             // its "cancelled" handler, or 0
  };

  void send_probe();
  void answered(std::uint64_t mark);
  void wake();         // lets waiters go while there is room
  void watch_stuck();  // arms the timer for the oldest probe while waiters wait
  void drop_cancelled();
  static void release(Waiter& waiter);
  static gboolean on_stuck(gpointer self);
  static void on_cancelled(GCancellable* cancellable, gpointer self);

  Probe probe_;
  std::uint64_t handed_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t probed_ = 0;  // handed_ when the last probe was sent
  std::deque<Sent> probes_;   // out, oldest first
  std::deque<Waiter> waiting_;
  bool waking_ = false;  // inside wake()
  bool shut_ = false;    // kWindow was reached and half of it has not been taken since
  GSource* stuck_timer_ = nullptr;
  GMainContext* context_ = nullptr;  // of the waiters, once one has come (a reference)
};

}  // namespace tess::shell

// How far the web view's own processes are behind on what this process has sent them.
//
// The web view hands every piece of a response body to its web process as a message over a local
// socket, written by a thread of its own. When the web process falls behind, that socket fills
// and the messages after it wait in this process's memory, with no limit: a page that asks for
// thousands of assets at once can make this process hold a large part of them. IpcBacklog reads
// how many bytes wait unsent in the send queues of this process's local sockets, so that the
// streams of the bodies can stop handing over pieces while one of those queues is half full and
// go on as soon as it has drained.
//
// Only a peer that is taking messages holds bodies back: a socket whose queue has not moved for
// `kStuck` (a stopped process, a peer that reads nothing) is left out until it moves again, so
// the bodies never wait on it for longer than that.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tess::shell {

class IpcBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kStuck = std::chrono::milliseconds(500);

  IpcBacklog() = default;
  IpcBacklog(const IpcBacklog&) = delete;
  IpcBacklog& operator=(const IpcBacklog&) = delete;

  // The process's one, used by the streams of file bodies.
  static IpcBacklog& process();

  // True while one of this process's local sockets has at least half of its send buffer waiting
  // for its peer, and that queue has moved within kStuck. `handing` is the size of the piece the
  // caller is about to hand over: the queues are read again at most every 0.5 ms, or sooner once
  // 64 KiB have been handed over since they were last read.
  bool full(std::size_t handing = 0);

 private:
  struct Socket {
    int fd;
    unsigned long inode;
    int limit;   // half of its send buffer
    int queued;  // bytes unsent when last read
    Clock::time_point moved;
  };

  void scan(Clock::time_point now);         // REQUIRES: mu_ held
  bool read_queues(Clock::time_point now);  // REQUIRES: mu_ held

  std::mutex mu_;
  std::vector<Socket> sockets_;
  Clock::time_point scanned_{};
  Clock::time_point read_{};
  std::size_t handed_ = 0;  // bytes handed over since the queues were last read
  bool full_ = false;
};

}  // namespace tess::shell

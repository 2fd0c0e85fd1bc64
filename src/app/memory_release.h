// Giving freed memory back to the system once the page has gone quiet.
//
// Response bodies come and go in bursts: a page load asks for thousands of assets at once, each
// read whole into memory on one of the blocking pool's threads and freed on the UI thread once
// the web view has drained it. The allocator keeps what they freed in its arenas (one per thread
// that allocated) for reuse, so without help the program holds the size of the whole burst long
// after it. MemoryRelease counts the bytes of every body the web view is done with; its task
// asks the allocator to give its free pages back (malloc_trim) once a burst of at least
// `burst` bytes has been followed by `quiet` without another release. A quiet game costs one
// clock check per poll.
//
// Thread-safe: note_released() may be called from any thread at any rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/runtime.h"

namespace tess {

struct MemoryReleaseOptions {
  std::size_t burst = std::size_t{8} << 20;  // bytes released before a trim is worth it
  Clock::duration quiet = std::chrono::seconds(2);
  Clock::duration poll = std::chrono::milliseconds(250);
};

class MemoryRelease {
 public:
  explicit MemoryRelease(MemoryReleaseOptions options = {}) : options_(options) {}
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

  // The program's one, fed by the window shell and watched by the task startup spawns.
  static MemoryRelease& process();

  // `bytes` of a response body were freed (the web view has read the whole of it).
  void note_released(std::size_t bytes);

  // Runs for as long as the runtime does: trims after each burst once it has gone quiet. The
  // trim itself runs on `pool`.
  // REQUIRES: the object and `pool` outlive the task.
  Task<void> run(BlockingPool& pool);

  // Trims done so far.
  std::size_t trims() const { return trims_.load(); }

 private:
  const MemoryReleaseOptions options_;
  std::atomic<std::size_t> pending_{0};           // bytes released since the last trim
  std::atomic<std::int64_t> last_release_ns_{0};  // Clock time of the last release
  std::atomic<std::size_t> trims_{0};
};

// Allocator settings for a program that serves large bodies: blocks of 1 MiB and more are
// mapped on their own and go back to the system as soon as they are freed, whatever sizes came
// before (the allocator would otherwise raise that limit to the largest block freed so far, up
// to 32 MiB, and keep such bodies in its arenas). Call once, early.
void tune_allocator();

}  // namespace tess

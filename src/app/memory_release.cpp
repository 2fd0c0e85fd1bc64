/*
 * Counts freed bytes in atomics that any thread may update, while one polling coroutine turns each
 * finished burst into a single trim on the pool.
 */
#include "app/memory_release.h"

#include "platform/platform.h"

namespace tess {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

MemoryRelease& MemoryRelease::process() {
  static MemoryRelease instance;
  return instance;
}

void MemoryRelease::note_released(std::size_t bytes) {
  last_release_ns_.store(now_ns(), std::memory_order_relaxed);
  pending_.fetch_add(bytes, std::memory_order_relaxed);
}

Task<void> MemoryRelease::run(BlockingPool& pool) {
  const auto quiet_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.quiet);
  while (true) {
    co_await sleep_for(options_.poll);
    // A remainder below the burst size stays counted and adds to later releases.
    if (pending_.load(std::memory_order_relaxed) < options_.burst) continue;
    if (now_ns() - last_release_ns_.load(std::memory_order_relaxed) < quiet_ns.count()) continue;
    // Zeroed before the trim, so bytes released while it runs count toward the next burst.
    pending_.store(0, std::memory_order_relaxed);
    co_await run_blocking(pool, [] { platform::give_memory_back(); });
    trims_.fetch_add(1);
  }
}

void tune_allocator() {
  platform::tune_allocator();
}

}  // namespace tess

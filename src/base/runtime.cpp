/*
 * Implements the task runtime and the coroutine locks, semaphore and event on top of asio.
 * Acquiring and waiting share one pattern: a fast path tests the state under `mu_`, and if that
 * fails, async_initiate turns the suspended coroutine into a handler, tests the state again under
 * `mu_` and queues the handler only if it still has to wait. Releasing changes the state or hands
 * ownership to queued waiters under `mu_`, then resumes them after unlocking. KeyedMutex builds on
 * AsyncMutex, keeping one per key in a counted table.
 */
#include "base/runtime.h"

#include <algorithm>

#include "base/expected.h"

namespace tess {

namespace {

class TessCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tess"; }
  // A value that matches no case falls out of the switch to the generic text.
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::background_task_failed:
        return "background task failed";
    }
    return "unknown error";
  }
};

// One waiter of AsyncEvent::wait_for: completed once, by the event or by its timer, whichever
// comes first. Every use of the timer happens under `mu`.
template <class Handler>
struct TimedWait : std::enable_shared_from_this<TimedWait<Handler>> {
  TimedWait(asio::any_io_executor ex, Handler h) : timer(ex), handler(std::move(h)) {}

  void start(Clock::duration timeout) {
    std::lock_guard lk(mu);
    if (done) return;
    timer.expires_after(timeout);
    // The callback's `self` keeps this object alive while the timer is pending. The error code can
    // be ignored: a cancelled wait also lands in complete(false), which finds `done` set and
    // returns.
    timer.async_wait([self = this->shared_from_this()](std::error_code) { self->complete(false); });
  }

  void complete(bool event_set) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      timer.cancel();
    }
    // From here on nobody else touches `handler`.
    auto ex = asio::get_associated_executor(*handler);
    asio::post(ex, [h = std::move(*handler), event_set]() mutable { std::move(h)(event_set); });
  }

  std::mutex mu;
  bool done = false;
  asio::steady_timer timer;
  std::optional<Handler> handler;
};

}  // namespace

const std::error_category& tess_category() {
  // Error categories compare by address, so every caller must get this one instance; the static's
  // initialisation is thread-safe.
  static const TessCategory category;
  return category;
}

BlockingPool::BlockingPool(unsigned threads) : pool_(threads) {}
BlockingPool::~BlockingPool() {
  join();
}
void BlockingPool::join() {
  pool_.join();
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads) {
  threads_.reserve(workers);
  // `work_` already exists here, so run() does not return merely because no task is pending yet.
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
}

// Must not run on a worker thread, which would then join itself. A second call, such as the
// destructor's after an explicit stop(), finds `threads_` empty. Blocking jobs are joined last;
// results they post to the stopped `io_` are not run.
void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.join();
}

unsigned Runtime::default_workers() {
  // hardware_concurrency() may return 0 when the count is unknown, so 0 or 1 gives 2 workers,
  // while 8 gives 8.
  return std::max(2u, std::thread::hardware_concurrency());
}

// KeyedMutex

Task<KeyedMutex::Guard> KeyedMutex::lock(std::string key) {
  std::shared_ptr<AsyncMutex> mutex;
  {
    std::lock_guard lk(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    // This copy is taken under `mu_` and lives in the coroutine while it waits, so release()
    // counts the waiter and keeps the entry.
    mutex = slot;
  }
  auto held = co_await mutex->lock();
  Guard guard;
  guard.owner_ = this;
  guard.key_ = std::move(key);
  guard.mutex_ = std::move(mutex);
  guard.guard_ = std::move(held);
  co_return guard;
}

void KeyedMutex::Guard::release() {
  if (!owner_) return;
  // Must precede mutex_.reset(), which may destroy the AsyncMutex. With a holder and one waiter
  // the count is three, so the holder's release leaves the entry; the waiter's own release later
  // sees two and erases it.
  guard_.release();
  std::lock_guard lk(owner_->mu_);
  // References are only taken under the table's lock, so a count of two (the table's and this
  // guard's) cannot grow while it is held: nobody else holds the key, waits for it or is about
  // to. Dropping this guard's reference under the lock too means that of several guards of one
  // key released at the same time, the last to get here sees the count of two.
  if (mutex_.use_count() == 2) {
    auto it = owner_->locks_.find(key_);
    if (it != owner_->locks_.end() && it->second == mutex_) owner_->locks_.erase(it);
  }
  mutex_.reset();
  owner_ = nullptr;
}

std::size_t KeyedMutex::size() {
  std::lock_guard lk(mu_);
  return locks_.size();
}

// AsyncMutex

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        detail::Waiter w(std::move(handler));
        std::unique_lock lk(mu_);
        // The holder may have unlocked since try_lock() failed. Without this second test the
        // waiter could join the queue of a free lock, with no unlock() left to wake it.
        if (!locked_ && waiters_.empty()) {
          locked_ = true;
          // Unlock first: resume() posts the continuation, which another thread may run at once.
          lk.unlock();
          w.resume();
          return;
        }
        waiters_.push_back(std::move(w));
      },
      asio::use_awaitable);
  // Adopts the ownership already recorded, either just above or by unlock(); the constructor
  // itself locks nothing.
  co_return Guard(this);
}

std::size_t AsyncMutex::queued() {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  detail::Waiter next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter; locked_ stays true.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next.resume();
}

// AsyncSemaphore

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  {
    std::lock_guard lk(mu_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        detail::Waiter w(std::move(handler));
        std::unique_lock lk(mu_);
        if (available_ > 0 && waiters_.empty()) {
          --available_;
          lk.unlock();
          w.resume();
          return;
        }
        waiters_.push_back(std::move(w));
      },
      asio::use_awaitable);
  co_return Permit(this);
}

std::size_t AsyncSemaphore::available() {
  std::lock_guard lk(mu_);
  return available_;
}

std::size_t AsyncSemaphore::queued() {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

// With a waiter queued, the permit goes straight to it and `available_` stays unchanged. For one
// permit held by A with B queued, A's release leaves 0 available and B's later release makes it 1.
void AsyncSemaphore::release() {
  detail::Waiter next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next.resume();
}

// AsyncRwLock

Task<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() {
  {
    std::lock_guard lk(mu_);
    // A reader also queues behind existing waiters, even while other readers hold the lock;
    // otherwise a steady flow of readers could starve a queued writer.
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return ReadGuard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::vector<detail::Waiter> ready;
        {
          std::lock_guard lk(mu_);
          waiters_.push_back({false, detail::Waiter(std::move(handler))});
          // Queueing first and then granting covers a lock freed since the fast path: this waiter
          // may come straight back in `ready`.
          grant(ready);
        }
        for (auto& w : ready) w.resume();
      },
      asio::use_awaitable);
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::lock() {
  {
    std::lock_guard lk(mu_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::vector<detail::Waiter> ready;
        {
          std::lock_guard lk(mu_);
          waiters_.push_back({true, detail::Waiter(std::move(handler))});
          grant(ready);
        }
        for (auto& w : ready) w.resume();
      },
      asio::use_awaitable);
  co_return WriteGuard(this);
}

// Grants from the front until a waiter cannot run. With one reader active and writer, reader,
// reader queued, nothing moves; when that reader leaves, the writer alone is granted; when the
// writer unlocks, both readers are granted and `readers_` becomes 2.
void AsyncRwLock::grant(std::vector<detail::Waiter>& ready) {
  while (!waiters_.empty() && !writer_) {
    auto& front = waiters_.front();
    if (front.writer) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    ready.push_back(std::move(front.waiter));
    waiters_.pop_front();
  }
}

void AsyncRwLock::unlock_shared() {
  std::vector<detail::Waiter> ready;
  {
    std::lock_guard lk(mu_);
    --readers_;
    grant(ready);
  }
  for (auto& w : ready) w.resume();
}

void AsyncRwLock::unlock() {
  std::vector<detail::Waiter> ready;
  {
    std::lock_guard lk(mu_);
    writer_ = false;
    grant(ready);
  }
  for (auto& w : ready) w.resume();
}

// AsyncEvent

void AsyncEvent::set() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lk(mu_);
    if (set_) return;
    set_ = true;
    // Taken in the same critical section that sets `set_`, so a waiter either is in this batch or
    // sees `set_` and completes itself.
    callbacks.swap(on_set_);
  }
  for (auto& cb : callbacks) cb();
}

bool AsyncEvent::is_set() {
  std::lock_guard lk(mu_);
  return set_;
}

Task<void> AsyncEvent::wait() {
  if (is_set()) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // std::function needs a copyable callable and Waiter is move-only, hence the shared
        // pointer.
        auto w = std::make_shared<detail::Waiter>(std::move(handler));
        std::unique_lock lk(mu_);
        if (set_) {
          lk.unlock();
          w->resume();
          return;
        }
        on_set_.push_back([w] { w->resume(); });
      },
      asio::use_awaitable);
}

Task<bool> AsyncEvent::wait_for(Clock::duration timeout) {
  if (is_set()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, ex, timeout](auto handler) {
        auto wait = std::make_shared<TimedWait<decltype(handler)>>(ex, std::move(handler));
        std::unique_lock lk(mu_);
        if (set_) {
          lk.unlock();
          wait->complete(true);
          return;
        }
        // Registered before the timer starts, so set() may complete the wait in between; start()
        // then sees `done` and arms nothing. After a timeout this callback stays registered, and
        // complete() ignores it.
        on_set_.push_back([wait] { wait->complete(true); });
        lk.unlock();
        wait->start(timeout);
      },
      asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d) {
  // The timer lives in the coroutine frame and so outlasts the suspension. A zero or negative `d`
  // has already expired.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tess

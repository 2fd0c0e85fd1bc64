// The asynchronous runtime and the synchronisation primitives every module shares.
//
// A Runtime owns an io_context run by worker threads, on which all tasks (C++20 coroutines,
// Task<T>) run, and a separate blocking pool for jobs that may block on the disk or the CPU for a
// long time. The primitives below are fair (waiters are served in arrival order), never block a
// thread while waiting, and may be used from any thread. Their guards are safe to hold across
// co_await. None of them can be closed or cancelled; a waiter whose task is destroyed while
// queued (only at shutdown) is dropped with it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tess {

// Raw bytes: file contents, response bodies. Not necessarily text.
using Bytes = std::string;

template <class T>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

// A pool of threads for blocking work (whole-file reads and writes, hashing large inputs).
class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Finishes the jobs already queued and joins the threads.
  void join();

 private:
  asio::thread_pool pool_;
};

// The worker threads that run tasks, and the blocking pool beside them.
// Thread-safe. Destroying the runtime stops the workers and abandons unfinished tasks.
class Runtime {
 public:
  // REQUIRES: workers >= 1, blocking_threads >= 1.
  explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }

  // Starts a task that nobody waits for. An exception escaping it is swallowed.
  void spawn(Task<void> task) { asio::co_spawn(io_, std::move(task), asio::detached); }

  // Runs a task to its end and returns its result, blocking the calling thread.
  // REQUIRES: not called from a worker thread of this runtime.
  template <class T>
  T block_on(Task<T> task);

  // Stops the workers and joins them; tasks still pending are abandoned.
  void stop();

  static unsigned default_workers();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

namespace detail {

// A move-only, type-erased "resume the waiter" action.
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  explicit Waiter(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
  // Posts the waiter's continuation to its own executor; never runs it inline.
  void resume() {
    auto impl = std::move(impl_);
    impl->resume();
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Impl : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace detail

// Mutual exclusion for tasks. lock() returns a guard that releases the lock when destroyed.
// Waiters get the lock in the order they asked for it; the lock passes directly to the next
// waiter, so a newcomer never overtakes one that is queued.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // Takes the lock only if it is free and nobody is queued.
  std::optional<Guard> try_lock();
  // Number of tasks waiting for the lock.
  std::size_t queued();

 private:
  void unlock();
  std::mutex mu_;
  bool locked_ = false;
  std::deque<detail::Waiter> waiters_;
};

// A counting semaphore for tasks. acquire() returns a permit that is given back when destroyed.
// Waiters are served in arrival order.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->release();
    }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  Task<Permit> acquire();
  std::size_t available();
  // Number of tasks waiting for a permit.
  std::size_t queued();

 private:
  void release();
  std::mutex mu_;
  std::size_t available_;
  std::deque<detail::Waiter> waiters_;
};

// A readers-writer lock for tasks. Any number of readers, or one writer. Fair: a queued writer
// holds back readers that arrive after it, and waiters are granted in arrival order.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock_shared();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock();
    }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> lock_shared();
  Task<WriteGuard> lock();

 private:
  void unlock_shared();
  void unlock();
  // REQUIRES: mu_ held. Moves the waiters that may now run out of the queue into `ready`.
  void grant(std::vector<detail::Waiter>& ready);
  struct Queued {
    bool writer;
    detail::Waiter waiter;
  };
  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Queued> waiters_;
};

// Mutual exclusion per key (one download per content hash, one load per manifest key): an
// AsyncMutex for each key that some task holds or waits for, and nothing for the others, so the
// table is only as large as the work in progress. Per key it behaves as an AsyncMutex: waiters
// get the lock in the order they asked for it. The table's own lock is held only to find, add or
// drop an entry, never while waiting for a key.
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          key_(std::move(o.key_)),
          mutex_(std::move(o.mutex_)),
          guard_(std::move(o.guard_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = std::move(o.key_);
        mutex_ = std::move(o.mutex_);
        guard_ = std::move(o.guard_);
      }
      return *this;
    }
    ~Guard() { release(); }
    // Unlocks the key; the key leaves the table when nobody else holds or waits for it.
    void release();

   private:
    friend class KeyedMutex;
    KeyedMutex* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<AsyncMutex> mutex_;
    AsyncMutex::Guard guard_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  Task<Guard> lock(std::string key);
  // Keys held or waited for now.
  std::size_t size();

 private:
  std::mutex mu_;
  // A key's mutex is shared by the table and by every task that holds or waits for it.
  std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> locks_;  // guarded by mu_
};

// A one-shot event: set() once, any number of tasks wait for it.
class AsyncEvent {
 public:
  void set();
  bool is_set();
  Task<void> wait();
  // Returns true if the event was set within `timeout`, false if the time ran out first.
  Task<bool> wait_for(Clock::duration timeout);

 private:
  std::mutex mu_;
  bool set_ = false;
  std::vector<std::function<void()>> on_set_;
};

// The result of a task started with spawn_shared: waitable by others without owning the task.
// The task runs to its end whether or not anybody waits; waiting never cancels it.
template <class T>
class SharedResult {
 public:
  // The task's value once it has ended; none if it ended with an exception.
  Task<std::optional<T>> wait() {
    co_await done_.wait();
    co_return value_;
  }
  // As wait(), but gives up after `timeout`: outer none = time ran out, inner none = the task
  // ended with an exception.
  Task<std::optional<std::optional<T>>> wait_for(Clock::duration timeout) {
    bool finished = co_await done_.wait_for(timeout);
    if (!finished) co_return std::nullopt;
    co_return std::optional<std::optional<T>>(value_);
  }
  bool done() { return done_.is_set(); }

  void finish(std::optional<T> value) {
    value_ = std::move(value);
    done_.set();
  }

 private:
  std::optional<T> value_;
  AsyncEvent done_;
};

// Starts `task` on `ex` as a task of its own and returns a handle to wait for its result.
template <class T>
std::shared_ptr<SharedResult<T>> spawn_shared(asio::any_io_executor ex, Task<T> task) {
  auto result = std::make_shared<SharedResult<T>>();
  asio::co_spawn(ex, std::move(task), [result](std::exception_ptr e, T value) {
    if (e) {
      result->finish(std::nullopt);
    } else {
      result->finish(std::move(value));
    }
  });
  return result;
}

// Suspends the calling task for `d`.
Task<void> sleep_for(Clock::duration d);

// Runs `job` on the blocking pool and resumes the calling task with its result on the task's own
// executor. A job that throws yields none (for a void job: false) instead of a value; the caller
// is always resumed.
template <class F, class R = std::invoke_result_t<F>>
requires(!std::is_void_v<R>) Task<std::optional<R>> run_blocking(BlockingPool& pool, F job) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [&pool](auto handler, F job) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool.executor(), [job = std::move(job), handler = std::move(handler),
                                     work = std::move(work)]() mutable {
          std::optional<R> result;
          try {
            result.emplace(job());
          } catch (...) {
          }
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(job));
}

template <class F>
requires std::is_void_v<std::invoke_result_t<F>> Task<bool> run_blocking(BlockingPool& pool,
                                                                         F job) {
  auto r = co_await run_blocking(pool, [job = std::move(job)]() mutable {
    job();
    return true;
  });
  co_return r.has_value();
}

template <class T>
T Runtime::block_on(Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, auto... value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value)...);
    }
  });
  return future.get();
}

}  // namespace tess

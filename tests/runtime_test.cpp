#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{4, 2};
};

// Queues `n` tasks on `lock_op` one after the other while the lock is held elsewhere, then
// releases it and returns the order in which the tasks got through.
TEST_F(RuntimeTest, MutexServesWaitersInArrivalOrder) {
  AsyncMutex mu;
  std::mutex order_mu;
  std::vector<int> order;
  auto held = rt.block_on(mu.lock());
  constexpr int kWaiters = 50;
  std::atomic<int> done{0};
  // Coroutine lambdas live in named variables: a frame refers to its lambda's captures.
  auto waiter = [&](int i) -> Task<void> {
    auto g = co_await mu.lock();
    {
      std::lock_guard lk(order_mu);
      order.push_back(i);
    }
    ++done;
  };
  for (int i = 0; i < kWaiters; ++i) {
    rt.spawn(waiter(i));
    while (mu.queued() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(100us);
  }
  held.release();
  while (done < kWaiters) std::this_thread::sleep_for(1ms);
  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST_F(RuntimeTest, SemaphoreServesWaitersInArrivalOrderAndNeverExceedsItsPermits) {
  AsyncSemaphore sem(3);
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(rt.block_on(sem.acquire()));
  EXPECT_EQ(sem.available(), 0u);

  // Waiters keep their permits, so each permit given back admits exactly one of them.
  std::mutex mu;
  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> kept;
  auto waiter = [&](int i) -> Task<void> {
    auto p = co_await sem.acquire();
    std::lock_guard lk(mu);
    order.push_back(i);
    kept.push_back(std::move(p));
  };
  constexpr int kWaiters = 20;
  for (int i = 0; i < kWaiters; ++i) {
    rt.spawn(waiter(i));
    while (sem.queued() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(100us);
  }
  auto admitted = [&] {
    std::lock_guard lk(mu);
    return order.size();
  };
  for (std::size_t released = 1; released <= 3; ++released) {
    held.pop_back();
    while (admitted() < released) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(admitted(), 3u);  // three permits, three waiters through
  for (std::size_t next = 3; next < kWaiters; ++next) {
    {
      std::lock_guard lk(mu);
      kept.erase(kept.begin());
    }
    while (admitted() < next + 1) std::this_thread::sleep_for(1ms);
  }
  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  {
    std::lock_guard lk(mu);
    kept.clear();
  }
  EXPECT_EQ(sem.available(), 3u);
}

TEST_F(RuntimeTest, ThousandsOfContendingTasksLoseNoWakeUp) {
  AsyncMutex mu;
  AsyncSemaphore sem(5);
  AsyncRwLock rw;
  long counter = 0;     // guarded by mu
  long rw_counter = 0;  // guarded by rw (written only under the write lock)
  std::atomic<int> done{0};
  constexpr int kTasks = 4000;
  auto contender = [&](int i) -> Task<void> {
    {
      auto g = co_await mu.lock();
      ++counter;
    }
    {
      auto p = co_await sem.acquire();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (i % 4 == 0) {
      auto w = co_await rw.lock();
      ++rw_counter;
    } else {
      auto r = co_await rw.lock_shared();
      volatile long seen = rw_counter;
      (void)seen;
    }
    ++done;
  };
  for (int i = 0; i < kTasks; ++i) rt.spawn(contender(i));
  auto deadline = Clock::now() + 60s;
  while (done < kTasks && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(done.load(), kTasks);
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(rw_counter, kTasks / 4);
  EXPECT_EQ(sem.available(), 5u);
  EXPECT_TRUE(mu.try_lock().has_value());
}

TEST_F(RuntimeTest, RwLockAdmitsReadersTogetherAndQueuedWriterHoldsBackLaterReaders) {
  AsyncRwLock rw;
  auto r1 = rt.block_on(rw.lock_shared());
  auto r2 = rt.block_on(rw.lock_shared());  // two readers at once

  std::mutex order_mu;
  std::vector<std::string> order;
  std::atomic<int> done{0};
  auto writer = [&]() -> Task<void> {
    auto w = co_await rw.lock();
    std::lock_guard lk(order_mu);
    order.push_back("writer");
    ++done;
  };
  auto late_reader = [&]() -> Task<void> {
    auto r = co_await rw.lock_shared();
    std::lock_guard lk(order_mu);
    order.push_back("late reader");
    ++done;
  };
  rt.spawn(writer());
  std::this_thread::sleep_for(20ms);
  rt.spawn(late_reader());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0);  // the late reader waits behind the queued writer
  r1.release();
  r2.release();
  while (done < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST_F(RuntimeTest, BlockingJobsDeliverValuesAndReportFailures) {
  auto value = rt.block_on(run_blocking(rt.blocking(), [] { return 42; }));
  EXPECT_EQ(value, std::optional<int>(42));

  auto failed =
      rt.block_on(run_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(failed.has_value());

  auto void_ok = rt.block_on(run_blocking(rt.blocking(), [] {}));
  EXPECT_TRUE(void_ok);
  auto void_failed =
      rt.block_on(run_blocking(rt.blocking(), [] { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(void_failed);

  // The caller resumes on its own executor, not on the blocking pool.
  auto check_thread = [&]() -> Task<bool> {
    auto job_thread =
        co_await run_blocking(rt.blocking(), [] { return std::this_thread::get_id(); });
    co_return job_thread.has_value() && *job_thread != std::this_thread::get_id();
  };
  EXPECT_TRUE(rt.block_on(check_thread()));
}

TEST_F(RuntimeTest, SharedResultOutlivesAWaiterThatGaveUp) {
  auto give_up_then_wait = [&]() -> Task<std::pair<bool, int>> {
    auto result = spawn_shared(co_await asio::this_coro::executor, []() -> Task<int> {
      co_await sleep_for(200ms);
      co_return 7;
    }());
    auto early = co_await result->wait_for(20ms);  // gives up; the task goes on
    auto late = co_await result->wait();
    co_return std::pair{early.has_value(), late.value_or(-1)};
  };
  auto outcome = rt.block_on(give_up_then_wait());
  EXPECT_FALSE(outcome.first);
  EXPECT_EQ(outcome.second, 7);

  auto wait_for_throwing = [&]() -> Task<bool> {
    auto result = spawn_shared(co_await asio::this_coro::executor, []() -> Task<int> {
      throw std::runtime_error("abnormal end");
      co_return 1;
    }());
    auto r = co_await result->wait_for(5s);
    co_return r.has_value() && !r->has_value();
  };
  EXPECT_TRUE(rt.block_on(wait_for_throwing()));
}

TEST_F(RuntimeTest, EventWaitForReturnsAsSoonAsTheEventIsSet) {
  AsyncEvent ev;
  auto start = Clock::now();
  auto setter = [&]() -> Task<void> {
    co_await sleep_for(30ms);
    ev.set();
  };
  rt.spawn(setter());
  bool set = rt.block_on(ev.wait_for(10s));
  EXPECT_TRUE(set);
  EXPECT_LT(Clock::now() - start, 5s);
  AsyncEvent never;
  EXPECT_FALSE(rt.block_on(never.wait_for(20ms)));
}

// Per-key locks: one holder per key at a time, keys independent of each other, and a key leaves
// the table once nobody holds or waits for it.
TEST_F(RuntimeTest, KeyedMutexIsOneLockPerKeyAndForgetsKeysNobodyWants) {
  KeyedMutex locks;
  std::mutex mu;
  std::map<std::string, int> inside, most_inside, passed;
  std::atomic<int> done{0};
  auto worker = [&](std::string key) -> Task<void> {
    auto held = co_await locks.lock(key);
    {
      std::lock_guard lk(mu);
      most_inside[key] = std::max(most_inside[key], ++inside[key]);
      ++passed[key];
    }
    co_await sleep_for(1ms);
    {
      std::lock_guard lk(mu);
      --inside[key];
    }
    held.release();
    ++done;
  };
  // Held here first, so that the workers of "a" queue up behind it.
  auto first = rt.block_on(locks.lock("a"));
  constexpr int kPerKey = 40;
  for (int i = 0; i < kPerKey; ++i) {
    rt.spawn(worker("a"));
    rt.spawn(worker("b" + std::to_string(i % 4)));
  }
  ASSERT_TRUE(test::eventually([&] { return done >= kPerKey; }, 10s));  // the b keys ran
  EXPECT_EQ(locks.size(), 1u);  // only "a", held here with its queue
  first.release();
  ASSERT_TRUE(test::eventually([&] { return done == 2 * kPerKey; }, 10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(passed["a"], kPerKey);
  for (const auto& [key, most] : most_inside) EXPECT_EQ(most, 1) << key;
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace tess

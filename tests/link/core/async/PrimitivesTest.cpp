#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

#include "../Run.h"
#include "link/core/async/AsyncMutex.h"
#include "link/core/async/Notify.h"
#include "link/core/async/OneShot.h"
#include "link/core/async/Watch.h"

using namespace kk_link;
using namespace asio::experimental::awaitable_operators;

TEST(Notify, KeepsOnePermit) {
  sync::Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
  n.notify_one();
  test::run(n.notified());  // consumes the kept permit at once
}

TEST(Notify, WaitCanLoseARace) {
  sync::Notify never, soon;
  soon.notify_one();
  auto which = test::run([&]() -> asio::awaitable<size_t> {
    auto r = co_await (never.notified() || soon.notified());
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
  // The cancelled wait took no permit and left no waiter behind.
  never.notify_one();
  EXPECT_TRUE(never.try_take());
}

TEST(AsyncMutex, TasksTakeTurns) {
  sync::AsyncMutex m;
  int inside = 0, maxInside = 0, done = 0;
  std::mutex counterMutex;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto g = co_await m.lock();
      {
        std::lock_guard l(counterMutex);
        maxInside = std::max(maxInside, ++inside);
      }
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      std::lock_guard l(counterMutex);
      --inside;
    }
    std::lock_guard l(counterMutex);
    ++done;
  };
  std::vector<std::future<void>> workers;
  for (int i = 0; i < 3; ++i)
    workers.push_back(asio::co_spawn(runtime::runtime().executor(), worker(), asio::use_future));
  for (auto& w : workers) w.get();
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(done, 3);
  auto g = m.try_lock();
  EXPECT_TRUE(g.owns_lock());
  EXPECT_FALSE(m.try_lock().owns_lock());
}

TEST(OneShot, ValueSetBeforeTheWaitIsKept) {
  sync::OneShot<int> shot;
  EXPECT_TRUE(shot.set(7));
  EXPECT_FALSE(shot.set(8));
  EXPECT_EQ(test::run(shot.wait()), 7);
}

TEST(Watch, ReceiversSeeChangesAndTheEnd) {
  sync::Watch<int> w(1);
  auto r = w.subscribe();
  EXPECT_EQ(r.borrow(), 1);
  w.set(2);
  w.set(3);
  EXPECT_TRUE(test::run(r.changed()));
  EXPECT_EQ(r.borrow(), 3);
  auto late = w.subscribe();
  asio::co_spawn(runtime::runtime().executor(), [&]() -> asio::awaitable<void> {
    w.set(5);
    co_return;
  }, asio::detached);
  auto got = test::run(late.wait_for([](int v) { return v >= 5; }));
  EXPECT_EQ(got, 5);
  w.close();
  EXPECT_TRUE(test::run(r.changed()));   // the 5 it has not seen yet
  EXPECT_FALSE(test::run(r.changed()));  // then the end
}

TEST(AsyncMutex, AWaitThatLosesARaceTakesNoLock) {
  sync::AsyncMutex m;
  sync::Notify go;
  auto held = m.try_lock();
  ASSERT_TRUE(held.owns_lock());
  go.notify_one();
  auto which = test::run([&]() -> asio::awaitable<size_t> {
    auto r = co_await (m.lock() || go.notified());
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
  held.unlock();
  // Nobody waits any more, so the lock is free again.
  EXPECT_TRUE(m.try_lock().owns_lock());
}

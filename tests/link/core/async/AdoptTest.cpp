#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "link/core/async/Notify.h"
#include "link/core/async/Runtime.h"

using namespace kk_link;

namespace {

using RuntimeStrand = asio::strand<runtime::AdoptingExecutor<asio::io_context::executor_type>>;

bool inItsStrand(const asio::any_io_executor& ex) {
  auto* strand = ex.target<RuntimeStrand>();
  return strand && strand->running_in_this_thread();
}

}  // namespace

TEST(Adopt, AStrandMadeReadyRunsOnTheAdoptingThreadBeforeItReturns) {
  auto strand = runtime::runtime().executor();
  std::thread::id ranOn;
  bool inStrand = false;
  runtime::adopt([&] {
    asio::post(strand, [&] {
      ranOn = std::this_thread::get_id();
      inStrand = inItsStrand(strand);
    });
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(inStrand);
}

TEST(Adopt, AWokenTaskTakesItsNextStepHere) {
  sync::Notify wake;
  std::thread::id resumedOn;
  bool inStrand = false;
  std::promise<void> done;
  // Started under an adoption too, so that it has surely reached its wait when that returns.
  runtime::adopt([&] {
    asio::co_spawn(runtime::runtime().executor(), [&]() -> asio::awaitable<void> {
      co_await wake.notified();
      resumedOn = std::this_thread::get_id();
      inStrand = inItsStrand(co_await asio::this_coro::executor);
      done.set_value();
    }, asio::detached);
  });
  runtime::adopt([&] { wake.notify_one(); });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_TRUE(inStrand);
}

TEST(Adopt, AStrandRunningOnAWorkerOnlyQueuesTheHandler) {
  auto strand = runtime::runtime().executor();
  std::promise<void> started, release;
  // A worker runs the strand, held until the handler below was handed over.
  asio::post(strand, [&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  std::promise<std::thread::id> ranOn;
  runtime::adopt([&] { asio::post(strand, [&] { ranOn.set_value(std::this_thread::get_id()); }); });
  auto later = ranOn.get_future();
  EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(later.get(), std::this_thread::get_id());
}

TEST(Adopt, WhatAnAdoptedStepMakesReadyGoesToTheWorkers) {
  auto first = runtime::runtime().executor(), second = runtime::runtime().executor();
  std::promise<std::thread::id> ranOn;
  runtime::adopt([&] {
    asio::post(first, [&] { asio::post(second, [&] { ranOn.set_value(std::this_thread::get_id()); }); });
  });
  auto later = ranOn.get_future();
  ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(later.get(), std::this_thread::get_id());
}

TEST(Adopt, AStepThatThrowsLeavesTheOthersToRunAndItsStrandUsable) {
  auto throwing = runtime::runtime().executor(), other = runtime::runtime().executor();
  bool otherRan = false;
  runtime::adopt([&] {
    asio::post(throwing, [] { throw std::runtime_error("adopted step failed on purpose"); });
    asio::post(other, [&] { otherRan = true; });
  });
  EXPECT_TRUE(otherRan);
  std::promise<void> again;
  asio::post(throwing, [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A step kept for the adopting thread after its context stopped does not run there: it joins the
// stopped context's queue, as work handed to a worker then would, and runs only if that context
// runs again.
TEST(Adopt, AStepAfterItsContextStoppedIsLeftToTheContext) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  auto strand = asio::make_strand(runtime::AdoptingExecutor(context.get_executor()));
  bool ran = false;
  runtime::adopt([&] {
    asio::post(strand, [&] { ran = true; });
    context.stop();
  });
  EXPECT_FALSE(ran);
  context.restart();
  context.poll();
  EXPECT_TRUE(ran);
}

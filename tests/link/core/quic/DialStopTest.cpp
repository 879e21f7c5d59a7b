#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "../Run.h"
#include "../Settle.h"
#include "link/core/LinkError.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/quic/QuicEngine.h"

namespace kk_link::test {
namespace {

using error::ErrorKind;
using error::LinkError;
using transport::quic::Engine;

std::shared_ptr<Engine> clientEngine() {
  Engine::Config c;
  c.secretKey = binding::generate_link_key();
  c.sockets = {{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true}};
  c.ioThreads = 1;
  return Engine::start(c);
}

TEST(DialStop, ADialWhoseLaneHasNotAnsweredFailsWhenTheEngineStops) {
  auto engine = clientEngine();
  // The lane is held, so the dial's task waits behind this one until the stop is under way.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(engine->io(), [released] { released.wait(); });
  auto dial = asio::co_spawn(runtime::runtime().executor(),
                             engine->connect(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9),
                                             std::string(32, 'k'), cc::TargetBitrate::make(3'500'000)),
                             asio::use_future);
  settle();  // the dial has handed its task to the lane and waits for the answer
  std::thread stop([engine] { engine->shutdown(); });
  // The bound only turns a hang into a failure.
  bool answered = dial.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  stop.join();
  ASSERT_TRUE(answered) << "the dial still waits for a lane that stopped";
  try {
    dial.get();
    FAIL() << "a stopped engine dialled";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Connect);
    EXPECT_EQ(e.message(), "endpoint closed");
  }
  try {
    run(engine->connect(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), std::string(32, 'k'),
                        cc::TargetBitrate::make(3'500'000)));
    FAIL() << "a stopped engine dialled";
  } catch (const LinkError& e) {
    EXPECT_EQ(e.message(), "endpoint closed");
  }
}

}  // namespace
}  // namespace kk_link::test

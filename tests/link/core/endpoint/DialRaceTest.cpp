#include <gtest/gtest.h>

#include "link/core/LinkError.h"
#include "link/core/MemoryConn.h"
#include "link/core/Run.h"
#include "link/core/SessionHarness.h"
#include "link/core/async/ClockWait.h"
#include "link/core/async/OneShot.h"
#include "link/core/endpoint/DialRace.h"

using namespace kk_link;
using endpoint::DialAttempt;
using endpoint::race_dial;

namespace {

// One way of reaching the peer whose outcome the test decides: a connection, or a failure.
struct Way {
  bool relayed;
  std::shared_ptr<sync::OneShot<std::optional<std::string>>> outcome =
      std::make_shared<sync::OneShot<std::optional<std::string>>>();
  std::shared_ptr<transport::Conn> conn = test::MemoryConn::pair().first;
  void up() { outcome->set(std::nullopt); }
  void fail(std::string why) { outcome->set(std::move(why)); }
  DialAttempt attempt() const {
    return {relayed, [o = outcome, c = conn]() -> asio::awaitable<transport::ConnPtr> {
              if (auto why = co_await o->wait()) throw error::LinkError(error::ErrorKind::Connect, *why);
              co_return c;
            }};
  }
};

struct DialRace : ::testing::Test {
  kelo::ManualClock& clock = test::fresh_clock();
  Way direct{false}, relay{true};
  std::shared_ptr<std::optional<transport::ConnPtr>> won = std::make_shared<std::optional<transport::ConnPtr>>();
  std::shared_ptr<std::optional<std::string>> failed = std::make_shared<std::optional<std::string>>();

  void SetUp() override { runtime::set_clock(&clock); }
  void TearDown() override {
    direct.fail("test over");
    relay.fail("test over");
    test::settle();
    runtime::set_clock(nullptr);
  }
  // Starts the race without waiting for it.
  void start(std::vector<DialAttempt> attempts) {
    asio::co_spawn(
        runtime::runtime().executor(),
        [](std::vector<DialAttempt> a, std::shared_ptr<std::optional<transport::ConnPtr>> won,
           std::shared_ptr<std::optional<std::string>> failed) -> asio::awaitable<void> {
          try {
            *won = co_await race_dial(std::move(a));
          } catch (const error::LinkError& e) {
            *failed = e.message();
          }
        }(std::move(attempts), won, failed),
        asio::detached);
    test::settle();
  }
  bool decided() const { return won->has_value() || failed->has_value(); }
};

}  // namespace

// A direct connection wins as soon as it is up; the relay's, coming up later, is closed.
TEST_F(DialRace, DirectUpFirstWinsAtOnce) {
  start({direct.attempt(), relay.attempt()});
  direct.up();
  test::settle();
  ASSERT_TRUE(won->has_value());
  EXPECT_EQ(**won, direct.conn);
  relay.up();
  test::settle();
  EXPECT_TRUE(relay.conn->is_closed());
  EXPECT_FALSE(direct.conn->is_closed());
}

// The relay up first waits out the grace for the direct path; a direct connection up within
// it still wins, and the relay's is closed at once.
TEST_F(DialRace, DirectUpWithinTheGraceBeatsTheRelay) {
  start({direct.attempt(), relay.attempt()});
  relay.up();
  EXPECT_FALSE(test::advance_until(clock, [&] { return decided(); }, endpoint::kRelayGraceSeconds * 0.8));
  direct.up();
  test::settle();
  ASSERT_TRUE(won->has_value());
  EXPECT_EQ(**won, direct.conn);
  EXPECT_TRUE(relay.conn->is_closed());
}

// Past the grace the relay wins; the direct connection that comes up afterwards is closed.
TEST_F(DialRace, RelayWinsOnceTheGraceIsOver) {
  start({direct.attempt(), relay.attempt()});
  relay.up();
  double upAt = clock.now();
  ASSERT_TRUE(test::advance_until(clock, [&] { return decided(); }, 2 * endpoint::kRelayGraceSeconds));
  EXPECT_GE(clock.now() - upAt, endpoint::kRelayGraceSeconds);
  ASSERT_TRUE(won->has_value());
  EXPECT_EQ(**won, relay.conn);
  direct.up();
  test::settle();
  EXPECT_TRUE(direct.conn->is_closed());
  EXPECT_FALSE(relay.conn->is_closed());
}

// With every direct attempt failed the relay wins without waiting; a failure alone ends no race.
TEST_F(DialRace, RelayWinsAtOnceWhenTheDirectAttemptsFailed) {
  start({direct.attempt(), relay.attempt()});
  direct.fail("no answer");
  test::settle();
  EXPECT_FALSE(decided());
  relay.up();
  test::settle();
  ASSERT_TRUE(won->has_value());
  EXPECT_EQ(**won, relay.conn);
}

// Of several direct connections the first up wins; when all fail the error is the last
// attempt's (the relay's, which comes last).
TEST_F(DialRace, FirstDirectUpWinsAndAllFailedNamesTheLast) {
  Way second{false};
  start({direct.attempt(), second.attempt()});
  second.up();
  test::settle();
  ASSERT_TRUE(won->has_value());
  EXPECT_EQ(**won, second.conn);
  second.fail("test over");

  won->reset();
  Way d{false}, r{true};
  start({d.attempt(), r.attempt()});
  r.fail("relay https://r/: not connected");
  test::settle();
  EXPECT_FALSE(decided());
  d.fail("handshake timed out");
  test::settle();
  EXPECT_EQ(*failed, "relay https://r/: not connected");
}

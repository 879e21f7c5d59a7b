#include <gtest/gtest.h>

#include <atomic>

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
  std::shared_ptr<std::atomic<bool>> begun = std::make_shared<std::atomic<bool>>(false);
  void up() { outcome->set(std::nullopt); }
  void fail(std::string why) { outcome->set(std::move(why)); }
  bool started() const { return begun->load(); }
  DialAttempt attempt() const {
    return {relayed, [o = outcome, c = conn, b = begun]() -> asio::awaitable<transport::ConnPtr> {
              b->store(true);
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

// A direct connection up within its head start wins, and the relay is never tried.
TEST_F(DialRace, DirectUpWithinItsHeadStartWinsAlone) {
  start({direct.attempt(), relay.attempt()});
  EXPECT_TRUE(direct.started());
  EXPECT_FALSE(relay.started());
  EXPECT_FALSE(test::advance_until(clock, [&] { return decided(); }, endpoint::kRelayDelaySeconds * 0.8));
  direct.up();
  test::settle();
  ASSERT_TRUE(won->has_value());
  EXPECT_EQ(**won, direct.conn);
  EXPECT_FALSE(test::advance_until(clock, [&] { return relay.started(); }, 2 * endpoint::kRelayDelaySeconds));
}

// Past the head start the relay is tried too; up first, it wins, and the direct connection
// that comes up afterwards is closed.
TEST_F(DialRace, RelayUpFirstWinsAndTheLateDirectIsClosed) {
  start({direct.attempt(), relay.attempt()});
  double begun = clock.now();
  ASSERT_TRUE(test::advance_until(clock, [&] { return relay.started(); }, 2 * endpoint::kRelayDelaySeconds));
  EXPECT_GE(clock.now() - begun, endpoint::kRelayDelaySeconds);
  relay.up();
  test::settle();
  ASSERT_TRUE(won->has_value());
  EXPECT_EQ(**won, relay.conn);
  direct.up();
  test::settle();
  EXPECT_TRUE(direct.conn->is_closed());
  EXPECT_FALSE(relay.conn->is_closed());
}

// Both racing, the direct connection up first wins; the relay's, up later, is closed.
TEST_F(DialRace, DirectUpFirstOnceBothRaceWinsAndTheRelayIsClosed) {
  start({direct.attempt(), relay.attempt()});
  ASSERT_TRUE(test::advance_until(clock, [&] { return relay.started(); }, 2 * endpoint::kRelayDelaySeconds));
  direct.up();
  test::settle();
  ASSERT_TRUE(won->has_value());
  EXPECT_EQ(**won, direct.conn);
  relay.up();
  test::settle();
  EXPECT_TRUE(relay.conn->is_closed());
  EXPECT_FALSE(direct.conn->is_closed());
}

// Once every direct attempt failed the relay is tried at once; a failure alone ends no race.
TEST_F(DialRace, RelayTriedAtOnceWhenTheDirectAttemptsFailed) {
  start({direct.attempt(), relay.attempt()});
  direct.fail("no answer");
  test::settle();
  EXPECT_TRUE(relay.started());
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

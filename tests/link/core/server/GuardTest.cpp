#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "../Run.h"
#include "base/async/Clock.h"
#include "link/core/server/Guard.h"

using namespace kk_link::guard;
using asio::ip::make_address;

namespace {

struct GuardFixture : ::testing::Test {
  kelo::ManualClock clock{1000.0};
  GuardSettings settings;
  std::unique_ptr<Guard> guard;
  void SetUp() override { guard = std::make_unique<Guard>(settings, clock); }
  void remake() { guard = std::make_unique<Guard>(settings, clock); }

  PermitPtr admit(const char* ip) {
    auto a = guard->admit_at(make_address(ip), clock.now());
    return std::move(std::get<PermitPtr>(a));
  }
  // Admitted and past its QUIC handshake, in the Direct pool.
  PermitPtr placed(const char* ip) {
    auto p = admit(ip);
    EXPECT_FALSE(p->handshake_done_at(Pool::Direct, guard->source_of(make_address(ip)), clock.now()));
    clock.advance(0.001);
    return p;
  }
};

}  // namespace

TEST_F(GuardFixture, TenFailuresWithinTheWindowBlockOneKind) {
  auto src = guard->source_of(make_address("203.0.113.9"));
  for (int i = 1; i <= 9; ++i) {
    EXPECT_FALSE(guard->failed_as_at(Kind::Quic, src, clock.now())) << i;
    clock.advance(1);
  }
  EXPECT_TRUE(guard->failed_as_at(Kind::Quic, src, clock.now()));
  EXPECT_TRUE(guard->is_blocked_as_at(Kind::Quic, src, clock.now()));
  EXPECT_FALSE(guard->is_blocked_as_at(Kind::WebRtc, src, clock.now()));
  EXPECT_TRUE(std::holds_alternative<Refusal>(guard->admit_at(make_address("203.0.113.9"), clock.now())));
  double end = clock.now() + 300;
  EXPECT_TRUE(guard->is_blocked_as_at(Kind::Quic, src, end - 0.001));
  EXPECT_FALSE(guard->is_blocked_as_at(Kind::Quic, src, end));
  EXPECT_EQ(guard->block_keys(), 0u);
}

TEST_F(GuardFixture, FailuresFarApartNeverBlock) {
  auto src = guard->source_of(make_address("203.0.113.9"));
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(guard->failed_as_at(Kind::Quic, src, clock.now()));
    clock.advance(61);
  }
}

TEST_F(GuardFixture, SourcesAndExemptions) {
  settings.exempt = {make_address("198.51.100.1"), make_address("2001:db8:5::5")};
  remake();
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8::1", "2001:db8::2", true},
      {"fd00::1", "fd00::2", false},
      {"fe80::1", "fe80::2", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(guard->source_of(make_address(c.a)) == guard->source_of(make_address(c.b)), c.same) << c.a;
  for (const char* ip : {"127.0.0.5", "::1", "198.51.100.1", "::ffff:198.51.100.1", "2001:db8:5::5"}) {
    EXPECT_TRUE(guard->is_exempt(make_address(ip))) << ip;
    EXPECT_TRUE(guard->source_of(make_address(ip)).is_none());
    EXPECT_FALSE(guard->failed_as_at(Kind::Quic, guard->source_of(make_address(ip)), clock.now()));
  }
  EXPECT_FALSE(guard->is_exempt(make_address("2001:db8:5::6")));
  // Exempt peers still count in the pools.
  auto p = admit("127.0.0.5");
  EXPECT_FALSE(p->handshake_done_at(Pool::Direct, Source::none(), clock.now()));
  EXPECT_EQ(guard->sessions(), 1u);
}

TEST_F(GuardFixture, ThirdHandshakeOfASourceSendsAwayTheOlderSilentOne) {
  auto a = placed("203.0.113.1");
  auto b = placed("203.0.113.1");
  auto c = placed("203.0.113.1");
  EXPECT_TRUE(a->was_sent_away());
  EXPECT_FALSE(b->was_sent_away());
  EXPECT_FALSE(a->authenticated());
  EXPECT_EQ(guard->sessions(), 2u);
  a.reset();
  EXPECT_EQ(guard->sessions(), 2u);
  EXPECT_TRUE(b->hello_received());
  EXPECT_TRUE(c->hello_received());
  auto d = admit("203.0.113.1");
  EXPECT_EQ(d->handshake_done_at(Pool::Direct, guard->source_of(make_address("203.0.113.1")), clock.now()),
            Refusal::TooManyUnauthenticated);
}

TEST_F(GuardFixture, FifthInPoolEvictsOnlyFromThatPool) {
  auto relayed = std::get<PermitPtr>(guard->admit_at(std::nullopt, clock.now()));
  EXPECT_FALSE(relayed->handshake_done_at(Pool::Relayed, Source::endpoint(std::string(32, 'r')), clock.now()));
  auto offer = std::get<PermitPtr>(guard->admit_offer(make_address("198.51.100.7"),
                                                      guard->source_of(make_address("198.51.100.7"))));
  std::vector<PermitPtr> direct;
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.5"})
    direct.push_back(placed(ip));
  EXPECT_TRUE(direct[0]->was_sent_away());
  for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(direct[i]->was_sent_away());
  EXPECT_FALSE(relayed->was_sent_away());
  EXPECT_FALSE(offer->was_sent_away());
}

TEST_F(GuardFixture, SessionBound) {
  std::vector<PermitPtr> sessions;
  for (int i = 0; i < 32; ++i) {
    auto p = placed(("10.1.0." + std::to_string(i + 1)).c_str());
    ASSERT_TRUE(p->hello_received());
    ASSERT_TRUE(p->authenticated());
    sessions.push_back(std::move(p));
  }
  EXPECT_EQ(guard->sessions(), 32u);
  auto p = admit("10.2.0.1");
  EXPECT_EQ(p->handshake_done_at(Pool::Direct, guard->source_of(make_address("10.2.0.1")), clock.now()),
            Refusal::TooManySessions);
  EXPECT_EQ(std::get<Refusal>(guard->admit_offer(std::nullopt, Source::none())), Refusal::TooManySessions);
  sessions.pop_back();
  EXPECT_FALSE(p->handshake_done_at(Pool::Direct, guard->source_of(make_address("10.2.0.1")), clock.now()));
}

TEST_F(GuardFixture, ThirtyThirdPendingSendsAwayTheOldestPending) {
  std::vector<PermitPtr> pending;
  for (int i = 0; i < 33; ++i) {
    pending.push_back(admit("203.0.113.50"));
    clock.advance(0.001);
  }
  // The wait sees the eviction even though it began afterwards.
  kk_link::test::run(pending[0]->sent_away());
  EXPECT_EQ(pending[0]->handshake_done_at(Pool::Direct, Source::none(), clock.now()),
            Refusal::TooManyUnauthenticated);
  size_t before = guard->handshakes();
  pending[0].reset();
  EXPECT_EQ(guard->handshakes(), before);
  EXPECT_EQ(guard->sessions(), 0u);
}

TEST_F(GuardFixture, OffersAreNeverSentAway) {
  auto src = guard->source_of(make_address("203.0.113.70"));
  auto a = std::get<PermitPtr>(guard->admit_offer(make_address("203.0.113.70"), src));
  auto b = std::get<PermitPtr>(guard->admit_offer(make_address("203.0.113.70"), src));
  EXPECT_EQ(std::get<Refusal>(guard->admit_offer(make_address("203.0.113.70"), src)),
            Refusal::TooManyUnauthenticated);
  std::vector<PermitPtr> more;
  for (const char* ip : {"203.0.114.1", "203.0.115.1"})
    more.push_back(std::get<PermitPtr>(guard->admit_offer(make_address(ip), guard->source_of(make_address(ip)))));
  EXPECT_EQ(std::get<Refusal>(guard->admit_offer(make_address("203.0.116.1"),
                                                 guard->source_of(make_address("203.0.116.1")))),
            Refusal::TooManyUnauthenticated);
}

TEST_F(GuardFixture, OldestFailureKeyIsForgottenPast1024) {
  auto src = [](int i) { return Source::endpoint(std::string(30, 'k') + char(i >> 8) + char(i & 0xFF)); };
  for (int i = 0; i < 1025; ++i) {
    guard->failed_as_at(Kind::Quic, src(i), clock.now());
    clock.advance(0.001);
  }
  EXPECT_EQ(guard->failure_keys(), 1024u);
  // Source 0's failure is gone: nine more within the window do not block it.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(guard->failed_as_at(Kind::Quic, src(0), clock.now()));
}

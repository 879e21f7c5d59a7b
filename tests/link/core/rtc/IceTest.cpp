#include "link/core/rtc/Ice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kk_link::rtc {
namespace {

SocketAddr at(const char* ip, uint16_t port) { return SocketAddr(asio::ip::make_address(ip), port); }

struct Agents {
  double now = 100;
  Ice a{IceRole::controlling, IceSettings{}, now};
  Ice b{IceRole::controlled, IceSettings{}, now};
  bool path_up = true;
  int delivered = 0;
  // Takes b's transmits to addresses other than a's (true: taken, not for a).
  std::function<bool(Ice::Transmit&)> from_b_elsewhere;

  Agents(bool b_hides_its_address = false) {
    a.add_local_candidate(Candidate::local(CandidateType::host, at("10.0.0.1", 4000)));
    b.add_local_candidate(Candidate::local(CandidateType::host, at("10.0.0.2", 5000)));
    a.set_remote(b.local_ufrag(), b.local_pwd(), b_hides_its_address ? std::vector<Candidate>{} : b.local_candidates(), now);
    b.set_remote(a.local_ufrag(), a.local_pwd(), a.local_candidates(), now);
  }
  void deliver(Ice& to, Ice::Transmit& t) {
    if (!path_up) return;
    ++delivered;
    auto m = Stun::parse(t.data);
    if (to.accepts(m)) to.handle_stun(m, t.data, t.source, t.destination, now);
  }
  void run(double seconds) {
    for (double end = now + seconds; now < end; now += 0.01) {
      a.handle_timeout(now);
      b.handle_timeout(now);
      for (int i = 0; i < 10; ++i) {
        auto ta = a.take_transmits();
        auto tb = b.take_transmits();
        if (ta.empty() && tb.empty()) break;
        for (auto& t : ta) deliver(b, t);
        for (auto& t : tb)
          if (!from_b_elsewhere || !from_b_elsewhere(t)) deliver(a, t);
      }
    }
  }
};

TEST(IceTest, BothRolesSelectTheSamePair) {
  Agents n;
  n.run(0.5);
  ASSERT_EQ(n.a.state(), IceState::connected);
  ASSERT_EQ(n.b.state(), IceState::connected);
  auto sa = n.a.selected(), sb = n.b.selected();
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(addr_text(sa->first), "10.0.0.1:4000");
  EXPECT_EQ(addr_text(sa->second), "10.0.0.2:5000");
  EXPECT_EQ(sb->first, sa->second);
  EXPECT_EQ(sb->second, sa->first);
  EXPECT_TRUE(n.a.knows(at("10.0.0.2", 5000)));
  EXPECT_FALSE(n.a.knows(at("10.0.0.9", 5000)));
  EXPECT_TRUE(n.a.rtt());
}

TEST(IceTest, APeerWithoutCandidatesIsLearnedFromItsChecks) {
  Agents n(true);
  n.run(0.5);
  ASSERT_EQ(n.a.state(), IceState::connected);
  EXPECT_EQ(addr_text(n.a.selected()->second), "10.0.0.2:5000");
}

TEST(IceTest, ConsentLapsesToDisconnectedThenFailedAndComesBack) {
  Agents n;
  n.run(0.5);
  std::vector<IceState> states;
  n.a.take_state_changes();
  n.path_up = false;
  double cut = n.now;
  double disconnected_at = 0;
  while (n.now - cut < 10 && n.a.state() == IceState::connected) n.run(0.1);
  disconnected_at = n.now - cut;
  EXPECT_EQ(n.a.state(), IceState::disconnected);
  EXPECT_GE(disconnected_at, 4.0);
  EXPECT_LE(disconnected_at, 6.1);
  n.path_up = true;
  n.run(1.5);
  EXPECT_EQ(n.a.state(), IceState::connected);
  n.path_up = false;
  cut = n.now;
  while (n.now - cut < 40 && n.a.state() != IceState::failed) n.run(0.5);
  EXPECT_EQ(n.a.state(), IceState::failed);
  EXPECT_NEAR(n.now - cut, 30, 1.5);
  auto changes = n.a.take_state_changes();
  std::vector<IceState> want{IceState::disconnected, IceState::connected, IceState::disconnected, IceState::failed};
  EXPECT_EQ(std::vector<IceState>(changes.begin(), changes.end()), want);
}

TEST(IceTest, ARestartChecksAgainAndKeepsThePathMeanwhile) {
  Agents n;
  n.run(0.5);
  auto before = n.a.selected();
  n.a.restart();
  n.b.restart();
  EXPECT_EQ(n.a.selected(), before);
  n.a.set_remote(n.b.local_ufrag(), n.b.local_pwd(), n.b.local_candidates(), n.now);
  n.b.set_remote(n.a.local_ufrag(), n.a.local_pwd(), n.a.local_candidates(), n.now);
  EXPECT_EQ(n.a.selected(), before);
  n.run(0.5);
  EXPECT_EQ(n.a.state(), IceState::connected);
  EXPECT_EQ(n.a.selected(), before);
  EXPECT_TRUE(n.a.knows(before->second));
}

TEST(IceTest, RequestsWithAWrongKeyOrUfragGetNoAnswer) {
  Agents n;
  auto request = [&](const std::string& user, const std::string& key) {
    StunMessage m;
    m.transaction[0] = 9;
    m.add(stun_attr::username, user);
    m.add_u64(stun_attr::ice_controlling, 1);
    return Stun::encode(m, key, true);
  };
  std::string good_user = n.b.local_ufrag() + ":" + n.a.local_ufrag();
  struct Case {
    const char* name;
    Bytes data;
    bool accepted;
  } cases[] = {
      {"unknown ufrag", request("zzzz:" + n.a.local_ufrag(), n.b.local_pwd()), false},
      {"wrong key", request(good_user, "not the password at all"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Stun::parse(c.data);
    EXPECT_EQ(n.b.accepts(m), c.accepted);
    n.b.handle_stun(m, c.data, at("10.0.0.66", 1), at("10.0.0.2", 5000), n.now);
    EXPECT_TRUE(n.b.take_transmits().empty());
    EXPECT_FALSE(n.b.knows(at("10.0.0.66", 1)));
  }
}

TEST(IceTest, ChecksGiveUpAfterTheirRetransmissions) {
  Agents n;
  n.path_up = false;
  n.run(2);
  // 40 retransmissions at most 250 ms apart: the first pair is still being tried.
  EXPECT_EQ(n.a.state(), IceState::checking);
  n.run(30);
  EXPECT_EQ(n.a.state(), IceState::failed);
  EXPECT_EQ(n.a.next_timeout(), std::nullopt);
}


// A browser's ICE restart as it goes: its new port checks at once, nominating, under the
// credentials of our last answer, before its offer with its new ufrag reaches us; after our
// answer that port goes on checking under our old credentials a while, then under the new
// ones, or keeps the old ones for good (its connection was made before our answer came, and an
// answer without candidates makes it no other). That port refuses a check naming a ufrag of ours
// it does not use there. The agent answers every check, sends none of its own that the
// browser's new port would refuse, takes the new port's data from its first check on, keeps
// its old path until the offer's checks pick the new one, and answers the old credentials as
// long as the browser uses them.
TEST(IceTest, ARestartOfferComingLateAfterThePeersNewChecksKeepsThePath) {
  for (bool keepsOld : {false, true})
    for (double late : {0.0, 0.5, 2.0}) {
      SCOPED_TRACE("offer " + std::to_string(late) + " s after the restart" +
                   (keepsOld ? ", the browser keeping our old ufrag" : ""));
      Agents n;
      n.run(0.5);
      ASSERT_EQ(n.b.state(), IceState::connected);
      const SocketAddr server = at("10.0.0.2", 5000), port = at("10.0.0.1", 4001);
      const std::string ufrag = "nEw1", pwd = "the browser's new password";
      std::string serverUfrag = n.b.local_ufrag(), serverPwd = n.b.local_pwd();
      const std::string oldUfrag = serverUfrag, oldPwd = serverPwd;
      int sent = 0, answered = 0, refused = 0;
      uint8_t next = 0;
      bool fresh = false;  // the browser's port checks under our new credentials
      // The browser's new port: what the agent sends it.
      n.from_b_elsewhere = [&](Ice::Transmit& t) {
        if (t.destination != port) return false;
        auto m = Stun::parse(t.data);
        if (m.cls == StunClass::success) {
          ++answered;
        } else if (m.cls == StunClass::request) {
          auto user = *m.text(stun_attr::username);
          bool known = user == ufrag + ":" + oldUfrag || (fresh && user == ufrag + ":" + serverUfrag);
          if (!known || !Stun::check_integrity(t.data, m, pwd)) {
            ++refused;
          } else {
            StunMessage ok;
            ok.cls = StunClass::success;
            ok.transaction = m.transaction;
            ok.add(stun_attr::xor_mapped_address, Stun::address_value(server, &ok.transaction));
            auto data = Stun::encode(ok, pwd, true);
            n.b.handle_stun(Stun::parse(data), data, port, server, n.now);
          }
        }
        return true;
      };
      auto check = [&](const std::string& user, const std::string& key) {
        StunMessage m;
        m.transaction[0] = ++next;
        m.add(stun_attr::username, user);
        m.add_u32(stun_attr::priority, 1000);
        m.add_u64(stun_attr::ice_controlling, 1);
        m.add(stun_attr::use_candidate, Bytes{});
        auto data = Stun::encode(m, key, true);
        auto parsed = Stun::parse(data);
        if (!n.b.accepts(parsed)) return false;
        ++sent;
        n.b.handle_stun(parsed, data, port, server, n.now);
        return true;
      };
      const auto before = n.b.selected();
      double restarted = n.now, offered = -1, newUfragFrom = -1;
      while (n.now - restarted < late + 2) {
        if (offered < 0 && n.now - restarted >= late) {
          // The offer, answered as accept_offer does: our own new credentials, then theirs.
          offered = n.now;
          EXPECT_EQ(n.b.selected(), before);
          n.b.restart();
          n.b.set_remote(ufrag, pwd, {}, n.now);
          serverUfrag = n.b.local_ufrag();
          serverPwd = n.b.local_pwd();
          if (!keepsOld) newUfragFrom = n.now + 1;
        }
        fresh = newUfragFrom >= 0 && n.now >= newUfragFrom;
        EXPECT_TRUE(fresh ? check(serverUfrag + ":" + ufrag, serverPwd) : check(oldUfrag + ":" + ufrag, oldPwd));
        n.run(0.05);
        EXPECT_EQ(answered, sent);
        EXPECT_EQ(n.b.state(), IceState::connected);
        EXPECT_TRUE(n.b.knows(port));
        ASSERT_TRUE(n.b.selected());
        if (offered < 0) {
          EXPECT_EQ(n.b.selected(), before);
        } else if (n.now - offered > 0.3) {
          EXPECT_EQ(n.b.selected(), std::make_pair(server, port));
        }
      }
      EXPECT_EQ(refused, 0);
      // The old credentials are answered while the browser uses them, and no longer once it
      // uses the new ones.
      EXPECT_EQ(check(oldUfrag + ":" + ufrag, oldPwd), keepsOld);
    }
}


// The answering agent checks before its peer can: its first checks go to every pair at once,
// with the opening time to live until the peer has checked from that address, or for 5 s at
// most; the offering agent's, its triggered checks and every answer go at full range.
TEST(IceTest, TheAnsweringAgentsFirstChecksOpenOnlyItsOwnRouter) {
  IceSettings settings;
  settings.opening_hops = 2;
  double now = 100;
  Ice a{IceRole::controlling, settings, now}, b{IceRole::controlled, settings, now};
  a.add_local_candidate(Candidate::local(CandidateType::host, at("10.0.0.1", 4000)));
  a.add_local_candidate(Candidate::local(CandidateType::host, at("10.0.0.3", 4001)));
  b.add_local_candidate(Candidate::local(CandidateType::host, at("10.0.0.2", 5000)));
  b.set_remote(a.local_ufrag(), a.local_pwd(), a.local_candidates(), now);
  b.handle_timeout(now);
  auto first = b.take_transmits();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].hops, 2);
  EXPECT_EQ(first[1].hops, 2);
  EXPECT_NE(first[0].destination, first[1].destination);
  // Unanswered, it goes on opening for 5 s, then at full range.
  std::vector<int> early, late;
  for (double t = now + 0.01; t < now + 7; t += 0.01) {
    b.handle_timeout(t);
    for (auto& x : b.take_transmits()) (t - now < 4.9 ? early : late).push_back(x.hops);
  }
  EXPECT_FALSE(early.empty());
  EXPECT_TRUE(std::all_of(early.begin(), early.end(), [](int h) { return h == 2; }));
  EXPECT_FALSE(late.empty());
  EXPECT_TRUE(std::all_of(late.begin(), late.end(), [](int h) { return h == 0; }));
  // The offerer's checks, and the answers and triggered checks they bring, go at full range.
  now += 0.5;
  Ice c{IceRole::controlled, settings, now};
  c.add_local_candidate(Candidate::local(CandidateType::host, at("10.0.0.2", 5000)));
  c.set_remote(a.local_ufrag(), a.local_pwd(), a.local_candidates(), now);
  a.set_remote(c.local_ufrag(), c.local_pwd(), c.local_candidates(), now);
  a.handle_timeout(now);
  auto checks = a.take_transmits();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].hops, 0);
  auto m = Stun::parse(checks[0].data);
  c.handle_stun(m, checks[0].data, checks[0].source, checks[0].destination, now);
  c.handle_timeout(now);
  auto replies = c.take_transmits();
  ASSERT_GE(replies.size(), 2u);
  for (auto& r : replies) EXPECT_EQ(r.hops, 0);
}

}  // namespace
}  // namespace kk_link::rtc

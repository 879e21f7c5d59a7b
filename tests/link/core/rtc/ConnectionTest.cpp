#include "link/core/rtc/Connection.h"

#include <gtest/gtest.h>

#include "link/core/rtc/SimNet.h"

namespace kk_link::rtc {
namespace {

using namespace rtc_event;

const ChannelConfig kControl{"control", "", true, std::nullopt, 0};
const ChannelConfig kDgram{"dgram", "", false, 0, 1};

RtcSettings settings() {
  RtcSettings s;
  s.ice.max_retransmits = 40;
  s.ice.max_rto = 0.25;
  return s;
}

Bytes pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t((seed * 31 + i * 7) >> 1);
  return b;
}

struct ConnectionPair : ::testing::Test {
  test::SimNet net;
  Connection offerer{settings(), net.time.now()};
  Connection answerer{settings(), net.time.now()};
  int o = net.add(offerer, "10.0.0.1", 4000);
  int a = net.add(answerer, "10.0.0.2", 5000);

  std::string answer;

  void connect() {
    offerer.add_channel(kControl);
    offerer.add_channel(kDgram);
    std::string offer = offerer.create_offer(net.time.now());
    answer = answerer.accept_offer(offer, net.time.now());
    answerer.add_channel(kControl);
    answerer.add_channel(kDgram);
    offerer.apply_answer(answer, net.time.now());
    net.run_until([&] { return opened(o, 0) && opened(a, 0) && opened(o, 1) && opened(a, 1); }, 5);
    ASSERT_TRUE(opened(o, 0) && opened(a, 0));
  }
  bool opened(int peer, uint16_t id) {
    for (auto& e : net.all<ChannelOpen>(peer))
      if (e.id == id) return true;
    return false;
  }
  std::vector<Bytes> received(int peer, uint16_t id) {
    std::vector<Bytes> out;
    for (auto& e : net.all<ChannelData>(peer))
      if (e.id == id) out.push_back(e.data);
    return out;
  }
  // Writes every message, waiting for the buffer when the stack is not ready.
  void send_all(Connection& c, uint16_t id, const std::vector<Bytes>& messages) {
    for (auto& m : messages) {
      for (int tries = 0;; ++tries) {
        auto r = c.write(id, m);
        ASSERT_NE(r.status, Connection::WriteStatus::error) << r.error;
        if (r.status == Connection::WriteStatus::taken) break;
        ASSERT_LT(tries, 1000);
        net.run(0.01);
      }
    }
  }
};

TEST_F(ConnectionPair, OpensNegotiatedAndInBandChannelsAndCarriesMessagesWhole) {
  connect();
  auto states = net.all<IceStateChanged>(o);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].state, IceState::checking);
  EXPECT_EQ(states[1].state, IceState::connected);
  uint16_t rpc = answerer.add_channel({"rpc", "", true, std::nullopt, std::nullopt});
  EXPECT_EQ(rpc % 2, 0);  // the answerer said a=setup:active: it is the DTLS client
  net.run(0.1);
  auto opens = net.all<ChannelOpen>(o);
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back().label, "rpc");
  EXPECT_TRUE(opens.back().remote);
  std::vector<Bytes> sent;
  for (size_t size : {1, 100, 1163, 1200, 4096, 65535, 65536}) sent.push_back(pattern(size, uint32_t(size)));
  sent.push_back(Bytes{});
  send_all(offerer, rpc, sent);
  send_all(offerer, 0, sent);
  net.run(0.5);
  EXPECT_TRUE(received(a, rpc) == sent) << received(a, rpc).size();
  EXPECT_TRUE(received(a, 0) == sent) << received(a, 0).size();
  for (int i = 0; i < 20; ++i) answerer.write(1, pattern(1200, i));
  net.run(0.2);
  EXPECT_EQ(received(o, 1).size(), 20u);
  auto stats = net.all<Stats>(o);
  ASSERT_FALSE(stats.empty());
  ASSERT_TRUE(stats.back().selected);
  EXPECT_EQ(addr_text(stats.back().selected->second), "10.0.0.2:5000");
}

TEST_F(ConnectionPair, ReliableChannelsSurviveLossReorderingAndDuplication) {
  connect();
  net.loss = 0.1;
  net.reorder = 0.2;
  net.duplicate = 0.05;
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(pattern(1 + (i * 997) % 20000, i));
  send_all(offerer, 0, sent);
  for (int i = 0; i < 200; ++i) offerer.write(1, pattern(300, i));
  net.run_until([&] { return received(a, 0).size() == sent.size(); }, 60);
  EXPECT_TRUE(received(a, 0) == sent) << received(a, 0).size();
  EXPECT_LT(received(a, 1).size(), 200u + 20u);
  EXPECT_EQ(answerer.ice_state(), IceState::connected);
}

// OpenSSL's DTLS timer reads gettimeofday(), which follows the test's time line here.
TEST_F(ConnectionPair, LostDtlsFlightsAreSentAgain) {
  int dropped = 0;
  net.drop = [&](const Connection::Transmit& t) {
    bool dtls = !t.data.empty() && t.data[0] >= 20 && t.data[0] <= 63;
    if (dtls && dropped < 2) return ++dropped, true;  // the client's first flight, twice
    return false;
  };
  connect();
  EXPECT_EQ(dropped, 2);
  send_all(offerer, 0, {pattern(100, 1)});
  net.run(0.2);
  EXPECT_EQ(received(a, 0).size(), 1u);
}

TEST_F(ConnectionPair, ADeadPathIsDisconnectedAfterFiveSecondsAndFailedAtThirty) {
  connect();
  net.path_up = false;
  double cut = net.time.now();
  net.run_until([&] { return offerer.ice_state() == IceState::disconnected; }, 10);
  EXPECT_NEAR(net.time.now() - cut, 5, 1.1);
  net.run_until([&] { return offerer.ice_state() == IceState::failed; }, 30);
  EXPECT_NEAR(net.time.now() - cut, 30, 1.1);
  auto states = net.all<IceStateChanged>(o);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[states.size() - 2].state, IceState::disconnected);
  EXPECT_EQ(states.back().state, IceState::failed);
}

TEST_F(ConnectionPair, AnIceRestartKeepsTheChannelsOpen) {
  connect();
  std::string offer = offerer.restart_offer(net.time.now());
  EXPECT_NE(offer.find("a=setup:passive"), std::string::npos);  // the role it holds, not actpass
  std::string answer = answerer.accept_offer(offer, net.time.now());
  EXPECT_NE(answer.find("a=setup:active"), std::string::npos);
  offerer.apply_answer(answer, net.time.now());
  net.run(1);
  EXPECT_EQ(offerer.ice_state(), IceState::connected);
  send_all(offerer, 0, {pattern(5000, 1)});
  net.run(0.2);
  EXPECT_EQ(received(a, 0).size(), 1u);
  EXPECT_TRUE(net.all<ChannelClosed>(a).empty());
  EXPECT_TRUE(net.all<Failed>(o).empty());
}

TEST_F(ConnectionPair, APeerWhoseCertificateIsNotTheOffersFingerprintFails) {
  std::string offer = offerer.create_offer(net.time.now());
  auto other = Certificate::generate();
  std::string fp = Sdp::fingerprint_text(offerer.local_fingerprint());
  offer.replace(offer.find(fp), fp.size(), Sdp::fingerprint_text(other->fingerprint()));
  answerer.add_channel(kControl);
  offerer.add_channel(kControl);
  offerer.apply_answer(answerer.accept_offer(offer, net.time.now()), net.time.now());
  net.run(2);
  auto failed = net.all<Failed>(a);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "DTLS: the peer's certificate does not match its fingerprint");
  EXPECT_TRUE(net.all<ChannelOpen>(a).empty());
  EXPECT_TRUE(net.all<ChannelOpen>(o).empty());
}

TEST_F(ConnectionPair, RefusedOffersChangeNothingAndSendNothing) {
  std::string good = offerer.create_offer(net.time.now());
  auto cut = [&](const std::string& line) {
    std::string s = good;
    size_t at = s.find(line);
    s.erase(at, s.find("\r\n", at) + 2 - at);
    return s;
  };
  std::string no_application = good;
  no_application.replace(no_application.find("m=application 9 UDP/DTLS/SCTP"), 29, "m=video 9 RTP/AVP");
  struct Case {
    const char* name;
    std::string sdp;
    const char* error;
  } cases[] = {
      {"no fingerprint", cut("a=fingerprint"), "SDP: no sha-256 fingerprint"},
      {"no m=application", no_application, "SDP: no m=application line"},
      {"too long", good + std::string(65536, 'x'), "SDP: longer than 65536 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      answerer.accept_offer(c.sdp, net.time.now());
      ADD_FAILURE() << "accepted";
    } catch (const RtcError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    answerer.handle_timeout(net.time.now() + 1);
    EXPECT_TRUE(answerer.take_transmits().empty());
  }
}

TEST_F(ConnectionPair, GarbageAtTheSocketHarmsNoLiveConnection) {
  connect();
  SocketAddr stranger(asio::ip::make_address("10.0.0.1"), 4000);  // even from the peer's address
  std::mt19937 random(3);
  for (int i = 0; i < 500; ++i) {
    Bytes junk(1 + random() % 1500);
    for (auto& b : junk) b = uint8_t(random());
    if (i % 3 == 0) junk[0] = uint8_t(20 + random() % 44);  // looks like DTLS
    if (i % 3 == 1 && junk.size() >= 20) {
      junk[0] = 0, junk[1] = 1, junk[4] = 0x21, junk[5] = 0x12, junk[6] = 0xA4, junk[7] = 0x42;
    }
    answerer.handle_input({stranger, SocketAddr(asio::ip::make_address("10.0.0.2"), 5000), junk}, net.time.now());
  }
  send_all(offerer, 0, {pattern(3000, 9)});
  net.run(0.3);
  EXPECT_EQ(received(a, 0).size(), 1u);
  EXPECT_TRUE(net.all<Failed>(a).empty());
  EXPECT_TRUE(net.all<Closed>(a).empty());
}

TEST_F(ConnectionPair, AcceptsOnlyItsOwnChecksAndCheckedAddresses) {
  connect();
  SocketAddr here(asio::ip::make_address("10.0.0.2"), 5000);
  auto request = [](const std::string& user) {
    StunMessage m;
    m.add(stun_attr::username, user);
    return Stun::encode(m, std::string_view("k"), true);
  };
  Bytes dtls{23, 0xfe, 0xfd, 0, 0};
  Bytes ours = request(Sdp::parse(answer, SdpType::answer).ufrag + ":x"), theirs = request("nobody:x");
  struct Case {
    const char* name;
    SocketAddr source;
    Bytes data;
    bool accepted;
  } cases[] = {
      {"checked address", SocketAddr(asio::ip::make_address("10.0.0.1"), 4000), dtls, true},
      {"unknown address", SocketAddr(asio::ip::make_address("10.0.0.9"), 4000), dtls, false},
      {"our ufrag", SocketAddr(asio::ip::make_address("10.0.0.9"), 4000), ours, true},
      {"other ufrag", SocketAddr(asio::ip::make_address("10.0.0.9"), 4000), theirs, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerer.accepts({c.source, here, c.data}), c.accepted);
  }
}

TEST_F(ConnectionPair, CloseEndsBothSides) {
  connect();
  offerer.close(net.time.now());
  net.run(1.5);
  EXPECT_TRUE(offerer.closed());
  EXPECT_FALSE(net.all<Closed>(o).empty());
  EXPECT_FALSE(net.all<Closed>(a).empty());
}

TEST(ConnectionTest, RefusesLocalCandidatesNoPeerCanReach) {
  test::RtcTime time;
  Connection c(RtcSettings{}, time.now());
  Candidate bad;
  bad.addr = SocketAddr(asio::ip::make_address("169.254.1.1"), 4000);
  try {
    c.add_local_candidate(bad);
    ADD_FAILURE();
  } catch (const RtcError& e) {
    EXPECT_STREQ(e.what(), "candidate: address not usable");
  }
}

}  // namespace
}  // namespace kk_link::rtc

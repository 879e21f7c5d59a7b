#include "link/core/rtc/peer/Peer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "link/core/LinkError.h"
#include "link/core/Log.h"
#include "link/core/Run.h"
#include "link/core/async/ClockWait.h"
#include "link/core/wire/Framing.h"

using namespace kk_link;
using namespace kk_link::rtc;
using namespace kk_link::rtc::peer;
using kk_link::path::PathKind;
using kk_link::session::CloseCode;
using kk_link::session::CloseInfo;

namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
SocketAddr at(const char* text, uint16_t port) { return {ip(text), port}; }

struct Logs {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool has(const std::string& part) {
    std::lock_guard hold(mutex);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Polls a condition on the link runtime; the bound only turns a hang into a failure.
bool eventually(const std::function<bool()>& done) {
  return test::run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 2000; ++i) {
      if (done()) co_return true;
      co_await runtime::sleep_for(0.005);
    }
    co_return done();
  }());
}

// Two hubs on loopback: the offering peer dials the answering one as the link does.
struct PeerPair : ::testing::Test {
  std::shared_ptr<hub::Hub> offerHub = hub::Hub::bind({}, {ip("127.0.0.1")});
  std::shared_ptr<hub::Hub> answerHub = hub::Hub::bind({}, {ip("127.0.0.1")});
  std::shared_ptr<Peer> offering, answering;
  std::shared_ptr<RtcConn> client, server;
  std::shared_ptr<Logs> logs = std::make_shared<Logs>();

  void SetUp() override {
    log::set_log_sink(std::make_shared<const log::LogSink>([l = logs](log::LogLevel, std::string_view line) {
      std::lock_guard hold(l->mutex);
      l->lines.emplace_back(line);
    }));
  }
  void TearDown() override {
    client.reset();
    server.reset();
    offerHub->close();
    answerHub->close();
    log::set_log_sink(nullptr);
  }

  void connect() {
    auto dialer = offerHub->new_rtc(offerHub->now());
    for (const auto& c : offerHub->candidates()) dialer->add_local_candidate(c);
    uint16_t control = dialer->add_channel(control_config());
    uint16_t dgram = dialer->add_channel(dgram_config());
    std::string offer = dialer->create_offer(offerHub->now());

    auto answerer = answerHub->new_rtc(answerHub->now());
    for (const auto& c : answerHub->candidates()) answerer->add_local_candidate(c);
    auto usable = signal::usable_offer(offer);
    std::string answer = answerer->accept_offer(usable.sdp, answerHub->now());
    answering = Peer::start(answerHub, true, std::move(answerer), usable.candidates,
                            "dtls-" + *signal::sdp_fingerprint(offer));
    answering->open_negotiated();

    offering = Peer::start(offerHub, false, std::move(dialer), signal::usable_offer(answer).candidates,
                           std::string(64, 'a'));
    offering->adopt_negotiated(control, dgram);
    offering->with_rtc([&](Connection& c) { c.apply_answer(answer, offerHub->now()); });
    client = std::make_shared<RtcConn>(offering);
    server = std::make_shared<RtcConn>(answering);
  }

  // Both control streams, once open.
  std::pair<transport::Stream, transport::Stream> controls() {
    auto a = test::run(offering->control_stream());
    auto b = test::run(answering->control_stream());
    if (!a || !b) throw std::runtime_error("no control stream");
    return {std::move(*a), std::move(*b)};
  }
};

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xff);
  return s;
}

asio::awaitable<std::string> read_all(transport::RecvHalf& r) {
  std::string out;
  char buf[10'000];
  while (auto n = co_await r.read(buf)) out.append(buf, *n);
  co_return out;
}

}  // namespace

TEST_F(PeerPair, ControlStreamsDatagramsAndCreditStreamsCarryEverything) {
  connect();
  auto cs = controls();
  auto& c = cs.first;
  auto& s = cs.second;
  EXPECT_TRUE(offering->is_connected());
  EXPECT_TRUE(answering->is_connected());
  EXPECT_EQ(server->remote_id().rfind("dtls-sha256:", 0), 0u);
  EXPECT_EQ(server->max_datagram_size(), 1200u);

  test::run([&]() -> asio::awaitable<void> { co_await c.send->write_all("hello"); }());
  char buf[5];
  test::run([&]() -> asio::awaitable<void> { co_await s.recv->read_exact(buf); }());
  EXPECT_EQ(std::string(buf, 5), "hello");

  EXPECT_EQ(client->send_datagram(std::string(1201, 'x')), "datagram of 1201 bytes is over 1200");
  EXPECT_EQ(client->send_datagram("\x21ping"), std::nullopt);
  auto d = test::run(server->read_datagram());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "\x21ping");

  // A credit stream carries more than the initial window and the 1 MiB window, byte-exact.
  client->enable_credit();
  server->enable_credit();
  auto opened = client->open_stream();
  std::string data = pattern(3'000'000);
  auto writer = asio::co_spawn(
      runtime::runtime().executor(),
      [&]() -> asio::awaitable<void> {
        co_await opened.send->write_all(data);
        co_await opened.send->finish();
      },
      asio::use_future);
  auto accepted = test::run(server->accept_bi());
  ASSERT_TRUE(accepted);
  std::string got = test::run(read_all(*accepted->recv));
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  writer.get();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // The way back on the same stream.
  test::run([&]() -> asio::awaitable<void> {
    co_await accepted->send->write_all("back");
    co_await accepted->send->finish();
  }());
  EXPECT_EQ(test::run(read_all(*opened.recv)), "back");
  EXPECT_GT(client->counters().bytesSent, data.size());
  EXPECT_GT(server->counters().bytesReceived, data.size());
  EXPECT_EQ(client->path({}).kind, PathKind::lan);
}

TEST_F(PeerPair, CloseSendsByeAndBothSidesEnd) {
  connect();
  auto cs = controls();
  auto& s = cs.second;
  client->close(CloseCode::normal, "done");
  EXPECT_TRUE(client->is_closed());
  // The bye arrives on the answering side's control stream.
  auto frame = test::run(framing::read_frame(*s.recv, framing::kControlLimit));
  ASSERT_TRUE(frame);
  EXPECT_EQ(framing::encode(*frame, 1000).substr(4), R"({"code":0,"reason":"done","t":"bye"})");
  server->peer_closed(CloseCode::normal, "done");
  auto ended = test::run(server->closed());
  EXPECT_EQ(ended.info(std::nullopt), (CloseInfo{CloseCode::normal, "done", true}));
  auto local = test::run(client->closed());
  EXPECT_EQ(local.info(std::nullopt), (CloseInfo{CloseCode::normal, "done", false}));
  // Ended peers take no streams or datagrams, and leave their hubs.
  try {
    client->open_stream();
    ADD_FAILURE() << "opened a stream after the end";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Closed);
    EXPECT_EQ(e.message(), "session ended");
  }
  EXPECT_EQ(client->send_datagram("\x21x"), "session ended");
  EXPECT_EQ(test::run(server->read_datagram()), std::nullopt);
  EXPECT_TRUE(eventually([&] { return offerHub->peer_count() == 0 && answerHub->peer_count() == 0; }));
}

TEST_F(PeerPair, ChannelsOtherThanRpcAndStreamsTowardsTheDialerAreRefused) {
  connect();
  auto cs = controls();
  offering->with_rtc([](Connection& r) { return r.add_channel({"RPC", "", true, std::nullopt, std::nullopt}); });
  EXPECT_TRUE(eventually([&] { return logs->has("link: rtc channel \"RPC\" refused"); }));
  answering->with_rtc([](Connection& r) { return r.add_channel({"rpc", "", true, std::nullopt, std::nullopt}); });
  EXPECT_TRUE(eventually([&] { return logs->has("link: rtc channel \"rpc\" refused"); }));
  // A proper stream still gets through after the refusals.
  auto opened = client->open_stream();
  test::run([&]() -> asio::awaitable<void> { co_await opened.send->write_all("x"); }());
  auto accepted = test::run(server->accept_bi());
  ASSERT_TRUE(accepted);
  char one;
  test::run([&]() -> asio::awaitable<void> { co_await accepted->recv->read_exact({&one, 1}); }());
  EXPECT_EQ(one, 'x');
}

TEST_F(PeerPair, TheControlChannelClosingEndsThePeer) {
  connect();
  auto cs = controls();
  offering->with_rtc([](Connection& r) { r.close_channel(0); });
  auto ended = test::run(server->closed());
  EXPECT_EQ(ended.info(std::nullopt), (CloseInfo{std::nullopt, "closed", true}));
  // Closing after the remote closed changes nothing.
  server->close(CloseCode::busy, "late");
  EXPECT_EQ(test::run(server->closed()).info(std::nullopt), (CloseInfo{std::nullopt, "closed", true}));
}

TEST(PeerClassifyTest, PathKindsFollowTheRemoteCandidatesAndTheHub) {
  auto hub = hub::Hub::bind({}, {ip("127.0.0.1")});
  std::vector<signal::ParsedCandidate> remote{{at("198.51.100.7", 5000), true, false},
                                              {at("203.0.113.9", 3478), false, true}};
  auto server = Peer::start(hub, true, hub->new_rtc(hub->now()), remote, "dtls-x");
  auto client = Peer::start(hub, false, hub->new_rtc(hub->now()), remote, std::string(64, 'b'));
  struct Case {
    const char* addr;
    uint16_t port;
    PathKind server, client;
  };
  const Case cases[] = {
      {"203.0.113.9", 3478, PathKind::relay, PathKind::relay},
      {"192.168.1.4", 9, PathKind::lan, PathKind::lan},
      {"::ffff:10.1.2.3", 9, PathKind::lan, PathKind::lan},
      {"fe80::1", 9, PathKind::lan, PathKind::lan},
      {"198.51.100.7", 5000, PathKind::direct, PathKind::direct},
      {"198.51.100.7", 5001, PathKind::punched, PathKind::punched},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server->classify(at(c.addr, c.port)).kind, c.server) << c.addr;
    EXPECT_EQ(client->classify(at(c.addr, c.port)).kind, c.client) << c.addr;
  }
  EXPECT_EQ(server->classify(at("198.51.100.7", 5001)).remote, "198.51.100.7:5001");
  // With a mapped port the answering side counts an unknown public source as direct.
  hub->addresses().add_external(at("203.0.113.5", hub->port()));
  EXPECT_EQ(server->classify(at("198.51.100.7", 5001)).kind, PathKind::direct);
  EXPECT_EQ(client->classify(at("198.51.100.7", 5001)).kind, PathKind::punched);
  hub->close();
  EXPECT_TRUE(server->is_ended());
  EXPECT_TRUE(eventually([&] { return server->is_dead() && client->is_dead(); }));
}

TEST_F(PeerPair, TheAnsweringSideTakesThirtyTwoStreamsInUseAndRefusesMore) {
  connect();
  auto cs = controls();
  std::vector<transport::Stream> opened;
  for (int i = 0; i < 32; ++i) opened.push_back(client->open_stream());
  std::vector<transport::Stream> accepted;
  for (int i = 0; i < 31; ++i) {
    auto s = test::run(server->accept_bi());
    ASSERT_TRUE(s) << i;
    accepted.push_back(std::move(*s));
  }
  // Control and 31 remote streams are in use: the 32nd is still taken, the next one is not.
  EXPECT_FALSE(logs->has("link: rtc channel \"rpc\" refused"));
  auto last = test::run(server->accept_bi());
  ASSERT_TRUE(last);
  opened.push_back(client->open_stream());
  EXPECT_TRUE(eventually([&] { return logs->has("link: rtc channel \"rpc\" refused"); }));
  // Its reader learns that the stream is gone once the answering side closed the channel.
  try {
    char b[8];
    test::run(opened.back().recv->read(b));
    ADD_FAILURE() << "read a refused stream";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message(), "stream reset");
  }
}

TEST_F(PeerPair, GarbageAtTheHubHarmsNoSession) {
  connect();
  auto cs = controls();
  asio::io_context io;
  asio::ip::udp::socket noise(io, asio::ip::udp::endpoint(ip("127.0.0.1"), 0));
  std::string junk[] = {"", std::string(1, '\x00'), std::string(20, '\x01'), std::string("\x16\xfe\xfd") + std::string(40, 'z'),
                        std::string(1500, '\xff')};
  for (const auto& j : junk) noise.send_to(asio::buffer(j), at("127.0.0.1", answerHub->port()));
  // A datagram sent after the noise still makes it both ways.
  EXPECT_EQ(client->send_datagram("\x21" "after"), std::nullopt);
  EXPECT_EQ(test::run(server->read_datagram()), "\x21" "after");
  EXPECT_EQ(server->send_datagram("\x21" "back"), std::nullopt);
  EXPECT_EQ(test::run(client->read_datagram()), "\x21" "back");
  EXPECT_FALSE(server->is_closed());
}

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "../../Settle.h"
#include "../RtcTime.h"
#include "link/core/rtc/peer/Peer.h"

using namespace kk_link;
using namespace kk_link::rtc;
using namespace kk_link::rtc::peer;
using kk_link::session::CloseInfo;
using kk_link::test::Spawned;

namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// A manual clock that starts where the test time line stands: the stack's SCTP keeps one clock
// per process that never goes back, so the hubs' "now" must follow the line. Kept for the
// process, as tasks that read it may outlive a test.
kelo::ManualClock& clockOnTheLine(double now) {
  static auto* clocks = new std::vector<std::unique_ptr<kelo::ManualClock>>();
  clocks->push_back(std::make_unique<kelo::ManualClock>(now));
  return *clocks->back();
}

std::string pattern(size_t n, unsigned salt) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251 + salt) & 0xff);
  return s;
}

// Two peers as the link runs them, each on a hub of its own, but with the hubs' packets carried
// by an in-memory network instead of sockets: every packet takes `delay`, and may be lost, held
// back (so that later ones overtake it) or duplicated, as a seeded random decides. Manual time
// drives the hubs, the peers' timers and, through the test time line, the stack's own. The
// runtime's workers stay parked while a test runs, and every task runs on the test thread in
// step(): the peers then send their packets in one order on any machine, and the seeded random
// decides the fate of the same packets each time.
struct PeerNet : ::testing::Test {
  struct Flight {
    double at;
    hub::Hub* to;
    Connection::Transmit packet;
  };

  kk_link::rtc::test::RtcTime time;
  kelo::ManualClock& clock = clockOnTheLine(time.now());
  std::shared_ptr<hub::Hub> offerHub = hub::Hub::bind({}, {ip("127.0.0.1")}, clock);
  std::shared_ptr<hub::Hub> answerHub = hub::Hub::bind({}, {ip("127.0.0.1")}, clock);
  std::shared_ptr<Peer> offering, answering;
  std::shared_ptr<RtcConn> client, server;

  struct Conditions {
    double loss = 0, holdBack = 0, duplicate = 0;
    bool up = true;
  };
  static constexpr double kDelay = 0.005;

  // The network's state, under its lock: before SetUp parks the runtime and after TearDown lets
  // it go, the peers send from the runtime's threads.
  std::mutex netLock;
  Conditions conditions;
  std::vector<Flight> flights;
  std::mt19937 random{20261227};
  size_t dropped = 0, heldBack = 0;
  // A millisecond while packets fly; a silent network moves on in larger steps, which only
  // delays each timer's task to the end of its step.
  static constexpr double kStep = 0.001, kQuietStep = 0.005;

  // From SetUp to TearDown; settle() would wait for the parked workers for ever meanwhile.
  std::optional<kk_link::test::HeldRuntime> held;

  void SetUp() override {
    offerHub->set_wire([this](const Connection::Transmit& t) { carry(answerHub.get(), t); });
    answerHub->set_wire([this](const Connection::Transmit& t) { carry(offerHub.get(), t); });
    kk_link::test::settle();
    held.emplace();
  }
  void TearDown() override {
    offerHub->close();
    answerHub->close();
    // The peers run their close out on manual time and leave their hubs.
    for (int i = 0; i < 2000 && (offerHub->peer_count() || answerHub->peer_count()); ++i) step();
    client.reset();
    server.reset();
    held.reset();
    kk_link::test::settle();
  }

  void set(Conditions c) {
    std::lock_guard hold(netLock);
    conditions = c;
  }
  double chance() { return std::uniform_real_distribution<double>(0, 1)(random); }
  void carry(hub::Hub* to, const Connection::Transmit& t) {
    std::lock_guard hold(netLock);
    if (!conditions.up || chance() < conditions.loss) {
      ++dropped;
      return;
    }
    double at = clock.now() + kDelay;
    if (chance() < conditions.holdBack) {
      at += 0.03 * chance();
      ++heldBack;
    }
    if (chance() < conditions.duplicate) flights.push_back({at + 0.002, to, t});
    flights.push_back({at, to, t});
  }

  // Runs every ready task on this thread, those they make ready in turn included.
  void rest() {
    while (runtime::runtime().context().poll() > 0) {
    }
  }
  // Every datagram the server reads, in the order they come.
  using Collected = std::pair<std::mutex, std::vector<std::string>>;
  std::shared_ptr<Collected> collectDatagrams() {
    auto received = std::make_shared<Collected>();
    asio::co_spawn(
        runtime::runtime().executor(),
        [conn = server, received]() -> asio::awaitable<void> {
          while (auto d = co_await conn->read_datagram()) {
            std::lock_guard hold(received->first);
            received->second.emplace_back(d->begin(), d->end());
          }
        },
        asio::detached);
    return received;
  }
  // Sends `count` numbered datagrams from the client, a step after each; what it sent.
  std::set<std::string> sendNumbered(int count) {
    std::set<std::string> sent;
    for (int i = 0; i < count; ++i) {
      std::string d = "\x21" + std::to_string(i) + ":" + pattern(1000, unsigned(i));
      sent.insert(d);
      EXPECT_EQ(client->send_datagram(d), std::nullopt);
      step();
    }
    return sent;
  }
  // One step: what is due arrives, every task runs to rest, time moves on. Both clocks move
  // before any timer's task runs, so usrsctp's wall-clock reads agree with its ticks.
  void step() {
    rest();
    std::vector<Flight> due;
    {
      std::lock_guard hold(netLock);
      std::stable_sort(flights.begin(), flights.end(), [](const Flight& a, const Flight& b) { return a.at < b.at; });
      auto end = std::find_if(flights.begin(), flights.end(), [&](const Flight& f) { return f.at > clock.now(); });
      due.assign(std::make_move_iterator(flights.begin()), std::make_move_iterator(end));
      flights.erase(flights.begin(), end);
    }
    for (const auto& f : due)
      f.to->dispatch(clock.now(), f.packet.source, f.packet.destination, ByteView(f.packet.data));
    rest();
    double dt;
    {
      std::lock_guard hold(netLock);
      dt = flights.empty() ? kQuietStep : kStep;
    }
    clock.advance(dt);
    time.advance(dt);
  }
  bool run_until(const std::function<bool()>& done, double seconds) {
    for (double end = clock.now() + seconds; clock.now() < end;) {
      if (done()) return true;
      step();
    }
    return done();
  }
  // Runs a task on the link runtime while the network runs; its result, once it has one.
  template <class T>
  T pumped(asio::awaitable<T> task, double seconds) {
    Spawned<T> spawned(std::move(task));
    if (!run_until([&] { return spawned.ready(); }, seconds))
      throw std::runtime_error("no result within " + std::to_string(seconds) + " s of network time");
    return spawned.get();
  }

  // The dial as the link makes it; both control streams once open.
  std::pair<transport::Stream, transport::Stream> connect() {
    auto dialer = offerHub->new_rtc(offerHub->now());
    for (const auto& c : offerHub->candidates()) dialer->add_local_candidate(c);
    uint16_t control = dialer->add_channel(control_config());
    uint16_t dgram = dialer->add_channel(dgram_config());
    std::string offer = dialer->create_offer(offerHub->now());
    auto answerer = answerHub->new_rtc(answerHub->now());
    for (const auto& c : answerHub->candidates()) answerer->add_local_candidate(c);
    auto usable = signal::usable_offer(offer);
    std::string answer = answerer->accept_offer(usable.sdp, answerHub->now());
    answering = Peer::start(answerHub, true, std::move(answerer), usable.candidates, "dtls-" + *signal::sdp_fingerprint(offer));
    answering->open_negotiated();
    offering = Peer::start(offerHub, false, std::move(dialer), signal::usable_offer(answer).candidates, std::string(64, 'a'));
    offering->adopt_negotiated(control, dgram);
    offering->with_rtc([&](Connection& c) { c.apply_answer(answer, offerHub->now()); });
    client = std::make_shared<RtcConn>(offering);
    server = std::make_shared<RtcConn>(answering);
    auto a = pumped(offering->control_stream(), 10);
    auto b = pumped(answering->control_stream(), 10);
    if (!a || !b) throw std::runtime_error("no control stream");
    return {std::move(*a), std::move(*b)};
  }
  // Writes `data` and ends the direction, while the test pumps the network.
  Spawned<void> write(transport::SendHalf& half, std::shared_ptr<const std::string> data) {
    return Spawned<void>([](transport::SendHalf& half, std::shared_ptr<const std::string> data) -> asio::awaitable<void> {
      co_await half.write_all(*data);
      co_await half.finish();
    }(half, std::move(data)));
  }
  IceState ice(const std::shared_ptr<Peer>& peer) {
    return peer->with_rtc([](Connection& c) { return c.ice_state(); });
  }
};

asio::awaitable<std::string> read_all(transport::RecvHalf& r) {
  std::string out;
  char buf[10'000];
  while (auto n = co_await r.read(buf)) out.append(buf, *n);
  co_return out;
}

}  // namespace

// The handshake runs on a clean network; loss, overtaking and duplicates start once DTLS is up.
TEST_F(PeerNet, OverLossAndReorderingStreamsArriveWholeAndInOrderAndDatagramsUncorrupted) {
  auto [controlOut, controlIn] = connect();
  set({.loss = 0.05, .holdBack = 0.2, .duplicate = 0.02});

  // The control channel: many small writes, read back as one byte stream in order.
  std::string sent;
  for (int i = 0; i < 200; ++i) sent += "message " + std::to_string(i) + ";";
  auto* out = controlOut.send.get();
  auto* in = controlIn.recv.get();
  Spawned<std::string> read([](transport::RecvHalf* in, size_t n) -> asio::awaitable<std::string> {
    std::string got(n, 0);
    co_await in->read_exact(got);
    co_return got;
  }(in, sent.size()));
  pumped([out]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) co_await out->write_all("message " + std::to_string(i) + ";");
  }(), 30);
  ASSERT_TRUE(run_until([&] { return read.ready(); }, 30));
  EXPECT_EQ(read.get(), sent);

  // A credit stream each way, past the first window, byte-exact.
  client->enable_credit();
  server->enable_credit();
  auto opened = client->open_stream();
  auto data = std::make_shared<const std::string>(pattern(600'000, 1));
  auto writer = write(*opened.send, data);
  auto accepted = pumped(server->accept_bi(), 30);
  ASSERT_TRUE(accepted);
  std::string got = pumped(read_all(*accepted->recv), 120);
  ASSERT_TRUE(run_until([&] { return writer.ready(); }, 10));
  writer.get();
  EXPECT_EQ(got.size(), data->size());
  EXPECT_TRUE(got == *data);
  auto back = std::make_shared<const std::string>(pattern(200'000, 2));
  auto replier = write(*accepted->send, back);
  EXPECT_TRUE(pumped(read_all(*opened.recv), 60) == *back);
  ASSERT_TRUE(run_until([&] { return replier.ready(); }, 10));
  replier.get();

  // Datagrams: some are lost, none arrives twice or changed.
  auto received = collectDatagrams();
  std::set<std::string> datagrams = sendNumbered(300);
  // SCTP sends them as its congestion window allows and queues the rest. A lost tail and then
  // its lost retransmission leave its retransmission timer backed off (800 ms, 1.6 s; at most
  // the 10 s of Sctp.cpp) until a fresh round trip is measured, and with the window down to one
  // packet the queue can stand still until that timer fires: wait for the datagrams, not for a
  // fixed time, then a second more for late copies.
  auto arrived = [&] {
    std::lock_guard hold(received->first);
    return received->second.size();
  };
  run_until([&] { return arrived() > 200; }, 30);
  run_until([] { return false; }, 1);
  {
    std::lock_guard hold(received->first);
    std::set<std::string> unique(received->second.begin(), received->second.end());
    EXPECT_EQ(unique.size(), received->second.size()) << "a datagram arrived twice";
    for (const auto& d : received->second) EXPECT_TRUE(datagrams.count(d)) << "a datagram arrived changed";
    EXPECT_GT(received->second.size(), 200u);
  }
  {
    // Not held while asking the peers: they send, and so take this lock, under their own.
    std::lock_guard net(netLock);
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(heldBack, 0u);
  }
  EXPECT_FALSE(client->is_closed());
  EXPECT_FALSE(server->is_closed());
}

// Consent: a silent remote turns the stack disconnected; ten seconds later the peer ends.
TEST_F(PeerNet, ASilentRemoteIsTimedOutTenSecondsAfterTheStackReportsDisconnected) {
  auto controls = connect();
  set({.up = false});
  ASSERT_TRUE(run_until([&] { return ice(offering) == IceState::disconnected; }, 10));
  double disconnectedAt = clock.now();
  EXPECT_FALSE(run_until([&] { return client->is_closed(); }, 9.9)) << "ended before ten seconds";
  ASSERT_TRUE(run_until([&] { return client->is_closed(); }, 0.2));
  EXPECT_NEAR(clock.now() - disconnectedAt, 10, 0.01);
  EXPECT_EQ(pumped(client->closed(), 1).info(std::nullopt), (CloseInfo{std::nullopt, "timed out", false}));
  // The answering side heard nothing either.
  ASSERT_TRUE(run_until([&] { return server->is_closed(); }, 1));
  EXPECT_EQ(pumped(server->closed(), 1).info(std::nullopt), (CloseInfo{std::nullopt, "timed out", false}));
  // Both leave their hubs about a second later.
  EXPECT_TRUE(run_until([&] { return offerHub->peer_count() == 0 && answerHub->peer_count() == 0; }, 2));
}

TEST_F(PeerNet, APathBackWithinTenSecondsKeepsThePeerRunning) {
  auto [controlOut, controlIn] = connect();
  set({.up = false});
  ASSERT_TRUE(run_until([&] { return ice(offering) == IceState::disconnected; }, 10));
  run_until([] { return false; }, 6);
  set({});
  ASSERT_TRUE(run_until([&] { return ice(offering) == IceState::connected; }, 5));
  run_until([] { return false; }, 10);
  EXPECT_FALSE(client->is_closed());
  EXPECT_FALSE(server->is_closed());
  auto* out = controlOut.send.get();
  pumped([out]() -> asio::awaitable<void> { co_await out->write_all("still here"); }(), 5);
  auto* in = controlIn.recv.get();
  std::string got = pumped([in]() -> asio::awaitable<std::string> {
    std::string s(10, 0);
    co_await in->read_exact(s);
    co_return s;
  }(), 5);
  EXPECT_EQ(got, "still here");
}


// A stalled association keeps the datagrams it is given. A control message lost with every
// resend backs SCTP's retransmission timer off, and datagrams sent while the path is still dead
// fill what its window allows after a timeout; those sent once the path is back wait in SCTP's
// queue, without a packet on the wire, until that timer fires, and then every one arrives.
TEST_F(PeerNet, DatagramsQueuedBehindABackedOffRetransmissionTimerAllArriveOnceItFires) {
  auto [controlOut, controlIn] = connect();
  auto received = collectDatagrams();
  set({.up = false});
  auto* out = controlOut.send.get();
  pumped([out]() -> asio::awaitable<void> { co_await out->write_all("resent"); }(), 1);
  // Timeouts 200 ms, 600 ms and 1.4 s after the first send: the next comes 1.6 s after the last.
  run_until([] { return false; }, 1.6);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client->send_datagram("\x21lost " + std::to_string(i) + ":" + pattern(1000, unsigned(i))), std::nullopt);
    step();
  }
  set({});
  std::set<std::string> later = sendNumbered(50);
  auto count = [&] {
    std::lock_guard hold(received->first);
    const auto& got = received->second;
    return std::count_if(later.begin(), later.end(),
                         [&](const std::string& d) { return std::find(got.begin(), got.end(), d) != got.end(); });
  };
  ASSERT_FALSE(run_until([&] { return count() > 0; }, 0.5)) << "SCTP did not wait for its timer: the case is not set up";
  ASSERT_TRUE(run_until([&] { return count() == 50; }, 15)) << count() << " of 50 datagrams arrived";
  auto* in = controlIn.recv.get();
  EXPECT_EQ(pumped([in]() -> asio::awaitable<std::string> {
    std::string s(6, 0);
    co_await in->read_exact(s);
    co_return s;
  }(), 5), "resent");
  EXPECT_FALSE(client->is_closed());
  EXPECT_FALSE(server->is_closed());
}

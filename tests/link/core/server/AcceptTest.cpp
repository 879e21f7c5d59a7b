#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../LoopbackFixture.h"
#include "../SessionHarness.h"
#include "base/text/Encoding.h"
#include "link/core/server/Listener.h"
#include "link/core/Log.h"

namespace kk_link::test {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Waits until `pred` holds, checking every millisecond, for at most `bound` of real time.
bool within_bound(const std::function<bool()>& pred, std::chrono::seconds bound = kBound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every line the link core logs while it is alive. The lines live with the sink, which a
// late log call of another task may still hold.
class LogLines {
 public:
  LogLines() : state_(std::make_shared<State>()) {
    log::set_log_sink(std::make_shared<const log::LogSink>([state = state_](log::LogLevel level, std::string_view text) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back({level, std::string(text)});
      state->cv.notify_all();
    }));
  }
  ~LogLines() { log::set_log_sink(nullptr); }

  bool wait_for(const std::string& line) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, kBound, [&] { return state_->has(line); });
  }
  bool has(const std::string& line) {
    std::lock_guard lock(state_->mutex);
    return state_->has(line);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<log::LogLevel, std::string>> lines;
    bool has(const std::string& line) const {
      for (auto& [level, text] : lines)
        if (text == line && level == log::LogLevel::debug) return true;
      return false;
    }
  };
  std::shared_ptr<State> state_;
};

// A plain UDP socket on 127.0.0.1.
class RawUdp {
 public:
  RawUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawUdp() { ::close(fd_); }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string receive() {
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  void send_to(uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
};

struct AcceptLoop : Loopback {
  kelo::ManualClock& clock = fresh_clock();
  std::optional<server::Listener> listener;
  std::unique_ptr<LogLines> logs;

  void SetUp() override {
    runtime::set_clock(&clock);
    logs = std::make_unique<LogLines>();
    Loopback::SetUp();
  }
  void TearDown() override {
    Loopback::TearDown();
    logs.reset();
    runtime::set_clock(nullptr);
  }
  void listen() {
    auto o = server::ServerOptions::make({server->id(), "Mac", "macOS"}, std::make_shared<FixedAuth>(server::AuthAccept{}));
    listener.emplace(server::listen(server, std::move(o)));
  }
  void rebind_server(guard::GuardSettings settings) {
    server->close();
    endpoint::EndpointConfig c;
    c.role = endpoint::Role::server;
    c.secretKey = binding::generate_link_key();
    c.bindIps = {asio::ip::make_address("127.0.0.1")};
    c.guard = std::move(settings);
    server = run(endpoint::Endpoint::bind(c));
  }

  // A client Initial that no one will ever answer: a real client dials `proxy`, whose first
  // datagram is taken and sent on to the server from `from`.
  void send_lone_initial(RawUdp& proxy, RawUdp& from) {
    endpoint::AddrInfo via{server->id(), {}, {proxy.address()}};
    asio::co_spawn(
        runtime::runtime().executor(),
        [](std::shared_ptr<endpoint::Endpoint> c, endpoint::AddrInfo to) -> asio::awaitable<void> {
          try {
            co_await c->connect(to);
          } catch (const std::exception&) {
          }
        }(client, via),
        asio::detached);
    std::string initial = proxy.receive();
    ASSERT_GE(initial.size(), 1200u);
    from.send_to(server->port(), initial);
  }

  session::Session dial() { return run(client::dial(client, serverAddr(), test_hello(), {})); }
};

TEST_F(AcceptLoop, HandshakeNotDoneInTenSecondsIsDropped) {
  listen();
  RawUdp proxy, silent;
  send_lone_initial(proxy, silent);
  // The connection is admitted and its handshake deadline is on the clock.
  ASSERT_TRUE(within_bound([&] { return server->guard()->handshakes() == 1 && clock.pending() == 1; }));
  clock.advance(9.9);
  std::string line = "link: handshake from " + silent.address() + " not done in 10 s";
  EXPECT_FALSE(logs->has(line));
  clock.advance(0.1);
  EXPECT_TRUE(logs->wait_for(line));
  EXPECT_TRUE(within_bound([&] { return server->guard()->handshakes() == 0; }));

  // The endpoint still takes connections after it.
  session::Session c = dial();
  EXPECT_TRUE(run(listener->next()));
}

TEST_F(AcceptLoop, NewerConnectionSendsAwayTheOlderPendingOne) {
  guard::GuardSettings settings;
  settings.maxPending = 1;
  rebind_server(settings);
  listen();
  RawUdp proxy, silent;
  send_lone_initial(proxy, silent);
  ASSERT_TRUE(within_bound([&] { return server->guard()->handshakes() == 1 && clock.pending() == 1; }));

  session::Session c = dial();
  auto s = run(listener->next());
  ASSERT_TRUE(s);
  EXPECT_TRUE(logs->wait_for("link: handshake from " + silent.address() + " sent away (the pool was full)"));
  EXPECT_EQ(s->remote_id(), client->id());
}

TEST_F(AcceptLoop, ControllerDrivesTheSessionsMediaSender) {
  listen();
  session::Session c = dial();
  auto s = run(listener->next());
  ASSERT_TRUE(s);
  // The connection's controller works on the session's own cell, which follows the media
  // sender's target.
  auto bound = run(transport::quic::target_of(s->conn()));
  ASSERT_TRUE(bound);
  cc::TargetBitrate cell = *bound;
  EXPECT_EQ(&cell.inner(), &s->inner()->bitrate.inner());
  ASSERT_TRUE(cell.linked());
  uint64_t start = cell.media_bps();
  EXPECT_EQ(start, 3'500'000u);
  EXPECT_EQ(cell.get(), start);

  // A persistent congestion of the connection cuts the media sender's target.
  transport::quic::inject_persistent_congestion(s->conn());
  run(transport::quic::target_of(s->conn()));  // runs after the event on the endpoint thread
  EXPECT_EQ(cell.persistent_congestion(), 1u);
  EXPECT_EQ(cell.own_bps(), 0u);
  // The session's monitor passes it on at its next tick; ticks go on until it has.
  bool cut = false;
  for (int tick = 0; tick < 50 && !cut; ++tick) {
    clock.advance(0.1);
    cut = within_bound([&] { return cell.media_bps() < start; }, std::chrono::seconds(1));
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(cell.get(), cell.media_bps());
}

struct SourceCase {
  const char* name;
  std::optional<std::string> address;
  guard::Source expected;
  guard::Pool pool;
};

guard::Source ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  guard::Source s;
  s.type = guard::Source::Type::Ip4;
  s.bytes[0] = a, s.bytes[1] = b, s.bytes[2] = c, s.bytes[3] = d;
  return s;
}

class IncomingSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(IncomingSource, KeyAndPool) {
  const SourceCase& c = GetParam();
  guard::Guard g;
  std::string id(32, '\x5a');
  std::optional<asio::ip::address> a;
  if (c.address) a = asio::ip::make_address(*c.address);
  auto [source, pool] = server::incoming_source(g, a, kelo::hexEncode(id));
  EXPECT_EQ(source, c.expected);
  EXPECT_EQ(pool, c.pool);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IncomingSource,
    ::testing::Values(SourceCase{"mappedCountsAsIpv4", "::ffff:10.0.0.5", ip4(10, 0, 0, 5), guard::Pool::Direct},
                      SourceCase{"ipv4", "10.0.0.5", ip4(10, 0, 0, 5), guard::Pool::Direct},
                      SourceCase{"loopbackIsExempt", "::ffff:127.0.0.1", guard::Source::none(), guard::Pool::Direct},
                      SourceCase{"relayedByEndpointId", std::nullopt, guard::Source::endpoint(std::string(32, '\x5a')),
                                 guard::Pool::Relayed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kk_link::test

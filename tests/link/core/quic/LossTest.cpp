#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../Run.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/quic/QuicEngine.h"
#include "link/core/wire/Datagram.h"

namespace kk_link::test {
namespace {

using transport::quic::Engine;

std::shared_ptr<Engine> engineOn(bool server, double loss) {
  Engine::Config c;
  c.secretKey = binding::generate_link_key();
  c.server = server;
  c.sockets = {{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true}};
  c.transport.peerBidiStreams = server ? 4 : 0;
  c.lossRate = loss;
  return Engine::start(c);
}

// A stream's bytes arrive whole whatever the path loses, sent in batches of packets, and the
// sender counts the packets it declared lost (its datagrams' and its streams', also of a
// stream closed since).
struct LossCase {
  double loss;
  bool expectLosses;
};

class Losses : public ::testing::TestWithParam<LossCase> {};

TEST_P(Losses, StreamArrivesWholeAndLostPacketsAreCounted) {
  auto server = engineOn(true, GetParam().loss);
  auto client = engineOn(false, GetParam().loss);
  auto c = run(client->connect(server->local_endpoints().front(), server->public_key(), cc::TargetBitrate::make(3'500'000)));
  auto in = run(server->accept());
  ASSERT_TRUE(in.has_value());

  for (int i = 0; i < 100; ++i) c->send_datagram(datagram::frame(7, std::string(1000, char('a' + i % 26))));
  std::string body;
  for (int i = 0; i < (1 << 20); ++i) body.push_back(char(i * 7 + i / 4096));
  auto received = asio::co_spawn(runtime::runtime().executor(), [conn = in->conn]() -> asio::awaitable<std::string> {
    auto st = co_await conn->accept_bi();
    std::string got;
    std::vector<char> buf(1 << 16);
    while (auto n = co_await st->recv->read(std::span<char>(buf.data(), buf.size()))) got.append(buf.data(), *n);
    co_await st->send->finish();
    co_return got;
  }, asio::use_future);
  run([conn = c, &body]() -> asio::awaitable<void> {
    auto st = co_await conn->open_bi();
    co_await st.send->write_all(body);
    co_await st.send->finish();
    co_await st.send->delivered();
    // The peer's end closes the stream on this side: its losses must stay counted.
    std::vector<char> sink(16);
    while (co_await st.recv->read(std::span<char>(sink.data(), sink.size()))) {
    }
  }());
  ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(received.get(), body);
  // A task on the endpoint thread: every packet handled before it has been counted.
  run(transport::quic::target_of(c));
  auto lost = c->counters().packetsLost;
  if (GetParam().expectLosses) EXPECT_GT(lost, 0u);
  else EXPECT_EQ(lost, 0u);
  c->close(session::CloseCode::normal, "");
  client->shutdown();
  server->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Paths, Losses, ::testing::Values(LossCase{0, false}, LossCase{0.2, true}));

// Each datagram travels in a packet of its own, so a lossy path loses datagrams one by one:
// of two sent back to back, often one arrives without the other. Packed into one packet they
// would share every loss, and a parity shard could never stand in for the shard beside it.
TEST(Datagrams, TwoSentTogetherAreLostApart) {
  auto server = engineOn(true, 0);
  auto client = engineOn(false, 0.3);
  auto c = run(client->connect(server->local_endpoints().front(), server->public_key(), cc::TargetBitrate::make(3'500'000)));
  auto in = run(server->accept());
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(run(transport::quic::handshake_of(in->conn)), std::nullopt);

  constexpr int pairs = 200;
  auto arrived = asio::co_spawn(runtime::runtime().executor(), [conn = in->conn]() -> asio::awaitable<std::set<std::string>> {
    std::set<std::string> got;
    while (auto d = co_await conn->read_datagram()) {
      std::string text(d->begin(), d->end());
      if (text == "end") break;
      got.insert(text);
    }
    co_return got;
  }, asio::use_future);
  for (int i = 0; i < pairs; ++i) {
    ASSERT_EQ(c->send_datagram(std::to_string(i) + "a"), std::nullopt);
    ASSERT_EQ(c->send_datagram(std::to_string(i) + "b"), std::nullopt);
  }
  // The end mark may be lost too: it goes again until the reader has it (bounded as a net only).
  for (int tries = 0; tries < 3000 && arrived.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++tries)
    c->send_datagram("end");
  ASSERT_EQ(arrived.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const std::set<std::string> got = arrived.get();
  int alone = 0, both = 0;
  for (int i = 0; i < pairs; ++i) {
    const bool a = got.count(std::to_string(i) + "a") > 0, b = got.count(std::to_string(i) + "b") > 0;
    alone += a != b;
    both += a && b;
  }
  // Independent losses of 30 %: about 84 pairs of 200 arrive half, 98 whole.
  EXPECT_GE(alone, 40) << both << " pairs arrived whole";
  EXPECT_GE(both, 40);
  c->close(session::CloseCode::normal, "");
  client->shutdown();
  server->shutdown();
}

}  // namespace
}  // namespace kk_link::test

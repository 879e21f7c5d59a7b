#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <future>

#include "../Run.h"
#include "link/core/LinkError.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/quic/QuicEngine.h"

namespace kk_link::test {
namespace {

using transport::ConnPtr;
using transport::quic::Engine;
using transport::quic::QuicConnection;

std::shared_ptr<Engine> engineOn(bool server, size_t ioThreads) {
  Engine::Config c;
  c.secretKey = binding::generate_link_key();
  c.server = server;
  c.sockets = {{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true}};
  c.transport.peerBidiStreams = server ? 8 : 0;
  c.ioThreads = ioThreads;
  return Engine::start(c);
}

struct Pair {
  ConnPtr client, server;
};

Pair connect(const std::shared_ptr<Engine>& client, const std::shared_ptr<Engine>& server) {
  auto c = run(client->connect(server->local_endpoints().front(), server->public_key(), cc::TargetBitrate::make(3'500'000)));
  auto in = run(server->accept());
  EXPECT_TRUE(in.has_value());
  EXPECT_EQ(run(transport::quic::handshake_of(in->conn)), std::nullopt);
  return {c, in ? in->conn : nullptr};
}

size_t laneOf(const ConnPtr& c) {
  return static_cast<Engine::Lane&>(std::dynamic_pointer_cast<QuicConnection>(c)->lane()).index;
}

std::string bodyOf(size_t size, int seed) {
  std::string b;
  for (size_t i = 0; i < size; ++i) b.push_back(char(i * 31 + size_t(seed) * 7 + i / 1000));
  return b;
}

asio::awaitable<void> writeAll(std::shared_ptr<transport::SendHalf> send, std::string body) {
  co_await send->write_all(body);
  co_await send->finish();
}

// The client sends `body` on a new stream; the server echoes it; the client gets it back.
std::future<std::string> echo(const Pair& p, std::string body) {
  asio::co_spawn(runtime::runtime().executor(), [s = p.server]() -> asio::awaitable<void> {
    auto st = co_await s->accept_bi();
    if (!st) co_return;
    std::vector<char> buf(1 << 16);
    while (auto n = co_await st->recv->read(std::span<char>(buf.data(), buf.size())))
      co_await st->send->write_all(std::string_view(buf.data(), *n));
    co_await st->send->finish();
  }, asio::detached);
  return asio::co_spawn(runtime::runtime().executor(), [c = p.client, body = std::move(body)]() -> asio::awaitable<std::string> {
    auto st = co_await c->open_bi();
    // The writer runs beside the reader: the echo comes back while the body still goes out.
    // The echo ends only after the body's end reached the server, so the writer is done by then.
    std::shared_ptr<transport::SendHalf> send = std::move(st.send);
    asio::co_spawn(co_await asio::this_coro::executor, writeAll(send, body), asio::detached);
    std::string got;
    std::vector<char> buf(1 << 16);
    while (auto n = co_await st.recv->read(std::span<char>(buf.data(), buf.size()))) got.append(buf.data(), *n);
    co_return got;
  }, asio::use_future);
}

std::string echoed(const Pair& p, const std::string& body) {
  auto f = echo(p, body);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "(hung)";
  return f.get();
}

// New connections go to the lane with the fewest live ones (ties to the first), threads start
// only when a lane gets its first connection, each connection carries its own datagrams and
// stream while all run at once, and a lane whose connection ended is the next one filled.
TEST(Lanes, ConnectionsSpreadOverTheIoThreadsAndEachCarriesItsOwn) {
  auto server = engineOn(true, 3);
  EXPECT_EQ(server->running_lanes(), 1u);
  std::vector<std::shared_ptr<Engine>> clients;
  std::vector<Pair> pairs;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(engineOn(false, 1));
    pairs.push_back(connect(clients.back(), server));
    ASSERT_TRUE(pairs.back().server);
  }
  std::vector<size_t> lanes;
  for (auto& p : pairs) lanes.push_back(laneOf(p.server));
  EXPECT_EQ(lanes, (std::vector<size_t>{0, 1, 2, 0, 1}));
  EXPECT_EQ(server->running_lanes(), 3u);
  // A client endpoint with one connection never starts another thread.
  EXPECT_EQ(clients[0]->running_lanes(), 1u);

  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string tag = "datagram " + std::to_string(i);
    ASSERT_EQ(pairs[i].client->send_datagram(tag), std::nullopt);
    auto got = run(pairs[i].server->read_datagram());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), tag);
  }
  std::vector<std::string> bodies;
  std::vector<std::future<std::string>> replies;
  for (size_t i = 0; i < pairs.size(); ++i) {
    bodies.push_back(bodyOf(300'000 + i * 1000, int(i)));
    replies.push_back(echo(pairs[i], bodies.back()));
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(replies[i].get(), bodies[i]) << "connection " << i;
  }

  pairs[2].client->close(session::CloseCode::normal, "");
  run(pairs[2].server->closed());
  clients.push_back(engineOn(false, 1));
  pairs.push_back(connect(clients.back(), server));
  ASSERT_TRUE(pairs.back().server);
  EXPECT_EQ(laneOf(pairs.back().server), 2u);
  EXPECT_EQ(echoed(pairs.back(), "after"), "after");

  for (auto& c : clients) c->shutdown();
  server->shutdown();
}

// Each lane has a socket of its own on the endpoint's port, and the kernel steers its
// connections' packets there: a busy connection on another lane than the dispatch gets its
// packets without the dispatch (which takes only the few its handshake began with), in both
// directions.
TEST(Lanes, ALanesConnectionsGetTheirPacketsOnItsOwnSocket) {
  auto server = engineOn(true, 2);
  auto client = engineOn(false, 2);
  auto first = connect(client, server);
  auto second = connect(client, server);
  ASSERT_TRUE(second.server);
  ASSERT_EQ(laneOf(second.server), 1u);
  ASSERT_EQ(laneOf(second.client), 1u);
  std::string body = bodyOf(2'000'000, 5);
  EXPECT_EQ(echoed(second, body), body);
  for (const auto& e : {server, client}) {
    auto [taken, passed] = e->lane_arrivals(1);
    EXPECT_GT(taken, 1000u) << (e == server ? "server" : "client");
    EXPECT_LT(passed, 10u) << (e == server ? "server" : "client");
  }
  // The first lane's connection still gets its own from the dispatch.
  EXPECT_EQ(echoed(first, "first"), "first");
  EXPECT_EQ(server->local_endpoints(), std::vector{server->local_endpoints().front()});
  client->shutdown();
  server->shutdown();
}

// Sharing the port among the lanes lets no other endpoint bind it: a second one on the same
// port is refused as before, whether it would share its own or not.
TEST(Lanes, APortTheLanesShareIsRefusedToAnotherEndpoint) {
  auto server = engineOn(true, 2);
  auto client = engineOn(false, 1);
  auto p = connect(client, server);
  ASSERT_TRUE(p.server);
  auto port = server->local_endpoints().front();
  for (size_t threads : {size_t(1), size_t(2)}) {
    Engine::Config c;
    c.secretKey = binding::generate_link_key();
    c.server = true;
    c.sockets = {{port, true}};
    c.ioThreads = threads;
    EXPECT_THROW(Engine::start(c), error::LinkError) << threads << " threads";
  }
  EXPECT_EQ(echoed(p, "still here"), "still here");
  client->shutdown();
  server->shutdown();
}

// A connection that lives on another lane than the dispatch moves to a relayed path when the
// dispatch thread asks (as hole punching does), keeps its lane, and carries on over the relay.
TEST(Lanes, AConnectionOnAnotherLaneMovesToTheRelayAndStays) {
  auto server = engineOn(true, 3);
  auto client = engineOn(false, 2);
  const asio::ip::udp::endpoint serverViaRelay(asio::ip::make_address("100::1"), 1);
  const asio::ip::udp::endpoint clientViaRelay(asio::ip::make_address("100::2"), 1);
  auto relayed = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<Engine> weakServer = server, weakClient = client;
  // A relay hands the packets of a send over as one batch of arrivals, each its own packet.
  auto split = [](const asio::ip::udp::endpoint& from, std::string_view packets, size_t segment) {
    std::vector<Engine::Relayed> batch;
    for (size_t off = 0; off < packets.size(); off += segment)
      batch.push_back({from, std::string(packets.substr(off, segment))});
    return batch;
  };
  transport::quic::RelayHooks toServer;
  toServer.send = [weakServer, clientViaRelay, relayed, split](const asio::ip::udp::endpoint&, std::string_view packets,
                                                              size_t segment) {
    ++*relayed;
    if (auto s = weakServer.lock()) s->deliver_relayed(split(clientViaRelay, packets, segment));
  };
  toServer.url_of = [](const asio::ip::udp::endpoint&) -> std::optional<std::string> { return "relay"; };
  client->set_relay_hooks(toServer);
  transport::quic::RelayHooks toClient;
  toClient.send = [weakClient, serverViaRelay, split](const asio::ip::udp::endpoint&, std::string_view packets,
                                                      size_t segment) {
    if (auto c = weakClient.lock()) c->deliver_relayed(split(serverViaRelay, packets, segment));
  };
  toClient.url_of = toServer.url_of;
  server->set_relay_hooks(toClient);

  auto first = connect(client, server);
  auto second = connect(client, server);
  ASSERT_TRUE(second.server);
  ASSERT_EQ(laneOf(second.client), 1u);
  // A stream answered: the handshake is confirmed on the client, which may move then.
  ASSERT_EQ(echoed(second, "direct"), "direct");

  auto qc = std::dynamic_pointer_cast<QuicConnection>(second.client);
  std::promise<bool> moved;
  asio::post(client->io(), [&] { moved.set_value(qc->migrate(transport::quic::relay_local(), serverViaRelay, true)); });
  ASSERT_TRUE(moved.get_future().get());
  std::string body = bodyOf(200'000, 3);
  EXPECT_EQ(echoed(second, body), body);
  EXPECT_GT(relayed->load(), 0);
  EXPECT_EQ(qc->remote_address(), serverViaRelay);
  EXPECT_EQ(laneOf(second.client), 1u);
  // The connection on the dispatch's own lane still goes direct.
  EXPECT_EQ(echoed(first, "still direct"), "still direct");
  EXPECT_EQ(std::dynamic_pointer_cast<QuicConnection>(first.client)->remote_address(), server->local_endpoints().front());

  client->shutdown();
  server->shutdown();
}

}  // namespace
}  // namespace kk_link::test

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <sstream>

#include "../Child.h"
#include "../GoPeer.h"
#include "../LoopbackFixture.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/wire/Datagram.h"
#include "link/core/wire/Framing.h"

using namespace kk_link;
using test::run;

namespace {

using test::goPeer;

struct Interop : test::Loopback {
  void SetUp() override {
    if (goPeer().empty()) GTEST_SKIP() << "the Go QUIC peer cannot be built here";
    test::Loopback::SetUp();
  }
};

}  // namespace

TEST_F(Interop, OurClientAgainstTheGoServer) {
  test::Child peer({goPeer(), "server"});
  std::istringstream words(peer.line());
  std::string word, id, addr;
  words >> word >> id >> addr;
  ASSERT_EQ(word, "listening");
  auto conn = run(client->connect(endpoint::AddrInfo{id, {}, {addr}}));
  EXPECT_EQ(conn->remote_id(), id);
  auto stream = run(conn->open_bi());
  kelo::Json hello = {{"t", "hello"}, {"v", 1}};
  run(framing::write_frame(*stream.send, hello, framing::kControlLimit));
  EXPECT_EQ(*run(framing::read_frame(*stream.recv, framing::kControlLimit)), hello);
  run(stream.send->finish());
  EXPECT_FALSE(run(framing::read_frame(*stream.recv, framing::kControlLimit)));

  datagram::Counters counters;
  for (int i = 0; i < 5; ++i) {
    std::string d = datagram::frame(7, "ping " + std::to_string(i));
    datagram::send_raw(*conn, counters, d);
    EXPECT_EQ(*run(conn->read_datagram()), d);
  }
  conn->close(session::CloseCode::shuttingDown, "interop");
  EXPECT_EQ(peer.line(), "peer " + client->id());
  EXPECT_EQ(peer.line(), "closed");
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(Interop, TheGoClientAgainstOurServer) {
  auto addr = serverAddr();
  test::Child peer({goPeer(), "client", addr.id, addr.direct.front()});
  auto in = run(server->accept());
  ASSERT_TRUE(in);
  auto conn = in->conn;
  ASSERT_EQ(run(transport::quic::handshake_of(conn)), std::nullopt);
  auto ex = runtime::runtime().executor();
  asio::co_spawn(ex, [conn]() -> asio::awaitable<void> {
    while (auto d = co_await conn->read_datagram()) conn->send_datagram(*d);
  }, asio::detached);
  asio::co_spawn(ex, [conn]() -> asio::awaitable<void> {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    while (auto frame = co_await framing::read_frame(*s->recv, framing::kControlLimit))
      co_await framing::write_frame(*s->send, *frame, framing::kControlLimit);
    co_await s->send->finish();
  }, asio::detached);
  EXPECT_EQ(peer.line(), "ok");
  EXPECT_EQ(peer.wait(), 0);
  auto info = run(conn->closed()).info(conn->recorded_close());
  EXPECT_EQ(info.describe(), "normal by peer: interop done");
  EXPECT_EQ(conn->remote_id().size(), 64u);
}

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <pthread.h>
#include <string>
#include <vector>

#include "../Run.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/quic/QuicConnection.h"
#include "link/core/quic/QuicEngine.h"

namespace kk_link::test {
namespace {

using transport::ConnPtr;
using transport::quic::Engine;

std::shared_ptr<Engine> engineOn(bool server) {
  Engine::Config c;
  c.secretKey = binding::generate_link_key();
  c.server = server;
  c.sockets = {{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true}};
  return Engine::start(c);
}

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Reads `count` datagrams on `conn`, noting the thread each read resumed on; with `answer`, sends
// each one back, and with `first`, sends it before the first read.
std::future<std::vector<std::string>> reader(ConnPtr conn, int count, bool answer, std::string first = "") {
  std::future<std::vector<std::string>> f;
  // Started under an adoption, so that the reader has reached its first wait when this returns.
  runtime::adopt([&] {
    f = asio::co_spawn(runtime::runtime().executor(), [=]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> threads;
      for (int i = 0; i < count; ++i) {
        auto d = co_await conn->read_datagram();
        if (!d) break;
        threads.push_back(threadName());
        if (answer) conn->send_datagram(std::string(d->begin(), d->end()));
      }
      co_return threads;
    }, asio::use_future);
  });
  if (!first.empty()) conn->send_datagram(first);
  return f;
}

// The I/O thread that takes a datagram runs its reader's next step: the reader needs no worker
// woken, and what it sends in answer leaves with the acknowledgements of that batch. Each
// datagram here is sent only once the answer to the last came back, which leaves only after
// the reader's step: each reader waits already when its datagram comes.
TEST(AdoptedReader, TheIoThreadThatTakesADatagramRunsItsReader) {
  auto server = engineOn(true), client = engineOn(false);
  auto c = run(client->connect(server->local_endpoints().front(), server->public_key(), cc::TargetBitrate::make(3'500'000)));
  auto in = run(server->accept());
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(run(transport::quic::handshake_of(in->conn)), std::nullopt);
  constexpr int kRounds = 20;
  auto echo = reader(in->conn, kRounds, true);
  auto pings = reader(c, kRounds, true, "ping");
  ASSERT_EQ(pings.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(echo.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pings.get(), std::vector<std::string>(kRounds, "kk-link-io"));
  EXPECT_EQ(echo.get(), std::vector<std::string>(kRounds, "kk-link-io"));
  client->shutdown();
  server->shutdown();
}

}  // namespace
}  // namespace kk_link::test

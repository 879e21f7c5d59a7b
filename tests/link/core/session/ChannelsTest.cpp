#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "../LoopbackFixture.h"
#include "link/core/wire/Datagram.h"
#include "link/core/LinkError.h"
#include "link/core/session/Snapshot.h"

using namespace kk_link;
using test::Loopback;
using test::run;

namespace {

// The receiving side's datagram reader: media headers would go to the engine, the rest to the
// channel queues. Ends when the connection's datagrams end.
std::future<void> startReader(transport::ConnPtr conn, datagram::Mux& mux) {
  return asio::co_spawn(
      runtime::runtime().executor(),
      [conn, &mux]() -> asio::awaitable<void> {
        while (auto d = co_await conn->read_datagram()) {
          if (!d->empty() && datagram::is_media_header(uint8_t((*d)[0]))) {
            mux.counters().received++;
            continue;
          }
          mux.deliver(std::move(*d));
        }
        mux.close();
      },
      asio::use_future);
}

}  // namespace

TEST_F(Loopback, SlowChannelLosesOnlyItsOwnNewerDatagrams) {
  auto [c, in] = connectPair();
  datagram::Mux mux;
  auto reader = startReader(in.conn, mux);
  datagram::Counters sent;
  for (int i = 0; i < 3000; ++i) datagram::send_raw(*c, sent, datagram::frame(7, "slow " + std::to_string(i)));
  for (int i = 0; i < 100; ++i) datagram::send_raw(*c, sent, datagram::frame(8, "fast " + std::to_string(i)));
  datagram::send_raw(*c, sent, datagram::frame(1, "video"));
  datagram::send_raw(*c, sent, datagram::frame(9, "marker"));
  EXPECT_EQ(sent.sent, 3102u);
  EXPECT_EQ(sent.drops, 0u);

  // Loopback keeps the order, so once the marker is in, everything before it is too.
  EXPECT_EQ(*run(mux.recv(9)), datagram::frame(9, "marker"));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(*run(mux.recv(8)), datagram::frame(8, "fast " + std::to_string(i)));
  EXPECT_EQ(mux.queued(7), datagram::kQueueDepth);
  EXPECT_EQ(mux.counters().received, 3102u);
  EXPECT_EQ(mux.counters().drops, 3000u - datagram::kQueueDepth);
  for (size_t i = 0; i < datagram::kQueueDepth; ++i)
    ASSERT_EQ(*run(mux.recv(7)), datagram::frame(7, "slow " + std::to_string(i)));

  auto snap = stats::take_snapshot(*in.conn, mux.counters(), stats::RttWindow(), path::Iface::wired, {}, {});
  EXPECT_EQ(snap.path, path::PathKind::lan);
  EXPECT_EQ(snap.remote, client->addr_info().direct.front());
  EXPECT_EQ(snap.datagramsReceived, 3102u);
  EXPECT_EQ(snap.datagramDrops, 3000u - datagram::kQueueDepth);
  EXPECT_GT(snap.bytesReceived, 3102u * 6);
  EXPECT_EQ(stats::StatsSnapshot::from_message(snap.to_message()), snap);

  c->close(session::CloseCode::normal, "");
  reader.get();
  EXPECT_FALSE(run(mux.recv(7)));
}

TEST_F(Loopback, DatagramLimitsOnQuic) {
  auto [c, in] = connectPair();
  datagram::Counters counters;
  // Path MTU discovery may raise the limit while the test runs, never past one packet.
  size_t max = c->max_datagram_size();
  ASSERT_GE(max, 1100u);
  datagram::send_raw(*c, counters, datagram::frame(3, std::string(max - 1, 'x')));
  try {
    datagram::send_raw(*c, counters, datagram::frame(3, std::string(1499, 'x')));
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Datagram);
    EXPECT_EQ(e.message().rfind("datagram of 1500 bytes is over ", 0), 0u) << e.message();
  }
  EXPECT_EQ(counters.sent, 1u);
  EXPECT_EQ(counters.drops, 1u);
  auto got = run(in.conn->read_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), max);
  in.conn->close(session::CloseCode::normal, "");
  run(c->closed());
  EXPECT_TRUE(c->send_datagram("\x11x").has_value());
  EXPECT_FALSE(run(c->read_datagram()));
}

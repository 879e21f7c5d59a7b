#include <gtest/gtest.h>

#include "../Run.h"
#include "link/core/wire/Datagram.h"
#include "link/core/LinkError.h"

using namespace kk_link;
using namespace kk_link::datagram;

namespace {

// A connection that only sends datagrams, with a settable room and refusal.
struct DatagramConn : transport::Conn {
  size_t room = 1 << 20;
  std::optional<std::string> refuse;
  std::vector<std::string> sent;
  asio::awaitable<transport::Stream> open_bi() override { throw error::closed("no streams"); }
  asio::awaitable<std::optional<transport::Stream>> accept_bi() override { co_return std::nullopt; }
  std::optional<std::string> send_datagram(std::string_view d) override {
    if (refuse) return refuse;
    sent.emplace_back(d);
    return std::nullopt;
  }
  asio::awaitable<std::optional<transport::Bytes>> read_datagram() override { co_return std::nullopt; }
  size_t max_datagram_size() const override { return 1200; }
  size_t datagram_send_room() const override { return room; }
  std::optional<std::chrono::nanoseconds> rtt() const override { return std::nullopt; }
  path::PathInfo path(const std::set<std::string>&) const override { return {}; }
  std::string remote_id() const override { return ""; }
  void close(session::CloseCode, std::string_view) override {}
  asio::awaitable<transport::Ended> closed() override { co_return transport::Ended{}; }
  bool is_closed() const override { return false; }
  transport::ConnCounters counters() const override { return {}; }
  std::optional<session::CloseInfo> recorded_close() const override { return std::nullopt; }
};

std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Datagram, ChannelsAndHeaders) {
  EXPECT_EQ(errorText([] { check_channel(0); }), "invalid argument: datagram channel 0 is not 1\u202615");
  EXPECT_EQ(errorText([] { check_channel(16); }), "invalid argument: datagram channel 16 is not 1\u202615");
  EXPECT_EQ(uint8_t(frame(15, "x")[0]), 0xF1);
  DatagramConn conn;
  Counters c;
  for (std::string bad : {std::string(), std::string("\x01"), std::string("\x10"), std::string("\x12"),
                          std::string("\x0F")})
    EXPECT_EQ(errorText([&] { send_raw(conn, c, bad); }), "invalid argument: datagram header is not channel << 4 | 1");
  EXPECT_EQ(c.drops + c.sent, 0u);
  send_raw(conn, c, "\x11x");
  send_raw(conn, c, "\xF1x");
  EXPECT_EQ(c.sent, 2u);
  EXPECT_THROW(send(conn, c, 16, "x"), error::LinkError);
  EXPECT_THROW(send(conn, c, 0, "x"), error::LinkError);
  send(conn, c, 15, "y");
  EXPECT_EQ(conn.sent.back(), "\xF1y");
  EXPECT_EQ(c.sent, 3u);
  EXPECT_EQ(c.drops, 0u);
}

TEST(Datagram, RoomAndRefusalCountDrops) {
  DatagramConn conn;
  Counters c;
  conn.room = 3;
  send_raw(conn, c, "\x21" "abcd");
  EXPECT_EQ(c.drops, 1u);
  EXPECT_EQ(c.sent, 1u);
  conn.refuse = "datagram of 1201 bytes is over 1200";
  EXPECT_EQ(errorText([&] { send_raw(conn, c, "\x21" "a"); }), "datagram: datagram of 1201 bytes is over 1200");
  EXPECT_EQ(c.drops, 2u);
}

TEST(Mux, RoutesDropsAndCounts) {
  Mux mux;
  mux.deliver("\x61hello");
  EXPECT_EQ(mux.queued(6), 1u);
  for (std::string bad : {std::string("\x01x"), std::string("\x62x"), std::string()}) mux.deliver(bad);
  EXPECT_EQ(mux.counters().received, 4u);
  EXPECT_EQ(mux.counters().drops, 3u);
  EXPECT_EQ(*test::run(mux.recv(6)), "\x61hello");
}

TEST(Mux, SlowReaderLosesOnlyItsOwnNewerDatagrams) {
  Mux mux;
  for (int i = 0; i < 2049; ++i) mux.deliver("\x71" + std::to_string(i));
  for (int i = 0; i < 10; ++i) mux.deliver("\x81" + std::to_string(i));
  EXPECT_EQ(mux.counters().drops, 1u);
  EXPECT_EQ(mux.queued(7), 2048u);
  EXPECT_EQ(mux.queued(8), 10u);
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(*test::run(mux.recv(7)), "\x71" + std::to_string(i));
  EXPECT_EQ(*test::run(mux.recv(8)), "\x81" "0");
}

TEST(Mux, CloseDeliversWhatIsQueuedThenTheEnd) {
  Mux mux;
  mux.deliver("\x91" "a");
  mux.close();
  mux.deliver("\x91" "b");
  EXPECT_EQ(mux.counters().drops, 1u);
  EXPECT_EQ(*test::run(mux.recv(9)), "\x91" "a");
  EXPECT_FALSE(test::run(mux.recv(9)));
  EXPECT_FALSE(test::run(mux.recv(3)));
}

TEST(Mux, WaitingReaderIsWoken) {
  Mux mux;
  auto fut = asio::co_spawn(runtime::runtime().executor(), mux.recv(10), asio::use_future);
  mux.deliver("\xA1z");
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(*fut.get(), "\xA1z");
}

#include "link/core/rtc/Sctp.h"

#include <gtest/gtest.h>

#include <functional>

#include "link/core/rtc/RtcTime.h"

namespace kk_link::rtc {
namespace {

using Kind = Sctp::Event::Kind;

struct Wire {
  test::RtcTime time;
  Sctp a{Sctp::Settings{}};
  Sctp b{Sctp::Settings{}};
  std::deque<Sctp::Event> a_events, b_events;
  std::function<bool(const Bytes&)> drop;

  void pump(double seconds) {
    for (double spent = 0; spent <= seconds; spent += 0.005) {
      for (int i = 0; i < 20; ++i) {
        auto pa = a.take_packets();
        auto pb = b.take_packets();
        if (pa.empty() && pb.empty()) break;
        for (auto& p : pa)
          if (!drop || !drop(p)) b.handle_packet(p);
        for (auto& p : pb) a.handle_packet(p);
      }
      for (auto& e : a.take_events()) a_events.push_back(std::move(e));
      for (auto& e : b.take_events()) b_events.push_back(std::move(e));
      time.advance(0.005);
      a.advance_time(time.now());
      b.advance_time(time.now());
    }
  }
  void open() {
    a.connect();
    b.connect();
    pump(0.2);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    a_events.clear();
    b_events.clear();
  }
  std::vector<Bytes> messages(std::deque<Sctp::Event>& events, uint16_t stream) {
    std::vector<Bytes> out;
    for (auto& e : events)
      if (e.kind == Kind::message && e.stream == stream) out.push_back(e.data);
    return out;
  }
};

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

TEST(SctpTest, CarriesOrderedMessagesUpToTheLargestSizeWhole) {
  Wire w;
  w.open();
  w.a.set_max_send(262144);
  std::vector<Bytes> sent;
  for (size_t size : {1, 1163, 1164, 65536, 262144}) sent.push_back(pattern(size, uint8_t(size)));
  for (auto& m : sent) ASSERT_EQ(w.a.send(2, 53, m, {}), Sctp::SendResult::taken);
  w.pump(0.5);
  EXPECT_TRUE(w.messages(w.b_events, 2) == sent);
  for (auto& p : w.a.take_packets()) EXPECT_LE(p.size(), Sctp::kPathMtu);
  EXPECT_EQ(w.a.buffered_amount(2), 0u);
}

TEST(SctpTest, RefusesAMessageLargerThanThePeerTakes) {
  Wire w;
  w.open();
  EXPECT_EQ(w.a.send(0, 53, pattern(65537, 1), {}), Sctp::SendResult::error);
  EXPECT_EQ(w.a.send(0, 53, pattern(65536, 1), {}), Sctp::SendResult::taken);
}

TEST(SctpTest, ReliableMessagesSurviveLossAndUnreliableOnesAreNotSentAgain) {
  Wire w;
  w.open();
  int n = 0;
  w.drop = [&](const Bytes&) { return ++n % 3 == 0; };
  std::vector<Bytes> reliable;
  for (int i = 0; i < 30; ++i) {
    reliable.push_back(pattern(500, uint8_t(i)));
    w.a.send(0, 53, reliable.back(), {});
    w.a.send(1, 53, pattern(500, uint8_t(i)), {false, 0});
  }
  w.pump(3);
  EXPECT_TRUE(w.messages(w.b_events, 0) == reliable) << w.messages(w.b_events, 0).size();
  size_t unreliable = w.messages(w.b_events, 1).size();
  EXPECT_LT(unreliable, 30u);
  EXPECT_GT(unreliable, 5u);
}

TEST(SctpTest, AResetStreamReachesThePeer) {
  Wire w;
  w.open();
  w.a.send(4, 51, view(std::string("last")), {});
  w.a.reset_stream(4);
  w.pump(0.3);
  ASSERT_EQ(w.messages(w.b_events, 4).size(), 1u);
  bool reset = false;
  for (auto& e : w.b_events) reset |= e.kind == Kind::stream_reset && e.stream == 4;
  EXPECT_TRUE(reset);
}

TEST(SctpTest, ShutdownClosesBothEnds) {
  Wire w;
  w.open();
  w.a.close();
  w.pump(0.5);
  EXPECT_TRUE(w.a.closed());
  EXPECT_TRUE(w.b.closed());
}

TEST(SctpTest, BufferedAmountLowFiresWhenTheQueueDrainsPastTheThreshold) {
  Sctp::Settings small;
  small.buffer_size = 65536;
  test::RtcTime time;
  Sctp a(small), b(small);
  a.set_low_threshold(0, 1000);
  a.connect();
  b.connect();
  std::deque<Sctp::Event> events;
  size_t taken = 0;
  bool refused = false;
  for (int step = 0; step < 400; ++step) {
    while (!refused && taken < 200) {
      auto r = a.send(0, 53, pattern(1000, 1), {});
      if (r == Sctp::SendResult::not_ready) refused = true;
      else ++taken;
    }
    for (int i = 0; i < 20; ++i) {
      auto pa = a.take_packets();
      auto pb = b.take_packets();
      if (pa.empty() && pb.empty()) break;
      for (auto& p : pa) b.handle_packet(p);
      for (auto& p : pb) a.handle_packet(p);
    }
    for (auto& e : a.take_events()) events.push_back(e);
    b.take_events();
    time.advance(0.005);
    a.advance_time(time.now());
    b.advance_time(time.now());
  }
  EXPECT_TRUE(refused);
  bool low = false;
  for (auto& e : events) low |= e.kind == Kind::buffered_low && e.stream == 0;
  EXPECT_TRUE(low);
  EXPECT_EQ(a.buffered_amount(0), 0u);
}

}  // namespace
}  // namespace kk_link::rtc

#include "server/host/http/FDTransport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kelo {
namespace {

class FDTransportTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  void TearDown() override {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void closePeer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST_F(FDTransportTest, ReceivesAtMostTheAskedCountAndEmptyAtTheEnd) {
  FDTransport transport(fds[0]);
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  EXPECT_EQ(transport.receive(3), "hel");
  EXPECT_EQ(transport.receive(100), "lo");
  closePeer();
  EXPECT_EQ(transport.receive(100), "");
}

TEST_F(FDTransportTest, SendsEverythingAndFailsOnceThePeerIsGone) {
  FDTransport transport(fds[0]);
  EXPECT_TRUE(transport.send(""));
  EXPECT_TRUE(transport.send("abc"));
  char buffer[3];
  ASSERT_EQ(::read(fds[1], buffer, 3), 3);
  closePeer();
  EXPECT_FALSE(transport.send("more"));
}

TEST_F(FDTransportTest, SendsAHeadAndItsRestInOrderThroughPartialWrites) {
  FDTransport transport(fds[0]);
  // A small send buffer makes the kernel take the reply in many pieces, some of them ending
  // inside the head.
  int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  struct Case {
    std::string head, rest;
  };
  std::vector<Case> cases{{"HEAD", ""}, {std::string(20'000, 'h'), "x"}, {"H\r\n\r\n", std::string(1 << 20, 'r')}};
  for (auto& c : cases) {
    std::string received;
    std::thread reader([&] {
      char buffer[1000];
      while (received.size() < c.head.size() + c.rest.size()) {
        ssize_t n = ::read(fds[1], buffer, sizeof buffer);
        if (n <= 0) return;
        received.append(buffer, static_cast<size_t>(n));
      }
    });
    EXPECT_TRUE(transport.sendTogether(c.head, c.rest));
    reader.join();
    EXPECT_TRUE(received == c.head + c.rest) << c.head.size() << " + " << c.rest.size();
  }
  closePeer();
  EXPECT_FALSE(transport.sendTogether("head", "rest"));
}

TEST_F(FDTransportTest, HungUpWithoutWaiting) {
  FDTransport transport(fds[0]);
  EXPECT_FALSE(transport.hungUp());
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // A waiting byte is not an end.
  EXPECT_FALSE(transport.hungUp());
  EXPECT_EQ(transport.receive(1), "x");
  closePeer();
  EXPECT_TRUE(transport.hungUp());
}

TEST_F(FDTransportTest, CloseIsIdempotent) {
  FDTransport transport(fds[0]);
  transport.close();
  transport.close();
  // The descriptor is gone, so the peer sees the end.
  char byte;
  EXPECT_EQ(::read(fds[1], &byte, 1), 0);
}

}  // namespace
}  // namespace kelo

#include "server/host/http/FDTransport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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

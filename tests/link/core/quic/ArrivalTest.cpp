#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../LoopbackFixture.h"

namespace kk_link::test {
namespace {

// Datagrams that are no QUIC packet at all reach the listening socket before a real client's:
// they are dropped, and the client still gets its connection.
TEST_F(Loopback, DatagramsThatAreNoPacketAreDropped) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server->port());
  for (std::string datagram : {std::string(), std::string(1, '\x40'), std::string(1200, '\xc3')})
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(datagram.size()));
  close(fd);
  auto [conn, incoming] = connectPair();
  EXPECT_TRUE(conn);
}

}  // namespace
}  // namespace kk_link::test

#include "server/portmap/SystemPortMapNetwork.h"

#include "base/async/Clock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace kelo {
namespace {

using PortMap::URL;

TEST(SystemPortMapNetwork, ReadsHTTPResponses) {
  struct Case {
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort", 200, "short"},
      {"HTTP/1.1  500  Internal\r\n\r\n", 500, ""},
      {"HTTP/1.0 +204 x\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       200, "abcdefghijklmnopqrstuvwxyz"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3;name=x\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: 1\r\n\r\n",
       200, "abcde"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n9\r\nde\r\n", 200, "abc"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nde\r\n", 200, "abc"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n \t2 \r\nab\r\n-1\r\nx\r\n", 200, "ab"},
      {"HTTP/1.1 200 OK\r\n\r\n\xff", 200, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto response = SystemPortMapNetwork::parseHTTPResponse(c.bytes);
    EXPECT_EQ(response.status, c.status) << c.bytes;
    EXPECT_EQ(response.body, c.body) << c.bytes;
  }
  struct Bad {
    const char* bytes;
    const char* error;
  } bad[] = {
      {"HTTP/1.1 200 OK\r\nServer: cut", "no HTTP header"},
      {"HTTP/1.1\r\n\r\n", "not an HTTP response"},
      {"ICY 200 OK\r\n\r\n", "not an HTTP response"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "not an HTTP response"},
  };
  for (const auto& b : bad) {
    try {
      SystemPortMapNetwork::parseHTTPResponse(b.bytes);
      ADD_FAILURE() << b.bytes;
    } catch (const PortMapNetworkError& error) {
      EXPECT_STREQ(error.what(), b.error);
    }
  }
}

TEST(SystemPortMapNetwork, DefaultGatewayHasTheLowestMetric) {
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string table;
    std::optional<std::string> gateway;
  } cases[] = {
      {std::string(header) + "eth0\t00000000\t0100090A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                             "eth0\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "10.9.0.1"},
      {std::string(header) + "eth0\t00000000\t0100090A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                             "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {std::string(header) + "eth0\t00000000\t0100090A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {std::string(header) + "eth0\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {std::string(header), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemPortMapNetwork::defaultGateway(c.table), c.gateway) << c.table;
}

TEST(SystemPortMapNetwork, RequestTargetIsThePathAsWritten) {
  struct Case {
    const char* url;
    std::optional<std::string> target;
  } cases[] = {
      {"http://10.9.0.1", "/"},
      {"http://10.9.0.1:5000/ctl/IPConn?a=%20b", "/ctl/IPConn?a=%20b"},
      {"http://10.9.0.1/ctl%0D%0AX:%201", "/ctl%0D%0AX:%201"},
      {"http://10.9.0.1/ctl\r\nX: 1", std::nullopt},
      {"http://10.9.0.1/a b", std::nullopt},
      {"http://10.9.0.1/a\tb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemPortMapNetwork::requestTarget(*URL::parse(c.url)), c.target) << c.url;
}

std::string httpError(SystemPortMapNetwork& net, const std::string& url) {
  try {
    net.http(*URL::parse(url), "GET", {}, std::nullopt, 1, nullptr);
  } catch (const PortMapNetworkError& error) {
    return error.what();
  }
  return "no error";
}

TEST(SystemPortMapNetwork, RefusesURLsThatAreNoRouterBeforeAnySocket) {
  SystemPortMapNetwork net;
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://router.local/d.xml", "not an http://<IPv4> URL: http://router.local/d.xml"},
      {"https://10.9.0.1/d.xml", "not an http://<IPv4> URL: https://10.9.0.1/d.xml"},
      {"http:/d.xml", "not an http://<IPv4> URL: http:/d.xml"},
      {"http://10.9.0.1/a\r\nX: 1", "not an http://<IPv4> URL: http://10.9.0.1/a\r\nX: 1"},
      {"http://127.0.0.1:5000/d.xml", "not a router address: http://127.0.0.1:5000/d.xml"},
      {"http://169.254.1.1/d.xml", "not a router address: http://169.254.1.1/d.xml"},
      {"http://0.0.0.0/d.xml", "not a router address: http://0.0.0.0/d.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpError(net, c.url), c.error) << c.url;
}

// Loopback stands in for the router here.
class LoopbackNetwork : public SystemPortMapNetwork {
 protected:
  bool refusedHost(const std::string&) override { return false; }
};

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener(int type) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (type == SOCK_STREAM) ::listen(fd, 4);
  }
  ~Listener() { ::close(fd); }
};

TEST(SystemPortMapNetwork, HTTPExchangeOverLoopback) {
  Listener server(SOCK_STREAM);
  std::string request;
  std::thread router([&] {
    int connection = ::accept(server.fd, nullptr, nullptr);
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos || request.size() < request.find("\r\n\r\n") + 4 + 3) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Several segments, joined before they are read.
    for (const char* part : {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n0\r\n\r\n"}) {
      ::send(connection, part, std::strlen(part), MSG_NOSIGNAL);
      ::usleep(2000);
    }
    ::close(connection);
  });
  LoopbackNetwork net;
  auto url = *URL::parse("http://127.0.0.1:" + std::to_string(server.port) + "/ctl%0D%0AX:%201");
  auto response = net.http(url, "POST", {{"SOAPAction", "\"x#y\""}}, std::string("abc"), 5, nullptr);
  router.join();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(request, "POST /ctl%0D%0AX:%201 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                         "\r\nConnection: close\r\nUser-Agent: KeloDesk portmap\r\nSOAPAction: \"x#y\"\r\n"
                         "Content-Length: 3\r\n\r\nabc");
}

TEST(SystemPortMapNetwork, HTTPConnectRefused) {
  uint16_t port;
  {
    Listener closed(SOCK_STREAM);
    port = closed.port;
  }
  LoopbackNetwork net;
  EXPECT_EQ(httpError(net, "http://127.0.0.1:" + std::to_string(port) + "/"), "connect 127.0.0.1: Connection refused");
}

TEST(SystemPortMapNetwork, UDPTakesOnlyAnAcceptedAnswerFromTheRouter) {
  Listener router(SOCK_DGRAM);
  Listener stranger(SOCK_DGRAM);
  std::thread answer([&] {
    char buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ::recvfrom(router.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    ::sendto(stranger.fd, "good", 4, 0, reinterpret_cast<sockaddr*>(&from), length);
    ::sendto(router.fd, "bad", 3, 0, reinterpret_cast<sockaddr*>(&from), length);
    ::sendto(router.fd, "good", 4, 0, reinterpret_cast<sockaddr*>(&from), length);
  });
  SystemPortMapNetwork net;
  auto got = net.udp("127.0.0.1", router.port, {1, 2}, {5.0},
                     [](const PortMap::Bytes& data) { return data.size() == 4; }, nullptr);
  answer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "good");
  EXPECT_FALSE(net.udp("router", router.port, {1}, {5.0}, [](const PortMap::Bytes&) { return true; }, nullptr));
}

TEST(SystemPortMapNetwork, UDPWithoutAnswerSendsOncePerTimeout) {
  Listener router(SOCK_DGRAM);
  SystemPortMapNetwork net;
  double start = Clock::real().now();
  auto got = net.udp("127.0.0.1", router.port, {7}, {0.05, 0.1, 0.2}, [](const PortMap::Bytes&) { return true; }, nullptr);
  double elapsed = Clock::real().now() - start;
  EXPECT_FALSE(got);
  EXPECT_GE(elapsed, 0.33);  // each wait is cut to whole milliseconds
  int received = 0;
  char buffer[16];
  while (::recv(router.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++received;
  EXPECT_EQ(received, 3);
}

TEST(SystemPortMapNetwork, SSDPEndsSoonAfterThePreferredSender) {
  Listener gateway(SOCK_DGRAM);
  std::thread answer([&] {
    char buffer[512];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ::recvfrom(gateway.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    ::sendto(gateway.fd, "HTTP/1.1 200 OK\r\n\r\n", 19, 0, reinterpret_cast<sockaddr*>(&from), length);
  });
  SystemPortMapNetwork net;
  double start = Clock::real().now();
  auto answers = net.ssdp({{"127.0.0.1", gateway.port, {'M'}}, {"no host", 1900, {'M'}}}, 10, std::nullopt,
                          std::string("127.0.0.1"), nullptr);
  double elapsed = Clock::real().now() - start;
  answer.join();
  EXPECT_EQ(answers, (std::vector<PortMapNetwork::Answer>{{"127.0.0.1", "HTTP/1.1 200 OK\r\n\r\n"}}));
  EXPECT_LT(elapsed, 5.0);
}

TEST(SystemPortMapNetwork, SSDPWithoutAnswersSendsEveryRequestTwice) {
  Listener silent(SOCK_DGRAM);
  SystemPortMapNetwork net;
  double start = Clock::real().now();
  auto answers = net.ssdp({{"127.0.0.1", silent.port, {'A'}}, {"127.0.0.1", silent.port, {'B'}}}, 0.3, std::nullopt,
                          std::string("127.0.0.1"), nullptr);
  double elapsed = Clock::real().now() - start;
  EXPECT_TRUE(answers.empty());
  EXPECT_GE(elapsed, 0.28);
  std::string received;
  char buffer[16];
  ssize_t n;
  while ((n = ::recv(silent.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) received.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(received, "ABAB");
}

TEST(SystemPortMapNetwork, LocalAddressTowardsAHost) {
  SystemPortMapNetwork net;
  EXPECT_EQ(net.localAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(net.localAddress("gateway"), std::nullopt);
}

}  // namespace
}  // namespace kelo

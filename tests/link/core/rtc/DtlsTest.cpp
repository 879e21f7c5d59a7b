#include "link/core/rtc/Dtls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace kk_link::rtc {
namespace {

struct Pair {
  std::shared_ptr<const Certificate> client_cert = Certificate::generate();
  std::shared_ptr<const Certificate> server_cert = Certificate::generate();
  Dtls client;
  Dtls server;
  size_t largest = 0;

  explicit Pair(Bytes client_expects = {}, Bytes server_expects = {})
      : client(client_cert, DtlsRole::client,
               client_expects.empty() ? server_cert->fingerprint() : client_expects),
        server(server_cert, DtlsRole::server,
               server_expects.empty() ? client_cert->fingerprint() : server_expects) {}

  // Moves datagrams both ways until neither side has more; `drop` may eat some.
  void shuttle(const std::function<bool(bool from_client, const Bytes&)>& drop = {}) {
    for (int round = 0; round < 50; ++round) {
      auto a = client.take_datagrams();
      auto b = server.take_datagrams();
      if (a.empty() && b.empty()) return;
      for (auto& d : a) {
        largest = std::max(largest, d.size());
        if (!drop || !drop(true, d)) server.handle_datagram(d);
      }
      for (auto& d : b) {
        largest = std::max(largest, d.size());
        if (!drop || !drop(false, d)) client.handle_datagram(d);
      }
    }
  }
};

TEST(DtlsTest, HandshakesAndCarriesRecordsBothWays) {
  Pair p;
  p.client.start();
  p.shuttle();
  ASSERT_TRUE(p.client.connected());
  ASSERT_TRUE(p.server.connected());
  EXPECT_LE(p.largest, size_t(Dtls::kMtu));
  Bytes big(1163, 0x5A);
  ASSERT_TRUE(p.client.send(big));
  ASSERT_TRUE(p.server.send(view(std::string("pong"))));
  auto to_server = p.client.take_datagrams();
  ASSERT_EQ(to_server.size(), 1u);
  EXPECT_LE(to_server[0].size(), size_t(Dtls::kMtu));
  p.server.handle_datagram(to_server[0]);
  p.shuttle();
  auto got = p.server.take_received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], big);
  auto back = p.client.take_received();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(std::string(back[0].begin(), back[0].end()), "pong");
}

TEST(DtlsTest, APeerWhoseCertificateDoesNotMatchItsFingerprintIsRefused) {
  auto stranger = Certificate::generate();
  for (bool client_checks : {true, false}) {
    SCOPED_TRACE(client_checks ? "client finds the mismatch" : "server finds the mismatch");
    Pair p(client_checks ? stranger->fingerprint() : Bytes{}, client_checks ? Bytes{} : stranger->fingerprint());
    p.client.start();
    p.shuttle();
    Dtls& checker = client_checks ? p.client : p.server;
    ASSERT_TRUE(checker.failure());
    EXPECT_EQ(*checker.failure(), Dtls::kFingerprintMismatch);
    EXPECT_FALSE(checker.connected());
    EXPECT_FALSE(checker.send(view(std::string("x"))));
    EXPECT_TRUE(p.client.take_received().empty());
    EXPECT_TRUE(p.server.take_received().empty());
  }
}

TEST(DtlsTest, GarbageAndStrayRecordsDoNotHarmAnEstablishedSession) {
  Pair p;
  p.client.start();
  p.shuttle();
  ASSERT_TRUE(p.server.connected());
  for (Bytes junk : {Bytes{0x17, 0xfe, 0xfd, 0, 1}, Bytes(300, 0x16), Bytes{0x15}}) p.server.handle_datagram(junk);
  EXPECT_FALSE(p.server.failure());
  ASSERT_TRUE(p.client.send(view(std::string("still here"))));
  p.shuttle();
  EXPECT_EQ(p.server.take_received().size(), 1u);
}

TEST(DtlsTest, CloseNotifyEndsThePeersSession) {
  Pair p;
  p.client.start();
  p.shuttle();
  p.client.close();
  p.shuttle();
  EXPECT_TRUE(p.server.closed());
  EXPECT_FALSE(p.server.failure());
}

// OpenSSL keeps its own wall-clock timer: this one test runs on real time, with the 50 ms first
// retransmission wait.
TEST(DtlsTest, ALostFlightIsSentAgainOnOpenSslsTimer) {
  Pair p;
  p.client.start();
  bool dropped = false;
  p.shuttle([&](bool from_client, const Bytes&) {
    if (from_client || dropped) return false;
    dropped = true;  // the server's first flight never arrives
    return true;
  });
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(p.client.connected());
  auto started = std::chrono::steady_clock::now();
  while (!p.client.connected() && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    auto wait = p.client.timeout();
    ASSERT_TRUE(wait);
    EXPECT_LE(*wait, 0.06);
    std::this_thread::sleep_for(std::chrono::duration<double>(*wait + 0.001));
    p.client.handle_timeout();
    p.server.handle_timeout();
    p.shuttle();
  }
  EXPECT_TRUE(p.client.connected());
  EXPECT_TRUE(p.server.connected());
}

}  // namespace
}  // namespace kk_link::rtc

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "link/core/Child.h"
#include "link/core/Run.h"
#include "link/core/LinkError.h"
#include "link/core/async/Runtime.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/relay/RelayConnection.h"
#include "link/core/relay/RelayChild.h"

using namespace kk_link;
using kk_link::test::Relay;
using kk_link::test::kRelay;

namespace {

using Conn = std::unique_ptr<relay::RelayConnection>;

Conn dial(const endpoint::RelayConfig& c, const std::string& key, relay::RelayDialOptions o = {}) {
  return test::run([&]() -> asio::awaitable<Conn> {
    co_return co_await relay::RelayConnection::connect(co_await asio::this_coro::executor, c, key, o);
  }());
}

std::string dialError(const endpoint::RelayConfig& c, const std::string& key, relay::RelayDialOptions o = {}) {
  try {
    dial(c, key, o);
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Connect);
    return e.what();
  }
  return "";
}

void write(Conn& c, const relay::Frame& f) {
  test::run([&]() -> asio::awaitable<void> { co_await c->write(f); }());
}

std::optional<relay::Frame> read(Conn& c) {
  return test::run([&]() -> asio::awaitable<std::optional<relay::Frame>> { co_return co_await c->read(); }());
}

struct RelayServer : ::testing::Test {
  std::string keyA = binding::generate_link_key(), keyB = binding::generate_link_key();
  std::string idA = binding::link_public_key(keyA), idB = binding::link_public_key(keyB);
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kk-relay-" + std::to_string(getpid()));
  void SetUp() override {
    if (!std::filesystem::exists(kRelay)) GTEST_SKIP() << "kelo-relay is not built";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) {
    std::ofstream((dir / name).string()) << text;
    return (dir / name).string();
  }
};

}  // namespace

// Two endpoints meet through the relay: packets pass both ways by id; a send to an absent
// peer is answered with peer-gone, and a peer leaving is told to those that sent to it.
TEST_F(RelayServer, ForwardsPacketsBetweenIds) {
  Relay relay({});
  ASSERT_NE(relay.port, 0);
  auto a = dial(relay.config("http"), keyA);
  auto b = dial(relay.config("http"), keyB);
  write(a, relay::send(idB, "to b"));
  EXPECT_EQ(read(b), relay::recv(idA, "to b"));
  write(b, relay::send(idA, std::string(1200, 'x')));
  EXPECT_EQ(read(a), relay::recv(idB, std::string(1200, 'x')));
  std::string nobody = binding::link_public_key(binding::generate_link_key());
  write(a, relay::send(nobody, "lost"));
  EXPECT_EQ(read(a), relay::peer_gone(nobody));
  write(a, relay::keep_alive());
  b->close();
  b.reset();
  EXPECT_EQ(read(a), relay::peer_gone(idB));
}

// Packets for two peers and one that is absent, interleaved in one burst larger than a
// peer's queue: each peer gets all of its own, in order, and the sender one peer-gone.
TEST_F(RelayServer, BurstReachesEachPeerWholeAndInOrder) {
  Relay relay({});
  ASSERT_NE(relay.port, 0);
  std::string keyC = binding::generate_link_key(), idC = binding::link_public_key(keyC);
  std::string nobody = binding::link_public_key(binding::generate_link_key());
  auto a = dial(relay.config("http"), keyA);
  auto b = dial(relay.config("http"), keyB);
  auto c = dial(relay.config("http"), keyC);
  constexpr int kEach = 1500;
  std::string burst;
  for (int i = 0; i < kEach; ++i) {
    std::string n = std::to_string(i) + std::string(1200, '.');
    burst += relay::encode_send(idB, "b" + n);
    burst += relay::encode_send(idC, "c" + n);
    if (i == kEach / 2) burst += relay::encode(relay::send(nobody, "lost"));
  }
  auto readAll = [](Conn& conn, std::string peer, char tag) {
    return asio::co_spawn(runtime::runtime().executor(), [](Conn& conn, std::string peer, char tag) -> asio::awaitable<int> {
      int n = 0;
      while (n < kEach) {
        auto f = co_await conn->read();
        if (!f || *f != relay::recv(peer, tag + std::to_string(n) + std::string(1200, '.'))) break;
        ++n;
      }
      co_return n;
    }(conn, peer, tag), asio::use_future);
  };
  auto gotB = readAll(b, idA, 'b');
  auto gotC = readAll(c, idA, 'c');
  test::run([&]() -> asio::awaitable<void> { co_await a->write_encoded(burst); }());
  EXPECT_EQ(gotB.get(), kEach);
  EXPECT_EQ(gotC.get(), kEach);
  EXPECT_EQ(read(a), relay::peer_gone(nobody));
}

// With a token list only listed tokens are admitted; the error and the relay's log never
// hold the token.
TEST_F(RelayServer, WrongTokenIsRefusedAndNeverShown) {
  Relay relay({"--tokens", file("tokens", "good-token\n")});
  ASSERT_NE(relay.port, 0);
  EXPECT_NO_THROW(dial(relay.config("http", "good-token"), keyA));
  std::string err = dialError(relay.config("http", "s3cret-wrong"), keyB);
  EXPECT_EQ(err, "connect failed: relay http://127.0.0.1:" + std::to_string(relay.port) +
                     "/?token=REDACTED: refused (unauthorized)");
  EXPECT_EQ(dialError(relay.config("http"), keyB), "connect failed: relay http://127.0.0.1:" + std::to_string(relay.port) + "/: refused (unauthorized)");
  ASSERT_TRUE(relay.child->wait_for("refused (unauthorized)", 5));
  EXPECT_EQ(relay.child->seen().find("s3cret"), std::string::npos);
  EXPECT_EQ(relay.child->seen().find("good-token"), std::string::npos);
}

// Garbage, an oversized length or a send before hello end that connection only.
TEST_F(RelayServer, BadInputClosesOnlyThatClient) {
  Relay relay({});
  ASSERT_NE(relay.port, 0);
  auto a = dial(relay.config("http"), keyA);
  auto b = dial(relay.config("http"), keyB);
  std::string badInputs[] = {
      std::string("GET / HTTP/1.1\r\n\r\n"),
      std::string{char(5), char(0xFF), char(0xFF), char(0xFF), char(0xFF)},
      relay::encode(relay::send(idA, "before hello")),
      relay::encode(relay::hello(idA, std::string(64, 's'), "")),
  };
  for (const auto& bytes : badInputs) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(relay.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    // The challenge, perhaps a refusal, then the end of the stream.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    EXPECT_EQ(n, 0) << "the relay closes the connection";
    relay::FrameReader r;
    r.feed(got);
    EXPECT_EQ(r.next()->type, relay::FrameType::challenge);
    auto refusal = r.next();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->type, relay::FrameType::refused);
    close(fd);
  }
  write(a, relay::send(idB, "still here"));
  EXPECT_EQ(read(b), relay::recv(idA, "still here"));
}

// A second connection of one id takes over; the first is refused "replaced".
TEST_F(RelayServer, NewerConnectionOfAnIdReplacesTheOlder) {
  Relay relay({});
  ASSERT_NE(relay.port, 0);
  auto first = dial(relay.config("http"), keyA);
  auto second = dial(relay.config("http"), keyA);
  EXPECT_EQ(read(first), relay::refused("replaced"));
  auto b = dial(relay.config("http"), keyB);
  write(b, relay::send(idA, "hi"));
  EXPECT_EQ(read(second), relay::recv(idB, "hi"));
}

// Over TLS the relay's certificate is checked: the test CA admits it, the system store
// does not know it. A refusal arriving with the relay's TLS close is still read.
TEST_F(RelayServer, TlsWithACertificateForItsAddress) {
  std::string ca = (dir / "ca.pem").string(), caKey = (dir / "ca.key").string();
  std::string cert = (dir / "relay.pem").string(), key = (dir / "relay.key").string();
  std::string ext = file("ext", "subjectAltName=IP:127.0.0.1\n");
  std::string q = " >/dev/null 2>&1";
  int rc = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=test-ca"
                        " -keyout " + caKey + " -out " + ca + q).c_str());
  rc |= std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=relay -keyout " + key +
                     " -out " + (dir / "relay.csr").string() + q).c_str());
  rc |= std::system(("openssl x509 -req -in " + (dir / "relay.csr").string() + " -CA " + ca + " -CAkey " + caKey +
                     " -CAcreateserial -days 1 -extfile " + ext + " -out " + cert + q).c_str());
  if (rc != 0) GTEST_SKIP() << "openssl could not make the test certificates";
  Relay relay({"--cert", cert, "--key", key, "--tokens", file("tokens", "good-token\n")});
  ASSERT_NE(relay.port, 0);
  relay::RelayDialOptions trusted;
  trusted.caFile = ca;
  auto a = dial(relay.config("https", "good-token"), keyA, trusted);
  auto b = dial(relay.config("https", "good-token"), keyB, trusted);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(dialError(relay.config("https", "wrong"), keyB, trusted),
              "connect failed: relay https://127.0.0.1:" + std::to_string(relay.port) +
                  "/?token=REDACTED: refused (unauthorized)");
  write(a, relay::send(idB, std::string(60000, 'z')));
  EXPECT_EQ(read(b), relay::recv(idA, std::string(60000, 'z')));
  EXPECT_EQ(dialError(relay.config("https", "good-token"), keyA),
            "connect failed: relay https://127.0.0.1:" + std::to_string(relay.port) +
                "/?token=REDACTED: TLS: certificate not trusted");
  // A plain client gets no challenge from a TLS relay, which waits for a TLS hello.
  relay::RelayDialOptions brief;
  brief.timeoutSeconds = 0.5;
  EXPECT_EQ(dialError(relay.config("http"), keyA, brief),
            "connect failed: relay http://127.0.0.1:" + std::to_string(relay.port) + "/: timed out");
}

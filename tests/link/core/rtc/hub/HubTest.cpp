#include <gtest/gtest.h>

#include <future>

#include "link/core/LinkError.h"
#include "link/core/async/Runtime.h"
#include "link/core/rtc/hub/Hub.h"

using namespace kk_link;
using namespace kk_link::rtc;
using namespace kk_link::rtc::hub;

namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
SocketAddr at(const char* text, uint16_t port) { return {ip(text), port}; }
ByteView bytes(const std::string& s) { return view(s); }

// Takes the datagrams whose first byte is its mark.
struct FakePeer : HubPeer {
  uint64_t n;
  uint8_t mark;
  size_t received = 0;
  int offers = 0;
  bool ended = false;
  std::promise<Connection::Input> first;
  bool fulfilled = false;
  FakePeer(uint64_t n, uint8_t mark) : n(n), mark(mark) {}
  uint64_t number() const override { return n; }
  bool offer(const Connection::Input& input, double) override {
    ++offers;
    if (input.data.empty() || input.data[0] != mark) return false;
    if (!fulfilled) {
      fulfilled = true;
      first.set_value({input.source, input.destination, {}});
    }
    return true;
  }
  void count_received(size_t b) override { received += b; }
  void end_for_close() override { ended = true; }
};

std::shared_ptr<Hub> bindLoopback() { return Hub::bind({}, {ip("127.0.0.1")}); }

}  // namespace

TEST(HubBindTest, PortZeroGivesOneSharedPort) {
  auto hub = Hub::bind({}, {});
  auto locals = hub->local_addresses();
  ASSERT_GE(locals.size(), 1u);
  EXPECT_NE(hub->port(), 0);
  for (const auto& l : locals) EXPECT_EQ(l.port(), hub->port());
  hub->close();
  hub->close();  // a second close does nothing

  auto both = Hub::bind({}, {ip("127.0.0.1"), ip("::1")});
  ASSERT_EQ(both->local_addresses().size(), 2u);
  EXPECT_EQ(both->local_addresses()[1], SocketAddr(ip("::1"), both->port()));
}

TEST(HubBindTest, ABadAddressFailsTheWholeBindAndReleasesTheRest) {
  auto taken = bindLoopback();
  HubSettings s;
  s.port = taken->port();
  try {
    Hub::bind(s, {ip("127.0.0.1")});
    ADD_FAILURE() << "bound a used port";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Bind);
    EXPECT_EQ(e.message().rfind("rtc udp 127.0.0.1:" + std::to_string(s.port) + ": ", 0), 0u) << e.message();
  }
  s.port = 0;
  uint16_t port = 0;
  try {
    // 192.0.2.1 is no address of this host.
    Hub::bind(s, {ip("127.0.0.1"), ip("192.0.2.1")});
    ADD_FAILURE() << "bound a foreign address";
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.message().rfind("rtc udp 192.0.2.1:", 0), 0u) << e.message();
    port = uint16_t(std::stoi(e.message().substr(std::string("rtc udp 192.0.2.1:").size())));
    EXPECT_NE(port, 0);
  }
  s.port = port;
  EXPECT_NO_THROW(Hub::bind(s, {ip("127.0.0.1")}));
}

TEST(HubDispatchTest, RoutesToTheFirstPeerThatTakesAndRemembersIt) {
  auto hub = bindLoopback();
  auto a = std::make_shared<FakePeer>(hub->next_peer_number(), 'a');
  auto b = std::make_shared<FakePeer>(hub->next_peer_number(), 'b');
  EXPECT_EQ(b->number(), a->number() + 1);
  hub->add_peer(a);
  hub->add_peer(b);
  SocketAddr from = at("127.0.0.1", 9), to = at("127.0.0.1", hub->port());
  hub->dispatch(0, from, to, bytes("b1"));
  EXPECT_EQ(b->received, 2u);
  EXPECT_EQ(a->offers, 1);
  // Known now: only b is asked.
  hub->dispatch(0, from, to, bytes("b22"));
  EXPECT_EQ(a->offers, 1);
  EXPECT_EQ(b->received, 5u);
  // Loopback to a non-loopback destination, garbage and an unknown STUN answer harm nobody.
  hub->dispatch(0, from, at("10.0.0.1", 1), bytes("b"));
  hub->dispatch(0, from, to, bytes("zzz"));
  std::string stun("\x01\x01\x00\x00\x21\x12\xA4\x42" "0123456789ab", 20);
  hub->dispatch(0, from, to, bytes(stun));
  EXPECT_EQ(b->received, 5u);
  hub->remove_peer(b->number());
  EXPECT_EQ(hub->peer_count(), 1u);
  hub->close();
  EXPECT_TRUE(a->ended);
  EXPECT_FALSE(b->ended);
  EXPECT_EQ(hub->peer_count(), 0u);
}

TEST(HubSocketTest, DatagramsArriveWithTheirDestinationAndPacketsLeave) {
  auto hub = Hub::bind({}, {});
  auto peer = std::make_shared<FakePeer>(hub->next_peer_number(), 'x');
  hub->add_peer(peer);
  auto arrived = peer->first.get_future();
  asio::io_context io;
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(ip("127.0.0.1"), 0));
  client.send_to(asio::buffer(std::string("xhello")), at("127.0.0.1", hub->port()));
  ASSERT_EQ(arrived.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto in = arrived.get();
  EXPECT_EQ(in.source, client.local_endpoint());
  EXPECT_EQ(in.destination, at("127.0.0.1", hub->port()));

  std::string out = "back";
  hub->send({at("127.0.0.1", hub->port()), client.local_endpoint(), Bytes(out.begin(), out.end())});
  char buf[16];
  asio::ip::udp::endpoint sender;
  client.non_blocking(false);
  struct timeval tv {5, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t n = client.receive_from(asio::buffer(buf), sender);
  EXPECT_EQ(std::string(buf, n), "back");
  EXPECT_EQ(sender.port(), hub->port());
  hub->network_changed();
  hub->close();
}

TEST(HubStateTest, NewConnectionsShareTheHubsCertificate) {
  auto hub = bindLoopback();
  auto one = hub->new_rtc(0), two = hub->new_rtc(0);
  EXPECT_EQ(one->local_fingerprint(), two->local_fingerprint());
  EXPECT_EQ(one->local_fingerprint().size(), 32u);
  auto c = hub->candidates();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].addr, at("127.0.0.1", hub->port()));
  EXPECT_TRUE(hub->announces(at("192.0.2.1", 1)));
}

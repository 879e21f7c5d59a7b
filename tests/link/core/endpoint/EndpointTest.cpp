#include <gtest/gtest.h>

#include "../LoopbackFixture.h"
#include "base/text/Encoding.h"
#include "link/core/LinkError.h"
#include "link/core/endpoint/AddrParse.h"

#include <functional>

using namespace kk_link;
using namespace kk_link::endpoint;
using test::run;

TEST(TransportConfig, ServerAndClientColumns) {
  auto cell = cc::TargetBitrate::make(3'500'000);
  auto s = transport_config(Role::server, cell);
  auto c = transport_config(Role::client, cell);
  EXPECT_EQ(s.peerBidiStreams, 33u);
  EXPECT_EQ(c.peerBidiStreams, 0u);
  for (auto& t : {s, c}) {
    EXPECT_EQ(t.peerUniStreams, 0u);
    EXPECT_EQ(t.keepAlive, std::chrono::seconds(5));
    EXPECT_EQ(t.idleTimeout, std::chrono::seconds(20));
    EXPECT_EQ(t.datagramReceiveBuffer, 4'194'304u);
    EXPECT_EQ(t.datagramSendBuffer, 1'048'576u);
  }
}

TEST(EndpointBind, RecordAndAddresses) {
  EndpointConfig c;
  c.role = Role::server;
  c.secretKey = binding::generate_link_key();
  auto ep = run(Endpoint::bind(c));
  EXPECT_EQ(ep->id(), kelo::hexEncode(binding::link_public_key(c.secretKey)));
  EXPECT_NE(ep->port(), 0);
  EXPECT_TRUE(ep->portmapper());
  EXPECT_FALSE(ep->relays());
  EXPECT_EQ(ep->iface(), path::Iface::other);
  EXPECT_EQ(ep->next_session_id(), 1u);
  EXPECT_EQ(ep->next_session_id(), 2u);
  auto info = ep->addr_info();
  EXPECT_EQ(info.id, ep->id());
  EXPECT_TRUE(info.relays.empty());
  EXPECT_FALSE(info.direct.empty());
  EXPECT_EQ(ep->watch_addr_info().borrow(), info);
  EXPECT_FALSE(ep->add_rtc_external_addr(asio::ip::udp::endpoint()));

  // Both wildcard sockets are bound (the IPv6 one only for IPv6), so a client reaches the
  // server over either family.
  auto client = test::Loopback::bindOn(Role::client);
  auto v4 = run(client->connect(AddrInfo{ep->id(), {}, {"127.0.0.1:" + std::to_string(ep->port())}}));
  EXPECT_EQ(v4->remote_id(), ep->id());
  std::string v6;
  for (auto& d : info.direct)
    if (d.rfind("[::1]:", 0) == 0) v6 = d;
  if (!v6.empty()) {
    auto six = test::Loopback::bindOn(Role::client, binding::generate_link_key());
    EndpointConfig cc;
    cc.role = Role::client;
    cc.secretKey = binding::generate_link_key();
    cc.bindIps = {asio::ip::make_address("::1")};
    auto v6client = run(Endpoint::bind(cc));
    EXPECT_EQ(v6client->port(), 0);  // bound on IPv6 alone
    auto conn = run(v6client->connect(AddrInfo{ep->id(), {}, {v6}}));
    EXPECT_EQ(conn->path({}).kind, path::PathKind::lan);
    v6client->close();
    six->close();
  }
  client->close();
  ep->close();
}

TEST(EndpointBind, Failures) {
  EndpointConfig c;
  c.secretKey = binding::generate_link_key();
  c.relays = {"https://relay.example/?token=hidden", "not a url"};
  try {
    run(Endpoint::bind(c));
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
    EXPECT_EQ(e.message(), "relay not a url: relative URL without a base");
  }
  c.relays = {"https://relay.example/?token=abc"};
  c.bindIps = {asio::ip::make_address("192.0.2.1")};  // not an address of this machine
  try {
    run(Endpoint::bind(c));
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Bind);
  }
  c.bindIps = {asio::ip::make_address("127.0.0.1")};
  auto ep = run(Endpoint::bind(c));
  ASSERT_TRUE(ep->relays());
  EXPECT_EQ((*ep->relays())[0].token, "abc");
  EXPECT_EQ(ep->addr_info().relays, std::vector<std::string>{"https://relay.example/"});
  EXPECT_FALSE(ep->portmapper());
  ep->close();
}

TEST(EndpointAddresses, ExternalAddressesJoinTheDirectOnesOnceAndLeaveOnRemoval) {
  auto ep = test::Loopback::bindOn(Role::server);
  auto watch = ep->watch_addr_info();
  const std::string own = ep->addr_info().direct.at(0);
  auto v4 = *parse_socket_addr("192.0.2.7:47820"), v6 = *parse_socket_addr("[2001:db8::7]:47820");
  struct Step {
    const char* what;
    std::function<bool()> change;
    bool result;
    std::vector<std::string> direct;
  };
  const Step steps[] = {
      {"add", [&] { ep->add_external_addr(v4); return true; }, true, {own, "192.0.2.7:47820"}},
      {"add again", [&] { ep->add_external_addr(v4); return true; }, true, {own, "192.0.2.7:47820"}},
      {"add v6", [&] { ep->add_external_addr(v6); return true; }, true, {own, "192.0.2.7:47820", "[2001:db8::7]:47820"}},
      {"remove", [&] { return ep->remove_external_addr(v4); }, true, {own, "[2001:db8::7]:47820"}},
      {"remove absent", [&] { return ep->remove_external_addr(v4); }, false, {own, "[2001:db8::7]:47820"}},
      {"network change", [&] { ep->network_changed(); return true; }, true, {own, "[2001:db8::7]:47820"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.change(), s.result) << s.what;
    EXPECT_EQ(ep->addr_info().direct, s.direct) << s.what;
    EXPECT_EQ(watch.borrow().direct, s.direct) << s.what;
  }
  ep->close();
  EXPECT_FALSE(ep->remove_external_addr(v6));
  ep->add_external_addr(v4);
  // A closed endpoint takes no address.
  EXPECT_EQ(watch.borrow().direct, (std::vector<std::string>{own, "[2001:db8::7]:47820"}));
}

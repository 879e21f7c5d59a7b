#pragma once

#include <gtest/gtest.h>

#include "Run.h"
#include "link/core/endpoint/Binding.h"
#include "link/core/endpoint/Endpoint.h"
#include "link/core/quic/QuicConnection.h"

namespace kk_link::test {

// A server and a client endpoint on 127.0.0.1, each with a fresh link key.
struct Loopback : ::testing::Test {
  std::shared_ptr<endpoint::Endpoint> server, client;

  static std::shared_ptr<endpoint::Endpoint> bindOn(endpoint::Role role, std::string key = binding::generate_link_key()) {
    endpoint::EndpointConfig c;
    c.role = role;
    c.secretKey = std::move(key);
    c.bindIps = {asio::ip::make_address("127.0.0.1")};
    return run(endpoint::Endpoint::bind(c));
  }

  void SetUp() override {
    server = bindOn(endpoint::Role::server);
    client = bindOn(endpoint::Role::client);
  }
  void TearDown() override {
    client->close();
    server->close();
  }

  endpoint::AddrInfo serverAddr() const { return server->addr_info(); }

  // Dials the server and takes the accepted side.
  std::pair<transport::ConnPtr, transport::quic::Incoming> connectPair() {
    auto c = run(client->connect(serverAddr()));
    auto in = run(server->accept());
    EXPECT_TRUE(in.has_value());
    // The engine hands a connection over at its first packet; the callers want it shaken hands.
    if (in) {
      EXPECT_EQ(run(transport::quic::handshake_of(in->conn)), std::nullopt);
    }
    return {c, std::move(*in)};
  }
};

}  // namespace kk_link::test

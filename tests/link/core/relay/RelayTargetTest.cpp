#include <gtest/gtest.h>

#include "link/core/LinkError.h"
#include "link/core/relay/RelayConnection.h"

using namespace kk_link;

namespace {

endpoint::RelayConfig config(const std::string& text) { return endpoint::relay_map({text})->front(); }

std::string targetError(const std::string& text) {
  try {
    relay::relay_target(config(text));
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
    return e.message();
  }
  return "";
}

}  // namespace

TEST(RelayTarget, HostPortAndScheme) {
  struct Case {
    std::string url, host;
    uint16_t port;
    bool tls;
  } cases[] = {
      {"https://relay.example/", "relay.example", 443, true},
      {"https://203.0.113.10:8443/", "203.0.113.10", 8443, true},
      {"https://[2001:db8::1]:9/", "2001:db8::1", 9, true},
      {"http://127.0.0.1:3340/", "127.0.0.1", 3340, false},
      {"http://localhost/", "localhost", 80, false},
      {"http://[::1]:5/?token=x", "::1", 5, false},
  };
  for (const auto& c : cases) {
    auto t = relay::relay_target(config(c.url));
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.tls, c.tls) << c.url;
  }
}

// The token and ids would cross the network in the clear; the error keeps the token out.
TEST(RelayTarget, PlainHttpOnlyToLoopback) {
  EXPECT_EQ(targetError("http://203.0.113.10:80/?token=secret"),
            "relay http://203.0.113.10:80/?token=REDACTED: plain http only to loopback");
  EXPECT_EQ(targetError("ftp://relay.example/"), "relay ftp://relay.example/: scheme is not https or http");
}

#include <gtest/gtest.h>

#include "link/core/LinkError.h"
#include "link/core/endpoint/Path.h"
#include "link/core/endpoint/Relays.h"
#include "link/core/Transport.h"

using namespace kk_link;
using namespace kk_link::endpoint;

TEST(Relays, TokensAreTakenOutOfTheQuery) {
  auto e = parse_relay_configs({"https://relay.example/?token=abc&x=1", "https://r2.example?token=&token=abc"});
  EXPECT_EQ(e[0], (RelayEntry{"https://relay.example/", "abc"}));
  EXPECT_EQ(e[1], (RelayEntry{"https://r2.example/", std::nullopt}));
  auto map = relay_map({"https://a.example/?token=one", "https://b.example/", "https://a.example/?token=two"});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].token, "two");
  EXPECT_EQ((*map)[0].quicPort, 7842);
  EXPECT_FALSE(relay_map({}));
  EXPECT_EQ(parse_relays({"https://a.example/x?token=t"}), std::vector<std::string>{"https://a.example/x"});
}

TEST(Relays, BadUrlTextHidesTheToken) {
  try {
    parse_relay_configs({"relay.example?token=secret"});
    FAIL();
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
    EXPECT_EQ(std::string(e.message()), "relay relay.example?token=REDACTED: relative URL without a base");
  }
  EXPECT_THROW(parse_relay_configs({"https://:80/"}), error::LinkError);
}

// Every parameter the parser takes for a token is redacted, however its name is written.
TEST(Relays, RedactionHidesEveryTokenTheParserReads) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  for (const Case& c : {Case{"https://r.example/?token=secret1", "https://r.example/?token=REDACTED"},
                        Case{"https://r.example/?tok%65n=secret1", "https://r.example/?tok%65n=REDACTED"},
                        Case{"https://r.example/?a=1&%74oken=secret1#f", "https://r.example/?a=1&%74oken=REDACTED#f"},
                        Case{"https://r.example/?tokens=x&token", "https://r.example/?tokens=x&token"},
                        Case{"https://r.example/#token=x", "https://r.example/#token=x"}}) {
    EXPECT_EQ(redact_relay_url(c.text), c.redacted) << c.text;
  }
}

TEST(Addrs, ParseKeepsOrderAndNamesTheBadOne) {
  auto a = parse_addrs({"192.0.2.1:5", "[2001:db8::1]:6", "192.0.2.1:5"});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].port(), 6);
  for (const char* bad : {"192.0.2.1", "2001:db8::1:6", "host:5", "1.2.3.4:70000"}) {
    try {
      parse_addrs({bad});
      FAIL() << bad;
    } catch (const error::LinkError& e) {
      EXPECT_EQ(e.message(), std::string("address ") + bad + ": not ip:port");
    }
  }
}

TEST(Path, Classification) {
  auto at = [](const char* ip, uint16_t port = 4000) {
    return std::optional<path::PathAddr>(path::PathAddr{std::nullopt, asio::ip::make_address(ip), port});
  };
  std::set<std::string> known = {"203.0.113.5:9", "[::ffff:198.51.100.2]:1"};
  struct Case {
    const char* ip;
    path::PathKind kind;
  } cases[] = {
      {"192.168.1.5", path::PathKind::lan},   {"::ffff:10.0.0.1", path::PathKind::lan},
      {"fd12::1", path::PathKind::lan},       {"fe80::1", path::PathKind::lan},
      {"100.64.0.1", path::PathKind::punched}, {"203.0.113.5", path::PathKind::direct},
      {"198.51.100.2", path::PathKind::direct}, {"203.0.113.6", path::PathKind::punched},
  };
  for (auto& c : cases) EXPECT_EQ(path::classify(at(c.ip), known).kind, c.kind) << c.ip;
  EXPECT_EQ(path::classify(at("::ffff:10.0.0.1", 5), {}).remote, "10.0.0.1:5");
  EXPECT_EQ(path::classify(at("2001:db8::1", 5), {}).remote, "[2001:db8::1]:5");
  path::PathAddr relay{"https://relay.example/", {}, 0};
  EXPECT_EQ(path::classify(relay, {}), (path::PathInfo{path::PathKind::relay, "https://relay.example/"}));
  EXPECT_EQ(path::classify(std::nullopt, {}), path::PathInfo{});
}

TEST(Ended, InfoOfEachEnd) {
  using R = transport::Ended::Reason;
  transport::Ended idle;
  idle.reason = R::timedOut;
  EXPECT_EQ(idle.info(std::nullopt).describe(), "timed out (locally)");
  transport::Ended app;
  app.reason = R::applicationClosed;
  app.code = 5;
  app.reasonBytes = "bye \xFF";
  auto info = app.info(std::nullopt);
  EXPECT_EQ(info.code, session::CloseCode(session::CloseCode::shuttingDown));
  EXPECT_TRUE(info.remote);
  EXPECT_EQ(info.reason, "bye \xEF\xBF\xBD");
  transport::Ended local;
  EXPECT_EQ(local.info(std::nullopt).describe(), "normal locally");
  session::CloseInfo recorded{session::CloseCode::busy, "full", false};
  EXPECT_EQ(local.info(recorded), recorded);
  transport::Ended rtc;
  rtc.reason = R::webRtc;
  EXPECT_EQ(rtc.info(std::nullopt), (session::CloseInfo{std::nullopt, "closed", false}));
}

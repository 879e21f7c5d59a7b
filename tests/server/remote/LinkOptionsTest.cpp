#include "server/remote/LinkOptions.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(LinkOptionsTest, AnEmptyEnvironmentGivesTheDefaults) {
  LinkOptions options = LinkOptions::fromEnvironment({});
  EXPECT_EQ(options, LinkOptions());
  EXPECT_EQ(options.port, 47820);
  EXPECT_TRUE(options.relays.empty() && options.bindAddresses.empty() && options.stunServers.empty());
  EXPECT_FALSE(options.traceDirectory);
  EXPECT_TRUE(options.rtc);
  EXPECT_FALSE(options.rtcPort);
}

TEST(LinkOptionsTest, PortsParseWholeOrNotAtAll) {
  struct Case {
    std::string value;
    uint16_t port;
  } cases[] = {{"0", 0}, {"9000", 9000}, {"65535", 65535}, {" 9000", 47820},
               {"65536", 47820}, {"x", 47820}, {"", 47820}, {"90 ", 47820}, {"-1", 47820}};
  for (auto& c : cases) EXPECT_EQ(LinkOptions::fromEnvironment({{"KELO_LINK_PORT", c.value}}).port, c.port) << c.value;
}

TEST(LinkOptionsTest, ListsFollowTheirOwnRules) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string value;
    List expected;
  } cases[] = {
      {"KELO_LINK_RELAYS", " https://a/ , ,,\thttps://b/?token=t ", {"https://a/", "https://b/?token=t"}},
      {"KELO_LINK_RELAYS", "off", {}},
      {"KELO_LINK_RELAYS", "OFF", {"OFF"}},
      {"KELO_LINK_STUN", "stun.example:3478, ", {"stun.example:3478"}},
      {"KELO_LINK_STUN", "off", {}},
      {"KELO_LINK_BIND", "127.0.0.1,", {"127.0.0.1"}},
      {"KELO_LINK_BIND", "127.0.0.1, ,x", {"127.0.0.1", "", "x"}},
      {"KELO_LINK_BIND", "", {}},
      {"KELO_LINK_BIND", "off", {"off"}},
  };
  for (auto& c : cases) {
    LinkOptions o = LinkOptions::fromEnvironment({{c.name, c.value}});
    const List& got = std::string(c.name) == "KELO_LINK_RELAYS" ? o.relays
                      : std::string(c.name) == "KELO_LINK_STUN" ? o.stunServers
                                                                : o.bindAddresses;
    EXPECT_EQ(got, c.expected) << c.name << "=" << c.value;
  }
}

TEST(LinkOptionsTest, TraceAndWebRtcSwitches) {
  EXPECT_EQ(LinkOptions::fromEnvironment({{"KELO_LINK_TRACE", " /tmp/t"}}).traceDirectory, " /tmp/t");
  EXPECT_FALSE(LinkOptions::fromEnvironment({{"KELO_LINK_TRACE", "off"}}).traceDirectory);
  EXPECT_FALSE(LinkOptions::fromEnvironment({{"KELO_LINK_TRACE", ""}}).traceDirectory);
  LinkOptions off = LinkOptions::fromEnvironment({{"KELO_LINK_RTC_PORT", "off"}});
  EXPECT_FALSE(off.rtc);
  LinkOptions port = LinkOptions::fromEnvironment({{"KELO_LINK_RTC_PORT", "5000"}});
  EXPECT_TRUE(port.rtc);
  EXPECT_EQ(port.rtcPort, 5000);
  LinkOptions bad = LinkOptions::fromEnvironment({{"KELO_LINK_RTC_PORT", "Off"}});
  EXPECT_TRUE(bad.rtc);
  EXPECT_FALSE(bad.rtcPort);
}

TEST(LinkOptionsTest, RelaysShowWithoutTheirQuery) {
  EXPECT_EQ(relayForDisplay("https://relay.example/?token=secret"), "https://relay.example/");
  EXPECT_EQ(relayForDisplay("https://relay.example/"), "https://relay.example/");
}

}  // namespace
}  // namespace kelo

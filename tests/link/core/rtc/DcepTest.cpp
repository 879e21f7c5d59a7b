#include "link/core/rtc/Dcep.h"

#include <gtest/gtest.h>

namespace kk_link::rtc {
namespace {

TEST(DcepTest, OpenRoundTripsEveryKindOfChannel) {
  struct Case {
    bool ordered;
    std::optional<uint16_t> rexmit;
    uint8_t type_byte;
  } cases[] = {{true, std::nullopt, 0x00}, {false, std::nullopt, 0x80}, {true, 3, 0x01}, {false, 0, 0x81}};
  for (auto& c : cases) {
    ChannelConfig config{"rpc", "proto", c.ordered, c.rexmit, std::nullopt, 256};
    Bytes wire = Dcep::encode_open(config);
    EXPECT_EQ(wire[0], 0x03);
    EXPECT_EQ(wire[1], c.type_byte);
    auto open = std::get<Dcep::Open>(Dcep::parse(wire));
    EXPECT_EQ(open.config.label, "rpc");
    EXPECT_EQ(open.config.protocol, "proto");
    EXPECT_EQ(open.config.ordered, c.ordered);
    EXPECT_EQ(open.config.max_retransmits, c.rexmit);
  }
  EXPECT_TRUE(std::holds_alternative<Dcep::Ack>(Dcep::parse(Dcep::encode_ack())));
}

TEST(DcepTest, ReadsABrowsersOpen) {
  // "chat", reliable and ordered, priority 256, no protocol.
  Bytes wire{0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00, 'c', 'h', 'a', 't'};
  auto open = std::get<Dcep::Open>(Dcep::parse(wire));
  EXPECT_EQ(open.config.label, "chat");
  EXPECT_TRUE(open.config.ordered);
  EXPECT_FALSE(open.config.max_retransmits);
}

TEST(DcepTest, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  } cases[] = {
      {"empty", {}, "DCEP: empty message"},
      {"ack with body", {0x02, 0x00}, "DCEP: ACK with a body"},
      {"unknown", {0x07}, "DCEP: unknown message type"},
      {"short open", {0x03, 0, 0, 0}, "DCEP: OPEN shorter than its header"},
      {"bad type", {0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "DCEP: unknown channel type"},
      {"label past the end", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 'a'}, "DCEP: OPEN lengths do not match"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Dcep::parse(c.wire);
      ADD_FAILURE() << "parsed";
    } catch (const RtcError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace kk_link::rtc

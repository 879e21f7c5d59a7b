#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "link/core/LinkError.h"
#include "link/core/punch/PunchPacket.h"

using namespace kk_link;
using namespace kk_link::punch;

namespace {

const std::string kSeed(32, '\x05');
const std::string kPub = kelo::crypto::ed25519PublicKey(kSeed);

asio::ip::udp::endpoint ep(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

PunchPacket packet(PunchType type, std::vector<asio::ip::udp::endpoint> addrs) {
  PunchPacket p;
  p.type = type;
  p.sender = kPub;
  p.tx = new_tx();
  p.addrs = std::move(addrs);
  return p;
}

std::string fault(std::string_view bytes) {
  try {
    decode(bytes);
  } catch (const error::LinkError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::Protocol);
    return e.message();
  }
  return "";
}

}  // namespace

TEST(PunchPackets, RoundTripEveryType) {
  std::vector<PunchPacket> cases = {
      packet(PunchType::ping, {ep("203.0.113.7", 40000)}),
      packet(PunchType::pong, {ep("2001:db8::1", 7)}),
      packet(PunchType::candidates, {}),
      packet(PunchType::candidates, {ep("10.0.0.2", 1), ep("::1", 65535), ep("203.0.113.9", 5000)}),
  };
  for (const auto& p : cases) {
    std::string bytes = encode(p, kSeed);
    EXPECT_TRUE(looks_like(bytes));
    EXPECT_EQ(decode(bytes), p) << name(p.type);
  }
}

// The answer to a ping is never larger than the ping: answering cannot amplify a forgery.
TEST(PunchPackets, PongIsNoLargerThanPing) {
  auto ping = encode(packet(PunchType::ping, {ep("203.0.113.7", 1)}), kSeed);
  auto pong = encode(packet(PunchType::pong, {ep("2001:db8::1", 2)}), kSeed);
  EXPECT_EQ(ping.size(), kPingSize);
  EXPECT_LE(pong.size(), ping.size());
}

TEST(PunchPackets, ForgedAndMalformedPacketsAreTypedFaults) {
  std::string good = encode(packet(PunchType::ping, {ep("203.0.113.7", 40000)}), kSeed);
  std::string flipped = good;
  flipped[kHeaderSize + 3] ^= 1;  // the address, after signing
  std::string otherSender = good;
  otherSender[kMagic.size() + 1] ^= 1;
  std::string badType = good;
  badType[kMagic.size()] = 9;
  std::string badFamily = good;
  badFamily[kHeaderSize] = 5;
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"hello", "punch packet: no punch magic"},
      {std::string(kMagic) + "x", "punch packet: too short (9 bytes)"},
      {flipped, "punch packet: bad signature"},
      {otherSender, "punch packet: bad signature"},
      {badType, "punch packet: unknown type 9"},
      {badFamily, "punch packet: unknown address family 5"},
      {good.substr(0, good.size() - 1), "punch packet: ping body of 18 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.bytes), c.message);
}

TEST(PunchPackets, CandidateCountsAreBounded) {
  std::vector<asio::ip::udp::endpoint> many(kMaxCandidates + 1, ep("10.0.0.1", 1));
  EXPECT_THROW(encode(packet(PunchType::candidates, many), kSeed), error::LinkError);
  EXPECT_THROW(encode(packet(PunchType::ping, {}), kSeed), error::LinkError);
  many.pop_back();
  std::string full = encode(packet(PunchType::candidates, many), kSeed);
  EXPECT_EQ(decode(full).addrs.size(), kMaxCandidates);
  std::string lying = full;
  lying[kHeaderSize] = char(kMaxCandidates - 1);  // the count no longer matches the body
  EXPECT_EQ(fault(lying), "punch packet: candidates body of " + std::to_string(1 + kMaxCandidates * kAddrSize) + " bytes");
}

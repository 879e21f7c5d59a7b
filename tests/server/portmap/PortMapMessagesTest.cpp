#include "server/portmap/PortMapMessages.h"

#include <gtest/gtest.h>

namespace kelo::PortMap {
namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(PortMapIPv4, ReadsOnlyPlainDottedQuads) {
  struct Case {
    const char* text;
    std::optional<std::array<uint8_t, 4>> octets;
  } cases[] = {
      {"1.2.3.4", std::array<uint8_t, 4>{1, 2, 3, 4}},
      {"001.002.003.004", std::array<uint8_t, 4>{1, 2, 3, 4}},
      {"010.0.0.255", std::array<uint8_t, 4>{10, 0, 0, 255}},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.0004", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"router.local", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4(c.text), c.octets) << c.text;
}

TEST(PortMapIPv4, ClassifiesAtEveryBoundary) {
  using C = AddressClass;
  struct Case {
    const char* text;
    std::optional<AddressClass> expected;
  } cases[] = {
      {"0.1.2.3", C::unspecified},      {"10.0.0.1", C::privateAddress},  {"172.16.0.1", C::privateAddress},
      {"172.31.255.255", C::privateAddress}, {"172.15.0.1", C::publicAddress}, {"172.32.0.1", C::publicAddress},
      {"192.168.1.1", C::privateAddress}, {"169.254.3.4", C::linkLocal},   {"127.0.0.1", C::loopback},
      {"100.64.0.0", C::cgnat},         {"100.127.255.255", C::cgnat},    {"100.63.0.1", C::publicAddress},
      {"100.128.0.1", C::publicAddress}, {"192.0.0.1", C::reserved},      {"192.0.2.1", C::reserved},
      {"198.18.0.1", C::reserved},      {"198.19.255.1", C::reserved},    {"198.51.100.7", C::reserved},
      {"203.0.113.9", C::reserved},     {"224.0.0.0", C::reserved},       {"255.255.255.255", C::reserved},
      {"192.0.1.1", C::publicAddress},  {"198.51.101.1", C::publicAddress}, {"203.0.114.1", C::publicAddress},
      {"1.2.3.4", C::publicAddress},    {"", std::nullopt},               {"gateway", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.expected) << c.text;
  EXPECT_EQ(classWord(C::linkLocal), "link-local");
  EXPECT_EQ(classWord(C::publicAddress), "");
}

TEST(PortMapIPv4, MapsIntoIPv6) {
  auto empty = ipv4Mapped("");
  EXPECT_EQ(Bytes(empty.begin(), empty.end()), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
  auto lan = ipv4Mapped("192.168.1.5");
  EXPECT_EQ(Bytes(lan.begin() + 10, lan.end()), bytes({0xFF, 0xFF, 0xC0, 0xA8, 0x01, 0x05}));
}

TEST(PortMapProto, TextAndWireValues) {
  EXPECT_EQ(protoFromText("udp"), Proto::udp);
  EXPECT_EQ(protoFromText("tcp"), Proto::tcp);
  EXPECT_EQ(protoFromText("UDP"), std::nullopt);
  EXPECT_EQ(protoText(Proto::udp), "udp");
  EXPECT_EQ(pcpProtocol(Proto::udp), 17);
  EXPECT_EQ(pcpProtocol(Proto::tcp), 6);
  EXPECT_EQ(pmpOpcode(Proto::udp), 1);
  EXPECT_EQ(pmpOpcode(Proto::tcp), 2);
}

TEST(PortMapRequests, LayBytesWhereTheRouterReadsThem) {
  EXPECT_EQ(pmpExternalAddressRequest(), bytes({0, 0}));
  EXPECT_EQ(pmpMapRequest(Proto::udp, 47820, 51000, 3600),
            bytes({0, 1, 0, 0, 0xBA, 0xCC, 0xC7, 0x38, 0, 0, 0x0E, 0x10}));
  EXPECT_EQ(pmpMapRequest(Proto::tcp, 47820, 0, 0), bytes({0, 2, 0, 0, 0xBA, 0xCC, 0, 0, 0, 0, 0, 0}));

  Bytes nonce = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Bytes pcp = pcpMapRequest(3600, "10.9.0.2", nonce, Proto::udp, 47820, 47821, "1.2.3.4");
  ASSERT_EQ(pcp.size(), 60u);
  Bytes expected(60, 0);
  expected[0] = 2;
  expected[1] = 1;
  expected[6] = 0x0E;
  expected[7] = 0x10;
  expected[18] = expected[19] = 0xFF;
  expected[20] = 10, expected[21] = 9, expected[22] = 0, expected[23] = 2;
  std::copy(nonce.begin(), nonce.end(), expected.begin() + 24);
  expected[36] = 17;
  expected[40] = 0xBA, expected[41] = 0xCC;
  expected[42] = 0xBA, expected[43] = 0xCD;
  expected[54] = expected[55] = 0xFF;
  expected[56] = 1, expected[57] = 2, expected[58] = 3, expected[59] = 4;
  EXPECT_EQ(pcp, expected);

  Bytes unsuggested = pcpMapRequest(0, "10.9.0.2", nonce, Proto::tcp, 1, 2, "");
  EXPECT_EQ(Bytes(unsuggested.begin() + 44, unsuggested.end()),
            bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(unsuggested[36], 6);
}

TEST(PortMapBigEndian, ReadsAndWritesFields) {
  Bytes buffer(8, 0);
  put16(buffer, 0, 0xBACC);
  put32(buffer, 4, 0x01020304);
  EXPECT_EQ(buffer, bytes({0xBA, 0xCC, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(be32(buffer, 4), 0x01020304u);
  EXPECT_DEATH(put32(buffer, 6, 1), "");
}

TEST(PortMapParsers, NatPmpExternalAddress) {
  struct Case {
    Bytes data;
    std::optional<PmpExternalAddress> expected;
  } cases[] = {
      {bytes({0, 0x80, 0, 3}), PmpExternalAddress{3, ""}},
      {bytes({0, 0x80, 0, 0, 0, 0, 0, 1, 1, 2, 3}), std::nullopt},
      {bytes({0, 0x80, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}), PmpExternalAddress{0, "1.2.3.4"}},
      {bytes({0, 0x81, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}), std::nullopt},
      {bytes({2, 0x80, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}), std::nullopt},
      {bytes({0, 0x80, 0}), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parsePmpExternalAddress(cases[i].data), cases[i].expected) << "case " << i;
  }
}

TEST(PortMapParsers, NatPmpMapping) {
  Bytes udpAnswer = bytes({0, 129, 0, 0, 0, 0, 0, 9, 0xBA, 0xCC, 0xC7, 0x38, 0, 0, 0x0E, 0x10});
  struct Case {
    Bytes data;
    Proto proto;
    std::optional<PmpMap> expected;
  } cases[] = {
      {udpAnswer, Proto::udp, PmpMap{0, 47820, 51000, 3600}},
      {udpAnswer, Proto::tcp, std::nullopt},
      {bytes({0, 130, 0, 0, 0, 0, 0, 9, 0xBA, 0xCC, 0xC7, 0x38, 0, 0, 0x0E, 0x10}), Proto::udp, std::nullopt},
      {bytes({0, 129, 0, 2}), Proto::udp, PmpMap{2, 0, 0, 0}},
      {bytes({0, 130, 0, 2}), Proto::tcp, PmpMap{2, 0, 0, 0}},
      {Bytes(udpAnswer.begin(), udpAnswer.end() - 1), Proto::udp, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parsePmpMap(cases[i].data, cases[i].proto), cases[i].expected) << "case " << i;
  }
}

Bytes pcpAnswer(size_t size, uint8_t opcodeByte = 0x81) {
  Bytes answer(size, 0);
  answer[0] = 2;
  answer[1] = opcodeByte;
  answer[3] = 0;
  if (size >= 8) put32(answer, 4, 1800);
  if (size >= 60) {
    for (size_t i = 0; i < 12; ++i) answer[24 + i] = static_cast<uint8_t>(i + 1);
    put16(answer, 42, 47820);
    answer[54] = answer[55] = 0xFF;
    answer[56] = 1, answer[57] = 2, answer[58] = 3, answer[59] = 4;
  }
  return answer;
}

TEST(PortMapParsers, Pcp) {
  Bytes nonce = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Bytes plainIPv6 = pcpAnswer(60);
  plainIPv6[44] = 0x20;
  Bytes announce = pcpAnswer(60, 0x80);
  struct Case {
    Bytes data;
    std::optional<PcpResponse> expected;
  } cases[] = {
      {bytes({0, 0x81, 0, 1}), PcpResponse{0, 1, 1, 0, {}, 0, std::nullopt}},
      {bytes({0, 0x01, 0, 1}), std::nullopt},
      {bytes({0, 0x81, 0}), std::nullopt},
      {pcpAnswer(23), std::nullopt},
      {pcpAnswer(24, 0x01), std::nullopt},
      {pcpAnswer(59), PcpResponse{2, 1, 0, 1800, {}, 0, std::nullopt}},
      {pcpAnswer(60), PcpResponse{2, 1, 0, 1800, nonce, 47820, "1.2.3.4"}},
      {plainIPv6, PcpResponse{2, 1, 0, 1800, nonce, 47820, std::nullopt}},
      {announce, PcpResponse{2, 0, 0, 1800, {}, 0, std::nullopt}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(parsePcp(cases[i].data), cases[i].expected) << "case " << i;
  }
}

}  // namespace
}  // namespace kelo::PortMap

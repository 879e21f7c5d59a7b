#include <gtest/gtest.h>

#include "link/core/rtc/hub/HubAddresses.h"

using namespace kk_link::rtc;
using namespace kk_link::rtc::hub;

namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
SocketAddr at(const char* text, uint16_t port) { return {ip(text), port}; }

void attr(Bytes& msg, uint16_t type, const Bytes& value) {
  msg.push_back(uint8_t(type >> 8));
  msg.push_back(uint8_t(type));
  msg.push_back(uint8_t(value.size() >> 8));
  msg.push_back(uint8_t(value.size()));
  msg.insert(msg.end(), value.begin(), value.end());
  while (msg.size() % 4) msg.push_back(0);
}

// A Binding success for `request` carrying the given attributes.
Bytes response(const Bytes& request, const std::vector<std::pair<uint16_t, Bytes>>& attrs) {
  Bytes msg(request.begin(), request.end());
  msg[0] = 0x01, msg[1] = 0x01;
  for (const auto& [type, value] : attrs) attr(msg, type, value);
  size_t length = msg.size() - 20;
  msg[2] = uint8_t(length >> 8), msg[3] = uint8_t(length);
  return msg;
}

TransactionId idOf(const Bytes& request) {
  TransactionId id;
  std::copy(request.begin() + 8, request.begin() + 20, id.begin());
  return id;
}

Bytes xorMapped(const Bytes& request, const SocketAddr& a) {
  TransactionId id = idOf(request);
  return Stun::address_value(a, &id);
}

}  // namespace

TEST(InterfaceIpsTest, KeepsUsableAddressesSortedOnce) {
  auto got = usable_interface_ips({ip("::1"), ip("10.0.0.2"), ip("0.0.0.0"), ip("169.254.3.4"), ip("fe80::1"),
                                   ip("ff02::1"), ip("::"), ip("127.0.0.1"), ip("10.0.0.2"), ip("2001:db8::5")});
  EXPECT_EQ(got, (std::vector<asio::ip::address>{ip("10.0.0.2"), ip("127.0.0.1"), ip("::1"), ip("2001:db8::5")}));
  for (const auto& a : interface_ips()) EXPECT_FALSE(a.is_unspecified());
}

TEST(StunAddressTest, ReadsBothFormsAndRefusesShortOrUnknownFamilies) {
  TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (SocketAddr a : {at("203.0.113.5", 3478), at("2001:db8::7", 9)}) {
    EXPECT_EQ(stun_address(Stun::address_value(a, &id), &id), a);
    EXPECT_EQ(stun_address(Stun::address_value(a, nullptr), nullptr), a);
  }
  EXPECT_FALSE(stun_address(Bytes{0, 1, 0, 1, 1, 2, 3}, nullptr));
  EXPECT_FALSE(stun_address(Bytes{0, 3, 0, 1, 1, 2, 3, 4}, nullptr));
  EXPECT_FALSE(stun_address(Bytes{0, 2, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}, nullptr));
}

TEST(StunPublicTest, PrivateRangesAreNotResults) {
  for (const char* a : {"10.1.1.1", "127.0.0.1", "169.254.1.1", "172.16.0.1", "192.168.1.20", "::1", "fc00::1",
                        "fd12::1", "fe80::1", "::ffff:192.168.1.1"})
    EXPECT_FALSE(stun_public(ip(a))) << a;
  for (const char* a : {"203.0.113.5", "100.64.0.1", "172.32.0.1", "2001:db8::1", "::ffff:203.0.113.5"})
    EXPECT_TRUE(stun_public(ip(a))) << a;
}

struct Stun4 : ::testing::Test {
  HubAddresses hub{4000, false, {ip("10.0.0.2"), ip("127.0.0.1"), ip("2001:db8::5")}};
  SocketAddr dest4 = at("10.0.0.2", 4000), dest6 = at("2001:db8::5", 4000);
};

TEST_F(Stun4, AnAnsweredRequestGivesOneResultPerFamily) {
  Bytes r1 = hub.stun_request(0);
  EXPECT_EQ(r1.size(), 20u);
  EXPECT_EQ(Bytes(r1.begin(), r1.begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  // Both attributes: the XOR form decides.
  EXPECT_TRUE(hub.stun_response(response(r1, {{0x0001, Stun::address_value(at("198.51.100.1", 1), nullptr)},
                                              {0x0020, xorMapped(r1, at("203.0.113.5", 5000))}}),
                                dest4));
  // Answered once: the same answer again is any datagram.
  EXPECT_FALSE(hub.stun_response(response(r1, {{0x0020, xorMapped(r1, at("203.0.113.5", 5000))}}), dest4));
  Bytes r2 = hub.stun_request(1), r3 = hub.stun_request(2);
  EXPECT_TRUE(hub.stun_response(response(r2, {{0x0001, Stun::address_value(at("203.0.113.9", 7), nullptr)}}), dest4));
  EXPECT_TRUE(hub.stun_response(response(r3, {{0x0020, xorMapped(r3, at("2001:db8::99", 8))}}), dest6));
  auto results = hub.stun_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].mapped, at("203.0.113.9", 7));
  EXPECT_EQ(results[0].base, dest4);
  EXPECT_EQ(results[1].mapped, at("2001:db8::99", 8));
}

TEST_F(Stun4, AnswersThatGiveNoResult) {
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes& request)> make;
    SocketAddr dest;
    bool consumed;
  };
  SocketAddr any4 = at("0.0.0.0", 4000);
  for (const Case& c : std::vector<Case>{
           {"private mapping", [](const Bytes& r) { return response(r, {{0x0020, xorMapped(r, at("192.168.1.20", 1))}}); },
            dest4, true},
           {"family differs from the destination",
            [](const Bytes& r) { return response(r, {{0x0020, xorMapped(r, at("203.0.113.5", 1))}}); }, dest6, true},
           {"unspecified destination",
            [](const Bytes& r) { return response(r, {{0x0020, xorMapped(r, at("203.0.113.5", 1))}}); }, any4, true},
           {"attribute past the message",
            [](const Bytes& r) {
              Bytes m = response(r, {{0x0020, xorMapped(r, at("203.0.113.5", 1))}});
              m[23] = 200;
              return m;
            },
            dest4, true},
           {"no address", [](const Bytes& r) { return response(r, {{0x8022, Bytes{'x', 0, 0, 0}}}); }, dest4, true},
           {"unknown transaction",
            [](const Bytes& r) {
              Bytes m = response(r, {{0x0020, xorMapped(r, at("203.0.113.5", 1))}});
              m[19] ^= 1;
              return m;
            },
            dest4, false},
           {"a request, not an answer", [](const Bytes& r) { return r; }, dest4, false},
       }) {
    Bytes request = hub.stun_request(0);
    EXPECT_EQ(hub.stun_response(c.make(request), c.dest), c.consumed) << c.what;
    EXPECT_TRUE(hub.stun_results().empty()) << c.what;
  }
}

TEST_F(Stun4, PendingRequestsAreForgottenAfterTenSeconds) {
  Bytes old = hub.stun_request(0);
  hub.stun_request(10);  // purges the first
  EXPECT_FALSE(hub.stun_response(response(old, {{0x0020, xorMapped(old, at("203.0.113.5", 1))}}), dest4));
}

TEST_F(Stun4, CandidatesComeFromSocketsExternalsAndStunEachOnce) {
  Bytes r = hub.stun_request(0);
  hub.stun_response(response(r, {{0x0020, xorMapped(r, at("203.0.113.5", 6000))}}), dest4);
  EXPECT_TRUE(hub.add_external(at("198.51.100.7", 4000)));
  EXPECT_FALSE(hub.add_external(at("198.51.100.7", 4000)));
  EXPECT_TRUE(hub.add_external(at("10.0.0.2", 4000)));  // the same as a host candidate
  auto got = hub.candidates({at("0.0.0.0", 4000), at("::", 4000)},
                            {ip("10.0.0.2"), ip("127.0.0.1"), ip("2001:db8::5")});
  std::vector<std::string> lines;
  for (const auto& c : got) lines.push_back(std::string(candidate_type_text(c.type)) + " " + addr_text(c.addr));
  EXPECT_EQ(lines, (std::vector<std::string>{"host 10.0.0.2:4000", "host 127.0.0.1:4000", "host [2001:db8::5]:4000",
                                             "host 198.51.100.7:4000", "srflx 203.0.113.5:6000"}));
  EXPECT_EQ(got.back().base, dest4);
  EXPECT_TRUE(hub.remove_external(at("198.51.100.7", 4000)));
  EXPECT_FALSE(hub.remove_external(at("198.51.100.7", 4000)));
  // A socket bound to one address offers only that one.
  auto bound = hub.candidates({at("127.0.0.1", 4000)}, {ip("10.0.0.2")});
  ASSERT_EQ(bound.size(), 3u);
  EXPECT_EQ(bound[0].addr, at("127.0.0.1", 4000));
  EXPECT_TRUE(hub.announces(at("192.0.2.1", 1)));
}

TEST(HubAnnouncesTest, ExternalOnlyAnnouncesOnlyPublicAddresses) {
  HubAddresses hub(4000, true, {ip("10.0.0.2")});
  EXPECT_FALSE(hub.announces(at("10.0.0.2", 4000)));
  hub.add_external(at("198.51.100.7", 4000));
  EXPECT_TRUE(hub.announces(at("198.51.100.7", 4000)));
  EXPECT_FALSE(hub.announces(at("198.51.100.7", 4001)));
  Bytes r = hub.stun_request(0);
  hub.stun_response(response(r, {{0x0020, xorMapped(r, at("203.0.113.5", 6000))}}), at("10.0.0.2", 4000));
  EXPECT_TRUE(hub.announces(at("203.0.113.5", 6000)));
}

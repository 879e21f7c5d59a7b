#include "link/core/rtc/Stun.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kk_link::rtc {
namespace {

Bytes hex(const std::string& text) {
  std::istringstream in(text);
  Bytes out;
  std::string byte;
  while (in >> byte) out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
  return out;
}

const TransactionId kSampleId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
const char* kSamplePassword = "VOkJxbRl1RmTxUk/WvJxBt";

// The sample messages of RFC 5769 section 2, with what each carries.
struct Vector {
  const char* name;
  const char* bytes;
  StunClass cls;
  const char* software;
  const char* mapped;  // empty for the request
};

const Vector kVectors[] = {
    {"request",
     "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 10 53 54 55 4e 20 74 65 73 "
     "74 20 63 6c 69 65 6e 74 00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36 00 06 00 09 "
     "65 76 74 6a 3a 68 36 76 59 20 20 20 00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 "
     "c1 b5 71 a2 80 28 00 04 e5 7a 3b cf",
     StunClass::request, "STUN test client", ""},
    {"ipv4 response",
     "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74 20 76 65 63 "
     "74 6f 72 20 00 20 00 08 00 01 a1 47 e1 12 a6 43 00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 "
     "2a f9 ba 53 f0 6b e7 d7 80 28 00 04 c0 7d 4c 96",
     StunClass::success, "test vector", "192.0.2.1:32853"},
    {"ipv6 response",
     "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae 80 22 00 0b 74 65 73 74 20 76 65 63 "
     "74 6f 72 20 00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9 00 08 00 14 "
     "a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41 80 28 00 04 c8 fb 0b 4c",
     StunClass::success, "test vector", "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
};

TEST(StunTest, ReadsTheSampleMessagesAndChecksTheirIntegrity) {
  for (auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    Bytes data = hex(v.bytes);
    ASSERT_TRUE(Stun::looks_like(data));
    StunMessage m = Stun::parse(data);
    EXPECT_EQ(m.method, kStunBinding);
    EXPECT_EQ(m.cls, v.cls);
    EXPECT_EQ(m.transaction, kSampleId);
    EXPECT_TRUE(m.has_fingerprint);
    EXPECT_EQ(m.text(stun_attr::software).value_or(""), v.software);
    EXPECT_TRUE(Stun::check_integrity(data, m, kSamplePassword));
    EXPECT_FALSE(Stun::check_integrity(data, m, "VOkJxbRl1RmTxUk/WvJxBT"));
    if (*v.mapped) {
      ASSERT_TRUE(m.mapped());
      EXPECT_EQ(addr_text(*m.mapped()), v.mapped);
    }
  }
}

TEST(StunTest, TheSampleRequestCarriesTheIceAttributes) {
  StunMessage m = Stun::parse(hex(kVectors[0].bytes));
  EXPECT_EQ(m.text(stun_attr::username).value_or(""), "evtj:h6vY");
  EXPECT_EQ(m.u32(stun_attr::priority), 0x6e0001ffu);
  EXPECT_EQ(m.u64(stun_attr::ice_controlled), 0x932ff9b151263b36u);
}

TEST(StunTest, EncodingTheSampleResponseGivesItsBytesBack) {
  StunMessage m;
  m.cls = StunClass::success;
  m.transaction = kSampleId;
  m.add(stun_attr::software, std::string_view("test vector"));
  m.add(stun_attr::xor_mapped_address,
        Stun::address_value(SocketAddr(asio::ip::make_address("192.0.2.1"), 32853), &m.transaction));
  Bytes ours = Stun::encode(m, kSamplePassword, true);
  Bytes sample = hex(kVectors[1].bytes);
  ASSERT_EQ(ours.size(), sample.size());
  // The sample pads SOFTWARE with a space where we write a zero; up to MESSAGE-INTEGRITY
  // nothing else may differ.
  sample[35] = 0;
  EXPECT_EQ(Bytes(ours.begin(), ours.begin() + 48), Bytes(sample.begin(), sample.begin() + 48));
  StunMessage back = Stun::parse(ours);
  EXPECT_TRUE(Stun::check_integrity(ours, back, kSamplePassword));
}

TEST(StunTest, RoundTripsEveryClassAndAddressFamily) {
  for (auto cls : {StunClass::request, StunClass::indication, StunClass::success, StunClass::error}) {
    for (const char* ip : {"10.1.2.3", "fe80::1"}) {
      StunMessage m;
      m.cls = cls;
      m.transaction[3] = 7;
      m.add(stun_attr::username, std::string_view("a:b"));
      m.add(stun_attr::xor_mapped_address,
            Stun::address_value(SocketAddr(asio::ip::make_address(ip), 9), &m.transaction));
      Bytes data = Stun::encode(m, "key", true);
      StunMessage back = Stun::parse(data);
      EXPECT_EQ(back.cls, cls);
      EXPECT_EQ(back.text(stun_attr::username), "a:b");
      EXPECT_EQ(back.mapped()->address().to_string(), ip);
      EXPECT_TRUE(Stun::check_integrity(data, back, "key"));
    }
  }
}

TEST(StunTest, RefusesBrokenMessagesWithTheirReason) {
  Bytes good = hex(kVectors[0].bytes);
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 19), "STUN: shorter than its header"},
      {"top bits", with(0, 0x80), "STUN: not a STUN message"},
      {"cookie", with(4, 0x22), "STUN: no magic cookie"},
      {"odd length", with(3, 0x57), "STUN: length not a multiple of 4"},
      {"length", with(3, 0x54), "STUN: length does not match the datagram"},
      {"attribute past the end", with(23, 0xF0), "STUN: attribute runs past the message"},
      {"fingerprint", with(good.size() - 1, 0), "STUN: FINGERPRINT does not match"},
      {"changed after fingerprint", with(30, 'x'), "STUN: FINGERPRINT does not match"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Stun::parse(c.data);
      ADD_FAILURE() << "parsed";
    } catch (const RtcError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(StunTest, IntegrityFailsWithoutTheAttributeOrAfterATamperedByte) {
  StunMessage m;
  m.add(stun_attr::username, std::string_view("x:y"));
  Bytes plain = Stun::encode(m, std::nullopt, false);
  EXPECT_FALSE(Stun::check_integrity(plain, Stun::parse(plain), "k"));
  Bytes signed_ = Stun::encode(m, "k", false);
  signed_[25] ^= 1;
  EXPECT_FALSE(Stun::check_integrity(signed_, Stun::parse(signed_), "k"));
}

}  // namespace
}  // namespace kk_link::rtc

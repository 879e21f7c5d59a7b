#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "link/core/LinkError.h"
#include "link/core/rtc/signal/AnswerSigning.h"
#include "link/core/rtc/signal/IdentityKey.h"
#include "link/core/rtc/signal/SdpText.h"

using namespace kk_link;
using namespace kk_link::rtc::signal;
using error::ErrorKind;
using error::LinkError;

namespace {

const std::string kDigest(32, '\xab');
const std::string kFingerprint = "sha256:" + kelo::hexEncode(kDigest);
const std::string kOffer = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n";

std::string answerSdp(const std::string& fingerprintLine) {
  return "v=0\r\na=fingerprint:" + fingerprintLine + "\r\na=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n";
}

std::string colonHex(std::string_view digest, bool upper) {
  std::string hex = kelo::hexEncode(digest), out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  if (upper)
    for (char& c : out) c = char(std::toupper(uint8_t(c)));
  return out;
}

struct Signed : ::testing::Test {
  std::string raw = kelo::crypto::generateP256Key();
  IdentityKey key{raw};
  std::string endpointId = std::string(32, '\x11');
  binding::Binding bound = binding::sign_binding_with(key, endpointId);

  RtcAnswer answer(const std::string& sdp = answerSdp("sha-256 " + colonHex(kDigest, true))) {
    return sign_answer(key, bound, kOffer, sdp, fingerprint_string(kDigest));
  }
  std::string verifyError(const RtcAnswer& a, const std::string& offer = kOffer) {
    try {
      verify_answer(a, offer, key.fingerprint());
    } catch (const LinkError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Binding);
      return e.message();
    }
    return "";
  }
};

}  // namespace

TEST_F(Signed, AnAnswerVerifiesAgainstThePinnedIdentity) {
  EXPECT_EQ(key.fingerprint(), binding::identity_fingerprint(raw));
  RtcAnswer a = answer();
  EXPECT_EQ(a.fingerprint, kFingerprint);
  EXPECT_FALSE(a.restarts);
  EXPECT_EQ(verify_answer(RtcAnswer::parse(a.to_json()), kOffer, key.fingerprint()), endpointId);
  EXPECT_EQ(signature_message("v=0", "sha256:ab"), "kelodesk-rtc-v1:" + kelo::crypto::sha256Hex("v=0") + ":sha256:ab");
}

TEST_F(Signed, EveryCheckFailsWithItsOwnWords) {
  struct Case {
    const char* what;
    std::function<void(RtcAnswer&, std::string& offer)> spoil;
    std::string error;
  };
  IdentityKey other(kelo::crypto::generateP256Key());
  for (const Case& c : std::vector<Case>{
           {"version", [](RtcAnswer& a, std::string&) { a.v = 2; }, "answer version 2"},
           {"other identity", [&](RtcAnswer& a, std::string&) { a.binding = binding::sign_binding_with(other, endpointId); },
            "key does not match the pinned fingerprint"},
           {"binding sig", [](RtcAnswer& a, std::string&) { a.binding.sig = "!"; }, "sig is not base64"},
           {"answer sig", [](RtcAnswer& a, std::string&) { a.sig = "!"; }, "sig is not base64"},
           {"other offer", [](RtcAnswer&, std::string& offer) { offer += "a=x\r\n"; }, "answer signature does not verify"},
           {"swapped fingerprint",
            [](RtcAnswer& a, std::string&) { a.fingerprint = "sha256:" + std::string(64, '0'); },
            "answer signature does not verify"},
           {"sdp fingerprint differs",
            [](RtcAnswer& a, std::string&) { a.answer = answerSdp("sha-256 " + colonHex(std::string(32, '\1'), false)); },
            "the answer's DTLS fingerprint is not the signed one"},
           {"sdp without fingerprint", [](RtcAnswer& a, std::string&) { a.answer = "v=0\r\n"; },
            "the answer's DTLS fingerprint is not the signed one"},
       }) {
    RtcAnswer a = answer();
    std::string offer = kOffer;
    c.spoil(a, offer);
    EXPECT_EQ(verifyError(a, offer), c.error) << c.what;
  }
}

// The signature covers the member as written, so an upper-case spelling of the right digest
// verifies but no longer equals the SDP's.
TEST_F(Signed, AnUpperCaseFingerprintMemberIsNotTheSignedOne) {
  std::string upper = "sha256:" + kelo::hexEncode(kDigest);
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = char(std::toupper(uint8_t(upper[i])));
  RtcAnswer a = sign_answer(key, bound, kOffer, answerSdp("sha-256 " + colonHex(kDigest, false)), upper);
  EXPECT_EQ(verifyError(a), "the answer's DTLS fingerprint is not the signed one");
}

TEST(IdentityKeyTest, RefusesKeysThatAreNotP256) {
  std::string good = kelo::crypto::generateP256Key();
  std::string offCurve = good;
  offCurve[40] ^= 1;
  struct Case {
    std::string key, prefix;
  };
  for (const Case& c : std::vector<Case>{
           {good.substr(0, 96), "identity key: want 97 bytes of X9.63 (04 \u2016 X \u2016 Y \u2016 D), got 96"},
           {"\x05" + good.substr(1), "identity key: want 97 bytes of X9.63 (04 \u2016 X \u2016 Y \u2016 D), got 97"},
           {offCurve, "identity key rejected: "},
       }) {
    try {
      IdentityKey k(c.key);
      ADD_FAILURE() << c.prefix;
    } catch (const LinkError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Binding);
      EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << e.message();
    }
  }
  IdentityKey k(good);
  EXPECT_EQ(k.public_key(), good.substr(0, 65));
  std::string sig = k.sign("m");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(kelo::crypto::p256Verify(k.public_key(), "m", sig));
}

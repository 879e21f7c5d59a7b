#include <gtest/gtest.h>

#include <random>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text/Encoding.h"
#include "base/system/PrivateFile.h"
#include "link/core/endpoint/Binding.h"
#include "../IdentityKeys.h"
#include "link/core/LinkError.h"

using namespace kk_link;
using error::ErrorKind;
using error::LinkError;

namespace {

using kk_link::test::makeIdentityKey;

LinkError failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const LinkError& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return LinkError(ErrorKind::Io, "none");
}

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("kk-bind-" + std::to_string(getpid()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(LinkKey, PublicKeyMatchesRfc8032Vector) {
  auto seed = *kelo::hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(kelo::hexEncode(binding::link_public_key(seed)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(LinkKey, FileIsCreatedPrivateAndReused) {
  TempDir dir;
  std::string path = (dir.path / "link-key").string();
  std::string key = binding::load_or_create_link_key(path);
  EXPECT_EQ(key.size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(binding::load_or_create_link_key(path), key);
  for (size_t n : {31, 33}) {
    kelo::writePrivateFileAtomically(path, std::string(n, 'k'));
    auto e = failure([&] { binding::load_or_create_link_key(path); });
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(), path + ": not a 32-byte link key");
    EXPECT_EQ(kelo::readFile(path).size(), n);
  }
}

TEST(EndpointId, ParsesTrimmedCapitalsAndNamesBadInput) {
  std::string lower(64, 'a');
  std::string upper = std::string(64, 'A') + "\n";
  EXPECT_EQ(binding::parse_endpoint_id(upper), binding::parse_endpoint_id(lower));
  std::string bad = lower;
  bad[10] = 'g';
  EXPECT_EQ(failure([&] { binding::parse_endpoint_id(bad); }).message(), "endpoint id is not hex: " + bad);
  EXPECT_EQ(failure([&] { binding::parse_endpoint_id("abcd"); }).message(), "endpoint id is not 32 bytes: abcd");
}

TEST(EndpointId, OnlyPointsOfTheCurveArePublicKeys) {
  // 32 bytes, little-endian y, with `top` as the last byte (x's sign in its top bit).
  auto key = [](uint8_t first, uint8_t top, uint8_t fill = 0) {
    std::string k(32, char(fill));
    k[0] = char(first);
    k[31] = char(top);
    return k;
  };
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"reference public key", *kelo::hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
       std::nullopt},
      {"y = 3", key(3, 0), std::nullopt},
      {"y = 3, x odd", key(3, 0x80), std::nullopt},
      {"y = 2", key(2, 0), "not a point on the curve"},
      {"y = 7", key(7, 0), "not a point on the curve"},
      {"y = 1 (x = 0)", key(1, 0), std::nullopt},
      {"y = 1 with x marked odd", key(1, 0x80), "x is zero but marked odd"},
      {"y = p", key(0xED, 0x7F, 0xFF), "y is not below the field prime"},
      {"short", std::string(31, 'a'), "not 32 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(binding::public_key_fault(c.key), c.fault) << c.name;
  std::mt19937 random(7);
  for (int i = 0; i < 64; ++i) {
    std::string seed(32, '\0');
    for (auto& b : seed) b = char(random());
    EXPECT_EQ(binding::public_key_fault(binding::link_public_key(seed)), std::nullopt) << kelo::hexEncode(seed);
  }
}

TEST(Bindings, SignAndVerify) {
  std::string identity = makeIdentityKey();
  std::string id(32, '\x42');
  std::string pin = binding::identity_fingerprint(identity);
  EXPECT_EQ(pin.rfind("sha256:", 0), 0u);
  auto a = binding::sign_binding(identity, id);
  auto b = binding::sign_binding(identity, id);
  EXPECT_NE(a.sig, b.sig);
  EXPECT_EQ(binding::verify_binding(a, pin), id);
  EXPECT_EQ(binding::verify_binding(b, "  " + std::string(pin.begin(), pin.end()) + "\n"), id);
  std::string upperPin = pin;
  for (auto& c : upperPin) c = char(toupper(c));
  EXPECT_EQ(binding::verify_binding(a, upperPin), id);

  auto changed = a;
  changed.id[0] = changed.id[0] == '4' ? '5' : '4';
  EXPECT_EQ(failure([&] { binding::verify_binding(changed, pin); }).message(), "signature does not verify");
  auto otherPin = binding::identity_fingerprint(makeIdentityKey());
  auto wrongPin = a;
  wrongPin.id = "not even hex";
  EXPECT_EQ(failure([&] { binding::verify_binding(wrongPin, otherPin); }).message(),
            "key does not match the pinned fingerprint");
  auto badKey = a;
  badKey.key = "***";
  EXPECT_EQ(failure([&] { binding::verify_binding(badKey, pin); }).message(), "key is not base64");
  auto badSig = a;
  badSig.sig = "@@";
  EXPECT_EQ(failure([&] { binding::verify_binding(badSig, pin); }).message(), "sig is not base64");
}

TEST(Bindings, IdentityKeyShapeIsChecked) {
  std::string expected = "identity key: want 97 bytes of X9.63 (04 \u2016 X \u2016 Y \u2016 D), got ";
  EXPECT_EQ(failure([] { binding::identity_fingerprint(std::string(96, '\x04')); }).message(), expected + "96");
  EXPECT_EQ(failure([] { binding::sign_binding(std::string(97, '\x05'), std::string(32, 'i')); }).message(),
            expected + "97");
  std::string mismatched = makeIdentityKey();
  mismatched.replace(65, 32, makeIdentityKey().substr(65, 32));
  auto e = failure([&] { binding::sign_binding(mismatched, std::string(32, 'i')); });
  EXPECT_EQ(e.kind(), ErrorKind::Binding);
  EXPECT_EQ(e.message().rfind("identity key rejected: ", 0), 0u) << e.message();
}

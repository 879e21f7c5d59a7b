#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/system/PrivateFile.h"
#include "base/Random.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace kelo {
namespace {

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/kelo-crypto-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::fingerprint("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);
}

TEST(Ed25519, MatchesTheStandardVectorAndRefusesChanges) {
  // The first vector of RFC 8032: an empty message.
  std::string seed = *hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::string publicKey = *hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string signature = *hexDecode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(crypto::ed25519PublicKey(seed), publicKey);
  EXPECT_EQ(crypto::ed25519Sign(seed, publicKey, ""), signature);
  EXPECT_TRUE(crypto::ed25519Verify(publicKey, "", signature));
  EXPECT_FALSE(crypto::ed25519Verify(publicKey, "x", signature));
  std::string flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(crypto::ed25519Verify(publicKey, "", flipped));
  EXPECT_FALSE(crypto::ed25519Verify(publicKey, "", signature.substr(1)));
  EXPECT_FALSE(crypto::ed25519Verify(publicKey.substr(1), "", signature));
  EXPECT_THROW(crypto::ed25519PublicKey(seed.substr(1)), crypto::CryptoError);
  EXPECT_EQ(crypto::ed25519KeyFault(publicKey), std::nullopt);
  EXPECT_EQ(crypto::ed25519KeyFault(publicKey.substr(1)), "not 32 bytes");
  // y = 2 has no x on the curve.
  std::string offCurve(32, '\0');
  offCurve[0] = 2;
  EXPECT_EQ(crypto::ed25519KeyFault(offCurve), "not a point on the curve");
}

TEST(Base64Url, DecodesWithOrWithoutPadding) {
  EXPECT_EQ(base64UrlDecode("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64UrlDecode("-_8="), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64UrlDecode(""), "");
  EXPECT_EQ(base64UrlDecode("+/8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(base64UrlDecode("a"), std::nullopt);
  EXPECT_EQ(base64UrlDecode("ab.c"), std::nullopt);
  std::string bytes = "\x00\x01\xfe\xff kelo";
  EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
}

TEST(P256, GeneratedKeysSignAndVerify) {
  std::string key = crypto::generateP256Key();
  ASSERT_EQ(key.size(), 97u);
  EXPECT_EQ(crypto::p256KeyFault(key), std::nullopt);
  std::string sig = crypto::p256Sign(key, "message");
  ASSERT_EQ(sig.size(), 64u);
  std::string pub = key.substr(0, 65);
  EXPECT_TRUE(crypto::p256Verify(pub, "message", sig));
  EXPECT_FALSE(crypto::p256Verify(pub, "massage", sig));
  EXPECT_FALSE(crypto::p256Verify(crypto::generateP256Key().substr(0, 65), "message", sig));
  EXPECT_FALSE(crypto::p256Verify(pub.substr(0, 64), "message", sig));
  EXPECT_NE(crypto::generateP256Key(), key);
}

TEST(P256, KeyFaultsAreNamed) {
  std::string key = crypto::generateP256Key();
  std::string otherScalar = key.substr(0, 65) + crypto::generateP256Key().substr(65);
  std::string offCurve = key;
  offCurve[64] = char(offCurve[64] ^ 1);
  std::string zeroScalar = key.substr(0, 65) + std::string(32, '\0');
  std::string compressed = key;
  compressed[0] = 0x02;
  struct Case {
    const char* name;
    std::string key;
    std::string fault;
  } cases[] = {
      {"96 bytes", key.substr(0, 96), "not 97 bytes (96)"},
      {"empty", "", "not 97 bytes (0)"},
      {"no 04 prefix", compressed, "not an uncompressed point"},
      {"point off the curve", offCurve, "the public point is not on the curve"},
      {"zero scalar", zeroScalar, "the private scalar is out of range"},
      {"another key's scalar", otherScalar, "the public point does not belong to the scalar"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::p256KeyFault(c.key), c.fault) << c.name;
}

TEST(KeyFile, MadeOnlyWhenMissingAndKeptWhenUnusable) {
  TempDir dir;
  std::string path = dir.path + "/key";
  int made = 0;
  auto make = [&] {
    ++made;
    return std::string(4, 'k');
  };
  auto fault = [](std::string_view bytes) {
    return bytes.size() == 4 ? std::nullopt : std::optional<std::string>("not 4 bytes");
  };
  EXPECT_EQ(crypto::loadOrCreateKeyFile(path, make, fault), "kkkk");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(crypto::loadOrCreateKeyFile(path, make, fault), "kkkk");
  EXPECT_EQ(made, 1);

  writePrivateFileAtomically(path, "abc");
  try {
    crypto::loadOrCreateKeyFile(path, make, fault);
    ADD_FAILURE() << "a short key was taken";
  } catch (const crypto::KeyFileError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": not 4 bytes");
  }
  EXPECT_EQ(readFile(path), "abc");

  std::string folder = dir.path + "/folder";
  ::mkdir(folder.c_str(), 0700);
  try {
    crypto::loadOrCreateKeyFile(folder, make, fault);
    ADD_FAILURE() << "an unreadable key was replaced";
  } catch (const crypto::KeyFileError& e) {
    EXPECT_EQ(std::string(e.what()), folder + ": not a regular file");
  }
  EXPECT_EQ(made, 1);
}

TEST(KeyFile, StoreFailurePassesUnchanged) {
  TempDir dir;
  std::string path = dir.path + "/missing/key";
  auto fault = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_THROW(crypto::loadOrCreateKeyFile(path, [] { return std::string("k"); }, fault), std::system_error);
  auto store = [](const std::string&, std::string_view) { throw std::runtime_error("store says no"); };
  EXPECT_THROW(crypto::loadOrCreateKeyFile(path, [] { return std::string("k"); }, fault, store), std::runtime_error);
}

TEST(Random, BytesAndUUIDs) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_EQ(randomBytes(300).size(), 300u);
  EXPECT_NE(randomBytes(32), randomBytes(32));
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = randomUUID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Base64Url, UnpaddedUrlAlphabet) {
  EXPECT_EQ(base64UrlEncode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64UrlEncode("a"), "YQ");
  EXPECT_EQ(base64UrlEncode(std::string(16, '\0')).size(), 22u);
  EXPECT_EQ(base64UrlEncode(std::string(32, '\0')).size(), 43u);
}

}  // namespace
}  // namespace kelo

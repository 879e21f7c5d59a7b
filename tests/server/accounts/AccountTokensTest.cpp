#include "server/accounts/AccountMembership.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelo {
namespace {

using Key = AccountMembership::Key;

const std::string issuer = "https://accounts.example";
const std::string ticketType = "kelo-ticket+jwt";
const int64_t now = 1'700'000'000;

struct Signer {
  std::string seed;
  std::string publicKey;
  explicit Signer(char fill) : seed(32, fill), publicKey(crypto::ed25519PublicKey(seed)) {}
  Key key(const std::string& kid) const { return {kid, base64UrlEncode(publicKey), std::nullopt}; }
  std::string token(const Json& header, const Json& claims) const {
    std::string input = base64UrlEncode(JsonWriter::serialized(header)) + "." +
                        base64UrlEncode(JsonWriter::serialized(claims));
    return input + "." + base64UrlEncode(crypto::ed25519Sign(seed, publicKey, input));
  }
};

Json header(const std::string& kid = "k1") { return {{"typ", ticketType}, {"alg", "EdDSA"}, {"kid", kid}}; }
Json claims(const Json& patch = Json::object()) {
  Json c = {{"iss", issuer}, {"sub", "d1"}, {"iat", now - 5}, {"exp", now + 60}, {"acc", "a_0123456789"}};
  c.update(patch);
  return c;
}

std::string refusal(const std::function<Json()>& verify) {
  try {
    verify();
  } catch (const AccountMembership::Failure& failure) {
    EXPECT_EQ(failure.kind(), AccountMembership::Failure::Kind::ticket);
    return failure.code();
  }
  return "accepted";
}

TEST(AccountTokens, VerifyCodes) {
  const Signer signer('\x01');
  const Signer other('\x02');
  const std::vector<Key> keys = {signer.key("k1")};
  auto withHeader = [&](const char* name, Json value) {
    Json h = header();
    if (value.is_discarded()) h.erase(name);
    else h[name] = std::move(value);
    return signer.token(h, claims());
  };
  auto withClaim = [&](const char* name, Json value) {
    Json c = claims();
    if (value.is_discarded()) c.erase(name);
    else c[name] = std::move(value);
    return signer.token(header(), c);
  };
  const Json gone = Json(Json::value_t::discarded);
  std::string good = signer.token(header(), claims());
  std::string goodSignature = good.substr(good.rfind('.') + 1);
  std::string body = good.substr(0, good.rfind('.'));

  struct Case {
    const char* name;
    std::string token;
    std::string code;
    std::vector<Key> keys;
  };
  const std::vector<Case> cases = {
      {"valid", good, "accepted", keys},
      {"four parts", good + ".x", "malformed", keys},
      {"two parts", body, "malformed", keys},
      {"header not base64", "*" + good, "malformed", keys},
      {"header not an object", base64UrlEncode("[1]") + good.substr(good.find('.')), "malformed", keys},
      {"signature not base64", body + ".a", "malformed", keys},
      {"empty signature", body + ".", "bad_signature", keys},
      {"signature of another key", body + "." + base64UrlEncode(crypto::ed25519Sign(other.seed, other.publicKey, body)),
       "bad_signature", keys},
      {"claims changed",
       good.substr(0, good.find('.')) + "." + base64UrlEncode(JsonWriter::serialized(claims({{"sub", "d2"}}))) + "." +
           goodSignature,
       "bad_signature", keys},
      {"revocation type", withHeader("typ", "kelo-revocations+jwt"), "malformed", keys},
      {"no typ", withHeader("typ", gone), "malformed", keys},
      {"ES256", withHeader("alg", "ES256"), "unknown_key", keys},
      {"kid not a string", withHeader("kid", 1), "unknown_key", keys},
      {"kid names no key", withHeader("kid", "k9"), "unknown_key", keys},
      {"key x unreadable", good, "unknown_key", {{"k1", "*", std::nullopt}}},
      {"first of two keys with the kid", good, "bad_signature", {other.key("k1"), signer.key("k1")}},
      {"second kid matches", good, "accepted", {other.key("k0"), signer.key("k1")}},
      {"no iss", withClaim("iss", gone), "malformed", keys},
      {"sub not string", withClaim("sub", 5), "malformed", keys},
      {"iat with fraction", withClaim("iat", 1.5), "malformed", keys},
      {"iat as 1.0", withClaim("iat", 1.0), "malformed", keys},
      {"iat past 64 bits", withClaim("iat", uint64_t(1) << 63), "malformed", keys},
      {"exp not integer", withClaim("exp", "soon"), "malformed", keys},
      {"exp 29 s ago", withClaim("exp", now - 29), "accepted", keys},
      {"exp 30 s ago", withClaim("exp", now - 30), "expired", keys},
      {"exp far past", withClaim("exp", INT64_MIN), "expired", keys},
      {"no exp", withClaim("exp", gone), "accepted", keys},
      {"wrong issuer", withClaim("iss", "https://other.example"), "wrong_issuer", keys},
      {"expired before wrong issuer",
       signer.token(header(), claims({{"iss", "https://other.example"}, {"exp", now - 100}})), "expired",
       keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { return AccountMembership::verifyAt(c.token, ticketType, c.keys, issuer, now); }), c.code);
  }
  Json got = AccountMembership::verifyAt(good, ticketType, keys, issuer, now);
  EXPECT_EQ(got, claims());
}

TEST(AccountTokens, KidReadsTheHeaderUnchecked) {
  const Signer signer('\x01');
  std::string token = signer.token(header("k7"), claims());
  EXPECT_EQ(AccountMembership::kid(token), "k7");
  EXPECT_EQ(AccountMembership::kid(token.substr(0, token.rfind('.')) + ".bad"), "k7");
  EXPECT_EQ(AccountMembership::kid("." + token), "k7");
  EXPECT_EQ(AccountMembership::kid("*." + token), std::nullopt);
  EXPECT_EQ(AccountMembership::kid(signer.token({{"kid", 3}}, claims())), std::nullopt);
  EXPECT_EQ(AccountMembership::kid(""), std::nullopt);
  EXPECT_EQ(AccountMembership::partJson(base64UrlEncode("{\"a\":1}")), Json({{"a", 1}}));
  EXPECT_EQ(AccountMembership::partJson(base64UrlEncode("1")), std::nullopt);
}

TEST(AccountTokens, FailureText) {
  const Signer signer('\x01');
  try {
    AccountMembership::verifyAt("a.b", ticketType, {signer.key("k1")}, issuer, now);
    FAIL();
  } catch (const AccountMembership::Failure& failure) {
    EXPECT_STREQ(failure.what(), "the ticket was refused (malformed)");
  }
}

}  // namespace
}  // namespace kelo

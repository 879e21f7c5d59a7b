#include "server/accounts/AccountMembership.h"

#include "base/Log.h"

#include "AccountTestHttp.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

namespace kelo {
namespace {

using Record = AccountMembership::Record;

const std::string server = "https://accounts.example";
const std::string accountId = "a_0123456789";
const int64_t now = 1'700'000'000;

class AccountTicketsTest : public ::testing::Test {
 protected:
  AccountTicketsTest() {
    std::ofstream(linkKeyPath, std::ios::binary) << seed;
    Log::setSink([](std::string_view) {});
    rec.server = server;
    rec.keys = {signer.key("k1")};
    rec.accountId = accountId;
    rec.linkId = linkId;
    rec.joinedAt = (now - 3600) * 1000.0;
    rec.since = rec.joinedAt;
    rec.synced = true;
    rec.version = 2;
    rec.devices = {{"dev-revoked", now - 100}};
    write(rec);
  }
  ~AccountTicketsTest() override {
    membership.reset();
    Log::setSink(nullptr);
  }
  void write(const Record& r) {
    membership.reset();
    std::ofstream(path, std::ios::trunc) << AccountMembership::fileText(r, "kelo");
    membership = std::make_unique<AccountMembership>(
        AccountMembership::Options{path, linkKeyPath, "kelo", &clock, &http, nullptr});
  }
  Json claims(const Json& patch = Json::object()) const {
    Json c = {{"iss", server}, {"sub", accountId}, {"aud", linkId}, {"iat", now - 5}, {"exp", now + 55},
              {"jti", "t-" + std::to_string(++serial)}, {"dev", {{"id", "dev-1"}, {"name", "Phone"}}}};
    for (auto& [name, value] : patch.items()) {
      if (value.is_discarded()) c.erase(name);
      else c[name] = value;
    }
    return c;
  }
  std::string ticket(const Json& c, const TestSigner* by = nullptr, const std::string& kid = "k1") const {
    return (by ? *by : signer).token({{"typ", "kelo-ticket+jwt"}, {"alg", "EdDSA"}, {"kid", kid}}, c);
  }
  std::string outcome(const std::string& t) {
    try {
      auto got = membership->redeem(t);
      return "accepted";
    } catch (const AccountMembership::Failure& failure) {
      return failure.code();
    }
  }

  TempFolder home{"kelo-account-tickets"};
  std::string path = home / "account.json";
  std::string linkKeyPath = home / "link-key";
  std::string seed = std::string(32, '\x44');
  std::string linkId = hexEncode(crypto::ed25519PublicKey(seed));
  TestSigner signer{'\x55'};
  ManualClock clock{100.0, now * 1000};
  ScriptedAccountHttp http;
  Record rec;
  mutable int serial = 0;
  std::unique_ptr<AccountMembership> membership;
};

TEST_F(AccountTicketsTest, ClaimsRules) {
  const Json gone(Json::value_t::discarded);
  struct Case {
    const char* name;
    Json patch;
    std::string outcome;
  };
  const Case cases[] = {
      {"valid", Json::object(), "accepted"},
      {"aud array, this computer first", {{"aud", {linkId, std::string(64, 'f')}}}, "accepted"},
      {"aud array, this computer second", {{"aud", {std::string(64, 'f'), linkId}}}, "wrong_computer"},
      {"aud empty array", {{"aud", Json::array()}}, "wrong_computer"},
      {"no aud", {{"aud", gone}}, "wrong_computer"},
      {"exp 121 after iat", {{"iat", now}, {"exp", now + 121}}, "malformed"},
      {"exp 120 after iat", {{"iat", now}, {"exp", now + 120}}, "accepted"},
      {"iat 31 s ahead", {{"iat", now + 31}, {"exp", now + 60}}, "malformed"},
      {"iat 30 s ahead", {{"iat", now + 30}, {"exp", now + 60}}, "accepted"},
      {"no exp", {{"exp", gone}}, "malformed"},
      {"empty jti", {{"jti", ""}}, "malformed"},
      {"dev without name", {{"dev", {{"id", "dev-1"}}}}, "malformed"},
      {"dev with empty id", {{"dev", {{"id", ""}, {"name", "P"}}}}, "malformed"},
      {"sx now", {{"sx", now}}, "expired"},
      {"sx a string", {{"sx", "later"}}, "malformed"},
      {"other account", {{"sub", "a_9999999999"}}, "not_owner"},
      {"wrong issuer", {{"iss", "https://other.example"}}, "wrong_issuer"},
      {"expired", {{"iat", now - 100}, {"exp", now - 30}}, "expired"},
      {"revoked device, issued at T", {{"dev", {{"id", "dev-revoked"}, {"name", "P"}}}, {"iat", now - 100}, {"exp", now - 10}},
       "revoked"},
      {"revoked device, issued after T", {{"dev", {{"id", "dev-revoked"}, {"name", "P"}}}, {"iat", now - 99}, {"exp", now}},
       "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ticket(claims(c.patch))), c.outcome);
  }
  auto got = membership->redeem(ticket(claims()));
  EXPECT_EQ(got, (AccountMembership::TicketClaims{accountId, "dev-1", "Phone", now - 5, now - 5 + 7'776'000}));
  EXPECT_EQ(membership->redeem(ticket(claims({{"sx", now + 10}}))).sx, now + 10);
}

TEST_F(AccountTicketsTest, IssuedBeforeJoiningIsExpired) {
  rec.since = now * 1000.0;
  write(rec);
  EXPECT_EQ(outcome(ticket(claims({{"iat", now - 1}}))), "expired");
  EXPECT_EQ(outcome(ticket(claims({{"iat", now}}))), "accepted");
}

TEST_F(AccountTicketsTest, MembershipStates) {
  Record disabled = rec;
  disabled.disabled = 0;
  write(disabled);
  EXPECT_EQ(outcome(ticket(claims())), "revoked");
  // Not synced and the server unreachable: busy.
  Record fresh = rec;
  fresh.synced = false;
  write(fresh);
  EXPECT_EQ(outcome(ticket(claims())), "busy");
  EXPECT_EQ(http.count("/v1/computer/revocations?account=" + accountId + "&after=2&wait=0"), 1u);
  // Another link key than the one joined with.
  Record other = rec;
  other.linkId = std::string(64, 'e');
  write(other);
  EXPECT_EQ(outcome(ticket(claims())), "not_owner");
  membership->leave();
  EXPECT_EQ(outcome(ticket(claims())), "not_owner");
}

TEST_F(AccountTicketsTest, UnknownKeyIsFetchedOncePerMinute) {
  TestSigner next('\x56');
  AccountMembership::Key k2 = next.key("k2");
  k2.endorsement = signer.token({{"typ", "kelo-key-endorsement+jwt"}, {"alg", "EdDSA"}, {"kid", "k1"}},
                                {{"kid", "k2"}, {"x", k2.x}});
  http.answer("/.well-known/jwks.json",
              {reply(200, {{"keys", {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "k2"}, {"x", k2.x}, {"kelo_endorsement", *k2.endorsement}}}}})});
  EXPECT_EQ(outcome(ticket(claims(), &next, "k2")), "accepted");
  TestSigner third('\x57');
  EXPECT_EQ(outcome(ticket(claims(), &third, "k3")), "unknown_key");
  EXPECT_EQ(http.count("/.well-known/jwks.json"), 1u);
}

TEST_F(AccountTicketsTest, ATicketIsAcceptedOnceEvenFromTwoHellos) {
  std::string t = ticket(claims());
  std::string a, b;
  std::thread first([&] { a = outcome(t); });
  std::thread second([&] { b = outcome(t); });
  first.join();
  second.join();
  EXPECT_EQ((a == "accepted") + (b == "accepted"), 1) << a << " / " << b;
  EXPECT_EQ((a == "replayed") + (b == "replayed"), 1) << a << " / " << b;
  EXPECT_STREQ(AccountMembership::Failure::ticket("replayed").what(), "the ticket was refused (replayed)");
}

TEST_F(AccountTicketsTest, ReplayTableHoldsTwentyThousand) {
  for (size_t i = 0; i < AccountMembership::replayCapacity; ++i)
    ASSERT_EQ(outcome(ticket(claims({{"jti", "j" + std::to_string(i)}}))), "accepted");
  // Full of live entries: busy.
  EXPECT_EQ(outcome(ticket(claims({{"jti", "one-more"}}))), "busy");
  // Once their "exp" + 30 has passed they are dropped to make room. The tickets of the fill
  // end at now + 55; the new one is issued then.
  clock.advance(85);
  int64_t later = now + 85;
  EXPECT_EQ(outcome(ticket(claims({{"jti", "one-more"}, {"iat", later}, {"exp", later + 60}}))), "accepted");
}

}  // namespace
}  // namespace kelo

#include "server/accounts/AccountMembership.h"

#include "base/Log.h"

#include "AccountTestHttp.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace kelo {
namespace {

using Failure = AccountMembership::Failure;
using Record = AccountMembership::Record;
using Key = AccountMembership::Key;

const std::string server = "https://accounts.example";
const std::string accountId = "a_0123456789";
const int64_t nowS = 1'700'000'000;

class AccountSyncTest : public ::testing::Test {
 protected:
  AccountSyncTest() {
    std::ofstream(linkKeyPath, std::ios::binary) << seed;
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(logMutex);
      logs.emplace_back(line);
    });
    Record rec;
    rec.server = server;
    rec.keys = {pinned.key("k1")};
    rec.accountId = accountId;
    rec.accountName = "Home";
    rec.linkId = linkId;
    rec.joinedAt = 1'699'000'000'000.0;
    rec.since = rec.joinedAt;
    std::ofstream(path) << AccountMembership::fileText(rec, "kelo");
    membership = open();
  }
  ~AccountSyncTest() override {
    membership.reset();
    Log::setSink(nullptr);
  }

  std::unique_ptr<AccountMembership> open() {
    auto m = std::make_unique<AccountMembership>(AccountMembership::Options{
        path, linkKeyPath, "kelo", &clock, &http, [this]() -> std::optional<AccountMembership::SelfInfo> {
          return AccountMembership::SelfInfo{linkId, selfName, {}, {}, Json::object()};
        }});
    m->setOnChange([this] { ++changes; });
    return m;
  }

  std::string pollPath(int64_t after = 0) const {
    return "/v1/computer/revocations?account=" + accountId + "&after=" + std::to_string(after) + "&wait=25";
  }
  std::string list(Json claims, const TestSigner* by = nullptr, const std::string& kid = "k1") const {
    Json base = {{"iss", server}, {"sub", accountId}, {"iat", nowS}, {"ver", 1}, {"devices", Json::array()}, {"computers", Json::array()}};
    if (claims.is_object()) base.update(claims);
    return (by ? *by : pinned).token({{"typ", "kelo-revocations+jwt"}, {"alg", "EdDSA"}, {"kid", kid}}, base);
  }
  std::string failureOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Failure& failure) {
      return (failure.kind() == Failure::Kind::join ? std::to_string(failure.status()) + " " : "") + failure.what();
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "ok";
  }
  void waitForSleep() {
    for (int i = 0; i < 10'000 && clock.pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(clock.pending(), 1u);
  }
  std::vector<std::string> logLines() {
    std::lock_guard guard(logMutex);
    return logs;
  }
  // An endorsement of `key` by the pinned signer (or `by`).
  std::string endorsement(const Key& key, const TestSigner& by, const std::string& byKid) const {
    return by.token({{"typ", "kelo-key-endorsement+jwt"}, {"alg", "EdDSA"}, {"kid", byKid}}, {{"kid", key.kid}, {"x", key.x}});
  }
  Json jwk(Key key) const {
    Json k = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", key.x}, {"kid", key.kid}};
    if (key.endorsement) k["kelo_endorsement"] = *key.endorsement;
    return k;
  }

  TempFolder home{"kelo-account-sync"};
  std::string path = home / "account.json";
  std::string linkKeyPath = home / "link-key";
  std::string seed = std::string(32, '\x41');
  std::string linkId = hexEncode(crypto::ed25519PublicKey(seed));
  std::string selfName = "Desk";
  TestSigner pinned{'\x51'};
  ManualClock clock{100.0, nowS * 1000};
  ScriptedAccountHttp http;
  std::mutex logMutex;
  std::vector<std::string> logs;
  std::atomic<int> changes{0};
  std::unique_ptr<AccountMembership> membership;
};

TEST_F(AccountSyncTest, PullFailures) {
  struct Case {
    const char* name;
    AccountHttpAnswer answer;
    std::string failure;
  };
  TestSigner stranger('\x61');
  const Case cases[] = {
      {"404", reply(404, {}), "404 it does not list this computer (kept as it is: only a signed list takes a computer out)"},
      {"401", reply(401, {}), "401 revocation list refused (401: is this computer's clock right?)"},
      {"500", reply(500, {}), "500 revocation list refused (500)"},
      {"no list", reply(200, {}), "502 no revocation list in the answer"},
      {"unknown key", reply(200, {{"list", list({}, &stranger, "k9")}}), "the ticket was refused (unknown_key)"},
      {"bad signature", reply(200, {{"list", list({}, &stranger)}}), "the ticket was refused (bad_signature)"},
      {"other account", reply(200, {{"list", list({{"sub", "a_9999999999"}})}}), "the ticket was refused (not_owner)"},
      {"ver with fraction", reply(200, {{"list", list({{"ver", 1.5}})}}), "the ticket was refused (malformed)"},
      {"no computers", reply(200, {{"list", list({{"computers", nullptr}})}}), "the ticket was refused (malformed)"},
      {"disabled a string", reply(200, {{"list", list({{"disabled", "yes"}})}}), "the ticket was refused (malformed)"},
  };
  http.answer("/.well-known/jwks.json", {reply(404, {})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.answer(pollPath(), {c.answer});
    EXPECT_EQ(failureOf([&] { membership->pull(*membership->record(), 25); }), c.failure);
    EXPECT_FALSE(membership->record()->synced);
  }
  EXPECT_EQ(changes.load(), 0);
}

TEST_F(AccountSyncTest, PullTakesNewListsOnly) {
  // The first list after a join is taken even at version 0.
  http.answer(pollPath(0), {reply(200, {{"list", list({{"ver", 0}, {"devices", {{{"id", "d1"}, {"at", 5}}}}})}})});
  membership->pull(*membership->record(), 25);
  auto rec = membership->record();
  EXPECT_TRUE(rec->synced);
  EXPECT_EQ(rec->devices, std::vector<AccountMembership::Revocation>({{"d1", 5}}));
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(logLines().back(), "account: revocation list #0: 1 device(s)");
  // The same version again changes nothing, whatever it holds.
  http.answer(pollPath(0), {reply(200, {{"list", list({{"ver", 0}})}})});
  membership->pull(*membership->record(), 25);
  EXPECT_EQ(membership->record()->devices.size(), 1u);
  EXPECT_EQ(changes.load(), 1);
  // A new version replaces the list and is saved; "disabled": 0 disables.
  http.answer(pollPath(0), {reply(200, {{"list", list({{"ver", 4}, {"disabled", 0}}) }})});
  membership->pull(*membership->record(), 25);
  EXPECT_EQ(membership->record()->version, 4);
  EXPECT_EQ(membership->record()->disabled, 0);
  EXPECT_EQ(logLines().back(), "account: revocation list #4: 0 device(s), the account is disabled");
  EXPECT_EQ(*open()->record(), *membership->record());
  // An older one is refused and changes nothing.
  http.answer(pollPath(4), {reply(200, {{"list", list({{"ver", 3}})}})});
  EXPECT_EQ(failureOf([&] { membership->pull(*membership->record(), 25); }),
            "409 its revocation list is older than the one held here (was its data restored from a backup?): "
            "revocations made since are NOT known here");
  EXPECT_EQ(membership->record()->version, 4);
}

TEST_F(AccountSyncTest, ListNamingThisComputerTakesItOut) {
  http.answer(pollPath(), {reply(200, {{"list", list({{"computers", {{{"id", linkId}, {"at", 0}}}}})}})});
  membership->pull(*membership->record(), 25);
  EXPECT_FALSE(membership->joined());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(membership->json(), Json({{"account", nullptr}}));
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(logLines().back(),
            "account: account a_01234567\u2026 took this computer out (its signed list says so): it is in no account now");
}

TEST_F(AccountSyncTest, PullAfterLeavingChangesNothing) {
  Record copy = *membership->record();
  membership->leave();
  http.answer(pollPath(), {reply(200, {{"list", list({})}})});
  membership->pull(copy, 25);
  EXPECT_FALSE(membership->joined());
}

TEST_F(AccountSyncTest, EndorsedKeysAreAdoptedInChains) {
  TestSigner second('\x62'), third('\x63');
  Key k2 = second.key("k2");
  k2.endorsement = endorsement(k2, pinned, "k1");
  Key k3 = third.key("k3");
  k3.endorsement = endorsement(k3, second, "k2");
  Key unendorsed = TestSigner('\x64').key("k4");
  Key sameKid = TestSigner('\x65').key("k1");
  sameKid.endorsement = endorsement(sameKid, pinned, "k1");
  // The list is signed by k3, which only k2 endorses; k3 comes first in the offer.
  Json offered = {jwk(k3), jwk(unendorsed), jwk(sameKid), jwk(k2)};
  http.answer(pollPath(), {reply(200, {{"list", list({}, &third, "k3")}, {"keys", offered}})});
  membership->pull(*membership->record(), 25);
  auto rec = membership->record();
  ASSERT_EQ(rec->keys.size(), 3u);
  EXPECT_EQ(rec->keys[0], pinned.key("k1"));
  EXPECT_EQ(rec->keys[1].kid, "k2");
  EXPECT_EQ(rec->keys[2].kid, "k3");
  EXPECT_TRUE(rec->synced);
  EXPECT_EQ(http.count("/.well-known/jwks.json"), 0u);
  auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "account: the account server has 2 new signing key(s), endorsed by one pinned here"),
            lines.end());
}

TEST_F(AccountSyncTest, TooManyOfferedKeysAdoptNone) {
  TestSigner second('\x62');
  Key k2 = second.key("k2");
  k2.endorsement = endorsement(k2, pinned, "k1");
  Json offered = Json::array();
  for (int i = 0; i < 32; ++i) offered.push_back(jwk(TestSigner(char(0x70 + i)).key("x" + std::to_string(i))));
  offered.push_back(jwk(k2));
  http.answer(pollPath(), {reply(200, {{"list", list({}, &second, "k2")}, {"keys", offered}})});
  EXPECT_EQ(failureOf([&] { membership->pull(*membership->record(), 25); }), "the ticket was refused (unknown_key)");
  EXPECT_EQ(membership->record()->keys.size(), 1u);
}

TEST_F(AccountSyncTest, KeySetIsFetchedOncePerMinute) {
  http.answer("/.well-known/jwks.json", {reply(200, {{"keys", Json::array()}})});
  Record rec = *membership->record();
  membership->refreshKeys(rec, nullptr);
  membership->refreshKeys(rec, nullptr);
  EXPECT_EQ(http.count("/.well-known/jwks.json"), 1u);
  clock.advance(60);
  membership->refreshKeys(rec, nullptr);
  EXPECT_EQ(http.count("/.well-known/jwks.json"), 2u);
}

TEST_F(AccountSyncTest, EndorsementRules) {
  TestSigner second('\x62');
  Key k2 = second.key("k2");
  std::vector<Key> by = {pinned.key("k1")};
  auto make = [&](Json header, Json claims) { return pinned.token(header, claims); };
  auto with = [](Json value, const Json& patch) {
    value.update(patch);
    return value;
  };
  Json header = {{"typ", "kelo-key-endorsement+jwt"}, {"alg", "EdDSA"}, {"kid", "k1"}};
  Json claims = {{"kid", "k2"}, {"x", k2.x}};
  struct Case {
    const char* name;
    std::string endorsement;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", make(header, claims), true},
      {"other typ", make(with(header, {{"typ", "kelo-ticket+jwt"}}), claims), false},
      {"other alg", make(with(header, {{"alg", "ES256"}}), claims), false},
      {"unknown signer", make(with(header, {{"kid", "k7"}}), claims), false},
      {"other x", make(header, {{"kid", "k2"}, {"x", pinned.key("k1").x}}), false},
      {"other kid", make(header, {{"kid", "k3"}, {"x", k2.x}}), false},
      {"signed by the new key", second.token(header, claims), false},
      {"four parts", make(header, claims) + ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccountMembership::endorsed(c.endorsement, k2, by, "kelo"), c.accepted);
  }
}

TEST_F(AccountSyncTest, SelfInformationIsSentOnlyWhenChanged) {
  http.answer("/v1/computer/update", {reply(404, {}), reply(500, {})});
  membership->tellSelf(*membership->record());
  EXPECT_EQ(http.count("/v1/computer/update"), 1u);
  EXPECT_EQ(http.lastBody("/v1/computer/update")["name"], "Desk");
  // 404 counted as delivered: the same body is not sent again.
  membership->tellSelf(*membership->record());
  EXPECT_EQ(http.count("/v1/computer/update"), 1u);
  selfName = "Desk 2";
  EXPECT_EQ(failureOf([&] { membership->tellSelf(*membership->record()); }), "500 update refused (500)");
  EXPECT_EQ(failureOf([&] { membership->tellSelf(*membership->record()); }), "500 update refused (500)");
  EXPECT_EQ(http.count("/v1/computer/update"), 3u);
}

TEST_F(AccountSyncTest, LeavingIsLocalFirst) {
  EXPECT_TRUE(membership->leave());
  EXPECT_FALSE(membership->joined());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(logLines().back(), "account: this computer left account a_01234567\u2026");
  // The server was not reachable; the signed leave went out once all the same.
  EXPECT_EQ(http.count("/v1/computer/leave"), 1u);
  EXPECT_EQ(http.lastBody("/v1/computer/leave"), Json::object());
  EXPECT_FALSE(membership->leave());
  EXPECT_EQ(changes.load(), 1);

  std::ofstream(path) << "{";
  auto broken = open();
  EXPECT_TRUE(broken->leave());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(http.count("/v1/computer/leave"), 1u);
}

TEST_F(AccountSyncTest, LoopBacksOffAndLogsAFailureOnce) {
  // The self body counts as delivered, as after a join: each round is the poll alone.
  http.answer("/v1/computer/update", {reply(200, {})});
  membership->tellSelf(*membership->record());
  membership->start();
  size_t polls = 0;
  for (double pause : {5.0, 10.0, 20.0, 40.0, 80.0, 160.0, 300.0, 300.0}) {
    SCOPED_TRACE(pause);
    ASSERT_TRUE(http.waitFor(pollPath(), ++polls));
    waitForSleep();
    clock.advance(pause - 0.5);
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(0.5);
  }
  ASSERT_TRUE(http.waitFor(pollPath(), ++polls));
  auto lines = logLines();
  std::string line = "account: the account server: connection refused (retrying; what is signed in here goes on)";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  EXPECT_EQ(membership->json()["error"], "connection refused");
  EXPECT_EQ(http.count("/v1/computer/update"), 1u);
  // A poll that succeeds brings the pause back to 1 s and clears the error.
  http.answer(pollPath(), {reply(200, {{"list", list({})}})});
  waitForSleep();
  clock.advance(300);
  ASSERT_TRUE(http.waitFor(pollPath(), ++polls));
  waitForSleep();
  EXPECT_FALSE(membership->json().contains("error"));
  clock.advance(1);
  ASSERT_TRUE(http.waitFor(pollPath(1), 1));
  membership->stop();
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace kelo

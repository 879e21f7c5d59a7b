#include "server/accounts/AccountMembership.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"
#include "base/Log.h"

#include "support/TempFolder.h"
#include "AccountTestHttp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace kelo {
namespace {

using Failure = AccountMembership::Failure;
using State = AccountMembership::PendingJoin::State;

const std::string server = "https://accounts.example";
const std::string joinKey = "kelo_jk_" + std::string(43, 'K');

// The poll task's requests, waited for; a failed wait ends the test.
struct ScriptedHttp : ScriptedAccountHttp {
  void waitFor(const std::string& path, size_t n) {
    ASSERT_TRUE(ScriptedAccountHttp::waitFor(path, n)) << path << " was not asked " << n << " times";
  }
};

Json joinAnswer(const std::string& id = "a_0123456789", Json extra = Json::object()) {
  Json answer = {{"account", {{"id", id}, {"name", "Home"}}},
                 {"server",
                  {{"url", server},
                   {"keys", {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", base64UrlEncode(std::string(32, '\x07'))}, {"kid", "k1"}}}}}}};
  answer.update(extra);
  return answer;
}


class AccountJoinTest : public ::testing::Test {
 protected:
  AccountJoinTest() {
    std::ofstream(linkKeyPath, std::ios::binary) << seed;
    Log::setSink([this](std::string_view line) {
      std::lock_guard guard(logMutex);
      logs.emplace_back(line);
    });
    membership = open();
  }
  ~AccountJoinTest() override {
    membership.reset();
    Log::setSink(nullptr);
  }

  std::unique_ptr<AccountMembership> open() {
    auto m = std::make_unique<AccountMembership>(AccountMembership::Options{
        path, linkKeyPath, "kelo", &clock, &http, [this]() -> std::optional<AccountMembership::SelfInfo> {
          if (!hasSelf) return std::nullopt;
          return AccountMembership::SelfInfo{linkId, "Desk", {"r1"}, {"10.0.0.2:4433"}, Json::object()};
        }});
    m->setOnChange([this] { ++changes; });
    return m;
  }

  std::string failureOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Failure& failure) {
      return std::to_string(failure.status()) + " " + failure.what();
    }
    return "joined";
  }

  // The poll task has put its next sleep on the clock.
  void waitForSleep() {
    for (int i = 0; i < 10'000 && clock.pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(clock.pending(), 1u);
  }

  std::optional<AccountMembership::PendingJoin> waitForState(State state) {
    for (int i = 0; i < 10'000; ++i) {
      auto p = membership->pending();
      if (p && p->state == state) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return membership->pending();
  }

  void enroll(Json extra = Json::object()) {
    Json answer = {{"device_code", "DEV-CODE"}, {"user_code", "ABCD-EFGH"}, {"qr", "https://accounts.example/q/1"}};
    answer.update(extra);
    http.answer("/v1/computers/enroll", {reply(200, answer)});
    membership->startJoin(server);
  }

  TempFolder home{"kelo-account-join"};
  std::string path = home / "account.json";
  std::string linkKeyPath = home / "link-key";
  std::string seed = std::string(32, '\x31');
  std::string publicKey = crypto::ed25519PublicKey(seed);
  std::string linkId = hexEncode(publicKey);
  bool hasSelf = true;
  ManualClock clock{100.0, 1'700'000'000'000};
  ScriptedHttp http;
  std::mutex logMutex;
  std::vector<std::string> logs;
  std::atomic<int> changes{0};
  std::unique_ptr<AccountMembership> membership;
};

TEST_F(AccountJoinTest, JoinKeyAdoptsTheMembership) {
  http.answer("/v1/computers/join", {reply(200, joinAnswer("a_0123456789", {{"computer", {{"joinedAt", 1'699'999'000'000.0}}}}))});
  membership->joinWithKey(server + "/", joinKey);
  Json body = http.lastBody("/v1/computers/join");
  EXPECT_EQ(body["key"], joinKey);
  EXPECT_EQ(body["linkId"], linkId);
  EXPECT_EQ(body["name"], "Desk");
  std::string proofText = "kelo-account-joinkey-v1\n" + server + "\n" + linkId + "\n" + base64UrlEncode(crypto::sha256(joinKey));
  EXPECT_TRUE(crypto::ed25519Verify(publicKey, proofText, *base64UrlDecode(body["proof"].get<std::string>())));

  auto rec = membership->record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->server, server);
  EXPECT_EQ(rec->accountName, "Home");
  EXPECT_EQ(rec->linkId, linkId);
  EXPECT_EQ(rec->joinedAt, 1'700'000'000'000.0);
  EXPECT_EQ(rec->since, 1'699'999'000'000.0);
  EXPECT_FALSE(rec->synced);
  EXPECT_TRUE(membership->takeKicked());
  EXPECT_FALSE(membership->takeKicked());
  EXPECT_EQ(membership->sentSelf(), JsonWriter::serialized(AccountMembership::selfBody(
                                        {linkId, "Desk", {"r1"}, {"10.0.0.2:4433"}, Json::object()})));
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(logs, std::vector<std::string>{"account: this computer joined account a_01234567\u2026 (Home) at " + server});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*AccountMembership(AccountMembership::Options{path, linkKeyPath, "kelo", &clock, &http, nullptr}).record(), *rec);

  EXPECT_EQ(failureOf([&] { membership->joinWithKey(server, joinKey); }), "409 this computer is in an account already: leave it first");
}

TEST_F(AccountJoinTest, JoinKeyRefusals) {
  struct Case {
    const char* name;
    std::string server;
    std::string key;
    std::optional<AccountHttpAnswer> answer;
    std::string failure;
  };
  std::string http400 = "400 the account server is an https address (for example https://accounts.example.com)";
  std::string notKey = "400 that is not a join key";
  std::string notMembership = "502 the account server's answer is not a membership";
  Json otherUrl = joinAnswer();
  otherUrl["server"]["url"] = server + "/";
  Json noKeys = joinAnswer();
  noKeys["server"]["keys"] = Json::array();
  const Case cases[] = {
      {"plain http", "http://accounts.example", joinKey, std::nullopt, http400},
      {"42 after the prefix", server, "kelo_jk_" + std::string(42, 'K'), std::nullopt, notKey},
      {"44 after the prefix", server, "kelo_jk_" + std::string(44, 'K'), std::nullopt, notKey},
      {"a dot", server, "kelo_jk_" + std::string(42, 'K') + ".", std::nullopt, notKey},
      {"other prefix", server, "other_jk_" + std::string(42, 'K'), std::nullopt, notKey},
      {"refused", server, joinKey, reply(401, {{"error", "bad_key"}}), "403 the account server refused the key (bad_key)"},
      {"refused without error", server, joinKey, reply(500, {}), "403 the account server refused the key (500)"},
      {"too many", server, joinKey, reply(429, {}), "429 the account server refused the key (429)"},
      {"not answering", server, joinKey, std::nullopt, "502 the account server is not answering (connection refused)"},
      {"answer for another url", server, joinKey, reply(200, otherUrl), notMembership},
      {"answer without keys", server, joinKey, reply(200, noKeys), notMembership},
      {"answer with a bad account id", server, joinKey, reply(200, joinAnswer("a_short")), notMembership},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http.answer("/v1/computers/join", c.answer ? std::vector{*c.answer} : std::vector<AccountHttpAnswer>{});
    EXPECT_EQ(failureOf([&] { membership->joinWithKey(c.server, c.key); }), c.failure);
    EXPECT_FALSE(membership->joined());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Letters and numbers of any script count.
  http.answer("/v1/computers/join", {reply(200, joinAnswer())});
  std::string unicodeKey = "kelo_jk_" + std::string(41, 'K') + "\u00e9";
  EXPECT_EQ(failureOf([&] { membership->joinWithKey(server, unicodeKey); }), "joined");
}

TEST_F(AccountJoinTest, JoinNeedsALinkEntryAndItsKey) {
  hasSelf = false;
  EXPECT_EQ(failureOf([&] { membership->joinWithKey(server, joinKey); }),
            "409 this computer has no Link entry yet: it cannot join an account");
  EXPECT_EQ(failureOf([&] { membership->startJoin(server); }),
            "409 this computer has no Link entry yet: it cannot join an account");
  hasSelf = true;
  std::filesystem::remove(linkKeyPath);
  EXPECT_EQ(failureOf([&] { membership->joinWithKey(server, joinKey); }), "409 this computer's link key cannot sign");
  EXPECT_TRUE(http.sent.empty());
}

TEST_F(AccountJoinTest, BrokenFileRefusesJoins) {
  membership.reset();
  std::ofstream(path) << "{";
  membership = open();
  EXPECT_EQ(failureOf([&] { membership->joinWithKey(server, joinKey); }), "409 this computer is in an account already: leave it first");
  EXPECT_EQ(failureOf([&] { membership->startJoin(server); }), "409 this computer is in an account already: leave it first");
}

TEST_F(AccountJoinTest, AdoptionLimits) {
  std::string longName(70, 'n');
  Json answer = joinAnswer("a_0123456789", {{"computer", {{"joinedAt", 1'700'000'000'000.0 - 2 * 86'400'000.0}}}});
  answer["account"]["name"] = longName;
  http.answer("/v1/computers/join", {reply(200, answer)});
  membership->joinWithKey(server, joinKey);
  EXPECT_EQ(membership->record()->since, 1'700'000'000'000.0);
  EXPECT_EQ(membership->record()->accountName, std::string(64, 'n'));
}

TEST_F(AccountJoinTest, EnrollClampsExpiryAndInterval) {
  struct Case {
    Json extra;
    double expiresIn;
    double interval;
  };
  const Case cases[] = {
      {{{"expires_in", 5}, {"interval", 0}}, 30, 1},
      {{{"expires_in", 100000}, {"interval", 60}}, 3600, 30},
      {Json::object(), 600, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    http.answer("/v1/computers/poll", {reply(400, {{"error", "authorization_pending"}})});
    size_t polls = http.count("/v1/computers/poll");
    enroll(c.extra);
    auto p = membership->pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->expiresAt, 1'700'000'000'000.0 + c.expiresIn * 1000 + (clock.wallMillis() - 1'700'000'000'000));
    EXPECT_EQ(p->userCode, "ABCD-EFGH");
    EXPECT_EQ(p->state, State::waiting);
    waitForSleep();
    clock.advance(c.interval - 0.5);
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(0.5);
    http.waitFor("/v1/computers/poll", polls + 1);
    EXPECT_EQ(http.lastBody("/v1/computers/poll"), Json({{"device_code", "DEV-CODE"}}));
    waitForSleep();
    membership->cancelJoin();
    EXPECT_EQ(http.lastBody("/v1/computers/decline"), Json({{"device_code", "DEV-CODE"}}));
  }
  EXPECT_EQ(membership->json().count("pending"), 0u);
}

TEST_F(AccountJoinTest, SlowDownRaisesTheIntervalAndTransientFailuresKeepIt) {
  http.answer("/v1/computers/poll", {reply(400, {{"error", "slow_down"}}), reply(400, {{"error", "slow_down"}}),
                                     reply(400, {{"error", "slow_down"}}), reply(503, {}), {503, ""}});
  enroll();
  // Polls come at 2, then 3, 4 and 5 s apart, and 5 s after the 503 too.
  for (double interval : {2.0, 3.0, 4.0, 5.0, 5.0, 5.0}) {
    SCOPED_TRACE(interval);
    size_t polls = http.count("/v1/computers/poll");
    waitForSleep();
    clock.advance(interval - 0.25);
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(0.25);
    http.waitFor("/v1/computers/poll", polls + 1);
  }
  EXPECT_EQ(membership->pending()->state, State::waiting);
}

TEST_F(AccountJoinTest, PollRefusalsFailTheJoin) {
  struct Case {
    AccountHttpAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {reply(400, {{"error", "access_denied"}}), "declined"},
      {reply(400, {{"error", "expired_token"}}), "the code expired"},
      {reply(401, {}), "the account server said 401"},
      {reply(400, {{"error", "odd"}}), "the account server said odd"},
      {reply(200, {{"status", "approved"}, {"claimant", {{"account", {{"id", "bad"}}}}}}),
       "the account server's answer names no account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    http.answer("/v1/computers/poll", {c.answer});
    enroll();
    waitForSleep();
    clock.advance(2);
    auto p = waitForState(State::failed);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state, State::failed);
    EXPECT_EQ(p->error, c.error);
    EXPECT_EQ(membership->json()["pending"]["error"], c.error);
    // A failed join is not declined.
    size_t declines = http.count("/v1/computers/decline");
    membership->cancelJoin();
    EXPECT_EQ(http.count("/v1/computers/decline"), declines);
  }
}

TEST_F(AccountJoinTest, ApprovalThenConfirmation) {
  double confirmBy = 1'700'000'000'000.0 + 120'000;
  Json approved = {{"status", "approved"},
                   {"claimant", {{"account", {{"id", "a_0123456789"}, {"name", "Home"}}}, {"idp", {{"name", "Idp"}}}, {"by", "ann"}}},
                   {"confirmBy", confirmBy}};
  http.answer("/v1/computers/poll", {reply(200, approved)});
  enroll();
  EXPECT_EQ(failureOf([&] { membership->confirmJoin(); }), "409 nothing approved to confirm");
  waitForSleep();
  clock.advance(2);
  auto p = waitForState(State::approved);
  ASSERT_EQ(p->state, State::approved);
  EXPECT_EQ(p->expiresAt, confirmBy);
  EXPECT_EQ(p->claimant, (AccountMembership::Claimant{"a_0123456789", "Home", "Idp", "ann"}));
  Json shown = membership->json()["pending"];
  EXPECT_EQ(shown["claimant"], Json({{"account", {{"id", "a_0123456789"}, {"name", "Home"}}}, {"idp", {{"name", "Idp"}}}, {"by", "ann"}}));
  EXPECT_EQ(shown["state"], "approved");
  EXPECT_FALSE(shown.contains("deviceCode"));
  EXPECT_EQ(shown.dump().find("DEV-CODE"), std::string::npos);

  // Another account confirmed: refused, the join stays approved.
  http.answer("/v1/computers/confirm", {reply(200, joinAnswer("a_9999999999")), reply(403, {{"error", "gone"}}), reply(200, joinAnswer())});
  EXPECT_EQ(failureOf([&] { membership->confirmJoin(); }), "502 the account server confirmed another account than the one shown");
  EXPECT_EQ(membership->pending()->state, State::approved);
  EXPECT_EQ(failureOf([&] { membership->confirmJoin(); }), "502 the account server refused the confirmation (gone)");
  EXPECT_EQ(failureOf([&] { membership->confirmJoin(); }), "joined");
  Json body = http.lastBody("/v1/computers/confirm");
  std::string proofText = "kelo-account-join-v1\n" + server + "\n" + linkId + "\na_0123456789\n" + base64UrlEncode(crypto::sha256("DEV-CODE"));
  EXPECT_TRUE(crypto::ed25519Verify(publicKey, proofText, *base64UrlDecode(body["proof"].get<std::string>())));
  EXPECT_EQ(membership->pending(), std::nullopt);
  EXPECT_EQ(membership->record()->accountId, "a_0123456789");
}

TEST_F(AccountJoinTest, ApprovedJoinExpiresAtConfirmBy) {
  Json approved = {{"status", "approved"},
                   {"claimant", {{"account", {{"id", "a_0123456789"}}}}},
                   {"confirmBy", 1'700'000'000'000.0 + 10'000}};
  http.answer("/v1/computers/poll", {reply(200, approved)});
  enroll();
  waitForSleep();
  clock.advance(2);
  ASSERT_EQ(waitForState(State::approved)->state, State::approved);
  // Sleeps end at 4, 6, 8 and 10 s; at 10 s the confirmation time has passed.
  for (int i = 0; i < 4; ++i) {
    waitForSleep();
    clock.advance(2);
  }
  auto p = waitForState(State::failed);
  EXPECT_EQ(p->error, "the code expired");
  EXPECT_EQ(http.count("/v1/computers/poll"), 1u);
}

TEST_F(AccountJoinTest, JoinKeyRacingAConfirmationAdoptsOnce) {
  Json approved = {{"status", "approved"}, {"claimant", {{"account", {{"id", "a_0123456789"}}}}}};
  http.answer("/v1/computers/poll", {reply(200, approved)});
  enroll();
  waitForSleep();
  clock.advance(2);
  ASSERT_EQ(waitForState(State::approved)->state, State::approved);
  http.answer("/v1/computers/confirm", {reply(200, joinAnswer())});
  http.answer("/v1/computers/join", {reply(200, joinAnswer())});
  std::string a, b;
  std::thread first([&] { a = failureOf([&] { membership->joinWithKey(server, joinKey); }); });
  std::thread second([&] { b = failureOf([&] { membership->confirmJoin(); }); });
  first.join();
  second.join();
  EXPECT_EQ((a == "joined") + (b == "joined"), 1) << a << " / " << b;
  EXPECT_EQ((a.rfind("409 ", 0) == 0) + (b.rfind("409 ", 0) == 0), 1) << a << " / " << b;
}

TEST_F(AccountJoinTest, NewJoinDeclinesTheOldOne) {
  http.answer("/v1/computers/poll", {reply(400, {{"error", "authorization_pending"}})});
  enroll();
  enroll({{"device_code", "DEV-2"}});
  EXPECT_EQ(http.lastBody("/v1/computers/decline"), Json({{"device_code", "DEV-CODE"}}));
  EXPECT_EQ(logs.back(), "account: join code asked of " + server);
  http.answer("/v1/computers/enroll", {reply(429, {{"error", "busy"}})});
  EXPECT_EQ(failureOf([&] { membership->startJoin(server); }), "429 the account server gave no code (busy)");
  EXPECT_EQ(membership->pending(), std::nullopt);
  http.answer("/v1/computers/enroll", {reply(200, {{"user_code", "X"}})});
  EXPECT_EQ(failureOf([&] { membership->startJoin(server); }), "502 the account server gave no code (200)");
}

}  // namespace
}  // namespace kelo

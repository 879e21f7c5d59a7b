#include "server/remote/RemoteAccess.h"

#include "base/Log.h"
#include "server/host/http/HTTPError.h"
#include "server/remote/LinkServer.h"

#include "../accounts/AccountTestHttp.h"
#include "support/StopAndWait.h"
#include "support/TempFolder.h"
#include "support/WatchedLog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <sys/stat.h>

namespace kelo {
namespace {

using namespace kk_link_ffi;

const int64_t now = 1'700'000'000;
const std::string accountServer = "https://accounts.example";

class RemoteAccessAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link key the record's link id names: the listener and the membership share it.
    std::ofstream(home / "link-key", std::ios::binary) << seed;
    ::chmod((home / "link-key").c_str(), 0600);
    AccountMembership::Record record;
    record.server = accountServer;
    record.keys = {signer.key("k1")};
    record.accountId = "a_0123456789";
    record.linkId = hexEncode(crypto::ed25519PublicKey(seed));
    record.joinedAt = record.since = (now - 3600) * 1000.0;
    record.synced = true;
    record.version = 1;
    std::ofstream(home / "account.json") << AccountMembership::fileText(record, "kelo");
    linkId = record.linkId;
  }
  void TearDown() override {
    if (access) {
      EXPECT_TRUE(testing::stopAndWait(*access));
    }
    if (phone) phone->close();
  }
  std::shared_ptr<RemoteAccess> started() {
    LinkOptions options;
    options.port = 0;
    options.rtc = false;
    options.bindAddresses = {"127.0.0.1"};
    auto made = std::make_shared<RemoteAccess>(home.path.string(), clock);
    made->setLinkOptions(options);
    made->accountHttp = &http;
    // The membership alone keeps the listener up: nothing is paired and no code is live.
    made->start();
    // A listener stopped before it bound is not what these tests are about.
    EXPECT_TRUE(log.waitFor("link: listening on udp port "));
    return made;
  }
  std::string ticket(const std::string& jti, const std::string& device = "acct-phone-1") const {
    Json claims = {{"iss", accountServer}, {"sub", "a_0123456789"}, {"aud", linkId}, {"iat", now - 5},
                   {"exp", now + 55}, {"jti", jti}, {"dev", {{"id", device}, {"name", "Account Phone"}}}};
    return signer.token({{"typ", "kelo-ticket+jwt"}, {"alg", "EdDSA"}, {"kid", "k1"}}, claims);
  }
  std::shared_ptr<LinkSession> dial(const std::string& credential) {
    if (!phone) {
      EndpointConfig c;
      c.role = Role::client;
      c.secretKey = generateLinkKey();
      c.bindIps = {"127.0.0.1"};
      phone = bindEndpoint(c);
    }
    auto status = *access->server()->statusJSON();
    DialTarget target{status["id"], {}, {"127.0.0.1:" + std::to_string(status["port"].get<int>())}};
    return phone->dial(target, Hello{credential, {"acct-phone-1", "Account Phone"}, {"t", "1"}, {}}, 5000);
  }

  WatchedLog log;
  TempFolder home{"kelo-remote-access"};
  std::string seed = std::string(32, '\x21');
  std::string linkId;
  TestSigner signer{'\x55'};
  ManualClock clock{100.0, now * 1000};
  ScriptedAccountHttp http{accountServer};
  std::shared_ptr<RemoteAccess> access;
  std::shared_ptr<LinkEndpoint> phone;
};

TEST_F(RemoteAccessAccountTest, StartingMakesTheMembershipFromTheHomeAndItsStatusShowsIt) {
  access = started();
  ASSERT_TRUE(access->membership());
  Json status = access->json();
  EXPECT_EQ(status["account"]["account"]["id"], "a_0123456789");
  EXPECT_EQ(status["devices"], Json::array());
  EXPECT_EQ(status["control"], Json({{"controller", "none"}}));
  EXPECT_EQ(status["fingerprint"].get<std::string>().rfind("sha256:", 0), 0u);
  auto self = access->accountSelf();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->linkId, linkId);
  EXPECT_EQ(self->info["fp"], status["fingerprint"]);
}

TEST_F(RemoteAccessAccountTest, ATicketHelloIsAdmittedOnceAndItsDeviceKeepsTheAccountGrant) {
  access = started();
  ASSERT_TRUE(log.waitFor("link: listening on udp port "));
  auto session = dial("ticket " + ticket("t-1"));
  Json principal = parseJson(session->welcome().principalJson);
  EXPECT_EQ(principal["device"]["id"], "acct-phone-1");
  EXPECT_TRUE(principal.contains("token"));
  auto devices = access->devices()->list();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_TRUE(devices[0].account);
  EXPECT_EQ(devices[0].account->acc, "a_0123456789");
  EXPECT_FALSE(access->devices()->isPaired("acct-phone-1"));
  // The peer is stored right after the session is accepted; bounded at 5 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!access->server()->peer(session->id()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(access->json()["devices"][0]["connected"]);
  session->close(0, "done");

  try {
    dial("ticket " + ticket("t-1"));
    FAIL() << "a replayed ticket was admitted";
  } catch (const LinkError& refusal) {
    EXPECT_EQ(refusal.code(), DenyCode::unauthorized);
    EXPECT_EQ(refusal.message(), "the ticket was refused (replayed)");
  }
}

TEST_F(RemoteAccessAccountTest, TheHourlySweepDropsAccountDevicesWhoseGrantRanOut) {
  access = std::make_shared<RemoteAccess>(home.path.string(), clock);
  access->accountHttp = &http;
  access->startMembership();
  const std::string key(64, 'b');
  for (auto [id, end] : std::vector<std::pair<std::string, int64_t>>{{"phone-soon", now + 100}, {"phone-later", now + 5000},
                                                                      {"phone-long", now + 100'000}})
    access->devices()->admit(id, id, key, AccountGrant{"a_0123456789", id, now - 5, end});
  auto ids = [&] {
    std::vector<std::string> out;
    for (auto& device : access->devices()->list()) out.push_back(device.id);
    return out;
  };
  clock.advance(RemoteAccess::sweepInterval);
  EXPECT_EQ(ids(), (std::vector<std::string>{"phone-later", "phone-long"}));
  EXPECT_TRUE(log.waitFor("remote: 1 device(s) of the account no longer let in"));
  clock.advance(RemoteAccess::sweepInterval);
  EXPECT_EQ(ids(), std::vector<std::string>{"phone-long"});
}

TEST_F(RemoteAccessAccountTest, JoinsWithoutAMembershipAnswerThatRemoteAccessIsNotRunning) {
  RemoteAccess bare;
  for (auto run : std::vector<std::function<void()>>{[&] { bare.joinAccount(accountServer, "k"); },
                                                      [&] { bare.startJoin(accountServer); },
                                                      [&] { bare.confirmJoin(); }}) {
    try {
      run();
      ADD_FAILURE() << "no refusal";
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.status, 503);
      EXPECT_STREQ(error.what(), "remote access is not running");
    }
  }
  EXPECT_EQ(bare.json()["account"], Json({{"account", nullptr}}));
}

// The device-code enroll tells the account server the computer's link binding whether or not
// the listener ever ran: the link key and the identity exist from the start. The binding checks
// out against the identity's fingerprint and names the link key's id; its port is there only
// while the listener runs.
TEST_F(RemoteAccessAccountTest, TheEnrollCarriesAVerifiableLinkBindingListenerOrNot) {
  struct Case {
    std::string name;
    bool listening;
  };
  for (const Case& c : {Case{"no listener ever ran", false}, Case{"the listener runs", true}}) {
    TempFolder fresh{"kelo-remote-enroll"};
    std::ofstream(fresh / "link-key", std::ios::binary) << seed;
    ScriptedAccountHttp server{accountServer};
    server.answer("/v1/computers/enroll",
                  {reply(200, {{"device_code", "dc-1"}, {"user_code", "KELO-1"}, {"qr", accountServer + "/join"}})});
    auto made = std::make_shared<RemoteAccess>(fresh.path.string(), clock);
    LinkOptions options;
    options.port = 0;
    options.rtc = false;
    options.bindAddresses = {"127.0.0.1"};
    made->setLinkOptions(options);
    made->accountHttp = &server;
    made->start();
    if (c.listening) {
      made->startPairing();
      ASSERT_TRUE(log.waitFor("link: listening on udp port ")) << c.name;
    }
    EXPECT_EQ(made->server() != nullptr, c.listening) << c.name;
    made->startJoin(accountServer);
    Json info = server.lastBody("/v1/computers/enroll")["info"];
    ASSERT_TRUE(info.is_object() && info["link"].is_object()) << c.name << ": " << info.dump();
    const Json& link = info["link"];
    EXPECT_EQ(info["fp"], made->json()["fingerprint"]) << c.name;
    EXPECT_EQ(verifyBinding(Binding{link["id"], link["key"], link["sig"]}, info["fp"]), linkId) << c.name;
    if (c.listening) {
      EXPECT_EQ(link["port"], (*made->server()->statusJSON())["port"]) << c.name;
    } else {
      EXPECT_FALSE(link.contains("port")) << c.name;
    }
    made->membership()->cancelJoin();
    EXPECT_TRUE(testing::stopAndWait(*made)) << c.name;
  }
}

TEST_F(RemoteAccessAccountTest, AJoinRefusedByTheMembershipIsTheRoutesAnswer) {
  access = started();
  try {
    access->joinAccount(accountServer, "key");
    FAIL() << "a second join went through";
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.status, 409);
    EXPECT_STREQ(error.what(), "this computer is in an account already: leave it first");
  }
}

}  // namespace
}  // namespace kelo

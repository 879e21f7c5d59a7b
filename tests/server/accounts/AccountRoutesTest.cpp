#include "base/Log.h"
#include "server/host/routes/Router.h"
#include "server/remote/RemoteAccess.h"

#include "AccountTestHttp.h"
#include "support/TempFolder.h"
#include "support/WatchedLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kelo {
namespace {

const std::string accountServer = "https://accounts.example";
const std::string linkKey = std::string(64, 'a');

// The account routes through the router, with remote access over a home of its own and a
// scripted account server.
class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access = std::make_shared<RemoteAccess>(home.path.string(), clock);
    access->accountHttp = &http;
    access->startMembership();
    RemoteAccess::setCurrent(access);
    auto code = access->devices()->startPairing().code;
    access->devices()->pair(code, "phone-code", "Code Phone", linkKey);
    access->devices()->admit("phone-account", "Account Phone", linkKey, AccountGrant{"a_0123456789", "d1", 1, 0});
  }
  void TearDown() override {
    RemoteAccess::setCurrent(nullptr);
    access.reset();
  }
  std::shared_ptr<const RemoteDevice> device(const std::string& id) const {
    for (auto& d : access->devices()->list())
      if (d.id == id) return std::make_shared<const RemoteDevice>(d);
    return nullptr;
  }
  // Status and body of one request; `from` empty for a local client.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& from = "") {
    HTTPRequest request = Router::linkRequest(method, path, {}, body, from.empty() ? nullptr : device(from));
    auto [status, headers, text] = Router::call(request);
    return {status, parseJson(text)};
  }
  static Json error(const std::string& text) { return {{"error", text}}; }

  TempFolder home{"kelo-account-routes"};
  ManualClock clock{100.0, 1'700'000'000'000};
  ScriptedAccountHttp http{accountServer};
  std::shared_ptr<RemoteAccess> access;
  // The membership's sync logs from its own thread, so lines are looked for, not taken last.
  WatchedLog log;
};

TEST_F(AccountRoutesTest, RefusalsOfEachRouteComeBeforeAnythingIsAsked) {
  const std::string https = "the account server is an https address (for example https://accounts.example.com)";
  struct Case {
    std::string method, path, body, from;
    int status;
    Json answer;
  };
  const std::vector<Case> cases{
      {"POST", "/account/join", R"({"server":"x","key":"k"})", "", 404, error("no such endpoint /account/join")},
      {"POST", "/account/join", R"({"server":"x","key":"k"})", "phone-account", 403,
       error("only a phone paired with this computer may do this")},
      {"POST", "/account/leave", "", "phone-account", 403, error("only a phone paired with this computer may do this")},
      {"POST", "/account/join", R"({"account":"a_1"})", "phone-code", 400,
       error("body must be { server, key } (an older app sent { account }: update it)")},
      {"POST", "/account/join", "[1]", "phone-code", 400, error("body must be a JSON object")},
      {"POST", "/remote/account/join", R"({"server":"x"})", "phone-code", 404,
       error("no such endpoint /remote/account/join")},
      {"POST", "/remote/account/leave", "", "phone-code", 404, error("no such endpoint /remote/account/leave")},
      {"POST", "/remote/account/join", "{}", "", 400, error("body must be { server }")},
      {"POST", "/remote/account/join", "{", "", 400, error("body must be a JSON object")},
      {"POST", "/remote/account/join", R"({"server":"http://example.com"})", "", 400, error(https)},
      {"POST", "/remote/account/confirm", "", "", 409, error("nothing approved to confirm")},
      {"GET", "/account", "", "", 200, {{"account", nullptr}}},
      {"GET", "/account", "", "phone-account", 200, {{"account", nullptr}}},
  };
  for (const auto& c : cases) {
    auto [status, answer] = call(c.method, c.path, c.body, c.from);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.body << " from " << c.from;
    EXPECT_EQ(answer, c.answer) << c.method << " " << c.path << " " << c.body << " from " << c.from;
  }
  EXPECT_TRUE(http.sent.empty());
}

TEST_F(AccountRoutesTest, APhonePairedByCodeReachesTheJoinAndLeaving) {
  // No account server answers: the join itself is what refuses.
  auto [status, answer] = call("POST", "/account/join", R"({"server":"https://accounts.example","key":"kelo_jk_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq"})",
                               "phone-code");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer["error"].get<std::string>().rfind("the account server is not answering (", 0), 0u)
      << answer.dump();
  EXPECT_EQ(http.count("/v1/computers/join"), 1u);

  http.answer("/v1/computers/join",
              {reply(200, {{"account", {{"id", "a_0123456789"}, {"name", "Family"}}},
                           {"server", {{"url", accountServer},
                                       {"keys", {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "k1"},
                                                  {"x", TestSigner('\x55').key("k1").x}}}}}}})});
  auto [joined, membership] = call("POST", "/account/join", R"({"server":"https://accounts.example","key":"kelo_jk_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq"})",
                                   "phone-code");
  EXPECT_EQ(joined, 200) << membership.dump();
  EXPECT_EQ(membership["account"]["id"], "a_0123456789");
  EXPECT_EQ(log.count("remote: Code Phone put this computer in its account"), 1u);

  auto [left, after] = call("POST", "/account/leave", "", "phone-code");
  EXPECT_EQ(left, 200);
  EXPECT_EQ(after["account"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(home.path / "account.json"));
  EXPECT_EQ(log.count("remote: Code Phone took this computer out of its account"), 1u);
}

TEST_F(AccountRoutesTest, TheLocalRoutesAnswerWithTheStatusObject) {
  auto [cancelled, status] = call("POST", "/remote/account/cancel");
  EXPECT_EQ(cancelled, 200);
  EXPECT_EQ(status["account"], Json({{"account", nullptr}}));
  EXPECT_EQ(status["devices"].size(), 2u);
  auto [left, same] = call("POST", "/remote/account/leave");
  EXPECT_EQ(left, 200);
  EXPECT_EQ(same, status);
}

TEST_F(AccountRoutesTest, WithoutRemoteAccessTheRoutesAreUnknown) {
  RemoteAccess::setCurrent(nullptr);
  for (std::string path : {"/remote/account/join", "/remote/account/confirm", "/remote/account/cancel",
                           "/remote/account/leave"})
    EXPECT_EQ(call("POST", path, "{}"), std::make_pair(404, error("no such endpoint " + path)));
  EXPECT_EQ(call("GET", "/account"), std::make_pair(404, error("no such endpoint /account")));
  EXPECT_EQ(call("POST", "/account/join", "{}", "phone-code").first, 404);
}

}  // namespace
}  // namespace kelo

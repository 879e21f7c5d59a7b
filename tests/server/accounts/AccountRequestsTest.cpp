#include "server/accounts/AccountMembership.h"

#include "base/Crypto.h"
#include "base/text/Encoding.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

namespace kelo {
namespace {

// Records what would go out and answers as it is told.
struct RecordingHttp : AccountHttp {
  AccountHttpAnswer send(const AccountHttpRequest& request) override {
    sent.push_back(request);
    if (fail) throw TransportError("connection refused");
    return answer;
  }
  std::string header(size_t i, const std::string& name) const {
    for (const auto& [n, v] : sent.at(i).headers)
      if (n == name) return v;
    return "";
  }
  std::vector<AccountHttpRequest> sent;
  AccountHttpAnswer answer{200, "{\"ok\":true}"};
  bool fail = false;
};

class AccountRequestsTest : public ::testing::Test {
 protected:
  AccountRequestsTest() {
    std::ofstream(linkKeyPath, std::ios::binary) << seed;
    record.server = "https://accounts.example";
    record.accountId = "a_0123456789";
    record.linkId = hexEncode(publicKey);
    record.keys = {{"k1", base64UrlEncode(std::string(32, '\x07')), std::nullopt}};
    membership = std::make_unique<AccountMembership>(
        AccountMembership::Options{home / "account.json", linkKeyPath, "kelo", &clock, &http, nullptr});
  }

  // The seconds and the signature of an Authorization value, after checking its frame.
  std::pair<std::string, std::string> authorization(size_t i) const {
    std::string value = http.header(i, "Authorization");
    std::string prefix = "KeloLink " + record.linkId + ".";
    EXPECT_EQ(value.rfind(prefix, 0), 0u) << value;
    std::string rest = value.substr(prefix.size());
    size_t dot = rest.find('.');
    return {rest.substr(0, dot), rest.substr(dot + 1)};
  }

  bool signs(size_t i, const std::string& method, const std::string& path, const std::string& body) const {
    auto [seconds, signature] = authorization(i);
    std::string text = "kelo-account-computer-v1\nhttps://accounts.example\n" + method + " " + path + "\n" + seconds +
                       "\n" + base64UrlEncode(crypto::sha256(body));
    auto bytes = base64UrlDecode(signature);
    return signature.size() == 86 && bytes && crypto::ed25519Verify(publicKey, text, *bytes);
  }

  TempFolder home{"kelo-account-requests"};
  std::string linkKeyPath = home / "link-key";
  std::string seed = std::string(32, '\x21');
  std::string publicKey = crypto::ed25519PublicKey(seed);
  ManualClock clock{100.0, 1'700'000'000'999};
  RecordingHttp http;
  AccountMembership::Record record;
  std::unique_ptr<AccountMembership> membership;
};

TEST_F(AccountRequestsTest, GetCarriesNoBodyAndSignsTheEmptyHash) {
  std::string path = "/v1/computer/revocations?account=a_0123456789&after=3&wait=25";
  auto answer = membership->signedRequest(record, "GET", path, std::nullopt, 45);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, Json({{"ok", true}}));
  ASSERT_EQ(http.sent.size(), 1u);
  EXPECT_EQ(http.sent[0].url, "https://accounts.example" + path);
  EXPECT_EQ(http.sent[0].method, "GET");
  EXPECT_EQ(http.sent[0].timeout, 45);
  EXPECT_FALSE(http.sent[0].body);
  EXPECT_EQ(http.header(0, "Content-Type"), "");
  EXPECT_EQ(authorization(0).first, "1700000000");
  EXPECT_TRUE(signs(0, "GET", path, ""));
  EXPECT_FALSE(signs(0, "GET", "/v1/computer/revocations?account=a_0123456789&after=4&wait=25", ""));
}

TEST_F(AccountRequestsTest, BodiesAreSentAsSignedAndSerialized) {
  membership->signedRequest(record, "POST", "/v1/computer/leave", Json::object(), 15);
  EXPECT_EQ(http.sent[0].body, "{}");
  EXPECT_EQ(http.header(0, "Content-Type"), "application/json");
  EXPECT_TRUE(signs(0, "POST", "/v1/computer/leave", "{}"));

  Json self = {{"name", "Desk"}, {"relays", {"https://relay.example/a"}}};
  membership->signedRequest(record, "POST", "/v1/computer/update", self, 15);
  EXPECT_EQ(http.sent[1].body, R"({"name":"Desk","relays":["https://relay.example/a"]})");
  EXPECT_TRUE(signs(1, "POST", "/v1/computer/update", *http.sent[1].body));
}

TEST_F(AccountRequestsTest, AnswersAreStatusAndObject) {
  struct Case {
    AccountHttpAnswer answer;
    Json body;
  };
  const Case cases[] = {
      {{200, "[1,2]"}, Json::object()},
      {{404, "not json"}, Json::object()},
      {{401, ""}, Json::object()},
      {{503, R"({"error":"busy"})"}, Json({{"error", "busy"}})},
  };
  for (const Case& c : cases) {
    http.answer = c.answer;
    auto answer = membership->signedRequest(record, "GET", "/x", std::nullopt, 1);
    EXPECT_EQ(answer.status, c.answer.status);
    EXPECT_EQ(answer.body, c.body);
  }
  http.fail = true;
  EXPECT_THROW(membership->signedRequest(record, "GET", "/x", std::nullopt, 1), AccountHttp::TransportError);
}

TEST_F(AccountRequestsTest, AnotherLinkKeySendsNothing) {
  AccountMembership::Record other = record;
  other.linkId = std::string(64, 'e');
  try {
    membership->signedRequest(other, "POST", "/v1/computer/leave", Json::object(), 15);
    FAIL();
  } catch (const AccountMembership::Failure& failure) {
    EXPECT_EQ(failure.status(), 409);
    EXPECT_STREQ(failure.what(), "the link key cannot sign as the id this computer joined with");
  }
  EXPECT_TRUE(http.sent.empty());
}

TEST(CurlAccountHttp, SendsAndReadsOverLoopback) {
  httplib::Server server;
  std::string seenAuth, seenType, seenBody;
  server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    seenType = req.get_header_value("Content-Type");
    seenBody = req.body;
    res.status = 201;
    res.set_content(R"({"got":true})", "application/json");
  });
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Held until the client gives up; the server's stop ends it.
    for (int i = 0; i < 100 && server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.status = 200;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The socket listens from the bind on, so requests wait in its queue until the loop runs.
  std::thread thread([&] { server.listen_after_bind(); });

  CurlAccountHttp http;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto answer = http.send({"POST", base + "/echo", {{"Authorization", "KeloLink x.1.s"}, {"Content-Type", "application/json"}},
                           std::string("{}"), 5});
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, R"({"got":true})");
  EXPECT_EQ(seenAuth, "KeloLink x.1.s");
  EXPECT_EQ(seenType, "application/json");
  EXPECT_EQ(seenBody, "{}");
  EXPECT_EQ(http.send({"GET", base + "/none", {}, std::nullopt, 5}).status, 404);
  EXPECT_THROW(http.send({"GET", base + "/slow", {}, std::nullopt, 0.2}), AccountHttp::TransportError);
  server.stop();
  thread.join();
  EXPECT_THROW(http.send({"GET", base + "/echo", {}, std::nullopt, 2}), AccountHttp::TransportError);
  http.stop();
  EXPECT_THROW(http.send({"GET", base + "/echo", {}, std::nullopt, 2}), AccountHttp::TransportError);
}

}  // namespace
}  // namespace kelo

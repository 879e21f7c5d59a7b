#include "server/accounts/LinkAuthority.h"

#include "base/Log.h"
#include "server/host/http/HTTPError.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

namespace kelo {
namespace {

using Device = LinkAuthority::Device;
using Decision = LinkAuthority::Decision;

class LinkAuthorityTest : public ::testing::Test {
 protected:
  LinkAuthorityTest() {
    Log::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      logs.emplace_back(line);
    });
  }
  ~LinkAuthorityTest() override { Log::setSink(nullptr); }

  // The lines queued for `host` so far, parsed.
  std::vector<Json> lines(const std::shared_ptr<LinkAuthority::Host>& host) {
    std::vector<Json> out;
    for (const auto& line : host->take(clock, clock.now())) {
      EXPECT_EQ(line.back(), '\n');
      out.push_back(parseJson(line));
    }
    return out;
  }

  // Starts an admission and gives the request id of its "auth" line.
  std::string ask(const std::shared_ptr<LinkAuthority::Host>& host, std::vector<Decision>& decisions) {
    authority->authorize("pair CODE", Json{{"id", "phone-0001"}, {"name", "Phone"}}, std::nullopt,
                         [&decisions](const Decision& d) { decisions.push_back(d); });
    auto sent = lines(host);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : sent[0].value("id", "");
  }

  std::string answerFailure(const Json& body) {
    try {
      authority->answer(body);
    } catch (const HTTPError& e) {
      return std::to_string(e.status) + " " + e.message;
    }
    return "answered";
  }

  std::mutex mutex;
  std::vector<std::string> logs;
  ManualClock clock;
  std::shared_ptr<LinkAuthority> authority = std::make_shared<LinkAuthority>(clock);
  Device phone{"phone-0001", "Phone"};
};

TEST_F(LinkAuthorityTest, WithoutAHostAdmissionsAreRefusedAndLinesDropped) {
  std::vector<Decision> decisions;
  authority->authorize("bearer T", Json::object(), std::nullopt, [&](const Decision& d) { decisions.push_back(d); });
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_FALSE(decisions[0].accepted);
  EXPECT_EQ(decisions[0].code, "busy");
  EXPECT_EQ(decisions[0].message, "no authority is connected");
  EXPECT_EQ(clock.pending(), 0u) << "no timeout is scheduled";
  authority->control("take", phone);
  authority->session("opened", phone);
  authority->activity(phone, clock.now());
  EXPECT_FALSE(authority->send(Json{{"type", "x"}}));
  auto host = authority->attach();
  ASSERT_TRUE(host);
  EXPECT_TRUE(lines(host).empty()) << "nothing was kept for a later host";
}

TEST_F(LinkAuthorityTest, OneHostAtATime) {
  auto host = authority->attach();
  ASSERT_TRUE(host);
  EXPECT_EQ(authority->attach(), nullptr);
  authority->detach(std::make_shared<LinkAuthority::Host>());  // not the attached one
  EXPECT_FALSE(host->gone());
  authority->detach(host);
  EXPECT_TRUE(host->gone());
  EXPECT_TRUE(authority->attach());
  EXPECT_EQ(logs, (std::vector<std::string>{"link: authority host connected", "link: authority host gone",
                                            "link: authority host connected"}));
}

TEST_F(LinkAuthorityTest, AnAuthLineAndItsAcceptingAnswer) {
  auto host = authority->attach();
  std::vector<Decision> decisions;
  authority->authorize("pair CODE", Json{{"id", "phone-0001"}, {"name", "Phone"}}, "203.0.113.7:4000",
                       [&](const Decision& d) { decisions.push_back(d); });
  auto sent = lines(host);
  ASSERT_EQ(sent.size(), 1u);
  const Json& auth = sent[0];
  EXPECT_EQ(auth["type"], "auth");
  EXPECT_EQ(auth["credential"], "pair CODE");
  EXPECT_EQ(auth["device"], (Json{{"id", "phone-0001"}, {"name", "Phone"}}));
  EXPECT_EQ(auth["source"], "203.0.113.7:4000");
  std::string id = auth["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(decisions.empty());

  authority->answer(Json{{"id", id}, {"ok", true}, {"principal", {{"device", {{"id", "dev-1"}}}, {"role", "admin"}}}});
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_TRUE(decisions[0].accepted);
  EXPECT_EQ(decisions[0].principalJSON, R"({"device":{"id":"dev-1"},"role":"admin"})");
  EXPECT_EQ(decisions[0].device, (Device{"dev-1", "dev-1"}));
  EXPECT_EQ(clock.pending(), 0u) << "the timeout went with the answer";
  EXPECT_EQ(answerFailure(Json{{"id", id}, {"ok", false}}), "404 no pending request " + id);

  authority->authorize("bearer T", Json::object(), std::nullopt, [](const Decision&) {});
  EXPECT_TRUE(lines(host)[0]["source"].is_null());
}

TEST_F(LinkAuthorityTest, AnswerBodies) {
  auto host = authority->attach();
  std::vector<Decision> decisions;
  std::string id = ask(host, decisions);
  const std::string shape = "400 body must be { id, ok, principal | code }";
  const std::string principal = "400 principal must be an object with device: { id, name }";
  struct Case {
    Json body;
    std::string failure;
  } cases[] = {
      {Json{{"ok", true}}, shape},
      {Json{{"id", 7}, {"ok", true}}, shape},
      {Json{{"id", id}, {"ok", "yes"}}, shape},
      {Json{{"id", id}, {"ok", true}}, principal},
      {Json{{"id", id}, {"ok", true}, {"principal", "dev"}}, principal},
      {Json{{"id", id}, {"ok", true}, {"principal", {{"device", {{"id", ""}}}}}}, principal},
      {Json{{"id", id}, {"ok", true}, {"principal", {{"device", "x"}}}}, principal},
      {Json{{"id", id}, {"ok", false}, {"code", "nope"}}, "400 code must be unauthorized, rate-limited or busy"},
      {Json{{"id", "x"}, {"ok", true}, {"principal", {{"device", {{"id", "d"}}}}}}, "404 no pending request x"},
  };
  for (const auto& c : cases) EXPECT_EQ(answerFailure(c.body), c.failure) << c.body.dump();
  EXPECT_TRUE(decisions.empty()) << "the request is still waiting";

  authority->answer(Json{{"id", id}, {"ok", false}});
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].code, "unauthorized");
  EXPECT_EQ(decisions[0].message, "refused by the authority");
  id = ask(host, decisions);
  authority->answer(Json{{"id", id}, {"ok", false}, {"code", "rate-limited"}, {"message", "slow down"}});
  EXPECT_EQ(decisions.back().code, "rate-limited");
  EXPECT_EQ(decisions.back().message, "slow down");
}

TEST_F(LinkAuthorityTest, NoAnswerInThreeSecondsDenies) {
  auto host = authority->attach();
  std::vector<Decision> decisions;
  std::string id = ask(host, decisions);
  clock.advance(2.999);
  EXPECT_TRUE(decisions.empty());
  clock.advance(0.001);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].code, "busy");
  EXPECT_EQ(decisions[0].message, "the authority did not answer in 3 s");
  EXPECT_EQ(answerFailure(Json{{"id", id}, {"ok", false}}), "404 no pending request " + id);
  clock.advance(10);
  EXPECT_EQ(decisions.size(), 1u) << "called exactly once";
}

TEST_F(LinkAuthorityTest, ADepartingHostDeniesWhatWaitsAndClearsTheHolder) {
  auto host = authority->attach();
  std::vector<Decision> decisions;
  ask(host, decisions);
  ask(host, decisions);
  authority->setHolder(phone);
  std::vector<std::optional<Device>> seen;
  authority->observe([&](const std::optional<Device>& h) { seen.push_back(h); });
  authority->detach(host);
  ASSERT_EQ(decisions.size(), 2u);
  for (const auto& d : decisions) {
    EXPECT_EQ(d.code, "busy");
    EXPECT_EQ(d.message, "the authority went away");
  }
  EXPECT_EQ(authority->holder(), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::optional<Device>>{std::nullopt}));
  clock.advance(5);
  EXPECT_EQ(decisions.size(), 2u);
}

TEST_F(LinkAuthorityTest, ActivityAtMostOnceASecondPerDevice) {
  auto host = authority->attach();
  Device tablet{"tablet-0002", "Tablet"};
  double t = clock.now();
  authority->activity(phone, t);
  authority->activity(phone, t + 0.5);
  authority->activity(tablet, t + 0.5);
  authority->activity(phone, t + 1);
  auto sent = lines(host);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (Json{{"type", "activity"}, {"device", phone.json()}}));
  EXPECT_EQ(sent[1]["device"]["id"], "tablet-0002");
  EXPECT_EQ(sent[2]["device"]["id"], "phone-0001");
}

TEST_F(LinkAuthorityTest, ControlAndSessionLines) {
  auto host = authority->attach();
  authority->control("take", phone);
  authority->session("opened", phone);
  auto sent = lines(host);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"], "control");
  EXPECT_EQ(sent[0]["want"], "take");
  EXPECT_EQ(sent[0]["device"], phone.json());
  EXPECT_EQ(sent[0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(sent[1], (Json{{"type", "session"}, {"event", "opened"}, {"device", phone.json()}}));
}

TEST_F(LinkAuthorityTest, HolderAndInput) {
  EXPECT_EQ(Device::from(Json{{"id", "dev-000001"}}), (Device{"dev-000001", "dev-000001"}));
  EXPECT_EQ(Device::from(Json{{"id", "a"}, {"name", 3}}), (Device{"a", "a"}));
  EXPECT_EQ(Device::from(Json{{"id", ""}}), std::nullopt);
  EXPECT_EQ(Device::from(Json::array()), std::nullopt);

  auto refusal = authority->admitInput(phone);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 409);
  EXPECT_EQ(refusal->code, "no-control");
  EXPECT_EQ(refusal->message, "the authority gave control to nobody");

  int calls = 0;
  int token = authority->observe([&](const std::optional<Device>&) { ++calls; });
  EXPECT_EQ(token, 1);
  authority->setHolder(Device{"tablet-0002", "Ada's\ntablet"});
  authority->setHolder(Device{"tablet-0002", "Ada's\ntablet"});
  EXPECT_EQ(calls, 1) << "an unchanged holder calls nobody";
  refusal = authority->admitInput(phone);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, "controlled-elsewhere");
  EXPECT_EQ(refusal->message, "Ada's\ntablet controls the screen");
  authority->setHolder(phone);
  EXPECT_EQ(authority->admitInput(phone), std::nullopt);
  authority->unobserve(token);
  authority->setHolder(std::nullopt);
  authority->setHolder(std::nullopt);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(logs, (std::vector<std::string>{"link: authority: control given to Ada's\\ntablet",
                                            "link: authority: control given to Phone",
                                            "link: authority: control released"}));
}

}  // namespace
}  // namespace kelo

#include "app/windows/JoinAccountWindow.h"
#include "app/Language.h"
#include "app/status/StatusMonitor.h"

#include "app/ManualMainLoop.h"
#include "support/ScriptedUnixService.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

struct FakeJoinView final : JoinView {
  int opens = 0, closes = 0;
  std::vector<JoinScreen> screens;
  void open() override { ++opens; }
  void close() override { ++closes; }
  void render(const JoinScreen& screen) override { screens.push_back(screen); }
};

class JoinAccountWindowTest : public testing::Test {
 protected:
  TempFolder temp;
  ManualMainLoop loop;
  std::unique_ptr<ScriptedUnixService> service = std::make_unique<ScriptedUnixService>(temp / "s.sock");
  FakeJoinView view;
  JoinAccountWindow window{loop, temp / "s.sock", [] { return int64_t(1'700'000'000'000); },
                           [] { return std::optional<std::string>("http://127.0.0.1:9"); },
                           [](const std::string& code) { return std::optional<std::string>("https://w/app/join#" + code); }};
  int closed = 0;

  JoinAccountWindowTest() {
    Language::setPreferred({});
    window.attach(&view);
    window.onClose = [this] { ++closed; };
  }
  std::vector<std::string> posts() {
    std::vector<std::string> out;
    for (const auto& request : service->requests()) {
      if (request.method == "POST") out.push_back(request.path + " " + request.body);
    }
    return out;
  }
  void awaitScreen(const std::string& title) {
    while (view.screens.empty() || view.screens.back().title != title) ASSERT_TRUE(loop.awaitPost()) << title;
  }
};

const char* pending(const char* state, const char* extra = "") {
  static std::string text;
  text = std::string(R"({"account":{"pending":{"userCode":"ABCD-EFGH","qr":"q","expiresAt":1700000125000,"state":")") +
         state + "\"" + extra + "}}}";
  return text.c_str();
}

TEST_F(JoinAccountWindowTest, ShowsTheCodeThenConfirmsAnApproval) {
  service->json("POST /remote/account/join", 200, pending("waiting"));
  window.show();
  window.show();  // no second join
  EXPECT_EQ(view.screens.front().title, "Asking for a code…");
  EXPECT_EQ(view.screens.front().primary, "");
  awaitScreen("Scan with your iPhone");
  const JoinScreen& code = view.screens.back();
  EXPECT_EQ(code.code, "ABCD-EFGH");
  EXPECT_EQ(code.link, "https://w/app/join#ABCD-EFGH");
  EXPECT_TRUE(code.detail.ends_with("/app/join. Good for 2:05 more.")) << code.detail;
  EXPECT_EQ(code.secondary, "Cancel");

  service->json("GET /remote", 200,
                pending("approved", R"(,"claimant":{"account":{"name":"Ann"},"by":"Ann's iPhone"})"));
  loop.advance(1);
  awaitScreen("Join Ann’s account?");
  EXPECT_EQ(view.screens.back().detail,
            "Approved on “Ann's iPhone”.\nIf this isn’t your account, decline: its devices would be able to see "
            "and control this computer.");
  EXPECT_EQ(view.screens.back().primary, "Join");
  EXPECT_EQ(view.screens.back().secondary, "Decline");

  service->json("POST /remote/account/confirm", 200, R"({"account":{"account":{"id":"a","name":"Ann"}}})");
  window.primaryPressed();
  awaitScreen("This computer is in the account");
  EXPECT_EQ(view.screens.back().detail, "The devices signed in to Ann’s account can now reach this computer.");
  EXPECT_EQ(view.screens.back().secondary, "");
  window.primaryPressed();  // Done
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(posts(), (std::vector<std::string>{R"(/remote/account/join {"server":"http:\/\/127.0.0.1:9"})",
                                               "/remote/account/confirm {}"}));
}

TEST_F(JoinAccountWindowTest, StatesOfAPendingJoin) {
  struct Case {
    std::string json;
    std::string title;
    std::string primary;
  };
  const Case cases[] = {
      {pending("failed", R"(,"error":"declined")"), "The join was declined", "New Code"},
      {pending("failed", R"(,"error":"expired")"), "The code has expired", "New Code"},
      {pending("failed"), "The code has expired", "New Code"},
      {pending("approved"), "Join an account’s account?", "Join"},
      {"{}", "Asking for a code…", ""},
  };
  service->json("POST /remote/account/join", 200, "{}");
  window.show();
  awaitScreen("Asking for a code…");
  while (service->requests().empty()) ASSERT_TRUE(loop.awaitPost());
  for (const Case& c : cases) {
    window.render(RemoteStatus::from(Json::parse(c.json)));
    EXPECT_EQ(view.screens.back().title, c.title) << c.json;
    EXPECT_EQ(view.screens.back().primary, c.primary) << c.json;
  }
  window.render(RemoteStatus::from(Json::parse(pending("approved", R"(,"claimant":{"idp":{"name":"Mail"}})"))));
  EXPECT_EQ(view.screens.back().detail,
            "Approved on “a device”.\nThe account signs in with Mail.\nIf this isn’t your account, decline: its "
            "devices would be able to see and control this computer.");
  // Closing unjoined cancels.
  window.secondaryPressed();
  while (closed == 0) ASSERT_TRUE(loop.awaitPost());
  EXPECT_EQ(posts().back(), "/remote/account/cancel {}");
}

TEST_F(JoinAccountWindowTest, AServiceThatDoesNotAnswerIsAProblemUntilTryAgain) {
  service.reset();  // nothing listens
  window.show();
  awaitScreen("Couldn’t get a join code");
  EXPECT_EQ(view.screens.back().detail, "The Kelo Desk service is not answering.");
  EXPECT_EQ(view.screens.back().primary, "Try Again");
  service = std::make_unique<ScriptedUnixService>(temp / "s.sock");
  service->json("POST /remote/account/join", 400, R"({"error":"account server refused"})");
  window.primaryPressed();
  while (service->requests().empty() || view.screens.back().detail != "account server refused") {
    ASSERT_TRUE(loop.awaitPost());
  }
  service->json("POST /remote/account/join", 200, pending("waiting"));
  window.primaryPressed();
  awaitScreen("Scan with your iPhone");
  // A poll without an answer keeps the code and its countdown.
  service.reset();
  loop.advance(1);
  RemoteCalls::flush();
  loop.drain();
  EXPECT_EQ(view.screens.back().title, "Scan with your iPhone");
  EXPECT_EQ(view.screens.back().code, "ABCD-EFGH");
}

TEST_F(JoinAccountWindowTest, JoinedByOtherMeansWhileTheCodeShows) {
  service->json("POST /remote/account/join", 200, pending("waiting"));
  window.show();
  awaitScreen("Scan with your iPhone");
  service->json("GET /remote", 200, R"({"account":{"account":{"id":"a"}}})");
  loop.advance(1);
  awaitScreen("This computer is in the account");
  EXPECT_EQ(view.screens.back().detail, "The account’s devices can now reach this computer.");
  window.primaryPressed();
  EXPECT_EQ(closed, 1);
  for (const auto& post : posts()) EXPECT_FALSE(post.starts_with("/remote/account/cancel"));
}

}  // namespace
}  // namespace kelo

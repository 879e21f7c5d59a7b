// The join window from outside: its model drives a real kelo-desk --remote whose account
// server is kelo-fake-account-server on loopback, and the fake's /test/ routes play the
// account's person approving, denying or letting the code expire.
#include "app/windows/JoinAccountWindow.h"
#include "app/Language.h"
#include "app/status/StatusMonitor.h"
#include "app/status/UnixHTTP.h"

#include "app/ManualMainLoop.h"
#include "support/FakeAccountServer.h"
#include "support/ScopedEnv.h"
#include "support/ServiceProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kelo {
namespace {

const std::string desk = KELO_BINARY_DIR "/src/main/kelo-desk";
const std::string fakeBinary = KELO_BINARY_DIR "/tools/kelo-fake-account-server/kelo-fake-account-server";

struct RecordingJoinView final : JoinView {
  int closes = 0;
  void open() override {}
  void close() override { ++closes; }
  void render(const JoinScreen&) override {}
};

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class JoinAccountOutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& binary : {desk, fakeBinary}) {
      if (::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << binary << " is not built";
    }
    Language::setPreferred({});
    server = std::make_unique<FakeAccountServer>(fakeBinary);
    accountURL.emplace("KELO_ACCOUNT_URL", server->origin());
    service = std::make_unique<ServiceProcess>(
        desk, std::vector<std::string>{"--socket", socket, "--remote"},
        std::vector<std::string>{"KELO_LINK_PORT=0", "KELO_LINK_BIND=127.0.0.1", "KELO_LINK_RELAYS=off"});
    ASSERT_TRUE(service->waitForLine("listening on " + socket));
    window = std::make_unique<JoinAccountWindow>(loop, socket, wallMillis);
    window->attach(&view);
    window->onClose = [this] { ++closed; };
  }
  void TearDown() override {
    window.reset();
    RemoteCalls::flush();
    if (service) service->closeStdin();
  }

  // The window's own 1 s poll, on the loop's clock, until the screen has `title`. The
  // service learns the person's decision by polling the account server each second of real
  // time, so this is bounded in real time too.
  void pollUntil(const std::string& title) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (window->screen().title != title) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "still \"" << window->screen().title << "\", waiting for \"" << title << "\"";
      loop.advance(1);
      RemoteCalls::flush();
      loop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Waits for the answer of the join or confirm request under way.
  void answered(const std::string& title) {
    while (window->screen().title != title) ASSERT_TRUE(loop.awaitPost()) << "waiting for \"" << title << "\"";
  }
  std::string decide(const char* what) {
    httplib::Client client("127.0.0.1", server->port);
    auto reply = client.Post((std::string("/test/") + what).c_str(), "{}", "application/json");
    return reply ? reply->body : "no answer";
  }
  std::string showCode() {
    window->show();
    EXPECT_EQ(window->screen().title, "Asking for a code…");
    answered("Scan with your iPhone");
    const JoinScreen& screen = window->screen();
    EXPECT_FALSE(screen.code.empty());
    EXPECT_EQ(screen.picture, JoinScreen::Picture::qrCode);
    EXPECT_EQ(screen.secondary, "Cancel");
    return screen.code;
  }

  TempFolder folder{"kelo-join-outside"};
  std::string socket = folder / "k.sock";
  std::optional<ScopedEnv> webapp{std::in_place, "KELO_WEBAPP_URL", "https://web.test/app"};
  std::optional<ScopedEnv> accountURL;
  std::unique_ptr<FakeAccountServer> server;
  std::unique_ptr<ServiceProcess> service;
  ManualMainLoop loop;
  RecordingJoinView view;
  std::unique_ptr<JoinAccountWindow> window;
  int closed = 0;
};

TEST_F(JoinAccountOutsideTest, AnApprovedCodeIsConfirmedAndTheComputerIsInTheAccount) {
  std::string code = showCode();
  std::string bare = code;
  std::erase(bare, '-');
  EXPECT_EQ(window->screen().link, "https://web.test/app/join#" + bare);
  EXPECT_TRUE(window->screen().detail.find(". Good for ") != std::string::npos) << window->screen().detail;

  EXPECT_NE(decide("approve").find("approved"), std::string::npos);
  pollUntil("Join Fake Account’s account?");
  EXPECT_EQ(window->screen().primary, "Join");
  EXPECT_EQ(window->screen().secondary, "Decline");
  EXPECT_EQ(window->screen().picture, JoinScreen::Picture::question);

  window->primaryPressed();
  answered("This computer is in the account");
  EXPECT_EQ(window->screen().primary, "Done");
  EXPECT_EQ(window->screen().secondary, "");
  window->primaryPressed();
  EXPECT_EQ(view.closes, 1);
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(service->waitForLine("joined the account its person confirmed"));
}

TEST_F(JoinAccountOutsideTest, ADeniedOrExpiredCodeOffersANewOne) {
  struct Case {
    const char* decision;
    const char* title;
  };
  const Case cases[] = {{"deny", "The join was declined"}, {"expire", "The code has expired"}};
  std::string code = showCode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    decide(c.decision);
    pollUntil(c.title);
    EXPECT_EQ(window->screen().primary, "New Code");
    EXPECT_EQ(window->screen().detail, "Show a new code to try again.");
    EXPECT_EQ(window->screen().code, "");
    window->primaryPressed();
    answered("Scan with your iPhone");
    EXPECT_NE(window->screen().code, code) << "a new code for a new join";
    code = window->screen().code;
  }
  // Closing the window cancels the pending join at the service.
  window->secondaryPressed();
  while (closed == 0) ASSERT_TRUE(loop.awaitPost());
  UnixHTTP::Response account = UnixHTTP::request(socket, "GET", "/account", std::nullopt, 5);
  EXPECT_EQ(account.status, 200);
  EXPECT_FALSE(parseJson(account.body).contains("pending")) << account.body;
}

TEST_F(JoinAccountOutsideTest, DecliningAnApprovalTellsTheAccountServer) {
  showCode();
  decide("approve");
  pollUntil("Join Fake Account’s account?");
  window->secondaryPressed();  // Decline
  while (closed == 0) ASSERT_TRUE(loop.awaitPost());
  auto reply = httplib::Client("127.0.0.1", server->port).Get("/test/log");
  ASSERT_TRUE(reply);
  Json log = parseJson(reply->body);
  bool declined = false;
  for (const Json& entry : log["log"]) declined = declined || entry["path"] == "/v1/computers/decline";
  EXPECT_TRUE(declined) << reply->body;
}

TEST_F(JoinAccountOutsideTest, AServiceThatStopsLeavesTheCodeAndItsCountdown) {
  std::string code = showCode();
  std::string detail = window->screen().detail;
  service->signal(SIGTERM);
  service->wait();
  for (int tick = 0; tick < 3; ++tick) {
    loop.advance(1);
    RemoteCalls::flush();
    loop.drain();
  }
  EXPECT_EQ(window->screen().title, "Scan with your iPhone");
  EXPECT_EQ(window->screen().code, code);
  EXPECT_NE(window->screen().detail.find(". Good for "), std::string::npos) << window->screen().detail;
  service.reset();
}

}  // namespace
}  // namespace kelo

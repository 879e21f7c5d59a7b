// The clipboard and automation routes on the X11 desktop of a private Xvfb, checked with the
// tools a person would use there (xclip, xdotool).
#include "platform/x11/X11Desktop.h"
#include "platform/x11/capture/X11OwnWindows.h"
#include "server/desktop/automation/Automation.h"
#include "server/desktop/clipboard/ClipboardMonitor.h"
#include "server/host/state/EventFeed.h"
#include "server/host/state/ScreenStateTracker.h"
#include "support/ChildProcess.h"
#include "support/JPEGDecoding.h"
#include "support/RouteCall.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelo {
namespace {

class X11ClipboardServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed; the X11 clipboard is not tested";
    if (::access("/usr/bin/xclip", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
      GTEST_SKIP() << "xclip or xdotool is not installed";
    }
    server = std::make_unique<XvfbServer>(1280, 800);
    desktop = std::make_shared<platform::X11Desktop>(server->display());
    platform::Platform::setCurrent(desktop);
    tracker->setInputs([] { return ScreenStateInputs{true, true, 1, ConsoleState{false}}; });
    tracker->start();
  }
  void TearDown() override {
    if (!desktop) return;
    Automation::shared().set(false, "");
    Automation::shared().settle();
    tracker->stop();
    platform::Platform::setCurrent(nullptr);
    desktop.reset();
  }
  std::shared_ptr<CapturingTransport> call(const std::string& method, const std::string& path,
                                           const std::string& body = {}) {
    HTTPRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    return callRoute(request);
  }
  // Waits for what another X client does; bounded, for a real component.
  bool eventually(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<XvfbServer> server;
  std::shared_ptr<platform::X11Desktop> desktop;
  std::shared_ptr<ScreenStateTracker> tracker = std::make_shared<ScreenStateTracker>();
};

TEST_F(X11ClipboardServiceTest, AStoppedOwnerIsNotAnEmptyClipboard) {
  int64_t before = desktop->pasteboard().changeCount();
  ChildProcess xclip(server->display(), {"xclip", "-quiet", "-selection", "clipboard"});
  xclip.feed("from a stopped xclip");
  ASSERT_TRUE(eventually([&] { return desktop->pasteboard().changeCount() != before; }));
  ::kill(xclip.pid(), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{xclip.pid()};
  for (const char* path : {"/clipboard", "/clipboard/image"}) {
    auto reply = call("GET", path);
    EXPECT_EQ(reply->status(), 504) << path;
    EXPECT_EQ(reply->json()["error"], "the program that holds the clipboard did not hand it over within 1 s") << path;
  }
  ::kill(xclip.pid(), SIGCONT);
  auto reply = call("GET", "/clipboard");
  ASSERT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->json()["text"], "from a stopped xclip");
}

TEST_F(X11ClipboardServiceTest, PostedTextIsPastedAndACopyIsRead) {
  ASSERT_EQ(call("POST", "/clipboard", R"({"text":"h\u00e9llo"})")->status(), 200);
  EXPECT_EQ(ChildProcess(server->display(), {"xclip", "-o", "-selection", "clipboard"}).output(), "h\u00e9llo");

  int64_t before = desktop->pasteboard().changeCount();
  ChildProcess xclip(server->display(), {"xclip", "-quiet", "-selection", "clipboard"});
  xclip.feed("from xclip");
  ASSERT_TRUE(eventually([&] { return desktop->pasteboard().changeCount() != before; }));
  Json json = call("GET", "/clipboard")->json();
  EXPECT_EQ(json["text"], "from xclip");
  EXPECT_FALSE(json.contains("source"));
  int64_t held = desktop->pasteboard().changeCount();
  xclip.stop();
  ASSERT_TRUE(eventually([&] { return desktop->pasteboard().changeCount() != held; }));
  EXPECT_EQ(call("GET", "/clipboard")->json()["kind"], "empty");
}

TEST_F(X11ClipboardServiceTest, XdotoolEscapeEndsAutomationAndTheFrameNeverShowsTheBorder) {
  EventFeed feed(*tracker, 15);
  feed.open(0);
  Json json = call("POST", "/automation", R"({"active":true,"label":"bot"})")->json();
  EXPECT_EQ(json["esc"], true);
  Automation::shared().settle();
  dynamic_cast<platform::X11BorderOverlay&>(desktop->border()).settle();
  ASSERT_EQ(platform::X11OwnWindows::ids().size(), 1u);

  auto frame = call("GET", "/frame");
  ASSERT_EQ(frame->status(), 200);
  auto picture = decodeJPEG(frame->body());
  ASSERT_GT(picture.width, 0);
  auto edge = picture.at(1, picture.height / 2);
  EXPECT_FALSE(edge[0] > 200 && edge[1] > 100 && edge[1] < 180 && edge[2] < 90)
      << edge[0] << "," << edge[1] << "," << edge[2];

  ChildProcess(server->display(), {"xdotool", "key", "Escape"}).output();
  ASSERT_TRUE(eventually([] { return !Automation::shared().core().active; }));
  Automation::shared().settle();
  std::string lines;
  for (const auto& line : feed.next(true, 1)) lines += line;
  EXPECT_NE(lines.find("{\"type\":\"abort\",\"reason\":\"esc\"}\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace kelo

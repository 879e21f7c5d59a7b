#include "platform/x11/X11Desktop.h"
#include "server/host/routes/Router.h"
#include "support/RouteCall.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: they come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace kelo {
namespace {

// The service's input route on a private X server chosen the way the service chooses it, by
// KELO_PLATFORM.
class X11InputRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed; X11 input is not tested";
    server = std::make_unique<XvfbServer>(1280, 720);
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("KELO_PLATFORM", "x11", 1);
    platform::X11Desktop::registerBackend();
    platform::Platform::selectFromEnvironment();
    ::unsetenv("KELO_PLATFORM");
    x = XOpenDisplay(server->display().c_str());
    ASSERT_NE(x, nullptr);
  }
  void TearDown() override {
    platform::Platform::setCurrent(nullptr);
    if (x) XCloseDisplay(x);
  }
  std::pair<int, Json> post(const std::string& body, const std::string& path = "/input") {
    HTTPRequest request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    auto transport = callRoute(request);
    return {transport->status(), transport->json()};
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int rootX = -1, rootY = -1, winX, winY;
    unsigned mask;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    return {rootX, rootY};
  }

  std::unique_ptr<XvfbServer> server;
  Display* x = nullptr;
};

TEST_F(X11InputRouteTest, MovesReachTheXPointer) {
  EXPECT_EQ(post(R"({"type":"move","x":0.5,"y":0.5})"), std::make_pair(200, Json({{"ok", true}})));
  EXPECT_EQ(pointer(), std::make_pair(640, 360));
  EXPECT_EQ(post(R"({"type":"move","x":0,"y":1})").first, 200);
  EXPECT_EQ(pointer(), std::make_pair(0, 719));

  auto unknown = post(R"({"type":"key","key":"F13"})");
  EXPECT_EQ(unknown.first, 400);
  EXPECT_EQ(unknown.second.value("error", ""), "unknown key F13");
}

TEST_F(X11InputRouteTest, AnXSessionHasNoConsoleToLockOrUnlock) {
  EXPECT_EQ(post(R"({"password":"pw"})", "/console/unlock"),
            std::make_pair(200, Json({{"ok", false}, {"unlocked", false}, {"reason", "not-console"}})));
  EXPECT_EQ(post("", "/console/lock"),
            std::make_pair(200, Json({{"ok", false}, {"locked", false}, {"reason", "not-console"}})));
}

TEST_F(X11InputRouteTest, TypedTextReachesTheFocusedClient) {
  Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1280, 720, 0, 0, 0);
  XSelectInput(x, window, KeyPressMask | StructureNotifyMask);
  XMapWindow(x, window);
  for (XEvent e;;) {
    XNextEvent(x, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(x, window, RevertToParent, CurrentTime);
  XSync(x, False);

  ASSERT_EQ(post(R"({"type":"type","text":"h\u00e9llo\n"})").first, 200);
  std::vector<KeySym> keys;
  while (keys.size() < 6) {
    XEvent e;
    XNextEvent(x, &e);
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      char text[16];
      KeySym keysym = NoSymbol;
      XLookupString(&e.xkey, text, sizeof text, &keysym, nullptr);
      keys.push_back(keysym);
    }
  }
  EXPECT_EQ(keys, (std::vector<KeySym>{XK_h, XK_eacute, XK_l, XK_l, XK_o, XK_Return}));
}

}  // namespace
}  // namespace kelo

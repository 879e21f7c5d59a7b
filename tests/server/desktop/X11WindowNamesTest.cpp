// The window catalog and the hit test on a real X server with a window manager: names from
// desktop entries in the user's language, a dock along the top as a status item.
#include "base/text/Json.h"
#include "platform/x11/X11Desktop.h"
#include "server/host/http/HTTPRequest.h"
#include "support/RouteCall.h"
#include "support/ScopedEnv.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: they come last.

namespace kelo {
namespace {

class X11WindowNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed; the X11 backend is not tested";
    if (!XvfbServer::openboxInstalled()) GTEST_SKIP() << "openbox is not installed";
    server = std::make_unique<XvfbServer>();
    x = XOpenDisplay(server->display().c_str());
    ASSERT_NE(x, nullptr);
    root = DefaultRootWindow(x);
  }
  void TearDown() override {
    platform::Platform::setCurrent(nullptr);
    if (x) XCloseDisplay(x);
  }

  Window window(int left, int top, int width, int height, const char* className, long pid, const char* type) {
    Window w = XCreateSimpleWindow(x, root, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                   0, 0x336699);
    XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(className)};
    XSetClassHint(x, w, &hint);
    XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (type) {
      long atom = static_cast<long>(XInternAtom(x, type, False));
      XChangeProperty(x, w, XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&atom), 1);
    }
    XSizeHints hints{};
    hints.flags = PPosition | USPosition;
    hints.x = left;
    hints.y = top;
    XSetWMNormalHints(x, w, &hints);
    XSelectInput(x, w, StructureNotifyMask | PropertyChangeMask);
    XMapWindow(x, w);
    return w;
  }

  bool managed(const std::vector<Window>& windows) {
    XSelectInput(x, root, PropertyChangeMask);
    XSync(x, False);
    auto listed = [&] {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      size_t found = 0;
      if (XGetWindowProperty(x, root, XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), 0, 1024, False, XA_WINDOW,
                             &type, &format, &count, &after, &data) == Success && data) {
        auto* ids = reinterpret_cast<unsigned long*>(data);
        for (Window w : windows) found += std::find(ids, ids + count, w) != ids + count;
        XFree(data);
      }
      // Listed first, mapped after: both must hold before the catalog can see the windows.
      for (Window w : windows) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x, w, &attributes) || attributes.map_state != IsViewable) return false;
      }
      return found == windows.size();
    };
    while (!listed()) {
      if (XPending(x) == 0) {
        pollfd fd{ConnectionNumber(x), POLLIN, 0};
        if (::poll(&fd, 1, 10'000) <= 0) return false;
      }
      while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
      }
    }
    return true;
  }

  Json get(const std::string& path, const std::map<std::string, std::string>& query = {}) {
    HTTPRequest request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    return callRoute(request)->json();
  }

  std::unique_ptr<XvfbServer> server;
  Display* x = nullptr;
  Window root = 0;
};

TEST_F(X11WindowNamesTest, NamesComeFromDesktopEntriesAndADockAtTheTopIsAStatusItem) {
  Window calculator = window(400, 300, 600, 400, "KeloCalc", 4200, nullptr);
  Window panel = window(0, 0, 1920, 30, "KeloPanel", 4300, "_NET_WM_WINDOW_TYPE_DOCK");
  XSync(x, False);
  ASSERT_TRUE(server->startOpenbox());
  ASSERT_TRUE(managed({calculator, panel})) << "openbox did not manage the windows";
  // The service's language, set once the window manager runs in the test's own.
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv all("LC_ALL", "");
  ScopedEnv messages("LC_MESSAGES", "");
  ScopedEnv home("XDG_DATA_HOME", "/nonexistent/kelo-test");
  ScopedEnv dirs("XDG_DATA_DIRS", KELO_SOURCE_DIR "/tests/server/desktop/fixtures");
  platform::Platform::setCurrent(std::make_shared<platform::X11Desktop>(server->display()));

  Json listing = get("/windows");
  Json calc, dock;
  for (const auto& app : listing["apps"]) {
    if (app["pid"] == 4200) calc = app;
    if (app["pid"] == 4300) dock = app;
  }
  EXPECT_EQ(calc, Json::parse(R"({"pid":4200,"bundleId":"KeloCalc","name":"Rechner","englishName":"Calculator","windows":1})"));
  EXPECT_EQ(dock, Json::parse(R"({"pid":4300,"bundleId":"KeloPanel","name":"Panel","englishName":"Top Panel","windows":1})"));

  std::optional<Json> placed;
  for (const auto& w : listing["windows"]) {
    if (w["pid"] == 4200) placed = w;
  }
  ASSERT_TRUE(placed);
  const double cx = (*placed)["x"].get<double>() + (*placed)["w"].get<double>() / 2;
  const double cy = (*placed)["y"].get<double>() + (*placed)["h"].get<double>() / 2;
  Json centre = get("/hit", {{"x", std::to_string(cx)}, {"y", std::to_string(cy)}});
  EXPECT_EQ(centre["app"]["name"], "Rechner");
  EXPECT_EQ(centre["layer"], 0);
  EXPECT_EQ(centre.count("menuBar"), 0u);

  Json top = get("/hit", {{"x", "0.5"}, {"y", "0.01"}});
  EXPECT_EQ(top["app"]["pid"], 4300);
  EXPECT_EQ(top["menuBar"], "statusItem");
}

}  // namespace
}  // namespace kelo

// The window catalog and the hit test on a real X server with a window manager: names from
// desktop entries in the user's language, a dock along the top as a status item, and the
// focused application's own menu bar along the top as the menu bar.
#include "base/text/Json.h"
#include "platform/x11/X11Desktop.h"
#include "server/host/http/HTTPRequest.h"
#include "support/AccessibilityBus.h"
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

// A GTK window without a frame at the top left: its menu bar runs along the top of the screen,
// where a desktop with a menu bar of its own would have that. The window is focused.
TEST_F(X11WindowNamesTest, TheFocusedApplicationsMenuBarAlongTheTopIsTheMenuBar) {
  if (auto missing = AccessibilityBus::missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (::access(AXFixtureApp::program(KELO_BINARY_DIR).c_str(), X_OK) != 0) GTEST_SKIP() << "no GTK fixture";
  ASSERT_TRUE(server->startOpenbox());
  AccessibilityBus bus(server->display());
  AXFixtureApp app(AXFixtureApp::program(KELO_BINARY_DIR), server->display(), bus.sessionAddress(),
                   {"--at", "0,0", "--menubar", "1", "--undecorated", "1", "--title", "Menus"});
  Window client = 0;
  int width = 0;
  ASSERT_TRUE(waitFor([&] {
    XSync(x, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    client = 0;
    if (XGetWindowProperty(x, root, XInternAtom(x, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success && data) {
      if (count == 1) client = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    XWindowAttributes attributes{};
    int left = -1, top = -1;
    Window child = 0;
    if (client && XGetWindowAttributes(x, client, &attributes)) {
      XTranslateCoordinates(x, client, root, 0, 0, &left, &top, &child);
      width = attributes.width;
    }
    return client != 0 && left == 0 && top == 0;
  })) << "the fixture was not focused at the top left";
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(x, client, &hint));
  const std::string bundleId = hint.res_class;
  XFree(hint.res_name);
  XFree(hint.res_class);
  {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.sessionAddress());
    ScopedEnv direct("AT_SPI_BUS_ADDRESS", std::nullopt);
    platform::Platform::setCurrent(std::make_shared<platform::X11Desktop>(server->display()));
  }

  Json summary;
  ASSERT_TRUE(waitFor([&] {
    summary = get("/app/ax", {{"window", std::to_string(client)}});
    return summary.contains("elements") && summary["elements"].size() > 3;
  })) << summary.dump();
  std::map<std::string, Json> titled;
  for (const auto& element : summary["elements"]) {
    if (element.contains("title")) titled[element["title"].get<std::string>()] = element;
  }
  for (const char* menu : {"File", "Edit", "View"}) {
    ASSERT_TRUE(titled.count(menu)) << menu << " missing from " << summary.dump();
    EXPECT_EQ(titled[menu]["role"], "AXMenuBarItem") << menu;
  }
  bool spin = false;
  for (const auto& element : summary["elements"]) spin = spin || element["role"] == "AXTextField";
  EXPECT_TRUE(spin) << "the spin button is a field to type in";

  // Points of the whole 1920×1080 screen: File's middle, and the bar past View.
  const Json& file = titled["File"];
  const double windowWidth = width / 1920.0;  // the summary's rectangles are the window's
  const double fileX = (file["x"].get<double>() + file["w"].get<double>() / 2) * windowWidth;
  const Json& view = titled["View"];
  const double pastView = (view["x"].get<double>() + view["w"].get<double>() + 0.1) * windowWidth;
  const std::string y = "0.01";  // 10 points down: inside the bar
  Json onFile = get("/hit", {{"x", std::to_string(fileX)}, {"y", y}});
  EXPECT_EQ(onFile["app"]["pid"], app.pid()) << onFile.dump();
  EXPECT_EQ(onFile["app"]["bundleId"], bundleId);
  EXPECT_EQ(onFile["menuBar"], "appMenu");
  EXPECT_EQ(onFile["layer"], 0);
  Json onBar = get("/hit", {{"x", std::to_string(pastView)}, {"y", y}});
  EXPECT_EQ(onBar["app"]["pid"], app.pid()) << onBar.dump();
  EXPECT_EQ(onBar["menuBar"], "bar");
  // Below the bar the window is the window.
  Json below = get("/hit", {{"x", std::to_string(fileX)}, {"y", "0.2"}});
  EXPECT_EQ(below["app"]["pid"], app.pid());
  EXPECT_EQ(below.count("menuBar"), 0u);
}

}  // namespace
}  // namespace kelo

// The application-window routes on a real X server with openbox, a session bus with the
// accessibility bus, and the GTK fixture window partly covered by another window.
#include "base/text/Json.h"
#include "base/Log.h"
#include "platform/x11/X11Desktop.h"
#include "server/host/http/HTTPRequest.h"
#include "support/AccessibilityBus.h"
#include "support/ChildProcess.h"
#include "support/JPEGDecoding.h"
#include "support/RouteCall.h"
#include "support/ScopedEnv.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelo {
namespace {

class X11AppAXRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed; the X11 backend is not tested";
    if (!XvfbServer::openboxInstalled()) GTEST_SKIP() << "openbox is not installed";
    if (auto missing = AccessibilityBus::missing(); !missing.empty()) GTEST_SKIP() << missing;
    if (::access(AXFixtureApp::program(KELO_BINARY_DIR).c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the GTK fixture was not built (no GTK 3)";
    }
    server = std::make_unique<XvfbServer>(1920, 1080);
    ASSERT_TRUE(server->startOpenbox());
    x = XOpenDisplay(server->display().c_str());
    ASSERT_NE(x, nullptr);
    root = DefaultRootWindow(x);
    ASSERT_TRUE(waitFor([&] { return !cardinals(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); }))
        << "openbox did not start";
    bus = std::make_unique<AccessibilityBus>(server->display());
  }
  void TearDown() override {
    platform::Platform::setCurrent(nullptr);
    app.reset();
    if (x) XCloseDisplay(x);
  }

  std::vector<unsigned long> cardinals(Window window, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1024, False, type, &actual, &format, &count,
                           &after, &data) == Success && data) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
      XFree(data);
    }
    return out;
  }

  // The fixture's client window, once the window manager lists it: the one with its pid, or
  // with its class when it names no pid.
  Window client(const std::string& className) {
    for (unsigned long w : cardinals(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
      auto pid = cardinals(w, "_NET_WM_PID", XA_CARDINAL);
      if (!pid.empty() && static_cast<pid_t>(pid[0]) == app->pid()) return w;
      XClassHint hint{};
      if (pid.empty() && !className.empty() && XGetClassHint(x, w, &hint)) {
        const bool same = hint.res_class && className == hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (same) return w;
      }
    }
    return 0;
  }

  // Starts the fixture (the GTK one unless told), waits until it is managed and framed, and
  // makes the service's desktop with the test's session bus.
  void start(const std::optional<std::string>& sessionAddress,
             const std::string& program = AXFixtureApp::program(KELO_BINARY_DIR),
             std::vector<std::string> args = {"--at", "200,150"}, const std::string& className = {}) {
    app = std::make_unique<AXFixtureApp>(program, server->display(), bus->sessionAddress(), args);
    ASSERT_TRUE(waitFor([&] {
      XSync(x, False);
      window = client(className);
      return window && cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4;
    })) << "openbox did not manage the fixture";
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(x, window, &hint));
    bundleId = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", sessionAddress);
    ScopedEnv direct("AT_SPI_BUS_ADDRESS", std::nullopt);
    platform::Platform::setCurrent(std::make_shared<platform::X11Desktop>(server->display()));
    id = std::to_string(window);
  }

  // A red window of the test's own over part of the fixture.
  void cover(int left, int top, int width, int height) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xFF0000;
    Window w = XCreateWindow(x, root, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(x, w);
    XSync(x, False);
  }

  std::shared_ptr<CapturingTransport> call(const std::string& path, const std::map<std::string, std::string>& query) {
    HTTPRequest request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    return callRoute(request);
  }

  std::string tool(std::vector<std::string> args) { return ChildProcess(server->display(), std::move(args)).output(); }

  std::unique_ptr<XvfbServer> server;
  Display* x = nullptr;
  Window root = 0;
  std::unique_ptr<AccessibilityBus> bus;
  std::unique_ptr<AXFixtureApp> app;
  Window window = 0;
  std::string id, bundleId;
};

TEST_F(X11AppAXRouteTest, TheCoveredFixtureIsListedPicturedAndSummarised) {
  start(bus->sessionAddress());
  auto listing = call("/app/windows", {{"bundleId", bundleId}})->json();
  ASSERT_EQ(listing["windows"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["windows"][0]["id"], window);
  EXPECT_EQ(listing["windows"][0]["minimized"], false);

  // The absolute geometry of the client grown by the window manager's frame, on 1920×1080.
  const std::string info = tool({"xwininfo", "-id", id});
  auto number = [&](const char* label) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(info, m, std::regex(std::string(label) + R"(:\s+(-?\d+))"))) << info;
    return m.empty() ? 0 : std::stoi(m[1]);
  };
  const int ax = number("Absolute upper-left X"), ay = number("Absolute upper-left Y");
  const int width = number("Width"), height = number("Height");
  int left = 0, right = 0, top = 0, bottom = 0;
  const std::string extents = tool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
  ASSERT_EQ(std::sscanf(extents.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &left, &right, &top,
                        &bottom),
            4)
      << extents;
  char expected[96];
  std::snprintf(expected, sizeof expected, "%.4f,%.4f,%.4f,%.4f", (ax - left) / 1920.0, (ay - top) / 1080.0,
                (width + left + right) / 1920.0, (height + top + bottom) / 1080.0);

  cover(ax + 150, ay + 40, 200, 200);
  auto shot = call("/app/screenshot", {{"window", id}, {"maxWidth", "3840"}});
  ASSERT_EQ(shot->status(), 200) << shot->body();
  EXPECT_EQ(shot->header("X-Window"), id);
  EXPECT_EQ(shot->header("X-Window-Bounds"), expected);
  auto picture = decodeJPEG(shot->body());
  ASSERT_EQ(picture.width, width + left + right);
  // Under the cover the picture holds the fixture's own pixels.
  auto under = picture.at(left + 250, top + 140);
  EXPECT_FALSE(under[0] > 200 && under[1] < 60 && under[2] < 60) << under[0] << "," << under[1] << "," << under[2];

  auto summary = call("/app/ax", {{"window", id}});
  ASSERT_EQ(summary->status(), 200) << summary->body();
  auto elements = summary->json()["elements"];
  auto has = [&](const std::string& role, const std::optional<std::string>& title) {
    for (const auto& element : elements) {
      if (element["role"] == role && (!title || (element.contains("title") && element["title"] == *title))) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has("AXButton", "Press me")) << elements.dump();
  EXPECT_TRUE(has("AXTextField", std::nullopt));
  EXPECT_TRUE(has("AXStaticText", "Status: ready"));
  EXPECT_TRUE(has("AXStaticText", "Row 1"));
  EXPECT_FALSE(has("AXStaticText", "Row 30"));  // scrolled out of the list's view
  size_t rows = 0;
  for (const auto& element : elements) rows += element["role"] == "AXRow";
  EXPECT_GT(rows, 0u);
  EXPECT_LT(rows, 30u);
  EXPECT_EQ(elements[0]["i"], 1);
}

TEST_F(X11AppAXRouteTest, AMinimizedFixtureIsLastAndHasNoPicture) {
  start(bus->sessionAddress());
  tool({"xdotool", "windowminimize", id});
  // The listing reads the X server, the screenshot asks the accessibility bus too, whose
  // answer can come later on a busy machine.
  ASSERT_TRUE(waitFor([&] {
    auto listing = call("/app/windows", {{"bundleId", bundleId}})->json();
    return listing["windows"].size() == 1 && listing["windows"][0]["minimized"] == true &&
           call("/app/screenshot", {{"window", id}})->status() == 409 &&
           call("/app/screenshot", {{"window", id}})->json()["error"] == "window " + id + " is minimized" &&
           call("/app/ax", {{"window", id}})->status() == 409;
  })) << "the window did not become minimized: " << call("/app/windows", {{"bundleId", bundleId}})->json().dump()
     << tool({"xprop", "-id", id, "_NET_WM_STATE", "WM_STATE"});
  auto listing = call("/app/windows", {{"bundleId", bundleId}})->json();
  EXPECT_EQ(listing["windows"][0]["onScreen"], false);
  auto shot = call("/app/screenshot", {{"window", id}});
  EXPECT_EQ(shot->status(), 409);
  EXPECT_EQ(shot->json()["error"], "window " + id + " is minimized");
  auto summary = call("/app/ax", {{"window", id}});
  EXPECT_EQ(summary->status(), 409);
  EXPECT_EQ(summary->json()["error"], "window " + id + " is minimized");
}

// The window manager's word decides, for windows of toolkits on the accessibility bus and for
// plain Xlib windows (with and without _NET_WM_PID) alike, whether the bus runs or not.
TEST_F(X11AppAXRouteTest, EveryMinimizedWindowReadsMinimized) {
  const std::string xlib = AXFixtureApp::xlibProgram(KELO_BINARY_DIR);
  if (::access(xlib.c_str(), X_OK) != 0) GTEST_SKIP() << "the Xlib fixture was not built";
  const std::string noBus = "unix:path=/nonexistent/kelo-session-bus";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string className;
    bool bus;
  };
  const std::vector<Case> cases{
      {"GTK on the bus", AXFixtureApp::program(KELO_BINARY_DIR), {"--at", "200,150"}, "", true},
      {"GTK, no bus", AXFixtureApp::program(KELO_BINARY_DIR), {"--at", "200,150"}, "", false},
      {"Xlib with _NET_WM_PID", xlib, {"--pid", "1", "--class", "KeloTerm"}, "KeloTerm", true},
      {"Xlib with _NET_WM_PID, no bus", xlib, {"--pid", "1", "--class", "KeloTerm"}, "KeloTerm", false},
      {"Xlib without _NET_WM_PID", xlib, {"--class", "KeloPlain"}, "KeloPlain", true},
      {"Xlib without _NET_WM_PID, no bus", xlib, {"--class", "KeloPlain"}, "KeloPlain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.bus ? bus->sessionAddress() : noBus, c.program, c.args, c.className);
    auto listing = call("/app/windows", {{"bundleId", bundleId}})->json();
    ASSERT_EQ(listing["windows"].size(), 1u) << listing.dump();
    EXPECT_EQ(listing["app"]["pid"], app->pid());
    EXPECT_EQ(listing["windows"][0]["minimized"], false);
    tool({"xdotool", "windowminimize", id});
    // The window manager sets WM_STATE when it unmaps the window; both come as X events the
    // service does not watch, so the listing is asked until it sees them.
    ASSERT_TRUE(waitFor([&] {
      auto now = call("/app/windows", {{"bundleId", bundleId}})->json();
      return now["windows"].size() == 1 && now["windows"][0]["minimized"] == true;
    })) << call("/app/windows", {{"bundleId", bundleId}})->json().dump() << tool({"xprop", "-id", id, "WM_STATE"});
    listing = call("/app/windows", {{"bundleId", bundleId}})->json();
    EXPECT_EQ(listing["windows"][0]["onScreen"], false);
    auto shot = call("/app/screenshot", {{"window", id}});
    EXPECT_EQ(shot->status(), 409);
    EXPECT_EQ(shot->json()["error"], "window " + id + " is minimized");
    platform::Platform::setCurrent(nullptr);
    app.reset();
    ASSERT_TRUE(waitFor([&] {
      XSync(x, False);
      auto managed = cardinals(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
      return std::find(managed.begin(), managed.end(), window) == managed.end();
    })) << "the fixture's window outlived it";
  }
}

TEST_F(X11AppAXRouteTest, AStoppedFixtureIsAnsweredWithinTheWalksTime) {
  start(bus->sessionAddress());
  ASSERT_EQ(call("/app/ax", {{"window", id}})->status(), 200);
  app->pause();
  auto started = std::chrono::steady_clock::now();
  auto summary = call("/app/ax", {{"window", id}});
  auto spent = std::chrono::steady_clock::now() - started;
  app->resume();
  EXPECT_NE(summary->status(), 200);
  EXPECT_LT(spent, std::chrono::milliseconds(2500));
}

TEST_F(X11AppAXRouteTest, WithoutABusTheSummaryHasNoWindow) {
  std::mutex mutex;
  std::vector<std::string> lines;
  Log::setSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  start(std::string("unix:path=/nonexistent/kelo-session-bus"));
  auto summary = call("/app/ax", {{"window", id}});
  Log::setSink(nullptr);
  EXPECT_EQ(summary->status(), 404);
  EXPECT_EQ(summary->json()["error"],
            "window " + id +
                " has no Accessibility window right now: the window is on another desktop or workspace, or its program "
                "is not on the accessibility bus (the app answers no window elements); the picture still works");
  const std::string wanted = "ax: windows of pid " + std::to_string(app->pid()) + ": error -25211";
  EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end());
}

}  // namespace
}  // namespace kelo

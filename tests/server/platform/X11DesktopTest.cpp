#include "platform/DisplayReading.h"
#include "platform/x11/X11Desktop.h"
#include "server/host/http/HTTPError.h"
#include "server/host/routes/Routes.h"
#include "server/video/capture/Displays.h"
#include "server/video/capture/FrameStream.h"
#include "support/CapturingTransport.h"
#include "support/JPEGDecoding.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include <poll.h>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace kelo {
namespace {

::testing::AssertionResult near(std::array<int, 3> colour, uint32_t rgb) {
  const int expected[3] = {static_cast<int>(rgb >> 16 & 0xFF), static_cast<int>(rgb >> 8 & 0xFF),
                           static_cast<int>(rgb & 0xFF)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(colour[i] - expected[i]) > 16) {
      return ::testing::AssertionFailure() << "colour " << colour[0] << "," << colour[1] << "," << colour[2];
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether the server can have monitors set by a client (RandR 1.5).
bool hasRandRMonitors(Display* x) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XRRQueryExtension(x, &event, &error) && XRRQueryVersion(x, &major, &minor) && major * 100 + minor >= 105;
}

// Sets the monitor `name` to a strip of the screen from `left`, the full height of 1080.
void setMonitor(Display* x, Window root, Atom name, int left, int width, bool primary) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(x, 0);
  monitor->name = name;
  monitor->primary = primary;
  monitor->x = left;
  monitor->y = 0;
  monitor->width = width;
  monitor->height = 1080;
  monitor->mwidth = width * 250 / 960;
  monitor->mheight = 280;
  XRRSetMonitor(x, root, monitor);
  XFree(monitor);
}

// Each test gets its own X server, with this test as the only client that draws: it paints
// the root and maps windows of known colours, and announces them as a window manager would.
class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed; the X11 backend is not tested";
    server = std::make_unique<XvfbServer>();
    desktop = std::make_shared<platform::X11Desktop>(server->display());
    platform::Platform::setCurrent(desktop);
    x = XOpenDisplay(server->display().c_str());
    ASSERT_NE(x, nullptr);
    root = DefaultRootWindow(x);
    XSetWindowBackground(x, root, wallpaper);
    XClearWindow(x, root);
    XSync(x, False);
  }
  void TearDown() override {
    platform::Platform::setCurrent(nullptr);
    desktop.reset();
    if (x) XCloseDisplay(x);
  }

  Window window(int left, int top, int width, int height, uint32_t rgb, const char* className, long pid) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;
    Window w = XCreateWindow(x, root, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(className)};
    XSetClassHint(x, w, &hint);
    XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(x, w);
    stacking.push_back(w);
    std::vector<long> ids(stacking.begin(), stacking.end());
    XChangeProperty(x, root, XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    XSync(x, False);
    return w;
  }

  std::shared_ptr<CapturingTransport> get(void (*route)(const HTTPRequest&, Connection&),
                                          std::map<std::string, std::string> query) {
    HTTPRequest request;
    request.method = "GET";
    request.query = std::move(query);
    auto transport = std::make_shared<CapturingTransport>();
    Connection connection(transport);
    route(request, connection);
    return transport;
  }

  static constexpr uint32_t wallpaper = 0x336699;
  std::unique_ptr<XvfbServer> server;
  std::shared_ptr<platform::X11Desktop> desktop;
  Display* x = nullptr;
  Window root = 0;
  std::vector<Window> stacking;  // bottom to top
};

TEST_F(X11DesktopTest, KeloPlatformX11SelectsThisBackendOnDisplay) {
  platform::X11Desktop::registerBackend();
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", server->display().c_str(), 1);
  ::setenv("KELO_PLATFORM", "x11", 1);
  auto chosen = platform::Platform::selectFromEnvironment();
  ::unsetenv("KELO_PLATFORM");
  old ? ::setenv("DISPLAY", saved.c_str(), 1) : ::unsetenv("DISPLAY");
  EXPECT_NE(dynamic_cast<platform::X11Desktop*>(chosen.get()), nullptr);
  EXPECT_EQ(chosen->displays().active().size(), 1u);
  try {
    platform::X11Desktop unreachable(":99999");
    FAIL();
  } catch (const platform::PlatformError& error) {
    EXPECT_STREQ(error.what(), "cannot open X display \":99999\" (KELO_PLATFORM=x11)");
  }
}

TEST_F(X11DesktopTest, TheFrameShowsTheXScreen) {
  auto displays = Displays::active();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].width, 1920);
  EXPECT_EQ(displays[0].height, 1080);
  EXPECT_TRUE(displays[0].main);

  window(300, 150, 600, 300, 0xFF0000, "Mailer", 4001);
  window(1200, 600, 300, 300, 0x00FF00, "Notes", 4002);
  auto reply = get(Router::frame, {{"maxWidth", "640"}});
  ASSERT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->header("X-Frame-Width"), "640");
  EXPECT_EQ(reply->header("X-Frame-Height"), "360");
  EXPECT_EQ(reply->header("X-Frame-Filter"), "");
  DecodedJPEG picture = decodeJPEG(reply->body());
  ASSERT_EQ(picture.width, 640);
  EXPECT_TRUE(near(picture.at(20, 20), wallpaper));
  EXPECT_TRUE(near(picture.at(200, 100), 0xFF0000));  // (600, 300) on the screen
  EXPECT_TRUE(near(picture.at(450, 250), 0x00FF00));  // (1350, 750)
  EXPECT_TRUE(near(picture.at(350, 100), wallpaper));

  auto cropped = get(Router::frame, {{"crop", "0.5,0.5,0.5,0.5"}, {"maxWidth", "3840"}});
  EXPECT_EQ(cropped->header("X-Crop"), "0.5000,0.5000,0.5000,0.5000");
  EXPECT_EQ(cropped->header("X-Frame-Width"), "960");
  EXPECT_TRUE(near(decodeJPEG(cropped->body()).at(400, 200), 0x00FF00));  // (1360, 740)
}

// A server that cannot read this process's shared memory (another IPC namespace, as across
// containers) still gives pictures, through plain image requests.
TEST(X11DesktopElsewhere, AServerWithoutOurSharedMemoryStillGivesPictures) {
  if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
  std::unique_ptr<XvfbServer> server;
  try {
    server = std::make_unique<XvfbServer>(640, 480, true);
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << "no Xvfb in an IPC namespace of its own: " << error.what();
  }
  Display* x = XOpenDisplay(server->display().c_str());
  ASSERT_NE(x, nullptr);
  XSetWindowBackground(x, DefaultRootWindow(x), 0x336699);
  XClearWindow(x, DefaultRootWindow(x));
  XSync(x, False);
  platform::Platform::setCurrent(std::make_shared<platform::X11Desktop>(server->display()));
  HTTPRequest request;
  request.method = "GET";
  request.query = {{"maxWidth", "320"}};
  for (int i = 0; i < 2; ++i) {  // the second picture after the grabber learnt the server's limits
    auto transport = std::make_shared<CapturingTransport>();
    Connection connection(transport);
    Router::frame(request, connection);
    ASSERT_EQ(transport->status(), 200) << transport->body();
    EXPECT_TRUE(near(decodeJPEG(transport->body()).at(10, 10), 0x336699));
  }
  platform::Platform::setCurrent(nullptr);
  XCloseDisplay(x);
}

TEST_F(X11DesktopTest, WindowsComeFromTheWindowManagersListAndVisibleMasks) {
  window(300, 150, 600, 300, 0xFF0000, "Mailer", 4001);
  window(600, 300, 600, 300, 0x00FF00, "Notes", 4002);  // on top, over Mailer's corner
  Json listing = get(Router::windows, {})->json();
  ASSERT_EQ(listing["apps"].size(), 2u);
  EXPECT_EQ(listing["apps"][0], Json::parse(R"({"pid":4002,"bundleId":"Notes","name":"Notes","windows":1})"));
  EXPECT_EQ(listing["windows"][1], Json::parse(R"({"pid":4001,"display":1,"x":0.1563,"y":0.1389,"w":0.3125,"h":0.2778,"layer":0})"));

  auto reply = get(Router::frame, {{"visible", "mailer"}, {"maxWidth", "1920"}});
  EXPECT_EQ(reply->header("X-Frame-Filter"), "mask");
  DecodedJPEG picture = decodeJPEG(reply->body());
  EXPECT_TRUE(near(picture.at(400, 200), 0xFF0000));
  EXPECT_TRUE(near(picture.at(1100, 550), 0x3A3A3A));  // Notes covered
  EXPECT_TRUE(near(picture.at(50, 50), wallpaper));
}

// Opacity hides a window only where a compositing manager blends windows by it; the X server
// alone draws every mapped window opaque.
TEST_F(X11DesktopTest, AWindowOfOpacityZeroIsHiddenOnlyUnderACompositingManager) {
  window(300, 150, 600, 300, 0xFF0000, "Mailer", 4001);
  Window ghost = window(600, 300, 600, 300, 0x00FF00, "Ghost", 4005);
  unsigned long clear = 0;
  XChangeProperty(x, ghost, XInternAtom(x, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&clear), 1);
  XSync(x, False);
  auto pids = [&] {
    std::vector<int> out;
    const Json listing = get(Router::windows, {})->json();
    for (const auto& w : listing["windows"]) out.push_back(w["pid"].get<int>());
    return out;
  };
  // (800, 400) lies in both windows.
  auto hitPid = [&] { return get(Router::hit, {{"x", "0.4167"}, {"y", "0.3704"}})->json()["app"]["pid"]; };
  EXPECT_EQ(pids(), (std::vector<int>{4005, 4001}));
  EXPECT_EQ(hitPid(), 4005);
  EXPECT_TRUE(near(decodeJPEG(get(Router::frame, {{"maxWidth", "1920"}})->body()).at(800, 400), 0x00FF00));

  Window manager = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x, XInternAtom(x, "_NET_WM_CM_S0", False), manager, CurrentTime);
  XSync(x, False);
  EXPECT_EQ(pids(), (std::vector<int>{4001}));
  EXPECT_EQ(hitPid(), 4001);
}

TEST_F(X11DesktopTest, WindowTypesMapOntoLevelsAndThePointerIsDrawnIn) {
  Window dock = window(0, 0, 1920, 30, 0x202020, "Panel", 4003);
  Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(x, dock, XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  Window above = window(100, 100, 50, 50, 0x202020, "Float", 4004);
  Atom state = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(x, above, XInternAtom(x, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&state), 1);
  XSync(x, False);
  Json windows = get(Router::windows, {})->json()["windows"];
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["layer"], 3);                             // above, front-most
  EXPECT_EQ(windows[1]["layer"], platform::WindowLevels().mainMenu);  // the dock

  // The server's own pointer (its default cursor) is drawn into stills where the pointer is.
  XWarpPointer(x, None, root, 0, 0, 0, 0, 1000, 600);
  XSync(x, False);
  DecodedJPEG picture = decodeJPEG(get(Router::frame, {{"maxWidth", "1920"}})->body());
  int changed = 0;
  for (int dy = -8; dy <= 8; ++dy) {
    for (int dx = -8; dx <= 8; ++dx) changed += near(picture.at(1000 + dx, 600 + dy), wallpaper) ? 0 : 1;
  }
  EXPECT_GT(changed, 10);
}

// Waits for X events until `done` holds; false when none came for 10 s.
template <class Done>
bool waitForEvents(Display* x, Done done) {
  XSync(x, False);
  while (!done()) {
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

std::vector<long> cardinals(Display* x, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 64, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success && data) {
    auto* values = reinterpret_cast<long*>(data);
    out.assign(values, values + count);
    XFree(data);
  }
  return out;
}

bool listed(Display* x, Window root, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(x, root, XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), 0, 1024, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success && data) {
    auto* ids = reinterpret_cast<unsigned long*>(data);
    found = std::find(ids, ids + count, window) != ids + count;
    XFree(data);
  }
  return found;
}

TEST_F(X11DesktopTest, ARealWindowManagersListAndFocusAreRead) {
  if (!XvfbServer::openboxInstalled()) GTEST_SKIP() << "openbox is not installed";
  // The window is mapped before the manager starts, which takes over every mapped window at
  // start-up: a map request sent while it is still starting could be dropped.
  Window w = XCreateSimpleWindow(x, root, 200, 200, 400, 300, 0, 0, 0xFF0000);
  XClassHint hint{const_cast<char*>("mailer"), const_cast<char*>("Mailer")};
  XSetClassHint(x, w, &hint);
  long pid = 4001;
  XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(x, w, StructureNotifyMask | PropertyChangeMask);
  XSelectInput(x, root, PropertyChangeMask);
  XMapWindow(x, w);
  XSync(x, False);
  ASSERT_TRUE(server->startOpenbox());
  std::vector<long> frame;  // left, right, top, bottom
  ASSERT_TRUE(waitForEvents(x, [&] {
    XWindowAttributes attributes{};
    frame = cardinals(x, w, "_NET_FRAME_EXTENTS");
    return listed(x, root, w) && XGetWindowAttributes(x, w, &attributes) && attributes.map_state == IsViewable &&
           frame.size() == 4;
  })) << "openbox did not manage the window";
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, w, &attributes);
  int left = 0, top = 0;
  Window child = 0;
  XTranslateCoordinates(x, w, root, 0, 0, &left, &top, &child);

  Json listing = get(Router::windows, {})->json();
  ASSERT_EQ(listing["apps"].size(), 1u);
  EXPECT_EQ(listing["apps"][0], Json::parse(R"({"pid":4001,"bundleId":"Mailer","name":"Mailer","windows":1})"));
  // The frame with its title bar is part of the window, as a mask must cover it.
  ASSERT_GT(frame[2], 0) << "openbox drew no title bar";
  auto fourDecimals = [](double value) { return std::round(value * 10000) / 10000; };
  EXPECT_EQ(listing["windows"][0]["w"], fourDecimals((400.0 + frame[0] + frame[1]) / 1920));
  EXPECT_EQ(listing["windows"][0]["h"], fourDecimals((300.0 + frame[2] + frame[3]) / 1080));
  EXPECT_EQ(listing["windows"][0]["y"], fourDecimals((top - frame[2]) / 1080.0));
  EXPECT_EQ(listing["windows"][0]["x"], fourDecimals((left - frame[0]) / 1920.0));
  EXPECT_EQ(listing["focused"]["pid"], 4001);  // the active window, else the front-most one
}

TEST_F(X11DesktopTest, RandRMonitorsAreDisplays) {
  if (!hasRandRMonitors(x)) GTEST_SKIP() << "this X server has no RandR monitors";
  for (auto [name, left] : {std::pair{"left", 0}, std::pair{"right", 960}})
    setMonitor(x, root, XInternAtom(x, name, False), left, 960, left == 960);
  XSync(x, False);
  window(1100, 100, 200, 200, 0xFF0000, "Mailer", 4001);
  auto displays = Displays::active();
  ASSERT_GE(displays.size(), 2u);
  auto right = std::find_if(displays.begin(), displays.end(), [](auto& d) { return d.name == "right"; });
  ASSERT_NE(right, displays.end());
  EXPECT_TRUE(right->main);
  auto reply = get(Router::frame, {{"display", std::to_string(right->id)}, {"maxWidth", "3840"}});
  EXPECT_EQ(reply->header("X-Frame-Width"), "960");
  EXPECT_TRUE(near(decodeJPEG(reply->body()).at(200, 200), 0xFF0000));  // (1160, 200) on the screen
  EXPECT_EQ(get(Router::windows, {{"display", std::to_string(right->id)}})->json()["windows"].size(), 1u);
}

// A still reads the monitors once for all its steps; the next still reads them again, so a
// change between two stills shows in the second.
TEST_F(X11DesktopTest, AStillReadsTheMonitorsOnceAndTheNextReadsThemAgain) {
  if (!hasRandRMonitors(x)) GTEST_SKIP() << "this X server has no RandR monitors";
  const Atom left = XInternAtom(x, "left", False);
  auto widthOfAStill = [&] { return get(Router::frame, {{"maxWidth", "3840"}})->header("X-Frame-Width"); };
  EXPECT_EQ(widthOfAStill(), "1920");
  {
    platform::DisplayReading reading;
    ASSERT_EQ(Displays::active().size(), 1u);
    setMonitor(x, root, left, 0, 800, true);
    XSync(x, False);
    // The server has the monitor now; the reading still answers what it read.
    ASSERT_EQ(Displays::active().size(), 1u);
    EXPECT_EQ(Displays::active().front().width, 1920);
  }
  EXPECT_EQ(widthOfAStill(), "800");
  XRRDeleteMonitor(x, root, left);
  XSync(x, False);
  EXPECT_EQ(widthOfAStill(), "1920");
}

TEST_F(X11DesktopTest, AStreamTellsIdleFromComplete) {
  CaptureParams params;
  params.display = 1;
  params.maxWidth = 640;
  FrameStream stream(params, 30, false);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;
  stream.onTrace = [&](int status, bool, int, std::optional<double>) {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
    changed.notify_all();
  };
  stream.start(30);
  ASSERT_NE(stream.firstFrame(10), FirstFrame::streamStopped);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::count(statuses.begin(), statuses.end(), 1) >= 2;
    })) << "no idle samples on an unchanged screen";
  }
  auto before = stream.newestID();
  window(0, 0, 1920, 1080, 0x00FF00, "Notes", 4002);
  const uint64_t token = stream.changeToken();
  ASSERT_TRUE(stream.waitForFrame(token, Clock::real().now() + 10));
  ASSERT_NE(stream.newestID(), before);
  auto frame = stream.latest({});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->buffer.width, 640);
  const uint8_t* pixel = frame->buffer.pixels->data() + frame->buffer.bytesPerRow * 100 + 400;
  EXPECT_EQ(pixel[1], 0xFF);  // green, in B, G, R order
  EXPECT_EQ(pixel[2], 0x00);
  stream.stop();
}

}  // namespace
}  // namespace kelo

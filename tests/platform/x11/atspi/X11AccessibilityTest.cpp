// The accessibility backend against a real GTK window: its own X server with openbox, its
// own session and accessibility buses, the fixture application.
#include "platform/x11/atspi/X11Accessibility.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Displays.h"
#include "platform/x11/X11Windows.h"
#include "support/AccessibilityBus.h"
#include "support/XvfbServer.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: they come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelo::platform {
namespace {

struct Found {
  AXElement element;
  std::string role;
  std::optional<std::string> title;
};

class X11AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (!XvfbServer::openboxInstalled()) GTEST_SKIP() << "openbox is not installed";
    if (auto missing = AccessibilityBus::missing(); !missing.empty()) GTEST_SKIP() << missing;
    program = AXFixtureApp::program(KELO_BINARY_DIR);
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the GTK fixture was not built (no GTK 3)";
    server = std::make_unique<XvfbServer>(1280, 800);
    ASSERT_TRUE(server->startOpenbox());
    connection = std::make_unique<X11Connection>(server->display());
    ASSERT_TRUE(waitFor([&] { return windowManagerRuns(); })) << "openbox did not start";
    bus = std::make_unique<AccessibilityBus>(server->display());
    displays = std::make_unique<X11Displays>(*connection);
    windows = std::make_unique<X11Windows>(*connection, *displays);
    ax = std::make_unique<X11Accessibility>(*windows, bus->sessionAddress());
  }

  bool windowManagerRuns() {
    Display* display = connection->get();
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    connection->lock();
    bool found = XGetWindowProperty(display, connection->root(), check, 0, 1, False, AnyPropertyType, &type, &format,
                                    &count, &after, &data) == Success &&
                 count > 0;
    if (data) XFree(data);
    connection->unlock();
    return found;
  }

  // A property of org.a11y.Status on the session bus.
  std::optional<bool> status(const char* property) {
    GDBusConnection* session = g_dbus_connection_new_for_address_sync(
        bus->sessionAddress().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!session) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus",
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.a11y.Status", property),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    std::optional<bool> out;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(session, nullptr, nullptr);
    g_object_unref(session);
    return out;
  }

  double soon(double seconds = 1.0) const { return ax->clock().now() + seconds; }

  // Starts the fixture and waits until its window is on the bus and managed.
  void startApp(const std::vector<std::string>& args = {}) {
    app = std::make_unique<AXFixtureApp>(program, server->display(), bus->sessionAddress(), args);
    ASSERT_TRUE(waitFor([&] { return !appWindows().empty() && !windows->titled(app->pid()).empty(); }))
        << "the fixture did not appear on the accessibility bus";
  }

  std::vector<AXElement> appWindows() {
    auto read = ax->attribute(ax->application(app->pid()), "AXWindows", soon());
    auto* list = read.ok() ? std::get_if<std::vector<AXElement>>(&read.value) : nullptr;
    return list ? *list : std::vector<AXElement>();
  }

  std::optional<std::string> text(const AXElement& element, const char* name) {
    auto read = ax->attribute(element, name, soon());
    auto* value = read.ok() ? std::get_if<std::string>(&read.value) : nullptr;
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

  std::optional<Rect> frame(const AXElement& element) {
    auto read = ax->attributes(element, {"AXPosition", "AXSize"}, soon());
    if (!read.ok()) return std::nullopt;
    auto* at = std::get_if<AXGeometry>(&read.value[0]);
    auto* size = std::get_if<AXGeometry>(&read.value[1]);
    if (!at || !size) return std::nullopt;
    return Rect{at->a, at->b, size->a, size->b};
  }

  std::vector<Found> walk(const AXElement& root) {
    std::vector<Found> out;
    std::function<void(const AXElement&, int)> visit = [&](const AXElement& element, int depth) {
      if (depth > 20) return;
      out.push_back({element, text(element, "AXRole").value_or(""), text(element, "AXTitle")});
      auto children = ax->attributeValues(element, "AXChildren", 0, 400, soon());
      ASSERT_TRUE(children.ok()) << children.error;
      for (const auto& child : children.value) visit(std::get<AXElement>(child), depth + 1);
    };
    visit(root, 0);
    return out;
  }

  std::optional<Found> first(const std::vector<Found>& all, const std::string& role,
                             std::optional<std::string> title = std::nullopt) {
    for (const auto& found : all) {
      if (found.role == role && (!title || found.title == title)) return found;
    }
    return std::nullopt;
  }

  std::string program;
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<X11Connection> connection;
  std::unique_ptr<AccessibilityBus> bus;
  std::unique_ptr<X11Displays> displays;
  std::unique_ptr<X11Windows> windows;
  std::unique_ptr<X11Accessibility> ax;
  std::unique_ptr<AXFixtureApp> app;
};

TEST_F(X11AccessibilityTest, ReadsTheWindowTreeWithRolesNamesFramesAndActions) {
  startApp();
  auto listed = appWindows();
  ASSERT_EQ(listed.size(), 1u);
  const AXElement window = listed[0];
  EXPECT_EQ(text(window, "AXRole"), "AXWindow");
  EXPECT_EQ(text(window, "AXTitle"), "Kelo AX fixture");
  EXPECT_EQ(ax->pid(window).value, app->pid());
  // The window's frame is its X window's, the window manager's frame included.
  auto client = windows->titled(app->pid());
  ASSERT_EQ(client.size(), 1u);
  EXPECT_EQ(frame(window), client[0].entry.bounds);
  auto minimized = ax->attribute(window, "AXMinimized", soon());
  ASSERT_TRUE(minimized.ok());
  EXPECT_EQ(std::get<bool>(minimized.value), false);

  auto all = walk(window);
  auto button = first(all, "AXButton", "Press me");
  ASSERT_TRUE(button);
  auto actions = ax->actionNames(button->element, soon());
  ASSERT_TRUE(actions.ok());
  EXPECT_NE(std::find(actions.value.begin(), actions.value.end(), "AXPress"), actions.value.end()) << (actions.value.empty() ? "none" : actions.value[0]);
  auto buttonFrame = frame(button->element);
  ASSERT_TRUE(buttonFrame);
  EXPECT_TRUE(client[0].entry.bounds.contains(buttonFrame->midX(), buttonFrame->midY()));

  auto field = first(all, "AXTextField");
  ASSERT_TRUE(field);
  EXPECT_EQ(text(field->element, "AXPlaceholderValue"), "Type here");
  EXPECT_TRUE(first(all, "AXStaticText", "Status: ready"));
  auto scroll = first(all, "AXScrollArea");
  ASSERT_TRUE(scroll);
  auto scrollFrame = frame(scroll->element);
  ASSERT_TRUE(scrollFrame);

  auto row = first(all, "AXRow");
  ASSERT_TRUE(row);
  auto selectable = ax->isSettable(row->element, "AXSelected", soon());
  ASSERT_TRUE(selectable.ok());
  EXPECT_TRUE(selectable.value);
  // A row scrolled out of view has no place inside the scroll area.
  std::optional<Found> last;
  for (const auto& found : all) {
    if (found.role == "AXRow") last = found;
  }
  ASSERT_TRUE(last);
  auto lastFrame = frame(last->element);
  if (lastFrame) {
    auto overlap = scrollFrame->intersection(*lastFrame);
    EXPECT_TRUE(overlap.null || overlap.empty()) << lastFrame->y << " below " << scrollFrame->y;
  }

  auto parent = ax->attribute(button->element, "AXParent", soon());
  ASSERT_TRUE(parent.ok());
  EXPECT_NE(std::get<AXElement>(parent.value), button->element);

  auto hit = ax->elementAt(buttonFrame->midX(), buttonFrame->midY(), soon());
  ASSERT_TRUE(hit.ok()) << hit.error;
  EXPECT_EQ(hit.value, button->element);
}

// Switching accessibility on is the toolkit switch of the session, never the screen reader's.
TEST_F(X11AccessibilityTest, SwitchingOnSetsTheToolkitSettingOnly) {
  ASSERT_EQ(status("IsEnabled"), false);
  EXPECT_EQ(ax->setAttribute(ax->application(4321), "AXManualAccessibility", AXValue(true), soon()), AXError::success);
  EXPECT_EQ(status("IsEnabled"), true);
  EXPECT_EQ(status("ScreenReaderEnabled"), false);
  EXPECT_EQ(ax->setAttribute(ax->application(4321), "AXEnhancedUserInterface", AXValue(true), soon()),
            AXError::attributeUnsupported);
}

TEST_F(X11AccessibilityTest, AnIconifiedWindowIsMinimizedAndKeepsItsFrame) {
  startApp();
  auto window = appWindows().at(0);
  auto client = windows->titled(app->pid()).at(0);
  Display* display = connection->get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client.entry.id;
  event.xclient.message_type = XInternAtom(display, "WM_CHANGE_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = IconicState;
  connection->lock();
  XSendEvent(display, connection->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
  connection->unlock();
  ASSERT_TRUE(waitFor([&] {
    auto read = ax->attribute(window, "AXMinimized", soon());
    return read.ok() && std::get<bool>(read.value);
  })) << "the window did not become minimized";
  EXPECT_EQ(frame(window), client.entry.bounds);
}

TEST_F(X11AccessibilityTest, AStoppedApplicationCostsOneTimeOut) {
  startApp();
  auto window = appWindows().at(0);
  app->pause();
  auto started = std::chrono::steady_clock::now();
  auto read = ax->attributes(window, {"AXRole", "AXTitle", "AXPosition", "AXSize"}, ax->clock().now() + 0.3);
  auto listed = ax->attribute(ax->application(app->pid()), "AXWindows", ax->clock().now() + 0.3);
  auto spent = std::chrono::steady_clock::now() - started;
  app->resume();
  EXPECT_EQ(read.error, AXError::cannotComplete);
  EXPECT_EQ(listed.error, AXError::cannotComplete);
  EXPECT_LT(spent, std::chrono::milliseconds(1500));
  // And it answers again once it runs.
  EXPECT_TRUE(waitFor([&] { return text(window, "AXRole") == "AXWindow"; }));
}

TEST_F(X11AccessibilityTest, AnApplicationThatEndsTakesItsHandlesWithIt) {
  startApp();
  auto window = appWindows().at(0);
  pid_t pid = app->pid();
  app.reset();
  EXPECT_TRUE(waitFor([&] { return !ax->attribute(ax->application(pid), "AXWindows", soon()).ok(); }));
  EXPECT_EQ(ax->attribute(window, "AXRole", soon()).error, AXError::invalidElement);
  // A new application's handles are new ones.
  startApp();
  auto again = appWindows().at(0);
  EXPECT_NE(again, window);
  EXPECT_EQ(text(again, "AXRole"), "AXWindow");
}

TEST_F(X11AccessibilityTest, WithoutABusEveryCallIsDisabled) {
  X11Accessibility lonely(*windows, std::string("unix:path=/nonexistent/kelo-bus"));
  EXPECT_EQ(lonely.attribute(lonely.application(1234), "AXWindows", soon()).error, AXError::apiDisabled);
  EXPECT_EQ(lonely.elementAt(10, 10, soon()).error, AXError::noValue);  // no window there at all
  EXPECT_EQ(lonely.setAttribute(lonely.application(1234), "AXManualAccessibility", AXValue(true), soon()),
            AXError::apiDisabled);
  EXPECT_EQ(lonely.pid(lonely.application(1234)).value, 1234);
  EXPECT_EQ(lonely.pid(lonely.systemWide()).error, AXError::illegalArgument);
}

TEST_F(X11AccessibilityTest, AProcessNotOnTheBusCannotComplete) {
  EXPECT_EQ(ax->attribute(ax->application(999999), "AXWindows", soon()).error, AXError::cannotComplete);
  EXPECT_EQ(ax->attribute(AXElement{1, 9999}, "AXRole", soon()).error, AXError::invalidElement);
}

}  // namespace
}  // namespace kelo::platform

#include "platform/x11/X11Windows.h"

#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

// Xlib's macros (None, Bool, Status) would break the test framework's headers: they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelo::platform {
namespace {

using Clients = std::vector<std::pair<uint32_t, int32_t>>;

// The window manager's list is kept between asks while the root's property stays the same and
// read again once it changes: a window that appears or goes between two stills is in, or out
// of, what the second one sees.
TEST(X11WindowsClients, AreKeptUntilTheWindowManagersListChanges) {
  if (!XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server(640, 480);
  Display* x = XOpenDisplay(server.display().c_str());
  ASSERT_NE(x, nullptr);
  const Window root = DefaultRootWindow(x);
  X11Connection connection(server.display());
  X11Displays displays(connection);
  X11Windows windows(connection, displays);

  auto client = [&](long pid) {
    Window w = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
    XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    return w;
  };
  // As a window manager announces its clients; the reply to the sync comes after the
  // server has told every watcher of the change.
  auto announce = [&](std::vector<long> ids) {
    XChangeProperty(x, root, XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    XSync(x, False);
  };
  const Window a = client(4001), b = client(4002);
  XSync(x, False);
  const auto ida = static_cast<uint32_t>(a), idb = static_cast<uint32_t>(b);

  EXPECT_EQ(windows.clients(), Clients{}) << "no window manager yet";
  announce({static_cast<long>(a)});
  EXPECT_EQ(windows.clients(), (Clients{{ida, 4001}}));
  const unsigned long next = NextRequest(connection.get());
  EXPECT_EQ(windows.clients(), (Clients{{ida, 4001}}));
  EXPECT_EQ(NextRequest(connection.get()), next) << "an unchanged list is answered without asking the server";

  announce({static_cast<long>(a), static_cast<long>(b)});
  EXPECT_EQ(windows.clients(), (Clients{{ida, 4001}, {idb, 4002}})) << "a window that appeared";
  announce({static_cast<long>(b)});
  EXPECT_EQ(windows.clients(), (Clients{{idb, 4002}})) << "a window that went";
  XDeleteProperty(x, root, XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False));
  XSync(x, False);
  EXPECT_EQ(windows.clients(), Clients{}) << "the window manager left";
  XCloseDisplay(x);
}

}  // namespace
}  // namespace kelo::platform

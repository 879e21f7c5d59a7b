// The desktop questions over the local socket next to the same work called in-process:
//   - GET /windows and GET /hit on a virtual scene of 60 windows;
//   - the status-item scan with one application that never answers, and with many slow ones;
//   - GET /windows on Xvfb with 40 windows of 10 applications, next to one bare Xlib pass that
//     reads the same properties;
//   - GET /app/windows on a virtual scene of 200 windows of one application (p50, p99), next to
//     the in-process listing;
//   - X11 GET /app/screenshot of a 1920x1080 window at maxWidth 1280, next to the bare path:
//     the window's Composite pixmap read with XGetImage, scaled, TurboJPEG at quality 70;
//   - X11 GET /app/ax of a GTK window of 200 buttons (openbox, its own accessibility bus), next
//     to a bare GDBus walk that asks every element the same questions.
//
//   kelo_bench_desktop [--count N]
#include "base/text/Json.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/x11/X11Desktop.h"
#include "server/desktop/ax/OverlaySurfaces.h"
#include "server/desktop/catalog/WindowCatalog.h"
#include "server/desktop/hit/HitRoute.h"
#include "server/desktop/menubar/MenuBar.h"
#include "server/desktop/windows/AppWindows.h"
#include "platform/BGRAScale.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"
#include "support/AccessibilityBus.h"
#include "support/UnixHTTP.h"
#include "support/XvfbServer.h"

#include <gio/gio.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <turbojpeg.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
using kelo::platform::Rect;

bool getOnce(const std::string& socketPath, const std::string& target, size_t* bytes = nullptr) {
  try {
    auto reply = kelo::unixHTTP(socketPath, "GET", target);
    if (bytes) *bytes = reply.head.size() + reply.body.size();
    return reply.status == 200;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Microseconds per call.
double timed(int count, const std::function<void()>& work) {
  auto start = SteadyClock::now();
  for (int i = 0; i < count; ++i) work();
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() / count;
}

void compare(const char* what, double socket, double inProcess) {
  std::printf("%-34s socket %8.1f us   in-process %8.1f us   ratio %5.2f\n", what, socket, inProcess,
              socket / inProcess);
}

kelo::platform::VirtualScene sixtyWindows() {
  kelo::platform::VirtualScene scene;
  scene.displays = {kelo::platform::VirtualScene::defaultDisplay()};
  for (int a = 0; a < 10; ++a) {
    kelo::platform::VirtualApp app;
    app.pid = 100 + a;
    app.bundleId = "com.example.app" + std::to_string(a);
    app.name = "App " + std::to_string(a);
    app.englishName = "Application " + std::to_string(a);
    app.extrasBar = kelo::platform::VirtualAXNode{};
    kelo::platform::VirtualAXNode item;
    item.frame = Rect{1500.0 + a * 30, 0, 24, 24};
    app.extrasBar->children.push_back(item);
    scene.apps.push_back(app);
  }
  for (int w = 0; w < 60; ++w) {
    kelo::platform::VirtualWindow window;
    window.entry.id = static_cast<uint32_t>(w + 1);
    window.entry.pid = 100 + w % 10;
    window.entry.bounds = Rect{w * 20.0, 30 + w * 10.0, 600, 400};
    scene.windows.push_back(window);
  }
  scene.focusedPid = 100;
  return scene;
}

int serveVirtual(const std::filesystem::path& folder, int count) {
  auto desktop = std::make_shared<kelo::platform::VirtualDesktop>(sixtyWindows());
  kelo::platform::Platform::setCurrent(desktop);
  const std::string socketPath = (folder / "v.sock").string();
  auto server = std::make_unique<kelo::HTTPServer>(socketPath, kelo::Router::handle);
  server->start();
  std::printf("virtual desktop, 60 windows of 10 applications, %d requests each\n", count);
  compare("GET /windows", timed(count, [&] { getOnce(socketPath, "/windows"); }), timed(count, [] {
            auto catalog = kelo::WindowCatalog::current();
            (void)kelo::JsonWriter::compact(catalog.json(std::nullopt, catalog.focusedApp()));
          }));
  compare("GET /hit (a window)", timed(count, [&] { getOnce(socketPath, "/hit?x=0.3&y=0.5"); }), timed(count, [] {
            auto catalog = kelo::WindowCatalog::current();
            auto source = kelo::MenuBarSource::live();
            (void)kelo::JsonWriter::compact(kelo::Router::hitJson(catalog.hit(1, 0.3, 0.5, kelo::AXHit::pid, source)));
          }));

  // One application that never answers: its call ends at its 0.1 s deadline.
  auto apps = desktop->virtualWindows().apps();
  apps[3].axDelay = 3600;
  desktop->virtualWindows().setApps(apps);
  auto start = SteadyClock::now();
  auto list = kelo::StatusItems::scan();
  std::printf("status-item scan, 1 hanging application: %.3f s, %zu items, complete %s\n",
              std::chrono::duration<double>(SteadyClock::now() - start).count(), list.items.size(),
              list.complete ? "yes" : "no");
  for (auto& app : apps) app.axDelay = 3600;
  desktop->virtualWindows().setApps(apps);
  start = SteadyClock::now();
  list = kelo::StatusItems::scan();
  std::printf("status-item scan, 10 hanging applications: %.3f s (budget 0.6 s plus one 0.1 s call)\n",
              std::chrono::duration<double>(SteadyClock::now() - start).count());
  server.reset();
  kelo::platform::Platform::setCurrent(nullptr);
  return 0;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

int serveAppWindows(const std::filesystem::path& folder, int count) {
  kelo::platform::VirtualScene scene;
  scene.displays = {kelo::platform::VirtualScene::defaultDisplay()};
  kelo::platform::VirtualApp app;
  app.pid = 100;
  app.bundleId = "com.example.editor";
  app.name = "Editor";
  scene.apps.push_back(app);
  for (int w = 0; w < 200; ++w) {
    kelo::platform::VirtualWindow window;
    window.entry.id = static_cast<uint32_t>(w + 1);
    window.entry.pid = 100;
    window.entry.bounds = Rect{(w % 40) * 20.0, 30 + (w % 50) * 10.0, 600, 400};
    window.entry.onScreen = w % 4 != 0;  // a quarter off screen: each asks for the minimized state
    window.entry.layer = w % 10 == 0 ? 3 : 0;
    kelo::platform::VirtualAXNode ax;
    ax.frame = window.entry.bounds;
    ax.minimized = w % 8 == 0;
    window.ax = ax;
    scene.windows.push_back(window);
  }
  auto desktop = std::make_shared<kelo::platform::VirtualDesktop>(scene);
  kelo::platform::Platform::setCurrent(desktop);
  const std::string socketPath = (folder / "w.sock").string();
  auto server = std::make_unique<kelo::HTTPServer>(socketPath, kelo::Router::handle);
  server->start();
  std::vector<double> socket, inProcess;
  for (int i = 0; i < count; ++i) {
    socket.push_back(timed(1, [&] { getOnce(socketPath, "/app/windows?bundleId=com.example.editor"); }));
    inProcess.push_back(timed(1, [] { (void)kelo::JsonWriter::compact(kelo::AppWindows::list("com.example.editor")); }));
  }
  std::printf("virtual desktop, 200 windows of one application, %d requests each\n", count);
  std::printf("%-34s socket p50 %8.1f us p99 %8.1f us   in-process p50 %8.1f us p99 %8.1f us   ratio %5.2f\n",
              "GET /app/windows", percentile(socket, 0.5), percentile(socket, 0.99), percentile(inProcess, 0.5),
              percentile(inProcess, 0.99), percentile(socket, 0.5) / percentile(inProcess, 0.5));
  server.reset();
  kelo::platform::Platform::setCurrent(nullptr);
  return 0;
}

// The bare window picture: its pixmap, one read, the scale, TurboJPEG at quality 70.
size_t barePicture(Display* x, Window window, tjhandle encoder) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, window, &attributes);
  Pixmap pixmap = XCompositeNameWindowPixmap(x, window);
  XImage* image = XGetImage(x, pixmap, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  XFreePixmap(x, pixmap);
  if (!image) return 0;
  auto scaled = kelo::platform::scaleBGRA(reinterpret_cast<const uint8_t*>(image->data),
                                          static_cast<size_t>(image->bytes_per_line), image->width, image->height,
                                          1280, 720);
  XDestroyImage(image);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(encoder, scaled.pixels->data(), scaled.width, static_cast<int>(scaled.bytesPerRow), scaled.height,
              TJPF_BGRX, &jpeg, &size, TJSAMP_420, 70, TJFLAG_FASTDCT);
  tjFree(jpeg);
  return size;
}

std::vector<unsigned long> property(Display* x, Window w, Atom name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, w, name, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success && data) {
    if (format == 32) out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    XFree(data);
  }
  return out;
}

// The same properties the backend reads, in one pass, with nothing else.
size_t bareRead(Display* x) {
  Window root = DefaultRootWindow(x);
  static const Atom stacking = XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False);
  static const Atom pid = XInternAtom(x, "_NET_WM_PID", False);
  static const Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
  static const Atom state = XInternAtom(x, "_NET_WM_STATE", False);
  static const Atom extents = XInternAtom(x, "_NET_FRAME_EXTENTS", False);
  static const Atom opacity = XInternAtom(x, "_NET_WM_WINDOW_OPACITY", False);
  size_t read = 0;
  for (unsigned long w : property(x, root, stacking, XA_WINDOW)) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, w, &attributes);
    int px = 0, py = 0;
    Window child = 0;
    XTranslateCoordinates(x, w, root, 0, 0, &px, &py, &child);
    read += property(x, w, pid, XA_CARDINAL).size();
    XClassHint hint{};
    if (XGetClassHint(x, w, &hint)) {
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    read += property(x, w, type, XA_ATOM).size() + property(x, w, state, XA_ATOM).size();
    read += property(x, w, extents, XA_CARDINAL).size() + property(x, w, opacity, XA_CARDINAL).size();
  }
  return read;
}

int serveX11(const std::filesystem::path& folder, int count) {
  if (!kelo::XvfbServer::installed()) {
    std::printf("X11: Xvfb is not installed, skipped\n");
    return 0;
  }
  kelo::XvfbServer xvfb;
  Display* x = XOpenDisplay(xvfb.display().c_str());
  Window root = DefaultRootWindow(x);
  std::vector<long> ids;
  for (int w = 0; w < 40; ++w) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    Window window = XCreateWindow(x, root, w * 20, w * 10, 600, 400, 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect, &attributes);
    std::string className = "BenchApp" + std::to_string(w % 10);
    XClassHint hint{const_cast<char*>("bench"), className.data()};
    XSetClassHint(x, window, &hint);
    long pid = 5000 + w % 10;
    XChangeProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(x, window);
    ids.push_back(static_cast<long>(window));
  }
  XChangeProperty(x, root, XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
  XSync(x, False);
  kelo::platform::Platform::setCurrent(std::make_shared<kelo::platform::X11Desktop>(xvfb.display()));
  const std::string socketPath = (folder / "x.sock").string();
  auto server = std::make_unique<kelo::HTTPServer>(socketPath, kelo::Router::handle);
  server->start();
  getOnce(socketPath, "/windows");  // desktop entries are read once, on first use
  std::printf("X11 (Xvfb), 40 windows of 10 applications, %d requests each\n", count);
  // Taken in turns, so a busy machine slows both alike.
  double socket = 0, bare = 0;
  for (int i = 0; i < count; ++i) {
    socket += timed(1, [&] { getOnce(socketPath, "/windows"); });
    bare += timed(1, [&] { bareRead(x); });
  }
  std::printf("%-34s socket %8.1f us   bare Xlib %8.1f us   ratio %5.2f (goal at most 1.5)\n", "GET /windows",
              socket / count, bare / count, socket / bare);

  // One 1920x1080 window, striped so the encoder has something to do, listed with the others.
  Window big = XCreateSimpleWindow(x, root, 0, 0, 1920, 1080, 0, 0, 0x3366CC);
  XClassHint hint{const_cast<char*>("bench"), const_cast<char*>("BenchBig")};
  XSetClassHint(x, big, &hint);
  long bigPid = 6000;
  XChangeProperty(x, big, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&bigPid), 1);
  XMapWindow(x, big);
  GC gc = XCreateGC(x, big, 0, nullptr);
  for (int stripe = 0; stripe < 1920; stripe += 40) {
    XSetForeground(x, gc, static_cast<unsigned long>(stripe * 2654435761u) & 0xFFFFFF);
    XFillRectangle(x, big, gc, stripe, 0, 20, 1080);
  }
  XFreeGC(x, gc);
  ids.push_back(static_cast<long>(big));
  XChangeProperty(x, root, XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
  XSync(x, False);
  tjhandle encoder = tjInitCompress();
  const std::string target = "/app/screenshot?window=" + std::to_string(big) + "&maxWidth=1280";
  size_t bytes = 0;
  if (!getOnce(socketPath, target, &bytes)) {
    std::printf("X11 GET /app/screenshot failed\n");
  } else {
    const int shots = std::max(10, count / 10);
    socket = bare = 0;
    for (int i = 0; i < shots; ++i) {
      socket += timed(1, [&] { getOnce(socketPath, target); });
      bare += timed(1, [&] { barePicture(x, big, encoder); });
    }
    std::printf("%-34s socket %8.1f us   bare path %8.1f us   ratio %5.2f (goal at most 1.3), %zu bytes\n",
                "GET /app/screenshot 1920x1080", socket / shots, bare / shots, socket / bare, bytes);
  }
  tjDestroy(encoder);
  server.reset();
  kelo::platform::Platform::setCurrent(nullptr);
  XCloseDisplay(x);
  return 0;
}

GDBusConnection* connectTo(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

GVariant* ask(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
              GVariant* arguments) {
  return g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     300, nullptr, nullptr);
}

// The whole tree below `path`, each element asked its role, names, states and extents (and
// for text fields their attributes), as the summary asks them. Elements read.
int bareWalk(GDBusConnection* bus, const char* name, const std::string& path, int depth) {
  const char* accessible = "org.a11y.atspi.Accessible";
  int read = 1;
  guint32 role = 0;
  if (GVariant* reply = ask(bus, name, path.c_str(), accessible, "GetRole", nullptr)) {
    g_variant_get(reply, "(u)", &role);
    g_variant_unref(reply);
  }
  for (auto [interface, method, arguments] :
       {std::tuple<const char*, const char*, GVariant*>{"org.freedesktop.DBus.Properties", "GetAll",
                                                        g_variant_new("(s)", accessible)},
        {accessible, "GetState", nullptr},
        {"org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u)}}) {
    if (GVariant* reply = ask(bus, name, path.c_str(), interface, method, arguments)) g_variant_unref(reply);
  }
  if (role == 61) {
    if (GVariant* reply = ask(bus, name, path.c_str(), accessible, "GetAttributes", nullptr)) g_variant_unref(reply);
  }
  if (depth >= 15) return read;
  GVariant* children = ask(bus, name, path.c_str(), accessible, "GetChildren", nullptr);
  if (!children) return read;
  GVariantIter* iter = nullptr;
  g_variant_get(children, "(a(so))", &iter);
  const gchar* childName = nullptr;
  const gchar* childPath = nullptr;
  std::vector<std::string> paths;
  while (g_variant_iter_next(iter, "(&s&o)", &childName, &childPath)) paths.emplace_back(childPath);
  g_variant_iter_free(iter);
  g_variant_unref(children);
  for (const auto& child : paths) read += bareWalk(bus, name, child, depth + 1);
  return read;
}

int serveX11AX(const std::filesystem::path& folder, int count) {
  const std::string fixture = kelo::AXFixtureApp::program(KELO_BINARY_DIR);
  if (!kelo::XvfbServer::installed() || !kelo::XvfbServer::openboxInstalled() ||
      !kelo::AccessibilityBus::missing().empty() || ::access(fixture.c_str(), X_OK) != 0) {
    std::printf("X11 GET /app/ax: Xvfb, openbox, the accessibility bus or the GTK fixture missing, skipped\n");
    return 0;
  }
  kelo::XvfbServer xvfb;
  xvfb.startOpenbox();
  kelo::AccessibilityBus buses(xvfb.display());
  kelo::AXFixtureApp app(fixture, xvfb.display(), buses.sessionAddress(),
                         {"--rows", "0", "--buttons", "200", "--at", "0,0"});
  Display* x = XOpenDisplay(xvfb.display().c_str());
  Window window = 0;
  kelo::waitFor([&] {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False), 0, 64, False,
                           XA_WINDOW, &type, &format, &items, &after, &data) == Success && data) {
      if (items > 0) window = reinterpret_cast<unsigned long*>(data)[items - 1];
      XFree(data);
    }
    return window != 0;
  });
  ::setenv("DBUS_SESSION_BUS_ADDRESS", buses.sessionAddress().c_str(), 1);
  kelo::platform::Platform::setCurrent(std::make_shared<kelo::platform::X11Desktop>(xvfb.display()));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string socketPath = (folder / "ax.sock").string();
  auto server = std::make_unique<kelo::HTTPServer>(socketPath, kelo::Router::handle);
  server->start();
  const std::string target = "/app/ax?window=" + std::to_string(window) + "&max=200";
  size_t bytes = 0;
  // The application registers a moment after its window maps.
  kelo::waitFor([&] { return getOnce(socketPath, target, &bytes); });
  GDBusConnection* session = connectTo(buses.sessionAddress());
  std::string address;
  if (GVariant* reply = ask(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr)) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    address = text;
    g_variant_unref(reply);
  }
  GDBusConnection* bus = connectTo(address);
  std::string name;
  if (GVariant* reply = ask(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                            "org.a11y.atspi.Accessible", "GetChildren", nullptr)) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* n = nullptr;
    const gchar* p = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &n, &p)) name = n;  // the fixture is the only application
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  int elements = 0;
  const int walks = std::max(5, count / 30);
  double socket = 0, bare = 0, slowest = 0;
  for (int i = 0; i < walks; ++i) {
    double one = timed(1, [&] { getOnce(socketPath, target); });
    socket += one;
    slowest = std::max(slowest, one);
    bare += timed(1, [&] { elements = bareWalk(bus, name.c_str(), "/org/a11y/atspi/accessible/root", 0); });
  }
  std::printf("%-34s socket %8.1f us   bare GDBus %8.1f us   ratio %5.2f (goal at most 1.5), slowest %.0f us "
              "(goal under 2 s), %d elements walked bare, %zu bytes\n",
              "GET /app/ax 200 buttons", socket / walks, bare / walks, socket / bare, slowest, elements, bytes);
  g_object_unref(bus);
  g_object_unref(session);
  server.reset();
  kelo::platform::Platform::setCurrent(nullptr);
  XCloseDisplay(x);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 300;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--count" && i + 1 < argc) {
      count = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--count N]\n", argv[0]);
      return 2;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = pattern;
  int status = serveVirtual(folder, count);
  if (status == 0) status = serveAppWindows(folder, count);
  if (status == 0) status = serveX11(folder, count);
  if (status == 0) status = serveX11AX(folder, count);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}

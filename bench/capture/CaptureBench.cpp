// X11 capture and GET /frame on a private Xvfb showing a desktop-like 1920 × 1080 picture:
//   kelo_bench_capture [--rounds N] [--load]
// Prints the capture time per picture, GET /frame end to end over the Unix socket at
// maxWidth 1280 quality 70, the whole bare pipeline in the same run (capture, scale to 1280
// wide into a reused buffer, TurboJPEG) timed in turn with it, and their ratio (goal: at most 1.2); the JPEG encode
// alone for reference. The process takes the service's malloc settings, so the route pays what
// it pays in the service. With --load the figures are taken again beside CPU hogs on every core.
#include "base/system/Memory.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/capture/X11Grabber.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/routes/Router.h"
#include "server/video/stills/JPEGEncoding.h"
#include "support/CPULoad.h"
#include "support/XvfbServer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Figures {
  double p50 = 0, p99 = 0, mean = 0;
};

Figures figuresOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, static_cast<size_t>(std::floor(0.99 * static_cast<double>(ms.size()))))];
  for (double v : ms) f.mean += v / static_cast<double>(ms.size());
  return f;
}

Figures measure(int rounds, const std::function<void()>& run) {
  run();  // warm caches, segments and encoders
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = SteadyClock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  return figuresOf(std::move(ms));
}

// Two operations timed in turn, one run of each per round, so that both meet the same load.
std::pair<Figures, Figures> measureInTurn(int rounds, const std::function<void()>& first,
                                          const std::function<void()>& second) {
  first();
  second();
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    for (auto [run, into] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
      auto start = SteadyClock::now();
      (*run)();
      into->push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    }
  }
  return {figuresOf(std::move(a)), figuresOf(std::move(b))};
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s p50 %7.2f ms  p99 %7.2f ms  mean %7.2f ms\n", what, f.p50, f.p99, f.mean);
}

// A desktop: a soft gradient wallpaper, a few flat windows with title bars and lines of
// text-like strokes, which JPEG finds about as hard as real screens.
void paintDesktop(Display* x, int width, int height) {
  const int screen = DefaultScreen(x);
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width; ++i) {
      pixels[static_cast<size_t>(y) * width + i] =
          (static_cast<uint32_t>(40 + y * 60 / height) << 16) | (static_cast<uint32_t>(70 + i * 80 / width) << 8) | 140u;
    }
  }
  struct Box {
    int x, y, w, h;
    uint32_t body;
  } boxes[] = {{120, 90, 900, 620, 0xF4F4F4}, {700, 300, 1000, 600, 0xFFFFFF}, {60, 760, 520, 280, 0x2B2B2B}};
  uint32_t seed = 12345;
  for (const auto& box : boxes) {
    for (int y = box.y; y < box.y + box.h && y < height; ++y) {
      for (int i = box.x; i < box.x + box.w && i < width; ++i) {
        bool title = y < box.y + 28;
        bool textRow = !title && ((y - box.y) % 22) > 6 && ((y - box.y) % 22) < 18 && i > box.x + 16 && i < box.x + box.w - 40;
        uint32_t colour = title ? 0xD0D0D0 : box.body;
        if (textRow) {
          seed = seed * 1103515245u + 12345u;
          if ((seed >> 16) % 3 == 0) colour = box.body == 0x2B2B2B ? 0xE0E0E0 : 0x202020;
        }
        pixels[static_cast<size_t>(y) * width + i] = colour;
      }
    }
  }
  XImage* image = XCreateImage(x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, 0);
  Window root = DefaultRootWindow(x);
  Pixmap pixmap = XCreatePixmap(x, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                static_cast<unsigned>(DefaultDepth(x, screen)));
  GC gc = XCreateGC(x, pixmap, 0, nullptr);
  XPutImage(x, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSetWindowBackgroundPixmap(x, root, pixmap);
  XClearWindow(x, root);
  XSync(x, False);
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XFreeGC(x, gc);
}

// One GET over the socket; the reply's size, 0 on failure.
size_t fetch(const std::string& socketPath, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  bool load = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(10, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--load") {
      load = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--load]\n", argv[0]);
      return 2;
    }
  }
  kelo::Memory::fixMmapThreshold();
  if (!kelo::XvfbServer::installed()) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  kelo::platform::X11Connection::initThreads();  // before this driver's own first Xlib call
  kelo::XvfbServer server(1920, 1080);
  Display* x = XOpenDisplay(server.display().c_str());
  paintDesktop(x, 1920, 1080);
  auto desktop = std::make_shared<kelo::platform::X11Desktop>(server.display());
  kelo::platform::Platform::setCurrent(desktop);

  kelo::platform::X11Grabber grabber(server.display());
  const kelo::platform::Rect full{0, 0, 1920, 1080};
  std::printf("X11 capture on %s, %d rounds\n", server.display().c_str(), rounds);
  print("XShmGetImage 1920x1080 (copied out)", measure(rounds, [&] { grabber.grab(full, 1920, 1080, false); }));
  print("XShmGetImage 1920x1080 + scale to 1280x720", measure(rounds, [&] { grabber.grab(full, 1280, 720, false); }));

  auto folder = std::filesystem::temp_directory_path() / ("kelo-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string socketPath = (folder / "k.sock").string();
  kelo::HTTPServer http(socketPath, kelo::Router::handle);
  http.start();
  const std::string request = "GET /frame?maxWidth=1280&quality=70 HTTP/1.1\r\n\r\n";
  if (fetch(socketPath, request) < 1000) {
    std::fprintf(stderr, "GET /frame did not answer a picture\n");
    return 1;
  }
  auto picture = grabber.grab(full, 1280, 720, true);
  kelo::platform::BGRAPicturePool pool(2);
  auto pipeline = [&] { kelo::encodeJPEG(grabber.grab(full, 1280, 720, true, &pool), 70); };
  auto compare = [&](const std::string& label) {
    size_t jpegBytes = 0;
    Figures jpeg = measure(rounds, [&] { jpegBytes = kelo::encodeJPEG(picture, 70)->size(); });
    auto [route, bare] = measureInTurn(rounds, [&] { fetch(socketPath, request); }, pipeline);
    std::printf("-- %s\n", label.c_str());
    print("GET /frame maxWidth 1280 quality 70", route);
    print("bare capture + scale + TurboJPEG q70", bare);
    print("bare TurboJPEG 1280x720 quality 70 alone", jpeg);
    std::printf("JPEG %zu bytes; GET /frame / bare pipeline: p50 %.2fx, mean %.2fx (goal 1.2x)\n", jpegBytes,
                route.p50 / bare.p50, route.mean / bare.mean);
  };
  compare("as the machine is (" + kelo::loadAverage() + ")");
  if (load) {
    kelo::CPULoad hogs;
    compare("beside " + std::to_string(hogs.cores()) + " CPU hogs (" + kelo::loadAverage() + ")");
  }
  http.stop();
  std::filesystem::remove_all(folder);
  kelo::platform::Platform::setCurrent(nullptr);
  XCloseDisplay(x);
  return 0;
}

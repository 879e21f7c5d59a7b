// A plain Xlib window for the X11 tests, as programs without a toolkit make them: WM_CLASS and
// a title, _NET_WM_PID only when asked (many such programs never set it), no accessibility. It
// writes "ready" on standard output once its window is mapped and then only keeps its
// connection open.
//
//   kelo-x-fixture [--class C] [--title T] [--pid 1] [--at X,Y]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string className = "KeloXFixture", title = "Kelo X fixture";
  bool withPid = false;
  int x = 100, y = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--class")) className = argv[i + 1];
    if (!std::strcmp(argv[i], "--title")) title = argv[i + 1];
    if (!std::strcmp(argv[i], "--pid")) withPid = true;
    if (!std::strcmp(argv[i], "--at")) std::sscanf(argv[i + 1], "%d,%d", &x, &y);
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, 400, 300, 0, 0, 0x2266AA);
  XClassHint hint{const_cast<char*>("kelo-x-fixture"), className.data()};
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, title.c_str());
  XSizeHints hints{};
  hints.flags = PPosition | USPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(display, window, &hints);
  if (withPid) {
    long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  bool announced = false;
  for (XEvent event;;) {
    XNextEvent(display, &event);
    if (event.type == MapNotify && !announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
  }
}

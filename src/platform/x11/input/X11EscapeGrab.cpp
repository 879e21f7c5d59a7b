#include "platform/x11/input/X11EscapeGrab.h"

#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace kelo::platform {

namespace {

// Caps Lock and Num Lock (Mod2 on every common layout) must not keep the grab from matching.
constexpr unsigned lockStates[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

std::mutex postedLock;
std::deque<std::chrono::steady_clock::time_point> posted;

void dropExpired(std::chrono::steady_clock::time_point now) {
  while (!posted.empty() && now - posted.front() > std::chrono::duration<double>(X11PostedEscapes::expirySeconds)) {
    posted.pop_front();
  }
}

}  // namespace

void X11PostedEscapes::announce() {
  std::lock_guard guard(postedLock);
  auto now = std::chrono::steady_clock::now();
  dropExpired(now);
  posted.push_back(now);
}

bool X11PostedEscapes::take() {
  std::lock_guard guard(postedLock);
  dropExpired(std::chrono::steady_clock::now());
  if (posted.empty()) return false;
  posted.pop_front();
  return true;
}

bool X11EscapeGrab::install(Handler handler) {
  std::lock_guard guard(lock_);
  if (thread_.joinable()) {
    handler_ = std::move(handler);
    return true;
  }
  Display* display = X11Connection::openDisplay(displayName_);
  if (!display) {
    refusal_ = "cannot open the X display";
    return false;
  }
  Window root = DefaultRootWindow(display);
  KeyCode keycode = XKeysymToKeycode(display, XK_Escape);
  X11Connection::clearError(display);
  for (unsigned state : lockStates) {
    XGrabKey(display, keycode, state, root, False, GrabModeAsync, GrabModeSync);
  }
  XSync(display, False);
  if (keycode == 0 || X11Connection::lastError(display) != 0) {
    // The only error a passive grab of the root gets is BadAccess: someone grabbed it first.
    refusal_ = keycode == 0 ? "the keyboard has no Escape key" : "another program holds the Escape key";
    for (unsigned state : lockStates) XUngrabKey(display, keycode, state, root);
    XCloseDisplay(display);
    return false;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    refusal_ = "no pipe for the grab's thread";
    XCloseDisplay(display);
    return false;
  }
  stopping_ = false;
  handler_ = std::move(handler);
  thread_ = std::thread([this, display, keycode] { run(display, keycode); });
  return true;
}

std::string X11EscapeGrab::refusal() const {
  std::lock_guard guard(lock_);
  return refusal_;
}

void X11EscapeGrab::remove() {
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread = std::move(thread_);
  }
  thread.join();
  std::lock_guard guard(lock_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
  handler_ = nullptr;
}

void X11EscapeGrab::run(Display* display, unsigned keycode) {
  Window root = DefaultRootWindow(display);
  int wake = -1;
  {
    std::lock_guard guard(lock_);
    wake = wake_[0];
  }
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress && event.xkey.keycode == keycode) {
        TappedKey key;
        key.keyCode = 53;
        key.sourcePid = X11PostedEscapes::take() ? static_cast<int64_t>(::getpid()) : 0;
        Handler handler;
        {
          std::lock_guard guard(lock_);
          handler = handler_;
        }
        // The keyboard stays frozen until this answer: nothing here waits on anything else.
        bool swallow = handler && handler(key) == TapVerdict::swallow;
        XAllowEvents(display, swallow ? AsyncKeyboard : ReplayKeyboard, event.xkey.time);
        XFlush(display);
      }
      // The release of a swallowed press comes here through the grab and goes no further.
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(fds, 2, -1);
    std::lock_guard guard(lock_);
    if (stopping_) break;
  }
  // A keyboard frozen by the grab is released before the grab goes.
  XAllowEvents(display, AsyncKeyboard, CurrentTime);
  for (unsigned state : lockStates) XUngrabKey(display, keycode, state, root);
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace kelo::platform

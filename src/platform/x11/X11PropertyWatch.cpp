#include "platform/x11/X11PropertyWatch.h"

#include "base/async/SerialQueue.h"
#include "platform/x11/X11Connection.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kelo::platform {

X11PropertyWatch::X11PropertyWatch(const std::string& displayName, const char* property) {
  connection_ = X11Connection::openXcb(displayName);
  if (xcb_connection_has_error(connection_) || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Made if no one made it yet: the property may appear later (a window manager starting).
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection_,
                            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(property)), property),
                            nullptr),
      &std::free);
  if (!atom) return;
  atom_ = atom->atom;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Checked, so that every change after this constructor returns is reported.
  xcb_generic_error_t* error =
      xcb_request_check(connection_, xcb_change_window_attributes_checked(connection_, root, XCB_CW_EVENT_MASK, &mask));
  if (error) {
    std::free(error);
    return;
  }
  watching_ = true;
  thread_ = std::thread([this] { run(); });
}

X11PropertyWatch::~X11PropertyWatch() {
  if (thread_.joinable()) {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (connection_) xcb_disconnect(connection_);
}

uint64_t X11PropertyWatch::version() {
  std::lock_guard guard(lock_);
  if (!watching_ || xcb_connection_has_error(connection_)) return ++version_;
  drain();
  return version_;
}

void X11PropertyWatch::drain() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == atom_) {
      ++version_;
    }
    std::free(event);
  }
}

void X11PropertyWatch::run() {
  setThreadName("kelo-x11-watch");
  pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    std::lock_guard guard(lock_);
    drain();
    // A broken connection stays readable: the asks count it as changed from now on.
    if (xcb_connection_has_error(connection_)) return;
  }
}

}  // namespace kelo::platform

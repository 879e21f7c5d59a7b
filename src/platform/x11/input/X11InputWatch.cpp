#include "platform/x11/input/X11InputWatch.h"

#include "base/async/SerialQueue.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/input/X11InputClassifier.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kelo::platform {

X11InputWatch::X11InputWatch(std::string displayName) : displayName_(std::move(displayName)) {}

X11InputWatch::~X11InputWatch() { remove(); }

bool X11InputWatch::install(Handler handler) {
  std::lock_guard lock(mutex_);
  if (installed_) {
    handler_ = std::move(handler);
    return true;
  }
  Display* display = X11Connection::openDisplay(displayName_);
  if (!display) return false;
  int opcode, event, error, major = 2, minor = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    return false;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawMotion);
  // A device plugged in or out may reuse an id: the cache of which ids are a person is dropped.
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    XCloseDisplay(display);
    return false;
  }
  wakeWrite_ = pipeFds[1];
  handler_ = std::move(handler);
  installed_ = true;
  int wakeRead = pipeFds[0];
  thread_ = std::thread([this, display, wakeRead, opcode] {
    setThreadName("input-elsewhere tap");
    run(display, wakeRead, opcode);
    close(wakeRead);
    XCloseDisplay(display);
  });
  return true;
}

void X11InputWatch::remove() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!installed_) return;
    installed_ = false;
    handler_ = nullptr;
    char byte = 0;
    [[maybe_unused]] auto written = write(wakeWrite_, &byte, 1);
    thread = std::move(thread_);
  }
  thread.join();
  std::lock_guard lock(mutex_);
  close(wakeWrite_);
  wakeWrite_ = -1;
}

bool X11InputWatch::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

std::optional<InputApp> X11InputWatch::application(int32_t) const { return std::nullopt; }

bool X11InputWatch::personDevice(Display* display, int deviceId) {
  if (auto found = devices_.find(deviceId); found != devices_.end()) return found->second;
  int count = 0;
  bool person = true;
  XIDeviceInfo* info = XIQueryDevice(display, deviceId, &count);
  if (info && count > 0 && info[0].name) person = X11InputClassifier::isPerson(info[0].name);
  if (info) XIFreeDeviceInfo(info);
  devices_[deviceId] = person;
  return person;
}

void X11InputWatch::run(Display* display, int wakeFd, int opcode) {
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == GenericEvent && event.xcookie.extension == opcode) {
        if (event.xcookie.evtype == XI_HierarchyChanged) {
          devices_.clear();
          continue;
        }
        if (XGetEventData(display, &event.xcookie)) {
          auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
          auto type = X11InputClassifier::eventType(event.xcookie.evtype, raw->detail);
          if (type) {
            if (personDevice(display, raw->sourceid)) {
              Handler handler;
              {
                std::lock_guard lock(mutex_);
                handler = handler_;
              }
              if (handler) handler(LocalInputEvent{*type, 0});
            } else {
              synthesized_ += 1;
            }
          }
          XFreeEventData(display, &event.xcookie);
        }
      }
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
  }
}

}  // namespace kelo::platform

#include "platform/x11/X11SessionServices.h"

#include <X11/Xlib.h>

namespace kelo::platform {

bool X11SessionServices::displayAsleep() const { return false; }

void X11SessionServices::declareUserActivity(std::string_view) {
  connection_.lock();
  XResetScreenSaver(connection_.get());
  XFlush(connection_.get());
  connection_.unlock();
}

SleepAssertion X11SessionServices::preventDisplaySleep(std::string_view reason) {
  declareUserActivity(reason);
  // Nothing to release: the screen saver's next time-out starts from this reset.
  return SleepAssertion([] {});
}

}  // namespace kelo::platform

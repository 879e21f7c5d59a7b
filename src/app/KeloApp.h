#pragma once

#include <string>
#include <vector>

namespace kelo::KeloApp {

// True when the arguments after the program path, without those that begin with "-psn_", are
// none at all or exactly "--app".
bool isAppLaunch(const std::vector<std::string>& arguments);

// The tray app: start-up, the status item and the GLib main loop, on the main thread.
[[noreturn]] void run();

}  // namespace kelo::KeloApp

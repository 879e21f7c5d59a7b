#pragma once

#include <string>
#include <vector>

namespace kelo::KeloApp {

// True when the arguments after the program path, without those that begin with "-psn_", are
// none at all or exactly "--app".
bool isAppLaunch(const std::vector<std::string>& arguments);

// The tray app's module: its GTK and indicator libraries load only with it, so the service
// never maps them. Beside the executable in a build tree, in ../<libdir>/kelo-desk installed.
inline constexpr const char* moduleName = "kelo-desk-app.so";
inline constexpr const char* moduleEntry = "kelo_desk_run_tray_app";
std::vector<std::string> moduleCandidates(const std::string& executable);

// The tray app: loads its module and runs it on the main thread; never returns.
[[noreturn]] void run();

}  // namespace kelo::KeloApp

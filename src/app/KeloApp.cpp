#include "app/KeloApp.h"

#include "base/Log.h"

#include <cstdlib>

namespace kelo::KeloApp {

bool isAppLaunch(const std::vector<std::string>& arguments) {
  std::vector<std::string> rest;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (!arguments[i].starts_with("-psn_")) rest.push_back(arguments[i]);
  }
  return rest.empty() || (rest.size() == 1 && rest[0] == "--app");
}

void run() {
  log("the tray app is not built yet");
  std::exit(1);
}

}  // namespace kelo::KeloApp

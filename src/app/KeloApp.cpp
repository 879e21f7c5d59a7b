#include "app/KeloApp.h"

namespace kelo::KeloApp {

bool isAppLaunch(const std::vector<std::string>& arguments) {
  std::vector<std::string> rest;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (!arguments[i].starts_with("-psn_")) rest.push_back(arguments[i]);
  }
  return rest.empty() || (rest.size() == 1 && rest[0] == "--app");
}

}  // namespace kelo::KeloApp

#include "app/KeloApp.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#ifndef KELO_APP_MODULE_DIR
#define KELO_APP_MODULE_DIR "../lib/kelo-desk"
#endif

namespace kelo::KeloApp {

bool isAppLaunch(const std::vector<std::string>& arguments) {
  std::vector<std::string> rest;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (!arguments[i].starts_with("-psn_")) rest.push_back(arguments[i]);
  }
  return rest.empty() || (rest.size() == 1 && rest[0] == "--app");
}

std::vector<std::string> moduleCandidates(const std::string& executable) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(executable).parent_path();
  return {(folder / moduleName).string(), (folder / KELO_APP_MODULE_DIR / moduleName).lexically_normal().string()};
}

void run() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // Only a module found from the executable's own path is loaded: never one from the library
  // search path or the working folder.
  std::string reasons;
  for (const std::string& candidate : moduleCandidates(error ? std::string() : executable.string())) {
    if (!std::filesystem::exists(candidate, error)) continue;
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = ::dlerror();
      reasons = why ? why : candidate;
      break;
    }
    auto entry = reinterpret_cast<void (*)()>(::dlsym(module, moduleEntry));
    if (!entry) {
      reasons = candidate + " has no " + moduleEntry;
      break;
    }
    entry();
    std::_Exit(0);
  }
  if (reasons.empty()) reasons = "no " + std::string(moduleName) + " beside " + executable.string();
  std::cerr << "kelo-desk: cannot load the tray app (" << reasons << "); run the service with --socket PATH\n";
  std::exit(1);
}

}  // namespace kelo::KeloApp

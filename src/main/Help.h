#pragma once

#include <string>
#include <vector>

namespace kelo::Help {

// One environment variable the program reads. The README's configuration table and a test
// that scans the sources for every variable read are kept equal to this list.
struct Variable {
  std::string name;
  // What applies when the variable is not set.
  std::string fallback;
  std::string meaning;
  // A variable of the system or the session rather than one of Kelo Desk's own.
  bool standard = false;
};

// Every variable, Kelo Desk's own first; the defaults that are build settings as this build
// has them.
std::vector<Variable> variables();

// What `<program> --help` prints: the modes, the options, the exit statuses and the
// environment.
std::string text(const std::string& program);

}  // namespace kelo::Help

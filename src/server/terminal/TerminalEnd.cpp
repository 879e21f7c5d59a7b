#include "server/terminal/TerminalEnd.h"

namespace kelo {

std::string TerminalEnd::name() const {
  switch (kind) {
    case Kind::exited: return "exit";
    case Kind::killed: return "killed";
    case Kind::off: return "off";
    case Kind::replaced: return "replaced";
  }
  return "killed";
}

}  // namespace kelo

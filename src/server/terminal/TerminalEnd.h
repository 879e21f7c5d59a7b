#pragma once

#include <cstdint>
#include <string>

namespace kelo {

// Why a terminal session ended, or (`replaced`, for a sink only) why a sink stopped being
// served.
struct TerminalEnd {
  enum class Kind { exited, killed, off, replaced };
  Kind kind = Kind::killed;
  // For `exited`: the exit status, or 128 plus the signal number that killed the child.
  int32_t code = 0;

  static TerminalEnd exited(int32_t code) { return {Kind::exited, code}; }
  static TerminalEnd killed() { return {Kind::killed, 0}; }
  static TerminalEnd off() { return {Kind::off, 0}; }
  static TerminalEnd replaced() { return {Kind::replaced, 0}; }

  bool operator==(const TerminalEnd& other) const {
    return kind == other.kind && (kind != Kind::exited || code == other.code);
  }
  // "exit", "killed", "off" or "replaced".
  std::string name() const;
};

}  // namespace kelo

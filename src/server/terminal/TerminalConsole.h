#pragma once

#include "server/remote/calls/LinkCall.h"

#include <memory>

namespace kelo {

// The device's end of an accepted GET /term channel, played on this process's own standard
// streams, for the tools that stand in for a phone: typed bytes go as binary messages (a tty
// in raw mode, Ctrl-] leaves), the tty's size as a resize message whenever it changes, output
// to standard output, and the channel's text messages to standard error as lines.
namespace TerminalConsole {

struct Options {
  // Output also goes to this descriptor, when one is given.
  int copyTo = -1;
  // The end of standard input leaves the session running; otherwise the channel stays open
  // until the terminal ends it (what a test that types a command and reads its output needs).
  bool leaveAtEnd = true;
};

// Returns the shell's exit status when it ended, else 0.
int run(const std::shared_ptr<LinkDuplex>& duplex, const Options& options);

}  // namespace TerminalConsole
}  // namespace kelo

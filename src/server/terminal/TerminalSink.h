#pragma once

#include "server/terminal/TerminalEnd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelo {

// What a sink is handed when it attaches to a session.
struct TerminalAttached {
  // The running output position at which `replay` begins.
  uint64_t offset = 0;
  // Stored output to show before any live output.
  std::string replay;
  // The viewer clears its screen first: the replay does not continue what it showed.
  bool reset = false;
};

// Whatever shows a session. Sinks are compared by identity. The session calls the first three
// only from its own executor and never while holding its lock.
class TerminalSink {
 public:
  virtual ~TerminalSink() = default;
  virtual void terminalAttached(const TerminalAttached& attached) = 0;
  // New output, in the order produced.
  virtual void terminalOutput(std::string_view bytes) = 0;
  // The sink is no longer served.
  virtual void terminalEnded(const TerminalEnd& reason) = 0;
  // Bytes handed to the sink and not yet delivered to its viewer.
  virtual int64_t backlog() const = 0;
};

}  // namespace kelo

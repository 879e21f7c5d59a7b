#pragma once

#include "server/host/http/Connection.h"
#include "server/host/http/HTTPRequest.h"
#include "server/host/state/ScreenStateTracker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// What one GET /events connection sends, decided from the tracker and the time alone; the
// route does the waiting and the writing. Times are uptime seconds of the tracker's clock.
class EventFeed {
 public:
  static constexpr double defaultPingInterval = 15;
  // A feed looks at least this often, so that a closed peer is noticed within about a second.
  static constexpr double maxWait = 1;

  EventFeed(ScreenStateTracker& tracker, double pingInterval);

  // The first lines: the current state. Lines posted before this moment are not replayed.
  std::vector<std::string> open(double now);
  // The latest moment for the next look.
  double deadline(double now) const;
  // The version the next wait waits to move away from.
  uint64_t version() const { return version_; }
  // The lines to send after a wait that saw the version move (`moved`) or reached its
  // deadline: a ping after `pingInterval` of silence; else a state line when the state moved,
  // a clipboard line when the clipboard monitor holds a change count not sent yet, then the
  // lines posted since the last look.
  std::vector<std::string> next(bool moved, double now);

 private:
  void clipboardStep(std::vector<std::string>& lines);

  ScreenStateTracker& tracker_;
  double pingInterval_;
  uint64_t version_ = 0;
  uint64_t stateVersion_ = 0;
  uint64_t postedSeq_ = 0;
  double lastWrite_ = 0;
  std::optional<int64_t> clipboardSent_;
};

namespace Router {
// GET /events with a chosen ping interval (the route table's handler uses 15 s).
void events(const HTTPRequest& request, Connection& connection, double pingInterval);
}  // namespace Router

}  // namespace kelo

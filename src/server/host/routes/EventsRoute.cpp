#include "server/host/state/EventFeed.h"
#include "server/host/routes/Routes.h"

namespace kelo {

void Router::events(const HTTPRequest& request, Connection& connection) {
  events(request, connection, EventFeed::defaultPingInterval);
}

void Router::events(const HTTPRequest&, Connection& connection, double pingInterval) {
  auto tracker = ScreenStateTracker::current();
  if (!tracker) throw HTTPError(503, "the screen state is not running");
  if (!connection.writeHead(200,
                            {{"Content-Type", "application/x-ndjson"}, {"Cache-Control", "no-cache"}},
                            false)) {
    return;
  }
  Clock& clock = tracker->clock();
  EventFeed feed(*tracker, pingInterval);
  for (const auto& line : feed.open(clock.now())) {
    if (!connection.send(line)) return;
  }
  while (!connection.peerClosed()) {
    auto wake = tracker->waitForChange(feed.version(), feed.deadline(clock.now()));
    if (wake == ScreenStateTracker::Wake::stopped) return;
    for (const auto& line : feed.next(wake == ScreenStateTracker::Wake::changed, clock.now())) {
      if (!connection.send(line)) return;
    }
  }
}

}  // namespace kelo

#pragma once

#include "server/host/http/Connection.h"
#include "server/host/console/ConsoleState.h"
#include "server/host/http/HTTPRequest.h"
#include "server/host/state/ScreenDisplayState.h"
#include "server/host/state/ScreenStateTracker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kelo {

// Carries one display's availability into its stream: a status part at the start and one on
// every change; an unavailable display ends the stream after its part.
class StreamStatusFeed final {
 public:
  using Send = std::function<bool(const ScreenDisplayState&, const std::optional<ConsoleState>&)>;

  // Follows the tracker's capture state.
  StreamStatusFeed(std::shared_ptr<ScreenStateTracker> tracker, uint32_t display, Clock& clock = Clock::real());
  // A display that is always ready (an externally fed one).
  static StreamStatusFeed ready(uint32_t display, Clock& clock = Clock::real());

  std::pair<ScreenDisplayState, std::optional<ConsoleState>> current() const;
  // Looks once; false asks the caller to end the stream. `honourSend`: a failed send ends it.
  bool pump(const Send& send, bool honourSend = true);
  bool pump(Connection& connection);
  bool write(Connection& connection, const ScreenDisplayState& state, const std::optional<ConsoleState>& console);

  const std::shared_ptr<ScreenStateTracker>& tracker() const { return tracker_; }

 private:
  std::shared_ptr<ScreenStateTracker> tracker_;
  uint32_t display_;
  std::optional<ScreenDisplayState> sent_;
  std::optional<uint64_t> seen_;
  int64_t readySince_;
};

namespace Router {

// The "status" query item: absent, empty, "0" or "false" no; "1" or "true" yes; else 400.
bool statusRequested(const HTTPRequest& request);
std::string statusPart(const ScreenDisplayState& state, const std::optional<ConsoleState>& console, uint64_t seq,
                       const StreamWire& wire);
// Hooks the feed between the connection's parts and sends the first part; false ends the
// stream at once.
bool startStatus(std::shared_ptr<StreamStatusFeed> feed, Connection& connection);

}  // namespace Router

}  // namespace kelo

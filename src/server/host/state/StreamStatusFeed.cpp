#include "server/host/state/StreamStatusFeed.h"

#include "base/text/Json.h"
#include "base/Log.h"
#include "server/host/http/HTTPError.h"

namespace kelo {

StreamStatusFeed::StreamStatusFeed(std::shared_ptr<ScreenStateTracker> tracker, uint32_t display, Clock& clock)
    : tracker_(std::move(tracker)), display_(display), readySince_(clock.wallMillis()) {}

StreamStatusFeed StreamStatusFeed::ready(uint32_t display, Clock& clock) { return StreamStatusFeed(nullptr, display, clock); }

std::pair<ScreenDisplayState, std::optional<ConsoleState>> StreamStatusFeed::current() const {
  ScreenDisplayState state;
  state.display = display_;
  if (!tracker_) {
    state.phase = ScreenPhase::ready;
    state.since = readySince_;
    return {state, std::nullopt};
  }
  auto snapshot = tracker_->snapshot();
  state.main = snapshot.capture.display == display_;
  state.phase = snapshot.capture.phase;
  state.reason = snapshot.capture.reason;
  state.since = snapshot.capture.since;
  state.detail = snapshot.capture.detail;
  return {state, snapshot.console};
}

bool StreamStatusFeed::pump(const Send& send, bool honourSend) {
  uint64_t version = tracker_ ? tracker_->snapshot().version : 0;
  if (seen_ && *seen_ == version) return true;
  seen_ = version;
  auto [state, console] = current();
  if (!sent_ || *sent_ != state) {
    sent_ = state;
    bool delivered = send(state, console);
    if (honourSend && !delivered) return false;
  }
  if (state.phase == ScreenPhase::unavailable) {
    log("stream of display " + std::to_string(display_) + ": " +
        (state.reason ? screenStateReasonName(*state.reason) : "unavailable") + "; ending it (status part sent)");
    return false;
  }
  return true;
}

bool StreamStatusFeed::pump(Connection& connection) {
  return pump([this, &connection](const ScreenDisplayState& state, const std::optional<ConsoleState>& console) {
    return write(connection, state, console);
  });
}

bool StreamStatusFeed::write(Connection& connection, const ScreenDisplayState& state,
                             const std::optional<ConsoleState>& console) {
  sent_ = state;
  connection.partSeq += 1;
  return connection.send(Router::statusPart(state, console, connection.partSeq, connection.wire));
}

bool Router::statusRequested(const HTTPRequest& request) {
  auto found = request.query.find("status");
  if (found == request.query.end()) return false;
  const auto& value = found->second;
  if (value.empty() || value == "0" || value == "false") return false;
  if (value == "1" || value == "true") return true;
  throw HTTPError(400, "status must be 1");
}

std::string Router::statusPart(const ScreenDisplayState& state, const std::optional<ConsoleState>& console,
                               uint64_t seq, const StreamWire& wire) {
  Json object = state.json();
  object["console"] = console ? Json{{"locked", console->locked}} : Json();
  std::string body = JsonWriter::compact(object);
  std::string part;
  part.reserve(body.size() + 200);
  part += "--";
  part += wire.boundary;
  part += "\r\nContent-Type: ";
  part += wire.status;
  part += "\r\nContent-Length: " + std::to_string(body.size());
  part += "\r\nX-Frame-Seq: " + std::to_string(seq);
  part += "\r\nX-Frame-Kind: status\r\n\r\n";
  part += body;
  part += "\r\n";
  return part;
}

bool Router::startStatus(std::shared_ptr<StreamStatusFeed> feed, Connection& connection) {
  connection.betweenParts = [feed](Connection& on) { return feed->pump(on); };
  if (feed->tracker()) feed->tracker()->refresh();
  return feed->pump(connection);
}

}  // namespace kelo

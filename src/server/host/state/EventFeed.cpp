#include "server/host/state/EventFeed.h"

#include "server/desktop/clipboard/ClipboardMonitor.h"

#include <algorithm>

namespace kelo {

EventFeed::EventFeed(ScreenStateTracker& tracker, double pingInterval)
    : tracker_(tracker), pingInterval_(pingInterval) {}

std::vector<std::string> EventFeed::open(double now) {
  auto snapshot = tracker_.snapshot();
  postedSeq_ = snapshot.postedSeq;
  version_ = snapshot.version;
  stateVersion_ = snapshot.stateVersion;
  // The time is taken before anything is written, so a client that has read a line knows the
  // feed's silence is counted from before it.
  lastWrite_ = now;
  std::vector<std::string> lines{ScreenStateTracker::eventLine(snapshot.states, snapshot.console)};
  clipboardStep(lines);
  return lines;
}

void EventFeed::clipboardStep(std::vector<std::string>& lines) {
  auto monitor = ClipboardMonitor::current();
  if (!monitor) return;
  auto item = monitor->latest();
  if (!item || clipboardSent_ == item->changeCount) return;
  lines.push_back(Clipboard::eventLine(*item));
  clipboardSent_ = item->changeCount;
}

double EventFeed::deadline(double now) const {
  return std::min(now + maxWait, lastWrite_ + pingInterval_);
}

std::vector<std::string> EventFeed::next(bool moved, double now) {
  std::vector<std::string> lines;
  if (!moved) {
    if (now - lastWrite_ >= pingInterval_) {
      lines.push_back(ScreenStateTracker::pingLine());
      lastWrite_ = now;
    }
    return lines;
  }
  auto snapshot = tracker_.snapshot();
  version_ = snapshot.version;
  if (snapshot.stateVersion != stateVersion_) {
    lines.push_back(ScreenStateTracker::eventLine(snapshot.states, snapshot.console));
    stateVersion_ = snapshot.stateVersion;
  }
  clipboardStep(lines);
  // A feed that fell more than the ring's length behind gets only what the ring still holds.
  for (auto& entry : tracker_.posted(postedSeq_)) {
    postedSeq_ = entry.seq;
    lines.push_back(std::move(entry.line));
  }
  // Any wake-up counts as a write, so a busy feed is not pinged.
  lastWrite_ = now;
  return lines;
}

}  // namespace kelo

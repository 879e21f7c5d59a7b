#pragma once

#include "base/async/Clock.h"
#include "base/async/SerialQueue.h"
#include "base/async/Timer.h"
#include "platform/Pasteboard.h"
#include "server/desktop/clipboard/Clipboard.h"
#include "server/desktop/clipboard/ClipboardItem.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

// Watches the clipboard: every 0.5 s it asks the change count and, when it moved, reads the
// new content (without text) and calls `onChange`. Remembers when each change count was first
// seen, which ones the service wrote itself and for whom, and the PNG of the current image.
// The service makes one; routes and feeds find it through current().
class ClipboardMonitor : public std::enable_shared_from_this<ClipboardMonitor> {
 public:
  static constexpr double pollInterval = 0.5;
  static constexpr double pollLeeway = 0.1;
  static constexpr size_t ownWritesKept = 8;

  // `onChange` runs on the monitor's queue or a request thread, with no monitor lock but the
  // poll lock held.
  ClipboardMonitor(platform::Pasteboard& pasteboard, std::function<void()> onChange, Clock& clock = Clock::real());
  ~ClipboardMonitor();
  ClipboardMonitor(const ClipboardMonitor&) = delete;
  ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;

  // Polls once at once, then every 0.5 s, and makes this monitor current. A second start does
  // nothing.
  void start();
  // Ends the polling and clears current when it is this monitor; what was seen stays.
  void stop();
  // Reads the clipboard when its change count moved since the last poll.
  void poll();

  // The service wrote `changeCount` for `source` ("phone" or "agent").
  void noteOwnWrite(int64_t changeCount, const std::string& source);
  // Milliseconds since 1970 of the moment `changeCount` was first seen (now when it is new).
  double firstSeen(int64_t changeCount);
  // Whom the service wrote `changeCount` for, when it did.
  std::optional<std::string> ownSource(int64_t changeCount) const;
  // The PNG of `changeCount`'s image, converted once and kept for that change count.
  std::optional<ClipboardPNG> cachedPNG(int64_t changeCount, platform::Pasteboard& pasteboard);
  // The item of the newest poll (never with text).
  std::optional<ClipboardItem> latest() const;
  platform::Pasteboard& pasteboard() { return pasteboard_; }

  static std::shared_ptr<ClipboardMonitor> current();

 private:
  platform::Pasteboard& pasteboard_;
  std::function<void()> onChange_;
  Clock& clock_;
  mutable std::mutex lock_;
  std::mutex pollLock_;
  std::unique_ptr<SerialQueue> queue_;
  // Guarded by lock_.
  Timer timer_;
  bool started_ = false;
  std::optional<std::pair<int64_t, double>> seen_;
  std::deque<std::pair<int64_t, std::string>> own_;
  std::optional<std::pair<int64_t, ClipboardPNG>> pngCache_;
  std::optional<ClipboardItem> latest_;
  int64_t lastPolled_ = -1;
};

}  // namespace kelo

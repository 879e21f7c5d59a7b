#include "server/desktop/clipboard/ClipboardMonitor.h"

namespace kelo {

namespace {
std::mutex currentLock;
std::weak_ptr<ClipboardMonitor> currentMonitor;
}  // namespace

ClipboardMonitor::ClipboardMonitor(platform::Pasteboard& pasteboard, std::function<void()> onChange, Clock& clock)
    : pasteboard_(pasteboard), onChange_(std::move(onChange)), clock_(clock),
      queue_(std::make_unique<SerialQueue>("kelo-desk-clipboard")) {}

ClipboardMonitor::~ClipboardMonitor() {
  Timer timer;
  {
    std::lock_guard guard(lock_);
    timer = std::move(timer_);
  }
  timer.cancel();
}

std::shared_ptr<ClipboardMonitor> ClipboardMonitor::current() {
  std::lock_guard guard(currentLock);
  return currentMonitor.lock();
}

void ClipboardMonitor::start() {
  {
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
  }
  {
    std::lock_guard guard(currentLock);
    currentMonitor = weak_from_this();
  }
  poll();
  std::weak_ptr<ClipboardMonitor> weak = weak_from_this();
  Timer timer = Timer::repeating(clock_, *queue_, clock_.now() + pollInterval, pollInterval, pollLeeway, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
  std::lock_guard guard(lock_);
  if (started_) {
    timer_ = std::move(timer);
  }
}

void ClipboardMonitor::stop() {
  Timer timer;
  {
    std::lock_guard guard(lock_);
    started_ = false;
    timer = std::move(timer_);
  }
  timer.cancel();
  std::lock_guard guard(currentLock);
  if (currentMonitor.lock().get() == this) currentMonitor.reset();
}

void ClipboardMonitor::poll() {
  std::lock_guard polling(pollLock_);
  int64_t count = pasteboard_.changeCount();
  int64_t previous = 0;
  {
    std::lock_guard guard(lock_);
    previous = lastPolled_;
    lastPolled_ = count;
  }
  if (count == previous) return;
  ClipboardItem item;
  try {
    item = Clipboard::read(pasteboard_, false, this);
  } catch (const platform::PasteboardUnanswered&) {
    // Nothing known of this content yet: the next poll asks again, and the feed keeps its last item.
    std::lock_guard guard(lock_);
    if (lastPolled_ == count) lastPolled_ = previous;
    return;
  }
  {
    std::lock_guard guard(lock_);
    latest_ = std::move(item);
  }
  if (onChange_) onChange_();
}

void ClipboardMonitor::noteOwnWrite(int64_t changeCount, const std::string& source) {
  std::lock_guard guard(lock_);
  own_.emplace_back(changeCount, source);
  while (own_.size() > ownWritesKept) own_.pop_front();
  seen_ = {changeCount, static_cast<double>(clock_.wallMillis())};
  pngCache_.reset();
}

double ClipboardMonitor::firstSeen(int64_t changeCount) {
  std::lock_guard guard(lock_);
  if (seen_ && seen_->first == changeCount) return seen_->second;
  double now = static_cast<double>(clock_.wallMillis());
  seen_ = {changeCount, now};
  pngCache_.reset();
  return now;
}

std::optional<std::string> ClipboardMonitor::ownSource(int64_t changeCount) const {
  std::lock_guard guard(lock_);
  for (auto it = own_.rbegin(); it != own_.rend(); ++it) {
    if (it->first == changeCount) return it->second;
  }
  return std::nullopt;
}

std::optional<ClipboardPNG> ClipboardMonitor::cachedPNG(int64_t changeCount, platform::Pasteboard& pasteboard) {
  {
    std::lock_guard guard(lock_);
    if (pngCache_ && pngCache_->first == changeCount) return pngCache_->second;
  }
  auto png = Clipboard::pngData(pasteboard);
  if (png) {
    std::lock_guard guard(lock_);
    pngCache_ = {changeCount, *png};
  }
  return png;
}

std::optional<ClipboardItem> ClipboardMonitor::latest() const {
  std::lock_guard guard(lock_);
  return latest_;
}

}  // namespace kelo

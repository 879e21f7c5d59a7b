#include "server/host/state/ScreenStateTracker.h"

#include "base/text/Json.h"

namespace kelo {

namespace {

std::mutex currentLock;
std::weak_ptr<ScreenStateTracker> currentTracker;  // guarded by currentLock

}  // namespace

ScreenStateTracker::ScreenStateTracker(Clock& clock) : clock_(clock) {}

ScreenStateTracker::~ScreenStateTracker() { stop(); }

void ScreenStateTracker::setInputs(ScreenStateInputsProvider provider) {
  std::lock_guard lock(mutex_);
  inputs_ = std::move(provider);
}

void ScreenStateTracker::setOnPublish(std::function<void()> onPublish) {
  std::lock_guard lock(mutex_);
  onPublish_ = std::move(onPublish);
}

void ScreenStateTracker::start() {
  {
    std::lock_guard lock(mutex_);
    if (timer_.active()) return;
    stopped_ = false;
    timer_ = Timer::repeating(clock_, queue_, clock_.now(), refreshInterval, refreshLeeway,
                              [this] { refresh(); });
  }
  if (auto self = weak_from_this().lock()) {
    std::lock_guard lock(currentLock);
    currentTracker = self;
  }
}

void ScreenStateTracker::stop() {
  Timer timer;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    timer = std::move(timer_);
    cv_.notify_all();
  }
  // A refresh in progress takes mutex_, so the wait for it happens outside.
  timer.cancel();
  std::lock_guard lock(currentLock);
  // During destruction weak_from_this() is already empty; an expired slot is cleared too.
  auto running = currentTracker.lock();
  if (!running || running.get() == this) currentTracker.reset();
}

void ScreenStateTracker::refresh() {
  ScreenStateInputsProvider provider;
  {
    std::lock_guard lock(mutex_);
    provider = inputs_;
  }
  if (!provider) return;

  bool changed;
  std::vector<ScreenDisplayState> states;
  ScreenDisplayState capture;
  std::optional<ConsoleState> console;
  {
    // The provider runs under computeLock_ only: it may take other components' locks.
    std::lock_guard compute(computeLock_);
    ScreenStateInputs inputs = provider();
    changed = core_.update(inputs, clock_.wallMillis());
    states = core_.states;
    capture = core_.capture;
    console = core_.console;
  }

  std::function<void()> onPublish;
  {
    std::lock_guard lock(mutex_);
    capture_ = capture;
    if (!changed && version_ != 0) return;
    states_ = std::move(states);
    console_ = console;
    ++version_;
    ++stateVersion_;
    cv_.notify_all();
    onPublish = onPublish_;
  }
  if (onPublish) onPublish();
}

void ScreenStateTracker::setNeedsRefresh() {
  {
    std::lock_guard lock(mutex_);
    if (refreshQueued_) return;
    refreshQueued_ = true;
  }
  queue_.async([this] {
    {
      std::lock_guard lock(mutex_);
      refreshQueued_ = false;
    }
    refresh();
  });
}

void ScreenStateTracker::noteChange() {
  std::lock_guard lock(mutex_);
  ++version_;
  cv_.notify_all();
}

void ScreenStateTracker::post(std::string line) {
  std::lock_guard lock(mutex_);
  ++postedSeq_;
  posted_.push_back({postedSeq_, std::move(line)});
  while (posted_.size() > postedLimit) posted_.pop_front();
  ++version_;
  cv_.notify_all();
}

std::vector<ScreenStateTracker::PostedLine> ScreenStateTracker::posted(uint64_t after) const {
  std::lock_guard lock(mutex_);
  std::vector<PostedLine> out;
  for (const auto& entry : posted_) {
    if (entry.seq > after) out.push_back(entry);
  }
  return out;
}

ScreenStateTracker::Snapshot ScreenStateTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  return {states_, capture_, console_, version_, stateVersion_, postedSeq_, stopped_};
}

ScreenStateTracker::Wake ScreenStateTracker::waitForChange(uint64_t version, double deadline) {
  std::unique_lock lock(mutex_);
  clock_.waitUntil(lock, cv_, deadline, [&] { return stopped_ || version_ != version; });
  if (stopped_) return Wake::stopped;
  return version_ != version ? Wake::changed : Wake::deadline;
}

std::string ScreenStateTracker::eventLine(const std::vector<ScreenDisplayState>& states,
                                          const std::optional<ConsoleState>& console) {
  Json list = Json::array();
  for (const auto& state : states) list.push_back(state.json());
  Json line = {{"type", "state"}, {"states", std::move(list)},
               {"console", console ? Json{{"locked", console->locked}} : Json(nullptr)}};
  std::string text = JsonWriter::compact(line);
  if (text == "{}") text = R"({"type":"state"})";
  text += '\n';
  return text;
}

const std::string& ScreenStateTracker::pingLine() {
  static const std::string line = JsonWriter::compact(Json{{"type", "ping"}}) + "\n";
  return line;
}

std::shared_ptr<ScreenStateTracker> ScreenStateTracker::current() {
  std::lock_guard lock(currentLock);
  return currentTracker.lock();
}

}  // namespace kelo

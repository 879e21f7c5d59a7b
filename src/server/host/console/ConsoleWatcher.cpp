#include "server/host/console/ConsoleWatcher.h"

#include "platform/Platform.h"

namespace kelo {

namespace {

std::mutex currentLock;
std::shared_ptr<ConsoleWatcher> currentWatcher;  // guarded by currentLock

}  // namespace

ConsoleWatcher::ConsoleWatcher(OnChange onChange)
    : ConsoleWatcher(&ConsoleWatcher::readPlatform, Clock::real(), std::move(onChange),
                     [](std::function<void()> changed) {
                       // The registration keeps its backend alive, even when another one is
                       // made current meanwhile.
                       auto platform = platform::Platform::current();
                       auto inner = std::make_shared<platform::Subscription>(
                           platform->console().onChange(std::move(changed)));
                       return platform::Subscription([platform, inner] { inner->reset(); });
                     }) {}

ConsoleWatcher::ConsoleWatcher(Reader read, Clock& clock, OnChange onChange, Subscribe subscribe)
    : read_(std::move(read)), clock_(clock), onChange_(std::move(onChange)),
      subscribe_(std::move(subscribe)) {}

ConsoleWatcher::~ConsoleWatcher() { stop(); }

ConsoleState ConsoleWatcher::readPlatform() {
  return ConsoleState{platform::Platform::current()->console().locked().value_or(false)};
}

void ConsoleWatcher::start() {
  std::unique_lock lock(lock_);
  if (timer_.active()) return;
  stopped_ = false;
  timer_ = Timer::repeating(clock_, queue_, clock_.now(), pollInterval, pollLeeway,
                            [this] { poll(); });
  lock.unlock();
  // Subscribed outside the lock: a backend may call back at once.
  platform::Subscription notifier;
  if (subscribe_) notifier = subscribe_([this] { poll(); });
  lock.lock();
  if (stopped_) return;  // stopped meanwhile: `notifier` unregisters on the way out
  notifier_ = std::move(notifier);
}

void ConsoleWatcher::stop() {
  Timer timer;
  platform::Subscription notifier;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    timer = std::move(timer_);
    notifier = std::move(notifier_);
  }
  // Both wait for a running poll, which takes lock_: so they run after it is released.
  timer.cancel();
  notifier.reset();
}

void ConsoleWatcher::poll() {
  ConsoleState state = read_();
  double now = clock_.now();
  std::optional<ConsoleChangeDetector::Change> change;
  {
    std::lock_guard lock(lock_);
    if (!stopped_) change = detector_.step(state, now);
  }
  if (change && onChange_) onChange_(change->first, change->second);
}

void ConsoleWatcher::force(ConsoleState state) {
  std::optional<ConsoleState> previous;
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    detector_.pending.reset();
    previous = detector_.settled;
    detector_.settled = state;
  }
  if (previous && *previous != state && onChange_) onChange_(*previous, state);
}

std::optional<ConsoleState> ConsoleWatcher::settled() const {
  std::lock_guard lock(lock_);
  return detector_.settled;
}

std::shared_ptr<ConsoleWatcher> ConsoleWatcher::current() {
  std::lock_guard lock(currentLock);
  return currentWatcher;
}

void ConsoleWatcher::setCurrent(std::shared_ptr<ConsoleWatcher> watcher) {
  std::shared_ptr<ConsoleWatcher> old;
  {
    std::lock_guard lock(currentLock);
    old = std::exchange(currentWatcher, std::move(watcher));
  }
}

void ConsoleWatcher::clearCurrent(const ConsoleWatcher* watcher) {
  std::shared_ptr<ConsoleWatcher> old;
  {
    std::lock_guard lock(currentLock);
    if (currentWatcher.get() == watcher) old = std::move(currentWatcher);
  }
}

}  // namespace kelo

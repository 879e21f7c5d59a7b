#include "base/async/ReadinessWatcher.h"

#include "base/async/SerialQueue.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelo {
namespace {

constexpr int kTurns = 16;

}  // namespace

ReadinessWatcher::ReadinessWatcher() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event);
  thread_ = std::thread([this] {
    setThreadName("kelo-readiness");
    run();
  });
}

ReadinessWatcher::~ReadinessWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(epoll_);
}

ReadinessWatcher& ReadinessWatcher::shared() {
  // Never destroyed, like the executor pool it feeds.
  static ReadinessWatcher* watcher = new ReadinessWatcher();
  return *watcher;
}

std::shared_ptr<ReadinessWatcher::Watch> ReadinessWatcher::watch(int fd, std::shared_ptr<SerialExecutor> executor,
                                                                 std::function<void()> handler) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    watch = std::make_shared<Watch>(Watch::Token{}, *this, nextId_++, fd, std::move(executor), std::move(handler));
    watches_[watch->id_] = watch;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = watch->id_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    int error = errno;
    std::lock_guard lock(mutex_);
    watches_.erase(watch->id_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
  return watch;
}

void ReadinessWatcher::remove(uint64_t id, int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mutex_);
  watches_.erase(id);
}

void ReadinessWatcher::run() {
  epoll_event events[64];
  for (;;) {
    int count = ::epoll_wait(epoll_, events, 64, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < count; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        continue;
      }
      std::shared_ptr<Watch> watch;
      {
        std::lock_guard lock(mutex_);
        auto found = watches_.find(id);
        if (found != watches_.end()) watch = found->second.lock();
      }
      if (watch) watch->fired();
    }
  }
}

ReadinessWatcher::Watch::Watch(Token, ReadinessWatcher& owner, uint64_t id, int fd,
                               std::shared_ptr<SerialExecutor> executor, std::function<void()> handler)
    : owner_(owner), id_(id), fd_(fd), executor_(std::move(executor)), handler_(std::move(handler)) {}

void ReadinessWatcher::Watch::fired() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    pending_ = true;
  }
  executor_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runHandler();
  });
}

void ReadinessWatcher::Watch::runHandler() {
  {
    std::lock_guard lock(mutex_);
    pending_ = false;
    if (cancelled_ || suspended_) return;
  }
  // While the descriptor stays readable, call again at once rather than through another
  // round of the epoll thread; a few turns at most, so other work on the executor runs too.
  for (int turn = 0;; ++turn) {
    handler_();
    std::lock_guard lock(mutex_);
    if (cancelled_ || suspended_) return;
    pollfd readable{fd_, POLLIN, 0};
    if (turn + 1 >= kTurns || ::poll(&readable, 1, 0) <= 0 || !(readable.revents & POLLIN)) {
      arm();
      return;
    }
  }
}

void ReadinessWatcher::Watch::arm() {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = id_;
  ::epoll_ctl(owner_.epoll_, EPOLL_CTL_MOD, fd_, &event);
}

void ReadinessWatcher::Watch::suspend() {
  std::lock_guard lock(mutex_);
  suspended_ = true;
}

void ReadinessWatcher::Watch::resume() {
  std::lock_guard lock(mutex_);
  if (!suspended_) return;
  suspended_ = false;
  if (!cancelled_ && !pending_) arm();
}

void ReadinessWatcher::Watch::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  owner_.remove(id_, fd_);
  // Drops what the handler holds, on the executor, so never while the handler runs.
  executor_->async([self = shared_from_this()] { self->handler_ = nullptr; });
}

bool ReadinessWatcher::Watch::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace kelo

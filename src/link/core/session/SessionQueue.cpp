#include "link/core/session/SessionQueue.h"

namespace kk_link::server {

asio::awaitable<bool> SessionQueue::push(session::Session s) {
  auto turn = co_await pusher_.lock();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) co_return false;
      if (items_.size() < kCapacity) {
        items_.push_back(std::move(s));
        break;
      }
    }
    co_await roomMade_.notified();
  }
  itemAdded_.notify_one();
  co_return true;
}

asio::awaitable<std::optional<session::Session>> SessionQueue::next() {
  auto turn = co_await taker_.lock();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        session::Session s = std::move(items_.front());
        items_.pop_front();
        roomMade_.notify_one();
        co_return s;
      }
      if (sendingClosed_) {
        itemAdded_.notify_one();
        co_return std::nullopt;
      }
    }
    co_await itemAdded_.notified();
  }
}

void SessionQueue::close_sending() {
  {
    std::lock_guard lock(mutex_);
    sendingClosed_ = true;
  }
  itemAdded_.notify_one();
}

void SessionQueue::abandon() {
  std::deque<session::Session> dropped;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    dropped.swap(items_);
  }
  roomMade_.notify_one();
}

size_t SessionQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace kk_link::server

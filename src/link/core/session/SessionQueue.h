#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "link/core/async/AsyncMutex.h"
#include "link/core/async/Notify.h"
#include "link/core/session/Session.h"

namespace kk_link::server {

// Established sessions on their way to the application: room for 8, taken in order.
class SessionQueue {
 public:
  static constexpr size_t kCapacity = 8;

  // Waits while full; false when the taking side is gone.
  asio::awaitable<bool> push(session::Session s);
  // The next session; nullopt once the sending side closed and the queue is empty.
  asio::awaitable<std::optional<session::Session>> next();
  // No more sessions will be put in.
  void close_sending();
  // The taker is gone.
  void abandon();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<session::Session> items_;
  bool sendingClosed_ = false;
  bool abandoned_ = false;
  sync::Notify itemAdded_;
  sync::Notify roomMade_;
  sync::AsyncMutex taker_;
  sync::AsyncMutex pusher_;
};

}  // namespace kk_link::server

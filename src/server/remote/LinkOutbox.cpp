#include "server/remote/LinkOutbox.h"

namespace kelo {

void LinkOutbox::push(std::string text, bool refusal) {
  std::lock_guard lock(lock_);
  if (finished_) return;
  bytes_ += text.size();
  items_.push_back({std::move(text), refusal});
  for (auto it = items_.begin(); bytes_ > limit_ && it != items_.end();) {
    if (!it->refusal) {
      ++it;
      continue;
    }
    bytes_ -= it->text.size();
    it = items_.erase(it);
  }
  ready_.notify_one();
}

std::optional<std::string> LinkOutbox::pop() {
  std::unique_lock lock(lock_);
  ready_.wait(lock, [&] { return !items_.empty() || finished_; });
  if (items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front().text);
  items_.pop_front();
  bytes_ -= text.size();
  return text;
}

void LinkOutbox::finish() {
  std::lock_guard lock(lock_);
  finished_ = true;
  ready_.notify_all();
}

size_t LinkOutbox::queuedBytes() const {
  std::lock_guard lock(lock_);
  return bytes_;
}

}  // namespace kelo

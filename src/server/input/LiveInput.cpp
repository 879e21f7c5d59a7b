#include "server/input/LiveInput.h"

#include "server/input/CGButtonState.h"
#include "server/video/capture/Displays.h"

#include <mutex>

namespace kelo {

void LiveInput::Sink::postMouse(const platform::MouseEvent& event, platform::InputTap tap) {
  if (auto platform = platform_.lock()) platform->input().postMouse(event, tap);
}

void LiveInput::Sink::postKey(const platform::KeyEvent& event, platform::InputTap tap) {
  if (auto platform = platform_.lock()) platform->input().postKey(event, tap);
}

void LiveInput::Sink::postScroll(const platform::ScrollEvent& event, platform::InputTap tap) {
  if (auto platform = platform_.lock()) platform->input().postScroll(event, tap);
}

LiveInput::LiveInput(const std::shared_ptr<platform::Platform>& platform)
    : platform_(platform),
      sink_(platform),
      hid_(std::make_unique<ScrollSynth>("hid", platform::InputTap::hid, sink_, Clock::real())),
      session_(std::make_unique<ScrollSynth>("session", platform::InputTap::session, sink_, Clock::real())) {}

std::shared_ptr<LiveInput> LiveInput::current() {
  static std::mutex lock;
  static std::shared_ptr<LiveInput> live;
  auto platform = platform::Platform::current();
  // Declared before the guard, so it goes after the lock is released: dropping the old
  // synthesisers joins their queues.
  std::shared_ptr<LiveInput> replaced;
  std::lock_guard guard(lock);
  if (!live || live->platform_.lock() != platform) {
    replaced = std::exchange(live, std::make_shared<LiveInput>(platform));
  }
  return live;
}

namespace {

std::mutex pauseLock;
std::function<void(double)>& pauseOverride() {
  static auto* pause = new std::function<void(double)>();
  return *pause;
}

}  // namespace

void LiveInput::setPause(std::function<void(double seconds)> pause) {
  std::lock_guard guard(pauseLock);
  pauseOverride() = std::move(pause);
}

InputContext LiveInput::context() {
  auto self = shared_from_this();
  InputContext c;
  c.sink = &sink_;
  c.clock = &Clock::real();
  {
    std::lock_guard guard(pauseLock);
    c.pause = pauseOverride();
  }
  c.buttons = &CGButtonState::shared();
  c.resolve = [self](std::optional<int64_t> requested) { return self->display(requested); };
  c.scroll = [self](platform::InputTap tap) -> ScrollSynth& {
    return tap == platform::InputTap::hid ? *self->hid_ : *self->session_;
  };
  return c;
}

InputDisplay LiveInput::display(std::optional<int64_t> requested) const {
  uint32_t id = Displays::resolve(requested);
  if (auto platform = platform_.lock()) {
    for (const auto& [display, bounds] : platform->windows().displayBounds()) {
      if (display == id) return InputDisplay{id, bounds.x, bounds.y, bounds.width, bounds.height};
    }
  }
  auto info = Displays::info(id);
  return InputDisplay{id, 0, 0, info ? info->width : 0, info ? info->height : 0};
}

}  // namespace kelo

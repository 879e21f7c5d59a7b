#pragma once

#include "platform/Platform.h"
#include "server/input/Input.h"
#include "server/input/ScrollSynth.h"

#include <functional>
#include <memory>
#include <optional>

namespace kelo {

// The input context of the running service: the current platform's sink, the real clock, the
// shared button state, the desktop's displays and one scroll synthesiser per tap. The
// synthesisers belong to the platform they post to, so a swapped platform gets its own. The
// platform is held weakly: events that come after it went away (a late momentum tick, the
// release of a forgotten hold) are dropped, and nothing here keeps a desktop connection open.
class LiveInput : public std::enable_shared_from_this<LiveInput> {
 public:
  explicit LiveInput(const std::shared_ptr<platform::Platform>& platform);
  LiveInput(const LiveInput&) = delete;
  LiveInput& operator=(const LiveInput&) = delete;

  // The context of the current platform; throws what Platform::current throws.
  static std::shared_ptr<LiveInput> current();

  // Keeps this object (and so its platform) alive while the context or a copy of it lives.
  InputContext context();
  // Where the pauses between the events of one action go; none (the default): the real
  // clock's sleep. A fuzz target that posts thousands of actions a second takes them at once.
  static void setPause(std::function<void(double seconds)> pause);
  ScrollSynth& hid() { return *hid_; }
  ScrollSynth& session() { return *session_; }
  // None once the platform went away.
  std::shared_ptr<platform::Platform> platform() const { return platform_.lock(); }

  // The display a request names (none: the main one) with its place on the desktop; throws
  // the display errors.
  InputDisplay display(std::optional<int64_t> requested) const;

 private:
  // Posts to the platform while it lives.
  class Sink final : public platform::InputSink {
   public:
    explicit Sink(std::weak_ptr<platform::Platform> platform) : platform_(std::move(platform)) {}
    void postMouse(const platform::MouseEvent& event, platform::InputTap tap) override;
    void postKey(const platform::KeyEvent& event, platform::InputTap tap) override;
    void postScroll(const platform::ScrollEvent& event, platform::InputTap tap) override;

   private:
    std::weak_ptr<platform::Platform> platform_;
  };

  std::weak_ptr<platform::Platform> platform_;
  Sink sink_;
  std::unique_ptr<ScrollSynth> hid_;
  std::unique_ptr<ScrollSynth> session_;
};

}  // namespace kelo

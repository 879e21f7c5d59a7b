#pragma once

#include "app/MainLoop.h"

#include <map>
#include <memory>

namespace kelo {

// The app's MainLoop on the default GLib main context.
class GLibMainLoop final : public MainLoop {
 public:
  ~GLibMainLoop() override;
  double now() const override;
  void post(std::function<void()> work) override;
  TimerId after(double seconds, std::function<void()> fire) override;
  void cancel(TimerId id) override;

 private:
  struct Pending;
  std::map<TimerId, unsigned> sources_;
  TimerId nextId_ = 1;
};

}  // namespace kelo

#include "server/input/ScrollSynth.h"

#include "base/Log.h"

#include <algorithm>
#include <exception>
#include <limits>

namespace kelo {

using platform::GlobalPoint;
using platform::InputSink;
using platform::InputTap;
using platform::ScrollEvent;

namespace {

int32_t wheel(int64_t distance) {
  int64_t value = -distance;
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

ScrollSynth::ScrollSynth(std::string name, InputTap tap, InputSink& sink, Clock& clock)
    : name_(std::move(name)), tap_(tap), sink_(sink), clock_(clock),
      queue_("kelo-scroll-" + name_) {}

ScrollSynth::~ScrollSynth() {
  // The timer's handler uses the queue and the model: stop it before they go.
  queue_.sync([this] { timer_.cancel(); });
  timer_.cancel();
}

void ScrollSynth::submit(double dx, double dy, std::optional<ScrollMotion::Phase> phase,
                         std::optional<double> vx, std::optional<double> vy,
                         std::optional<GlobalPoint> at, uint64_t flags,
                         const MovePointer& movePointer) {
  std::exception_ptr failure;
  queue_.sync([&] {
    try {
      if (at && (!lastPoint_ || !(*lastPoint_ == *at) || phase == ScrollMotion::Phase::began)) {
        movePointer(*at);
        lastPoint_ = at;
      }
      motion_.request(dx, dy, phase, vx, vy, at, flags, clock_.now());
      step();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void ScrollSynth::interrupt() {
  queue_.sync([this] {
    lastPoint_.reset();
    double now = clock_.now();
    if (!motion_.gesture && !motion_.momentum && !motion_.nextWake(now)) return;
    motion_.interrupt(now);
    step();
  });
}

ScrollMotion ScrollSynth::motion() {
  ScrollMotion copy;
  queue_.sync([&] { copy = motion_; });
  return copy;
}

void ScrollSynth::step() {
  double now = clock_.now();
  for (const ScrollMotion::Emit& emit : motion_.tick(now)) {
    ScrollEvent event;
    event.wheel1 = wheel(emit.dy);
    event.wheel2 = wheel(emit.dx);
    event.point = emit.point;
    event.flags = emit.flags;
    event.scrollPhase = emit.scrollPhase;
    event.momentumPhase = emit.momentumPhase;
    sink_.postScroll(event, tap_);
  }
  for (const ScrollMotion::Summary& summary : motion_.takeFinished()) {
    log(name_ + " " + summary.description());
  }
  auto wake = motion_.nextWake(now);
  if (!wake) {
    timer_.cancel();
    return;
  }
  timer_ = Timer::once(clock_, queue_, now + std::max(0.0, *wake - now), [this] { step(); });
}

}  // namespace kelo

#pragma once

#include "base/async/Clock.h"
#include "platform/InputSink.h"
#include "server/input/CGButtonState.h"
#include "server/input/InputEvent.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

class ScrollSynth;

// A display's place on the desktop: its id and its bounds in global points.
struct InputDisplay {
  uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

// What plans post through. The route fills it from the platform and the display list;
// tests fill it with the virtual sink and a manual clock whose `pause` advances time.
struct InputContext {
  platform::InputSink* sink = nullptr;
  Clock* clock = nullptr;
  CGButtonState* buttons = nullptr;
  // The display a request names (none: the default one); throws the display errors.
  std::function<InputDisplay(std::optional<int64_t> display)> resolve;
  // The scroll synthesiser of a tap.
  std::function<ScrollSynth&(platform::InputTap tap)> scroll;
  // A blocking sleep of at least the given seconds; empty means `clock->sleepFor`.
  std::function<void(double seconds)> pause;

  void sleep(double seconds) const;
};

// Turns client input actions into synthesized desktop events.
namespace Input {

// Validates the event and returns its action; throws HTTPError 400 or the display errors.
// Building posts nothing; running posts the events on the calling thread and blocks it for
// the pauses between them. Running never fails.
std::function<void()> plan(const InputEvent& event, platform::InputTap tap,
                           const InputContext& context);

// The event's position as a global point; needs finite x and y.
platform::GlobalPoint point(const InputEvent& event, const InputContext& context);
// A normalised position on a display to a global point, clamped to the display's last column
// and row.
platform::GlobalPoint globalPoint(const InputDisplay& display, double x, double y);
// The union of the modifier names' flags; throws 400 "unknown modifier " + name.
uint64_t modifierFlags(const std::vector<std::string>& names);

// The "down" sequence, then records the press in the context's button state.
void press(platform::GlobalPoint point, uint64_t flags, platform::InputTap tap,
           const InputContext& context);
// Types text by grapheme clusters in chunks of at most 20 UTF-16 units; line breaks press
// Return.
void type(const std::string& text, platform::InputTap tap, const InputContext& context);
// Posts the release of the held left button at a point (the "up" action).
void release(platform::GlobalPoint point, platform::InputTap tap, const InputContext& context);
// The release action of a held button on a display, called later with the hold's normalised
// position: the same release that an "up" posts.
std::function<void(double x, double y)> holdRelease(const InputDisplay& display,
                                                    platform::InputTap tap,
                                                    const InputContext& context);

}  // namespace Input

}  // namespace kelo

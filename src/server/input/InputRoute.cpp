// POST /input: one client input action, after the checks that decide whether this client may
// drive the screen now.
#include "server/accounts/RemoteControl.h"
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"
#include "server/host/state/ScreenHost.h"
#include "server/input/InputElsewhereWatch.h"
#include "server/input/InputEvent.h"
#include "server/input/LiveInput.h"
#include "server/input/PointerHolds.h"
#include "server/input/PointerMoveGate.h"
#include "server/video/cursor/DisplayPointerTracker.h"
#include "server/video/capture/Displays.h"

#include <algorithm>
#include <string_view>

namespace kelo::Router {

namespace {

// Actions that take the pointer, so a running scroll gesture or its momentum ends first.
bool interruptsScrolling(std::string_view type) {
  return type == "click" || type == "doubleClick" || type == "rightClick" || type == "down" || type == "move" ||
         type == "drag";
}

double clampUnit(double value) { return value <= 0 ? 0 : value > 1 ? 1 : value; }

// Keeps the held-button registry in step; the events are posted already, so nothing here fails
// the request.
void trackHolds(const InputEvent& event, LiveInput& live, const InputContext& context) {
  bool down = event.type == "down", up = event.type == "up";
  bool dragMove = event.type == "move" && event.button.has_value();
  if (!down && !up && !dragMove) return;
  InputDisplay display;
  try {
    display = live.display(event.display);
  } catch (...) {
    return;
  }
  double x = clampUnit(event.x.value_or(0)), y = clampUnit(event.y.value_or(0));
  auto& holds = PointerHolds::shared();
  if (down) {
    holds.pressed(display.id, "cg", x, y, Input::holdRelease(display, platform::InputTap::hid, context));
  } else if (up) {
    holds.lifted(display.id);
  } else {
    holds.moved(display.id, x, y);
  }
}

}  // namespace

void input(const HTTPRequest& request, Connection& connection) {
  InputEvent event = InputEvent::decode(request.body);
  RemoteControl::shared().admitInput(request.remote.get());
  if (request.remote) {
    if (auto watch = InputElsewhereWatch::current()) {
      if (auto refusal = watch->yieldRefusal(event.type)) throw *refusal;
    }
  }
  if (event.type == "move" && event.seq) {
    if (*event.seq < 0) throw HTTPError(400, "seq must be a non-negative integer");
    if (!PointerMoveGate::shared().accept(*event.seq, Clock::real().now())) {
      connection.json(200, Json{{"ok", true}, {"stale", true}});
      return;
    }
  }

  auto platform = platform::Platform::current();
  auto live = LiveInput::current();
  InputContext context = live->context();
  auto action = Input::plan(event, platform::InputTap::hid, context);
  if (!platform->permissions().accessibility()) {
    throw HTTPError(403, "Accessibility permission is not granted to " + ScreenHost::appName());
  }
  if (DisplayPointerTracker::anyRunning()) {
    // The streamed cursor jumps to the injected position at once; a display that cannot be
    // resolved only misses that.
    try {
      DisplayPointerTracker::noteInput(event, Displays::resolve(event.display));
    } catch (...) {
    }
  }
  if (interruptsScrolling(event.type)) live->hid().interrupt();
  action();
  trackHolds(event, *live, context);
  connection.json(200, Json{{"ok", true}});
}

void control(const HTTPRequest& request, Connection& connection) {
  connection.json(200, RemoteControl::shared().control(request.remote.get(), request.body));
}

}  // namespace kelo::Router

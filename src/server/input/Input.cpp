#include "server/input/Input.h"

#include "server/host/http/HTTPError.h"
#include "server/input/Keys.h"
#include "server/input/ScrollSynth.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kelo {

using platform::GlobalPoint;
using platform::InputTap;
using platform::KeyEvent;
namespace ModifierFlag = platform::ModifierFlag;
using platform::MouseButton;
using platform::MouseEvent;
using platform::MouseKind;

void InputContext::sleep(double seconds) const {
  if (pause) {
    pause(seconds);
  } else {
    clock->sleepFor(seconds);
  }
}

namespace Input {

namespace {

constexpr double clickPause = 0.010;
constexpr double pressPause = 0.015;
constexpr double doubleClickGap = 0.060;
constexpr double dragPressPause = 0.030;
constexpr int dragSteps = 10;
constexpr double keyPause = 0.005;
constexpr double chunkPause = 0.010;
constexpr size_t chunkUnits = 20;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

double clamp01(double value) {
  if (value <= 0) return 0;
  if (value > 1) return 1;
  return value;
}

void mouse(const InputContext& context, InputTap tap, MouseKind kind, GlobalPoint at,
           uint64_t flags, MouseButton button = MouseButton::left, int64_t clickState = 1) {
  context.sink->postMouse(MouseEvent{kind, at, button, flags, clickState}, tap);
}

void key(const InputContext& context, InputTap tap, uint16_t code, bool down, uint64_t flags,
         std::u16string text = {}) {
  context.sink->postKey(KeyEvent{code, down, flags, std::move(text)}, tap);
}

void tapKey(const InputContext& context, InputTap tap, uint16_t code, uint64_t flags) {
  key(context, tap, code, true, flags);
  context.sleep(keyPause);
  key(context, tap, code, false, flags);
  context.sleep(keyPause);
}

bool isLineBreak(UChar32 first) {
  switch (first) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

std::optional<ScrollMotion::Phase> scrollPhase(const std::optional<std::string>& phase) {
  if (!phase) return std::nullopt;
  if (*phase == "began") return ScrollMotion::Phase::began;
  if (*phase == "changed") return ScrollMotion::Phase::changed;
  if (*phase == "ended") return ScrollMotion::Phase::ended;
  throw HTTPError(400, "phase must be began, changed or ended");
}

}  // namespace

GlobalPoint globalPoint(const InputDisplay& display, double x, double y) {
  double w = display.width, h = display.height;
  return GlobalPoint{display.x + std::min(clamp01(x) * w, w - 1),
                     display.y + std::min(clamp01(y) * h, h - 1)};
}

GlobalPoint point(const InputEvent& event, const InputContext& context) {
  if (!event.x || !event.y || !std::isfinite(*event.x) || !std::isfinite(*event.y)) {
    throw HTTPError(400, event.type + " needs x and y (0\u20261)");
  }
  return globalPoint(context.resolve(event.display), *event.x, *event.y);
}

uint64_t modifierFlags(const std::vector<std::string>& names) {
  uint64_t flags = 0;
  for (const std::string& name : names) {
    std::string key = lower(name);
    if (key == "cmd" || key == "command") {
      flags |= ModifierFlag::command;
    } else if (key == "shift") {
      flags |= ModifierFlag::shift;
    } else if (key == "alt" || key == "option") {
      flags |= ModifierFlag::alternate;
    } else if (key == "ctrl" || key == "control") {
      flags |= ModifierFlag::control;
    } else {
      throw HTTPError(400, "unknown modifier " + name);
    }
  }
  return flags;
}

void press(GlobalPoint at, uint64_t flags, InputTap tap, const InputContext& context) {
  mouse(context, tap, MouseKind::moved, at, flags);
  context.sleep(clickPause);
  mouse(context, tap, MouseKind::leftDown, at, flags);
  context.buttons->pressed(flags, context.clock->now());
}

void release(GlobalPoint at, InputTap tap, const InputContext& context) {
  uint64_t held = context.buttons->held(*context.clock, [&](double s) { context.sleep(s); });
  context.buttons->cleared();
  mouse(context, tap, MouseKind::leftUp, at, held);
}

std::function<void(double x, double y)> holdRelease(const InputDisplay& display, InputTap tap,
                                                     const InputContext& context) {
  return [display, tap, context](double x, double y) {
    release(globalPoint(display, x, y), tap, context);
  };
}

void type(const std::string& text, InputTap tap, const InputContext& context) {
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::u16string chunk;
  auto flush = [&] {
    if (chunk.empty()) return;
    key(context, tap, 0, true, 0, chunk);
    key(context, tap, 0, false, 0, chunk);
    context.sleep(chunkPause);
    chunk.clear();
  };
  auto character = [&](int32_t start, int32_t end) {
    if (isLineBreak(units.char32At(start))) {
      flush();
      tapKey(context, tap, Keys::returnKey, 0);
      return;
    }
    std::u16string piece(reinterpret_cast<const char16_t*>(units.getBuffer()) + start,
                         static_cast<size_t>(end - start));
    if (!chunk.empty() && chunk.size() + piece.size() > chunkUnits) flush();
    chunk += piece;
  };
  if (U_SUCCESS(status) && characters) {
    characters->setText(units);
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE;
         start = end, end = characters->next()) {
      character(start, end);
    }
  } else {
    // Without break data every code point counts as a character.
    for (int32_t i = 0; i < units.length(); i = units.moveIndex32(i, 1)) {
      character(i, units.moveIndex32(i, 1));
    }
  }
  flush();
}

std::function<void()> plan(const InputEvent& event, InputTap tap, const InputContext& context) {
  uint64_t flags = modifierFlags(event.modifiers.value_or(std::vector<std::string>{}));
  const std::string& type = event.type;
  InputContext ctx = context;

  if (type == "click") {
    GlobalPoint p = point(event, ctx);
    return [=] {
      mouse(ctx, tap, MouseKind::moved, p, flags);
      ctx.sleep(clickPause);
      mouse(ctx, tap, MouseKind::leftDown, p, flags);
      ctx.sleep(pressPause);
      mouse(ctx, tap, MouseKind::leftUp, p, flags);
    };
  }
  if (type == "rightClick") {
    GlobalPoint p = point(event, ctx);
    return [=] {
      mouse(ctx, tap, MouseKind::moved, p, flags, MouseButton::right);
      ctx.sleep(clickPause);
      mouse(ctx, tap, MouseKind::rightDown, p, flags, MouseButton::right);
      ctx.sleep(pressPause);
      mouse(ctx, tap, MouseKind::rightUp, p, flags, MouseButton::right);
    };
  }
  if (type == "doubleClick") {
    GlobalPoint p = point(event, ctx);
    return [=] {
      mouse(ctx, tap, MouseKind::moved, p, flags);
      ctx.sleep(clickPause);
      mouse(ctx, tap, MouseKind::leftDown, p, flags);
      ctx.sleep(pressPause);
      mouse(ctx, tap, MouseKind::leftUp, p, flags);
      ctx.sleep(doubleClickGap);
      mouse(ctx, tap, MouseKind::leftDown, p, flags, MouseButton::left, 2);
      ctx.sleep(pressPause);
      mouse(ctx, tap, MouseKind::leftUp, p, flags, MouseButton::left, 2);
    };
  }
  if (type == "move") {
    GlobalPoint p = point(event, ctx);
    if (!event.button) {
      return [=] { mouse(ctx, tap, MouseKind::moved, p, flags); };
    }
    if (*event.button != "left") throw HTTPError(400, "button must be \"left\"");
    return [=] {
      uint64_t held = ctx.buttons->held(*ctx.clock, [&](double s) { ctx.sleep(s); });
      mouse(ctx, tap, MouseKind::leftDragged, p, held);
    };
  }
  if (type == "down") {
    GlobalPoint p = point(event, ctx);
    return [=] { press(p, flags, tap, ctx); };
  }
  if (type == "up") {
    GlobalPoint p = point(event, ctx);
    return [=] { release(p, tap, ctx); };
  }
  if (type == "drag") {
    InputDisplay display = ctx.resolve(event.display);
    GlobalPoint start = point(event, ctx);
    if (!event.dx || !event.dy) throw HTTPError(400, "drag needs dx and dy");
    GlobalPoint end = globalPoint(display, *event.x + *event.dx, *event.y + *event.dy);
    return [=] {
      mouse(ctx, tap, MouseKind::moved, start, flags);
      ctx.sleep(clickPause);
      mouse(ctx, tap, MouseKind::leftDown, start, flags);
      ctx.sleep(dragPressPause);
      for (int i = 1; i <= dragSteps; ++i) {
        double f = static_cast<double>(i) / dragSteps;
        GlobalPoint at{start.x + (end.x - start.x) * f, start.y + (end.y - start.y) * f};
        mouse(ctx, tap, MouseKind::leftDragged, at, flags);
        ctx.sleep(pressPause);
      }
      mouse(ctx, tap, MouseKind::leftUp, end, flags);
    };
  }
  if (type == "scroll") {
    std::optional<GlobalPoint> p;
    if (event.x || event.y) p = point(event, ctx);
    if (!event.dx && !event.dy) throw HTTPError(400, "scroll needs dx and/or dy");
    auto phase = scrollPhase(event.phase);
    double dx = event.dx.value_or(0), dy = event.dy.value_or(0);
    auto vx = event.vx, vy = event.vy;
    return [=] {
      auto movePointer = [&](GlobalPoint at) { mouse(ctx, tap, MouseKind::moved, at, 0); };
      try {
        ctx.scroll(tap).submit(dx, dy, phase, vx, vy, p, flags, movePointer);
      } catch (...) {
        // A failed pointer move ends the submission; the request itself still succeeded.
      }
    };
  }
  if (type == "type") {
    if (!event.text || event.text->empty()) throw HTTPError(400, "type needs text");
    std::string text = *event.text;
    return [=] { Input::type(text, tap, ctx); };
  }
  if (type == "key") {
    if (!event.key) throw HTTPError(400, "key needs key");
    auto code = Keys::lookup(*event.key);
    if (!code) throw HTTPError(400, "unknown key " + *event.key);
    uint16_t keyCode = *code;
    return [=] { tapKey(ctx, tap, keyCode, flags); };
  }
  throw HTTPError(400, "unknown input type " + type);
}

}  // namespace Input

}  // namespace kelo

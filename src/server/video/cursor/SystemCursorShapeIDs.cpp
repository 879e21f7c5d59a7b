#include "server/video/cursor/SystemCursorShapeIDs.h"

#include <map>
#include <mutex>
#include <random>

namespace kelo {

namespace {

constexpr size_t maxKeys = 1024;

struct ShapeIDs {
  std::mutex lock;
  std::map<int64_t, int> ids;
  int next;

  ShapeIDs() {
    std::random_device random;
    next = 1'000'000 + 1'000 * static_cast<int>(std::uniform_int_distribution<int>(0, 999)(random));
  }
};

ShapeIDs& shapeIDs() {
  static auto* ids = new ShapeIDs();  // used by tracker timers at exit
  return *ids;
}

}  // namespace

int SystemCursorShapeIDs::id(int64_t key) {
  auto& state = shapeIDs();
  std::lock_guard guard(state.lock);
  if (auto found = state.ids.find(key); found != state.ids.end()) return found->second;
  if (state.ids.size() >= maxKeys) state.ids.clear();
  state.next += 1;
  state.ids[key] = state.next;
  return state.next;
}

}  // namespace kelo

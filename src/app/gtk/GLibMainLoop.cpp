#include "app/gtk/GLibMainLoop.h"

#include <glib.h>

#include <cmath>

namespace kelo {

struct GLibMainLoop::Pending {
  GLibMainLoop* loop;
  TimerId id;
  std::function<void()> fire;
};

GLibMainLoop::~GLibMainLoop() {
  for (const auto& [id, source] : sources_) g_source_remove(source);
}

double GLibMainLoop::now() const { return double(g_get_monotonic_time()) / 1e6; }

void GLibMainLoop::post(std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  // g_idle_add is safe from any thread; it wakes the default context.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

TimerId GLibMainLoop::after(double seconds, std::function<void()> fire) {
  TimerId id = nextId_++;
  auto* pending = new Pending{this, id, std::move(fire)};
  guint interval = guint(std::max(0.0, std::ceil(seconds * 1000)));
  sources_[id] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        pending->loop->sources_.erase(pending->id);
        pending->fire();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
  return id;
}

void GLibMainLoop::cancel(TimerId id) {
  if (auto it = sources_.find(id); it != sources_.end()) {
    g_source_remove(it->second);
    sources_.erase(it);
  }
}

}  // namespace kelo

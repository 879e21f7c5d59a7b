#include "link/core/Log.h"

#include <mutex>
#include <shared_mutex>

#include "base/Log.h"

namespace kk_link::log {

namespace {

// Never destroyed: link threads may still log while exit() runs the static destructors.
std::shared_mutex& slotMutex() {
  static auto* m = new std::shared_mutex();
  return *m;
}

std::shared_ptr<const LogSink>& slot() {
  static auto* s = new std::shared_ptr<const LogSink>();
  return *s;
}

}  // namespace

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    default: return "error";
  }
}

void set_log_sink(std::shared_ptr<const LogSink> sink) {
  std::shared_ptr<const LogSink> old;
  {
    std::unique_lock lock(slotMutex());
    old = std::move(slot());
    slot() = std::move(sink);
  }
  // `old` is released outside the lock, so a sink's destructor may log.
}

void log(LogLevel level, std::string_view text) {
  if (int(level) > 3) level = LogLevel::error;
  std::shared_ptr<const LogSink> sink;
  {
    std::shared_lock lock(slotMutex());
    sink = slot();
  }
  if (sink && *sink) {
    (*sink)(level, text);
    return;
  }
  // Without a sink the line goes to the process log; debug lines are filtered there.
  if (level == LogLevel::debug) return;
  std::string line = "kk_link::log ";
  line += level_name(level);
  line += ": ";
  line += text;
  kelo::log(line);
}

}  // namespace kk_link::log

#include "base/Log.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace kelo {

namespace {

// Never destroyed: threads may still log while exit() runs the static destructors.
std::string& logName() {
  static auto* name = new std::string("kelo-desk");
  return *name;
}

// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's
// internal lock with a relaxed store after a load, so a load's read of the pointer is not
// ordered before the next store's write, and ThreadSanitizer rightly reports it.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Log::Sink> sink;
};

SinkSlot& sinkSlot() {
  static auto* slot = new SinkSlot();
  return *slot;
}

std::shared_ptr<const Log::Sink> currentSink() {
  auto& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  return slot.sink;
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

const std::string& Log::name() { return logName(); }

void Log::setName(std::string name) { logName() = std::move(name); }

void Log::setSink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  auto& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  // The old sink is released outside the lock, after the swap: its destructor may log.
  slot.sink.swap(next);
}

void Log::defaultSink(std::string_view message) {
  std::string line;
  line.reserve(logName().size() + message.size() + 16);
  line += logName();
  line += '[';
  line += std::to_string(::getpid());
  line += "]: ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void log(std::string_view message) {
  if (auto sink = currentSink()) {
    (*sink)(message);
  } else {
    Log::defaultSink(message);
  }
}

}  // namespace kelo

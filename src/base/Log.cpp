#include "base/Log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace kelo {

namespace {

// Never destroyed: threads may still log while exit() runs the static destructors.
std::string& logName() {
  static auto* name = new std::string("kelo-desk");
  return *name;
}

std::atomic<std::shared_ptr<const Log::Sink>>& sinkSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Log::Sink>>();
  return *slot;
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
  sinkSlot().store(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr);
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
  if (auto sink = sinkSlot().load()) {
    (*sink)(message);
  } else {
    Log::defaultSink(message);
  }
}

}  // namespace kelo

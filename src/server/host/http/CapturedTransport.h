#pragma once

#include "server/host/http/ByteTransport.h"

#include <mutex>
#include <string>

namespace kelo {

// Keeps everything a Connection writes, for requests the service answers in memory.
class CapturedTransport : public ByteTransport {
 public:
  std::string receive(size_t) override { return ""; }
  bool send(std::string_view bytes) override {
    std::lock_guard lock(lock_);
    if (closed_) return false;
    written_.append(bytes);
    return true;
  }
  bool hungUp() override {
    std::lock_guard lock(lock_);
    return closed_;
  }
  void close() override {
    std::lock_guard lock(lock_);
    closed_ = true;
  }
  std::string written() const {
    std::lock_guard lock(lock_);
    return written_;
  }

 private:
  mutable std::mutex lock_;
  std::string written_;
  bool closed_ = false;
};

}  // namespace kelo

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelo {

// One app per home folder: an exclusive advisory lock on "app.lock", held by this open
// descriptor for the life of the process. The system drops it however the process ends.
class InstanceLock {
 public:
  struct Result {
    std::unique_ptr<InstanceLock> lock;  // absent when another process holds it
    std::optional<int32_t> holder;       // that process's id, when its file tells
  };

  // Throws AppError "cannot open …" or "cannot lock …".
  static Result acquire(const std::string& path);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  int fd() const { return fd_; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The holder's id from the lock file's first bytes: trimmed, decimal with an optional sign.
std::optional<int32_t> parseLockHolder(std::string_view bytes);

}  // namespace kelo

#pragma once

#include "server/host/http/ByteTransport.h"

#include <atomic>

namespace kelo {

// A ByteTransport over a connected stream socket, which it owns.
class FDTransport : public ByteTransport {
 public:
  explicit FDTransport(int fd) : fd_(fd) {}
  ~FDTransport() override;
  FDTransport(const FDTransport&) = delete;
  FDTransport& operator=(const FDTransport&) = delete;

  std::string receive(size_t max) override;
  bool send(std::string_view bytes) override;
  bool sendTogether(std::string_view head, std::string_view rest) override;
  bool hungUp() override;
  void close() override;

  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace kelo

#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "link/core/LinkError.h"
#include "link/core/Transport.h"

namespace kk_link::test {

// A receive half over fixed bytes, handing out at most `chunk` bytes per read, then the end.
class MemoryRecv : public transport::RecvHalf {
 public:
  explicit MemoryRecv(std::string bytes, size_t chunk = 1 << 20) : bytes_(std::move(bytes)), chunk_(chunk) {}
  asio::awaitable<std::optional<size_t>> read(std::span<char> buf) override {
    if (pos_ >= bytes_.size()) co_return std::nullopt;
    size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<void> read_exact(std::span<char> buf) override {
    if (bytes_.size() - pos_ < buf.size()) {
      pos_ = bytes_.size();
      throw error::closed("stream ended early");
    }
    std::memcpy(buf.data(), bytes_.data() + pos_, buf.size());
    pos_ += buf.size();
    co_return;
  }
  void stop() override {}
  void cancel() override {}
  size_t position() const { return pos_; }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

class MemorySend : public transport::SendHalf {
 public:
  asio::awaitable<void> write_all(std::string_view b) override {
    written += b;
    ++writes;
    co_return;
  }
  asio::awaitable<void> finish() override {
    finished = true;
    co_return;
  }
  void reset() override {}
  std::string written;
  int writes = 0;
  bool finished = false;
};

}  // namespace kk_link::test

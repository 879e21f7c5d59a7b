#pragma once

#include "server/host/HTTPRequest.h"
#include "server/video/StillFrame.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kelo {

// A display whose pictures an outside producer feeds.
class ExternalDisplay {
 public:
  virtual ~ExternalDisplay() = default;
  virtual uint32_t id() const = 0;
  // The still of GET /frame for this display; fails with an HTTPError.
  virtual JPEGFrame frame(const HTTPRequest& request) = 0;
};

// The registry of outside-fed displays. Nothing registers one yet, so every look-up misses.
class ExternalDisplays {
 public:
  static ExternalDisplays& shared();
  // The display a request's "display" number names, if an outside producer feeds it.
  std::shared_ptr<ExternalDisplay> find(std::optional<int64_t> number) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<ExternalDisplay>> displays_;
};

}  // namespace kelo

#pragma once

#include "base/async/SerialQueue.h"

#include <functional>
#include <memory>

namespace kelo {

// Tells its owner that the network path changed (a link, an IPv4 address or an IPv4 route came
// or went). The handler runs on the queue given to start; after cancel it does not start again.
class PathMonitor {
 public:
  virtual ~PathMonitor() = default;
  virtual void start(SerialQueue& queue, std::function<void()> changed) = 0;
  virtual void cancel() = 0;

  // The kernel's routing messages on a NETLINK_ROUTE socket.
  static std::unique_ptr<PathMonitor> system();
};

}  // namespace kelo

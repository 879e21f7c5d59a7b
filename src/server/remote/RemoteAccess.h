#pragma once

#include <memory>
#include <mutex>

namespace kelo {

// The remote-access coordinator: the one holder of the remote-access settings of this
// process. Absent (current() is null) when the service runs without remote state.
class RemoteAccess {
 public:
  struct Settings {
    // Remote access is on.
    bool enabled = true;
    // Paired devices may open terminals.
    bool terminal = true;
  };

  // The running coordinator; null when there is none.
  static std::shared_ptr<RemoteAccess> current();
  // Installs (or, with null, removes) the running coordinator.
  static void setCurrent(std::shared_ptr<RemoteAccess> access);

  // Guards `settings`.
  std::mutex lock;
  Settings settings;
};

}  // namespace kelo

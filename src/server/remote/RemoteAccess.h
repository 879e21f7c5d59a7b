#pragma once

#include "base/Clock.h"
#include "server/accounts/RemoteDevices.h"
#include "server/remote/LinkOptions.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kelo {

class LinkServer;

// The remote-access coordinator: the one holder of the remote-access settings of this
// process, and, for the service's remote home, the paired-device registry and the link
// listener on it. Absent (current() is null) when the service runs without remote state.
// The listener runs for as long as remote access does; deciding when it is needed comes
// with the remote settings.
class RemoteAccess {
 public:
  struct Settings {
    // Remote access is on.
    bool enabled = true;
    // Paired devices may open terminals.
    bool terminal = true;
  };

  // Settings only, without a registry or a listener.
  RemoteAccess();
  RemoteAccess(std::string home, LinkOptions options, Clock& clock = Clock::real());
  ~RemoteAccess();

  // The running coordinator; null when there is none.
  static std::shared_ptr<RemoteAccess> current();
  // Installs (or, with null, removes) the running coordinator.
  static void setCurrent(std::shared_ptr<RemoteAccess> access);

  // Loads or makes the identity and starts the listener; a failure is logged and leaves the
  // link off.
  void start();
  void stop();

  // Null for a coordinator made without a remote home.
  RemoteDevices* devices() { return devices_.get(); }
  std::shared_ptr<LinkServer> server() const;

  // The routes that paired devices may call over the link, each "METHOD /path".
  static const std::set<std::string>& allowed();

  // Guards `settings`.
  std::mutex lock;
  Settings settings;

 private:
  const std::string home_;
  const LinkOptions options_;
  Clock& clock_;
  std::unique_ptr<RemoteDevices> devices_;
  mutable std::mutex serverLock_;
  std::shared_ptr<LinkServer> server_;
};

}  // namespace kelo

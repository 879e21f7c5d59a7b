#pragma once

#include "base/async/Clock.h"
#include "platform/Platform.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/desktop/clipboard/ClipboardMonitor.h"
#include "server/host/console/ConsoleWatcher.h"
#include "server/host/http/HTTPServer.h"
#include "server/host/service/ScreenServiceError.h"
#include "server/host/state/ScreenStateTracker.h"
#include "server/input/InputElsewhereWatch.h"
#include "server/remote/LinkOptions.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelo {

class LinkServer;
class RemoteAccess;

// The one object of the service process that owns the local HTTP server and the long-lived
// watchers: it builds them in a fixed order, wires them together, starts them and can stop
// them again. Owned by a shared_ptr (the server's fatal callback holds it weakly).
class ScreenService : public std::enable_shared_from_this<ScreenService> {
 public:
  struct Options {
    HTTPServer::Options server;
    // The watchers' clock; the real one unless a test brings its own.
    Clock* clock = nullptr;
    // Measures the video encoders in the background at start (tests of the host switch it off).
    bool calibrateEncoder = true;
    // The program that measures them in a child process (it handles the child's argument at
    // the top of its main); none measures in this process.
    std::optional<std::string> calibrationProgram;
    // The link options; none runs no link listener.
    std::optional<LinkOptions> link;
  };

  // Who the service is to link peers in authority mode.
  struct AuthorityIdentity {
    // The first 32 hex digits of the identity's fingerprint.
    std::string serverId;
    std::string name;
    RemoteIdentity identity;
  };

  ScreenService(std::string socketPath, std::optional<std::string> remoteHome, bool watchInputElsewhere,
                Options options);
  ScreenService(std::string socketPath, std::optional<std::string> remoteHome, bool watchInputElsewhere)
      : ScreenService(std::move(socketPath), std::move(remoteHome), watchInputElsewhere, Options{}) {}
  ~ScreenService();
  ScreenService(const ScreenService&) = delete;
  ScreenService& operator=(const ScreenService&) = delete;

  // Listens on the socket and starts the watchers. Throws ScreenServiceError "cannot listen on
  // <path>: <reason>" when the socket cannot be set up; nothing is started then. A second call
  // while running does nothing.
  void start();
  // Takes the service down without ending the process.
  void stop();
  bool isRunning() const;

  // Removes the socket file while it is still the one this service bound; the process's exit
  // paths call it from any thread. Does nothing before the server listened.
  void removeSocketFile();

  const std::string& socketPath() const { return socketPath_; }
  const std::shared_ptr<ScreenStateTracker>& stateTracker() const { return stateTracker_; }
  const std::shared_ptr<ConsoleWatcher>& consoleWatcher() const { return consoleWatcher_; }
  const std::shared_ptr<ClipboardMonitor>& clipboardMonitor() const { return clipboardMonitor_; }
  // None unless the service was asked to watch for a local user.
  const std::shared_ptr<InputElsewhereWatch>& inputElsewhere() const { return inputElsewhere_; }

  // Set once start() found authority mode and loaded the identity; none otherwise.
  std::optional<AuthorityIdentity> authorityIdentity() const;

  // Called with the failure message when the HTTP server's accept loop dies. Set before start.
  std::function<void(const std::string&)> onFatal;

 private:
  void startAuthorityLink(Clock& clock);

  std::string socketPath_;
  std::optional<std::string> remoteHome_;
  std::shared_ptr<RemoteAccess> remoteAccess_;
  Options options_;
  mutable std::mutex lock_;
  std::shared_ptr<HTTPServer> server_;  // guarded by lock_
  std::optional<AuthorityIdentity> authorityIdentity_;  // guarded by lock_
  std::shared_ptr<LinkServer> authorityServer_;  // guarded by lock_
  // The server that last listened, kept after a fatal failure or stop so that the exit paths
  // reach its socket identity without taking lock_, which start() holds for a while.
  std::atomic<std::shared_ptr<HTTPServer>> boundServer_;
  std::shared_ptr<ConsoleWatcher> consoleWatcher_;
  std::shared_ptr<ScreenStateTracker> stateTracker_;
  std::shared_ptr<platform::Platform> inputPlatform_;
  // The monitor watches this platform's clipboard, so it keeps the platform alive.
  std::shared_ptr<platform::Platform> clipboardPlatform_;
  std::shared_ptr<ClipboardMonitor> clipboardMonitor_;
  std::shared_ptr<InputElsewhereWatch> inputElsewhere_;
};

}  // namespace kelo

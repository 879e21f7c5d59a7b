#pragma once

#include "app/startup/LogFile.h"
#include "app/MainLoop.h"
#include "app/supervisor/ServicePolicies.h"

#include <functional>
#include <optional>
#include <string>

namespace kelo {

class Updater;

// The software-update machinery behind `Updater`: where updates come from, how they are checked
// and downloaded. Debian's packages are updated by apt, so the app runs without one; a driver
// that installs what it downloads must verify a signature pinned in the binary first.
class UpdaterDriver {
 public:
  virtual ~UpdaterDriver() = default;
  // The configured update feed; absent: updates are off.
  virtual std::optional<std::string> feed() const = 0;
  // Starts the driver's own checking, reporting back to `updater`; throws on failure.
  virtual void start(Updater& updater) = 0;
  // A check the user asked for.
  virtual void checkForUpdates() = 0;
};

// Keeps the app up to date through an `UpdaterDriver`, installing a downloaded update only once
// nobody has been busy (a phone connected, a pairing, automation) for 120 s. Main thread only.
class Updater {
 public:
  // `driver` absent: no update feed can be configured.
  Updater(MainLoop& loop, UpdaterDriver* driver);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void start(const LogFile& log);
  // True while the driver runs; the menu offers "Check for Updates…" only then.
  bool on() const { return running_; }
  // After every status update; busy while a pairing window is open, a phone is connected or
  // pairing, or automation is active.
  void statusChanged(bool busy);
  // The menu's "Check for Updates…": brings the app to the front and asks the driver.
  void checkForUpdates();

  // The driver's callbacks.
  // An update will install when the app quits; `installNow` installs it at once and relaunches.
  // True: the app takes charge of when it installs.
  bool willInstallOnQuit(const std::string& version, std::function<void()> installNow);
  bool supportsGentleReminders() const { return true; }
  // The driver is about to show an update it found.
  void willShowUpdate(bool driverShowsIt, bool userAsked);

  // Raises the app's windows; queued on the main loop, never run inside a driver callback.
  std::function<void()> bringToFront;
  // A download waits for status updates to count its quiet time.
  std::function<void()> wantsStatus;

  const std::string& pendingVersion() const { return pendingVersion_; }
  bool installPending() const { return static_cast<bool>(pendingInstall_); }

 private:
  MainLoop& loop_;
  UpdaterDriver* driver_;
  const LogFile* log_ = nullptr;
  bool running_ = false;
  std::function<void()> pendingInstall_;
  std::string pendingVersion_;
  UpdateInstallGate gate_;
};

}  // namespace kelo

#include "app/supervisor/Updater.h"

namespace kelo {

Updater::Updater(MainLoop& loop, UpdaterDriver* driver) : loop_(loop), driver_(driver) {}

void Updater::start(const LogFile& log) {
  log_ = &log;
  if (!driver_ || !driver_->feed()) {
    log_->write("updates off: no update feed is configured");
    return;
  }
  try {
    driver_->start(*this);
    running_ = true;
  } catch (const std::exception& error) {
    log_->write(std::string("updates off: ") + error.what());
  }
}

void Updater::checkForUpdates() {
  if (!running_) return;
  if (bringToFront) bringToFront();
  driver_->checkForUpdates();
}

bool Updater::willInstallOnQuit(const std::string& version, std::function<void()> installNow) {
  pendingInstall_ = std::move(installNow);
  pendingVersion_ = version;
  gate_ = {};
  if (wantsStatus) wantsStatus();
  if (log_) {
    log_->write("update: " + version + " downloaded; installs after " +
                std::to_string(static_cast<int>(UpdateInstallGate::quietFor)) +
                " s with no phone connected or pairing and no automation");
  }
  return true;
}

void Updater::willShowUpdate(bool driverShowsIt, bool userAsked) {
  // A background app would keep the driver's window behind others after a scheduled check.
  if (!driverShowsIt || userAsked || !bringToFront) return;
  auto front = bringToFront;
  loop_.post([front] { front(); });
}

void Updater::statusChanged(bool busy) {
  if (!pendingInstall_) return;
  if (!gate_.shouldInstall(busy, loop_.now())) return;
  auto install = std::move(pendingInstall_);
  pendingInstall_ = nullptr;
  if (log_) log_->write("update: installing " + pendingVersion_ + " now that the computer is quiet; the app relaunches");
  install();
}

}  // namespace kelo

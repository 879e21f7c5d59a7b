#include "server/remote/RemoteAccess.h"

#include "base/HostName.h"
#include "base/Log.h"
#include "server/accounts/RemoteIdentity.h"
#include "server/remote/LinkServer.h"

namespace kelo {

namespace {
std::mutex currentLock;
std::shared_ptr<RemoteAccess> currentAccess;
}  // namespace

RemoteAccess::RemoteAccess() : clock_(Clock::real()) {}

RemoteAccess::RemoteAccess(std::string home, LinkOptions options, Clock& clock)
    : home_(std::move(home)), options_(std::move(options)), clock_(clock),
      devices_(std::make_unique<RemoteDevices>(home_ + "/" + RemoteDevices::fileName, clock)) {}

RemoteAccess::~RemoteAccess() { stop(); }

std::shared_ptr<RemoteAccess> RemoteAccess::current() {
  std::lock_guard lock(currentLock);
  return currentAccess;
}

void RemoteAccess::setCurrent(std::shared_ptr<RemoteAccess> access) {
  std::lock_guard lock(currentLock);
  currentAccess = std::move(access);
}

void RemoteAccess::start() {
  if (!devices_) return;
  std::optional<RemoteIdentity> identity;
  try {
    identity = RemoteIdentity::loadOrCreate(home_);
  } catch (const std::exception& failure) {
    log("link: off: no identity in " + home_ + " (" + failure.what() + ")");
    return;
  }
  LinkServerIdentity id{identity->fingerprint.substr(7, 32), localHostName(), identity->signingKey};
  auto server = std::make_shared<LinkServer>(options_, LinkServer::Mode{devices_.get(), nullptr}, std::move(id),
                                             options_.keyDirectory.value_or(home_), clock_);
  {
    std::lock_guard guard(serverLock_);
    server_ = server;
  }
  server->start();
}

void RemoteAccess::stop() {
  std::shared_ptr<LinkServer> server;
  {
    std::lock_guard guard(serverLock_);
    server = std::move(server_);
  }
  if (server) server->stop();
}

std::shared_ptr<LinkServer> RemoteAccess::server() const {
  std::lock_guard guard(serverLock_);
  return server_;
}

const std::set<std::string>& RemoteAccess::allowed() {
  static const std::set<std::string> routes{
      "GET /status",     "GET /frame",     "GET /stream",          "POST /stream/ack",    "GET /events",
      "GET /focus",      "GET /audio",     "POST /input",          "POST /control",       "GET /clipboard",
      "POST /clipboard", "GET /clipboard/image", "GET /clipboard/file", "GET /account", "POST /account/join",
      "POST /account/leave"};
  return routes;
}

}  // namespace kelo

#include "server/host/service/ScreenService.h"
#include "server/remote/LinkServer.h"
#include "server/remote/RemoteAccess.h"

#include "base/text/Encoding.h"
#include "base/system/Environment.h"
#include "base/system/HostName.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "server/accounts/LinkAuthority.h"
#include "server/accounts/RemoteControl.h"
#include "server/host/routes/Router.h"
#include "server/host/state/ScreenStateCore.h"
#include "server/host/state/SessionInfo.h"
#include "server/input/InputElsewhereWatch.h"
#include "server/video/encode/VideoEncoderCalibration.h"
#include "server/video/flow/StreamCodecs.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelo {
namespace {

// Whether a process listens on the socket file at `path`. A listening instance must keep its
// socket: the server would otherwise clear the file away as stale and cut that instance off
// from its clients. Only a refused connection marks the file stale.
bool socketIsLive(const std::string& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0 || !S_ISSOCK(existing.st_mode)) return false;
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = errno;
  ::close(fd);
  // EAGAIN: the listener's queue is full, so it is alive.
  return connected == 0 || error == EAGAIN;
}

// Creates every missing folder of `path` with mode 0700; folders that exist stay as they are.
void makePrivateFolders(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create " + folder);
    if (at == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw std::system_error(ENOTDIR, std::generic_category(), "cannot create " + path);
}

}  // namespace

ScreenService::ScreenService(std::string socketPath, std::optional<std::string> remoteHome, bool watchInputElsewhere,
                             Options options)
    : socketPath_(std::move(socketPath)), remoteHome_(remoteHome), options_(std::move(options)) {
  Clock& clock = options_.clock ? *options_.clock : Clock::real();

  // Remote access exists exactly with a remote home; authority mode runs its own listener.
  if (remoteHome_) {
    remoteAccess_ = std::make_shared<RemoteAccess>(*remoteHome_, clock);
    if (options_.link && !options_.link->authority) remoteAccess_->setLinkOptions(options_.link);
  }

  // Event lines of the control holder and of the local-user watch go to the tracker that is
  // current when they happen.
  auto postToTracker = [](const std::string& line) {
    if (auto tracker = ScreenStateTracker::current()) tracker->post(line);
  };
  RemoteControl::shared().setPostEvent(postToTracker);
  if (watchInputElsewhere) {
    // The watch reads the platform's input stream, so it keeps that platform alive.
    auto platform = platform::Platform::current();
    inputPlatform_ = platform;
    inputElsewhere_ = InputElsewhereWatch::create(
        platform->inputWatch(), clock, [platform] { return platform->permissions().accessibility(); },
        static_cast<int32_t>(::getpid()));
    inputElsewhere_->setPostEvent(postToTracker);
  }
  stateTracker_ = std::make_shared<ScreenStateTracker>(clock);

  // A new clipboard content wakes the event feeds, which then send its line.
  std::weak_ptr<ScreenStateTracker> changeTracker = stateTracker_;
  clipboardPlatform_ = platform::Platform::current();
  clipboardMonitor_ = std::make_shared<ClipboardMonitor>(
      clipboardPlatform_->pasteboard(),
      [changeTracker] {
        if (auto t = changeTracker.lock()) t->noteChange();
      },
      clock);

  std::weak_ptr<ScreenStateTracker> tracker = stateTracker_;
  auto consoleChanged = [tracker](ConsoleState from, ConsoleState to) {
    log("console changed (" + from.description() + " \u2192 " + to.description() + ")");
    if (auto t = tracker.lock()) t->setNeedsRefresh();
  };
  if (options_.clock) {
    consoleWatcher_ = std::make_shared<ConsoleWatcher>(&ConsoleWatcher::readPlatform, clock, consoleChanged);
  } else {
    consoleWatcher_ = std::make_shared<ConsoleWatcher>(consoleChanged);
  }

  std::weak_ptr<ConsoleWatcher> watcher = consoleWatcher_;
  stateTracker_->setInputs([watcher] {
    auto w = watcher.lock();
    return platformScreenStateInputs(w.get());
  });
}

ScreenService::~ScreenService() { stop(); }

void ScreenService::start() {
  std::lock_guard guard(lock_);
  if (server_) return;

  bool loggedIn = SessionInfo::current().loggedIn;
  log(std::string("session: loggedIn=") + (loggedIn ? "true" : "false"));

  if (socketIsLive(socketPath_)) {
    throw ScreenServiceError("cannot listen on " + socketPath_ + ": bind: " + std::strerror(EADDRINUSE));
  }
  std::shared_ptr<HTTPServer> server;
  try {
    server = std::make_shared<HTTPServer>(socketPath_, Router::handle, options_.server);
  } catch (const HTTPError& failure) {
    throw ScreenServiceError("cannot listen on " + socketPath_ + ": " + failure.message);
  }
  boundServer_.store(server);

  std::weak_ptr<ScreenService> weakSelf = weak_from_this();
  HTTPServer* raw = server.get();
  server->onFatal = [weakSelf, raw](const std::string& message) {
    auto self = weakSelf.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      // The server object itself stays in boundServer_: this runs on its accept thread.
      if (self->server_.get() == raw) self->server_.reset();
    }
    if (self->onFatal) self->onFatal(message);
  };

  consoleWatcher_->start();
  ConsoleWatcher::setCurrent(consoleWatcher_);
  stateTracker_->start();
  if (loggedIn) clipboardMonitor_->start();

  // Before the socket answers, so that no request finds remote access not yet started.
  if (remoteAccess_) {
    try {
      makePrivateFolders(*remoteHome_);
    } catch (const std::exception&) {
      // The identity then fails to load, and the status says why.
    }
    remoteAccess_->start();
  }
  server->start();
  server_ = server;
  log("listening on " + socketPath_);

  startAuthorityLink(options_.clock ? *options_.clock : Clock::real());
  if (inputElsewhere_) inputElsewhere_->start();
  if (options_.calibrateEncoder) {
    auto codecs = StreamCodecs::serverAllowed(processEnvironment());
    if (options_.calibrationProgram) {
      VideoEncoderCalibration::shared().calibrateInChild(*options_.calibrationProgram, std::move(codecs));
    } else {
      VideoEncoderCalibration::shared().calibrateInBackground(std::move(codecs));
    }
  }
}

void ScreenService::startAuthorityLink(Clock& clock) {
  const std::optional<LinkOptions>& link = options_.link;
  if (!link) return;
  if (!link->authority) {
    // Outside authority mode remote access runs the link listener.
    if (!remoteHome_) log("link: off: default mode needs remote access (--remote)");
    return;
  }
  std::optional<std::string> folder = link->keyDirectory ? link->keyDirectory : remoteHome_;
  if (!folder) {
    log("link: off: authority mode needs a key directory (LinkOptions.keyDirectory)");
    return;
  }
  std::optional<RemoteIdentity> identity;
  try {
    makePrivateFolders(*folder);
    identity = RemoteIdentity::loadOrCreate(*folder);
  } catch (const std::exception& failure) {
    log("link: off: no identity in " + *folder + " (" + failure.what() + ")");
    return;
  }
  LinkAuthority::setCurrent(std::make_shared<LinkAuthority>(clock, LinkAuthority::serviceTimeout));
  std::string serverId = identity->fingerprint.substr(7, 32);
  std::string name = localHostName();
  log("link: authority mode as " + serverId + " (" + escapeForLog(name) + ")");
  auto server = std::make_shared<LinkServer>(*link, LinkServer::Mode{nullptr, LinkAuthority::current()},
                                             LinkServerIdentity{serverId, name, identity->signingKey}, *folder, clock);
  // start() holds lock_ while it runs this.
  authorityIdentity_ = AuthorityIdentity{serverId, name, std::move(*identity)};
  authorityServer_ = server;
  server->start();
}

std::optional<ScreenService::AuthorityIdentity> ScreenService::authorityIdentity() const {
  std::lock_guard guard(lock_);
  return authorityIdentity_;
}

void ScreenService::stop() {
  std::shared_ptr<HTTPServer> server;
  bool authorityMode;
  std::shared_ptr<LinkServer> authorityServer;
  {
    std::lock_guard guard(lock_);
    server = std::move(server_);
    authorityServer = std::move(authorityServer_);
    authorityMode = authorityIdentity_.has_value();
  }
  if (authorityMode) LinkAuthority::setCurrent(nullptr);
  if (authorityServer) authorityServer->stop();
  if (remoteAccess_) remoteAccess_->stop();
  if (inputElsewhere_) inputElsewhere_->stop();
  consoleWatcher_->stop();
  ConsoleWatcher::clearCurrent(consoleWatcher_.get());
  clipboardMonitor_->stop();
  stateTracker_->stop();
  if (server) {
    server->stop();
    log("stopped");
  }
}

bool ScreenService::isRunning() const {
  std::lock_guard guard(lock_);
  return server_ != nullptr;
}

void ScreenService::removeSocketFile() {
  if (auto server = boundServer_.load()) server->removeSocketFile();
}

}  // namespace kelo

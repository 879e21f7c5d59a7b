#include "server/host/http/HTTPServer.h"

#include "base/Log.h"
#include "server/host/http/ConnectionThreads.h"
#include "server/host/http/FDTransport.h"
#include "server/host/http/HeadDeadline.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace kelo {
namespace {

// 104 bytes with the terminating NUL, the limit of the system the clients were written for;
// Linux would allow 108.
constexpr size_t maxPathBytes = 103;
constexpr int backlog = 16;
// Refused accepts closer together than this are one burst, logged once.
constexpr double pressureBurstGap = 5.0;
// Threads kept waiting in accept. Two, so that the one that takes a connection leaves
// another waiting and needs no replacement woken on its request's way.
constexpr int waitingAcceptors = 2;

// Accept failures that say the process or the system is short of descriptors or memory for
// now: a local program can cause them by holding connections open, and they pass when
// connections close.
bool isPressure(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

std::string reasonText(int error) { return std::strerror(error); }

}  // namespace

HTTPServer::HTTPServer(std::string path, Handler handler, Options options)
    : path_(std::move(path)),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      options_(options),
      clock_(options.clock ? *options.clock : Clock::real()) {
  if (path_.size() > maxPathBytes) throw HTTPError(500, "socket path too long");

  // Only a stale socket is cleared away; a file of any other kind stays and makes bind fail,
  // so a mistyped path never costs the user a file.
  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path_.c_str());

  listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0) throw HTTPError(500, "socket: " + reasonText(errno));

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1);

  // The mask keeps the socket file private from its creation; chmod alone would leave a
  // moment in which others could connect.
  mode_t previous = ::umask(0177);
  int bound = ::bind(listenFD_, reinterpret_cast<const sockaddr*>(&address), length);
  int bindError = errno;
  ::umask(previous);
  if (bound != 0) {
    closeListener();
    throw HTTPError(500, "bind: " + reasonText(bindError));
  }

  struct stat ours {};
  if (::lstat(path_.c_str(), &ours) == 0) {
    socketDevice_ = ours.st_dev;
    socketInode_ = ours.st_ino;
  }
  ::chmod(path_.c_str(), 0600);

  if (::listen(listenFD_, backlog) != 0) {
    int listenError = errno;
    closeListener();
    removeSocketFile();
    throw HTTPError(500, "listen: " + reasonText(listenError));
  }
}

HTTPServer::~HTTPServer() {
  stop();
  closeListener();
}

void HTTPServer::start() {
  {
    std::lock_guard guard(turns_->lock);
    if (started_) return;
    started_ = true;
  }
  for (int i = 0; i < waitingAcceptors; ++i) {
    {
      std::lock_guard guard(turns_->lock);
      ++turns_->accepting;
    }
    try {
      ConnectionThreads::shared().run([this] { accept(); });
    } catch (...) {
      leaveAccepting();
      // One waiting thread is enough to serve; none is a failure to start.
      if (i == 0) throw;
    }
  }
}

void HTTPServer::stop() {
  {
    std::lock_guard guard(turns_->lock);
    if (!turns_->stopped) {
      turns_->stopped = true;
      // Shutting down wakes the waiting accepts; the descriptor itself is closed once no
      // thread accepts on it, so that none ever accepts on a reused descriptor number.
      if (listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
    }
  }
  turns_->changed.notify_all();
  {
    // Also after a failed accept stopped the server: the other thread may still be leaving.
    std::unique_lock guard(turns_->lock);
    turns_->changed.wait(guard, [&] { return turns_->accepting == 0; });
  }
  closeListener();
  removeSocketFile();
}

int HTTPServer::accepting() const {
  std::lock_guard guard(turns_->lock);
  return turns_->accepting;
}

void HTTPServer::leaveAccepting() {
  std::lock_guard guard(turns_->lock);
  --turns_->accepting;
  turns_->changed.notify_all();
}

void HTTPServer::removeSocketFile() {
  std::lock_guard guard(fileLock_);
  if (fileRemoved_ || socketInode_ == 0) return;
  fileRemoved_ = true;
  // Another instance may have taken the path over since; its socket is not ours to remove.
  struct stat current {};
  if (::lstat(path_.c_str(), &current) != 0) return;
  if (!S_ISSOCK(current.st_mode) || current.st_dev != socketDevice_ || current.st_ino != socketInode_) return;
  ::unlink(path_.c_str());
}

void HTTPServer::closeListener() {
  std::lock_guard guard(turns_->lock);
  if (listenFD_ >= 0) {
    ::close(listenFD_);
    listenFD_ = -1;
  }
}

void HTTPServer::accept() {
  pthread_setname_np(pthread_self(), "kelo-accept");
  for (;;) {
    int fd = acceptOne();
    if (fd < 0) return;
    // Replies are sent with MSG_NOSIGNAL, so a vanished client never raises SIGPIPE. No send
    // time-out: a slow reader of a stream holds only its own thread.
    // A zero time-out would mean "wait for ever" to the kernel.
    auto timeout = std::max<long long>(options_.receiveTimeout.count(), 1);
    timeval receiveTimeout{static_cast<time_t>(timeout / 1000), static_cast<suseconds_t>((timeout % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    // Taken before this thread stops accepting: from then on the server may be stopped and
    // gone, until this thread is counted again.
    auto transport = std::make_shared<FDTransport>(fd);
    auto handler = handler_;
    auto turns = turns_;
    Clock& clock = clock_;
    const double headSeconds = std::chrono::duration<double>(options_.headDeadline).count();
    bool alone;
    {
      std::lock_guard guard(turns->lock);
      alone = --turns->accepting == 0 && !turns->stopped;
      // A replacement when this was the last thread waiting: a client that comes while this
      // one is served (or streams for hours) must not wait for it. Counted now, so that the
      // server stays until the replacement has left too.
      if (alone) ++turns->accepting;
    }
    turns->changed.notify_all();
    if (alone) {
      try {
        ConnectionThreads::shared().run([this] { accept(); });
      } catch (const std::system_error& failure) {
        // Out of threads: this one client goes unanswered (its socket closes with the
        // transport); this thread keeps accepting in the replacement's place.
        log(std::string("http: no thread for a connection: ") + failure.what());
        continue;
      }
    }
    {
      Connection connection(std::move(transport));
      // Ending the input wakes the read that waits for the rest of the head; the reply can
      // still be written. Made after the connection, so it is gone before the socket closes.
      HeadDeadline deadline(clock, headSeconds, [fd] { ::shutdown(fd, SHUT_RD); });
      connection.headDeadline = &deadline;
      serve(connection, *handler);
    }
    // Back to accepting while fewer than enough threads wait: the next client then wakes a
    // thread that is already in accept, with no hand-over in its way. Otherwise this thread
    // parks in the pool.
    {
      std::lock_guard guard(turns->lock);
      if (turns->stopped || turns->accepting >= waitingAcceptors) return;
      ++turns->accepting;
    }
  }
}

int HTTPServer::acceptOne() {
  while (true) {
    int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    int acceptError = errno;
    bool stopped;
    {
      std::lock_guard guard(turns_->lock);
      stopped = turns_->stopped;
    }
    if (fd >= 0 && !stopped) return fd;
    if (fd >= 0) ::close(fd);
    if (fd >= 0 || stopped) {
      leaveAccepting();
      return -1;
    }
    if (acceptError == EINTR || acceptError == ECONNABORTED) continue;
    if (isPressure(acceptError)) {
      if (restUnderPressure(acceptError)) continue;
      leaveAccepting();
      return -1;
    }
    fatal("accept failed: " + reasonText(acceptError));
    return -1;
  }
}

bool HTTPServer::restUnderPressure(int error) {
  std::unique_lock guard(turns_->lock);
  double now = clock_.now();
  if (now - lastPressure_ > pressureBurstGap)
    log("http: accept: " + reasonText(error) + "; waiting for connections to close, then accepting again");
  lastPressure_ = now;
  double pause = std::chrono::duration<double>(options_.pressurePause).count();
  return !clock_.waitUntil(guard, turns_->changed, now + pause, [&] { return turns_->stopped; });
}

void HTTPServer::fatal(const std::string& message) {
  bool wasStopped;
  {
    std::lock_guard guard(turns_->lock);
    wasStopped = turns_->stopped;
    turns_->stopped = true;
    // The other waiting thread wakes and leaves; the descriptor is closed once it has.
    if (!wasStopped && listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
  }
  turns_->changed.notify_all();
  // Only the first failure is one: the other waiting thread fails too, and a stop that came
  // first is no failure.
  if (!wasStopped) {
    log(message);
    removeSocketFile();
  }
  // The server may be stopped and destroyed once this thread has left; the report runs on a
  // copy.
  auto report = wasStopped ? nullptr : onFatal;
  leaveAccepting();
  if (report) report(message);
}

void HTTPServer::serve(Connection& connection, const Handler& handler) {
  // Which bodies hold a secret (the console password) is the route's business, so every body
  // and the read buffers are wiped once the request is answered.
  struct Wipe {
    Connection& connection;
    HTTPRequest request;
    ~Wipe() {
      Connection::wipe(request.body);
      connection.wipeReadBuffers();
    }
  } held{connection, {}};
  try {
    auto [request, contentLength] = connection.readHead(false);
    held.request = std::move(request);
    held.request.body = connection.readBody(contentLength, Connection::maxBodyBytes);
    handler(held.request, connection);
  } catch (const HTTPError& failure) {
    connection.error(failure);
  } catch (const std::exception& failure) {
    connection.error(HTTPError(500, failure.what()));
  } catch (...) {
    connection.error(HTTPError(500, "unknown error"));
  }
}

}  // namespace kelo

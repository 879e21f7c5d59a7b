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
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == std::this_thread::get_id()) {
      acceptThread_.detach();
    } else {
      acceptThread_.join();
    }
  }
  closeListener();
}

void HTTPServer::start() {
  if (acceptThread_.joinable()) return;
  acceptThread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kelo-accept");
    acceptLoop();
  });
}

void HTTPServer::stop() {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    // Shutting down wakes the accept thread; the descriptor itself is closed once that thread
    // is gone, so that it never accepts on a reused descriptor number.
    if (listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
  }
  stopping_.notify_all();
  if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) {
    acceptThread_.join();
  }
  if (!acceptThread_.joinable()) closeListener();
  removeSocketFile();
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
  std::lock_guard guard(lock_);
  if (listenFD_ >= 0) {
    ::close(listenFD_);
    listenFD_ = -1;
  }
}

void HTTPServer::acceptLoop() {
  while (true) {
    int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    int acceptError = errno;
    bool stopped;
    {
      std::lock_guard guard(lock_);
      stopped = stopped_;
    }
    if (fd < 0) {
      if (stopped) return;
      if (acceptError == EINTR || acceptError == ECONNABORTED) continue;
      if (isPressure(acceptError)) {
        if (!restUnderPressure(acceptError)) return;
        continue;
      }
      fatal("accept failed: " + reasonText(acceptError));
      return;
    }
    if (stopped) {
      ::close(fd);
      return;
    }
    // Replies are sent with MSG_NOSIGNAL, so a vanished client never raises SIGPIPE. No send
    // time-out: a slow reader of a stream holds only its own thread.
    // A zero time-out would mean "wait for ever" to the kernel.
    auto timeout = std::max<long long>(options_.receiveTimeout.count(), 1);
    timeval receiveTimeout{static_cast<time_t>(timeout / 1000), static_cast<suseconds_t>((timeout % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);

    auto transport = std::make_shared<FDTransport>(fd);
    double headSeconds = std::chrono::duration<double>(options_.headDeadline).count();
    try {
      ConnectionThreads::shared().run([transport, handler = handler_, &clock = clock_, headSeconds]() mutable {
        int fd = transport->fd();
        Connection connection(std::move(transport));
        // Ending the input wakes the read that waits for the rest of the head; the reply can
        // still be written. Made after the connection, so it is gone before the socket closes.
        HeadDeadline deadline(clock, headSeconds, [fd] { ::shutdown(fd, SHUT_RD); });
        connection.headDeadline = &deadline;
        serve(connection, *handler);
      });
    } catch (const std::system_error& failure) {
      // Out of threads: this one client goes unanswered (its socket closes with the
      // transport); the server keeps accepting.
      log(std::string("http: no thread for a connection: ") + failure.what());
    }
  }
}

bool HTTPServer::restUnderPressure(int error) {
  std::unique_lock guard(lock_);
  double now = clock_.now();
  if (now - lastPressure_ > pressureBurstGap)
    log("http: accept: " + reasonText(error) + "; waiting for connections to close, then accepting again");
  lastPressure_ = now;
  double pause = std::chrono::duration<double>(options_.pressurePause).count();
  return !clock_.waitUntil(guard, stopping_, now + pause, [&] { return stopped_; });
}

void HTTPServer::fatal(const std::string& message) {
  log(message);
  bool wasStopped;
  {
    std::lock_guard guard(lock_);
    wasStopped = stopped_;
    stopped_ = true;
    if (!wasStopped && listenFD_ >= 0) {
      ::shutdown(listenFD_, SHUT_RDWR);
      ::close(listenFD_);
      listenFD_ = -1;
    }
  }
  if (!wasStopped) removeSocketFile();
  if (onFatal) onFatal(message);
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

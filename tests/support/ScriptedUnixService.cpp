#include "ScriptedUnixService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kelo {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

ScriptedUnixService::ScriptedUnixService(std::string socketPath) : path_(std::move(socketPath)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  acceptor_ = std::thread([this] { serve(); });
}

ScriptedUnixService::~ScriptedUnixService() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  answered_.notify_all();
  ::close(wakeWrite_);
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  ::close(wakeRead_);
  ::close(listener_);
  ::unlink(path_.c_str());
}

void ScriptedUnixService::answer(const std::string& route, std::string raw) {
  std::lock_guard lock(mutex_);
  answers_[route] = std::move(raw);
  if (hanging_.erase(route)) answered_.notify_all();
}

void ScriptedUnixService::json(const std::string& route, int status, const std::string& body) {
  answer(route, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

void ScriptedUnixService::hang(const std::string& route) {
  std::lock_guard lock(mutex_);
  hanging_[route] = true;
}

void ScriptedUnixService::stream(const std::string& route) {
  std::lock_guard lock(mutex_);
  streaming_[route] = true;
}

void ScriptedUnixService::push(const std::string& line) {
  std::lock_guard lock(mutex_);
  std::string bytes = line + "\n";
  for (int fd : streams_) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void ScriptedUnixService::endStreams() {
  std::lock_guard lock(mutex_);
  for (int fd : streams_) ::shutdown(fd, SHUT_RDWR);
  streams_.clear();
}

size_t ScriptedUnixService::openStreams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::vector<ScriptedUnixService::Request> ScriptedUnixService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedUnixService::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void ScriptedUnixService::handle(int fd) {
  std::string data;
  char buffer[4096];
  size_t headEnd = std::string::npos;
  size_t wanted = 0;
  for (;;) {
    if (headEnd == std::string::npos) headEnd = data.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string head = data.substr(0, headEnd);
      size_t at = head.find("Content-Length: ");
      wanted = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (data.size() >= headEnd + 4 + wanted) break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents) break;
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    data.append(buffer, size_t(count));
  }
  if (headEnd == std::string::npos) {
    ::close(fd);
    return;
  }
  Request request;
  request.head = data.substr(0, headEnd);
  request.body = data.substr(headEnd + 4, wanted);
  std::string line = request.head.substr(0, request.head.find("\r\n"));
  request.method = line.substr(0, line.find(' '));
  request.path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  std::string route = request.method + " " + request.path;
  std::string raw = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"error\":\"no such endpoint\"}";
  bool hangs = false, streams = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto it = answers_.find(route); it != answers_.end()) raw = it->second;
    hangs = hanging_.contains(route);
    if (streaming_.contains(route)) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      streams_.push_back(fd);
      streams = true;
    }
  }
  if (streams) {
    // Until the client goes, endStreams() shuts the socket or the service ends.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      char sink[256];
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    std::lock_guard lock(mutex_);
    std::erase(streams_, fd);
    ::close(fd);
    return;
  }
  if (hangs) {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return closing_ || !hanging_.contains(route); });
    hangs = closing_;
    if (auto it = answers_.find(route); it != answers_.end()) raw = it->second;
  }
  if (!hangs) ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace kelo

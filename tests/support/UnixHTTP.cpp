#include "UnixHTTP.h"
#include "TimeScale.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace kelo {

UnixHTTPConnection::UnixHTTPConnection(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
    throw std::runtime_error("nobody listens on " + socketPath);
  }
}

UnixHTTPConnection::~UnixHTTPConnection() { close(); }

void UnixHTTPConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UnixHTTPConnection::send(const std::string& method, const std::string& target, const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

bool UnixHTTPConnection::fill(int limitMillis) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, testing::scaledMillis(limitMillis)) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, size_t(n));
  return true;
}

int UnixHTTPConnection::readHead(std::string* head, int limitMillis) {
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(limitMillis)) return 0;
  }
  std::string text = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  if (head) *head = text;
  auto blank = text.find(' ');
  return blank == std::string::npos ? 0 : std::atoi(text.c_str() + blank + 1);
}

std::optional<std::string> UnixHTTPConnection::readLine(int limitMillis) {
  size_t end;
  while ((end = buffer_.find('\n')) == std::string::npos) {
    if (!fill(limitMillis)) return std::nullopt;
  }
  std::string line = buffer_.substr(0, end + 1);
  buffer_.erase(0, end + 1);
  return line;
}

std::string UnixHTTPConnection::readToEnd(int limitMillis) {
  while (fill(limitMillis)) {
  }
  return std::exchange(buffer_, {});
}

UnixHTTPReply unixHTTP(const std::string& socketPath, const std::string& method, const std::string& target,
                       const std::string& body) {
  UnixHTTPConnection connection(socketPath);
  connection.send(method, target, body);
  UnixHTTPReply reply;
  reply.status = connection.readHead(&reply.head);
  reply.body = connection.readToEnd();
  return reply;
}

}  // namespace kelo

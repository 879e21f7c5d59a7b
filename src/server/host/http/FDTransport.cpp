#include "server/host/http/FDTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace kelo {

FDTransport::~FDTransport() { close(); }

std::string FDTransport::receive(size_t max) {
  std::string buffer(max, '\0');
  while (true) {
    ssize_t count = ::recv(fd_, buffer.data(), max, 0);
    if (count > 0) {
      buffer.resize(static_cast<size_t>(count));
      return buffer;
    }
    // A time-out (EAGAIN), a read error or the peer's end all end the input.
    if (count < 0 && errno == EINTR) continue;
    return {};
  }
}

bool FDTransport::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE here, never a SIGPIPE.
    ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

bool FDTransport::sendTogether(std::string_view head, std::string_view rest) {
  while (!head.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(rest.data()), rest.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = rest.empty() ? 1 : 2;
    ssize_t count = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    auto sent = static_cast<size_t>(count);
    if (sent < head.size()) {
      head.remove_prefix(sent);
      continue;
    }
    rest.remove_prefix(sent - head.size());
    head = {};
  }
  return send(rest);
}

bool FDTransport::hungUp() {
  pollfd entry{fd_, POLLIN, 0};
  int ready = ::poll(&entry, 1, 0);
  if (ready <= 0) return false;
  if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (entry.revents & POLLIN) {
    char byte;
    ssize_t count = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return count <= 0;
  }
  return false;
}

void FDTransport::close() {
  if (!closed_.exchange(true)) ::close(fd_);
}

}  // namespace kelo

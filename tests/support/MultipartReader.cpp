#include "MultipartReader.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelo::testing {

std::string MultipartReader::Part::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

MultipartReader::MultipartReader(const std::string& socketPath) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
}

MultipartReader::~MultipartReader() { close(); }

void MultipartReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool MultipartReader::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool MultipartReader::get(const std::string& target) {
  return send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

bool MultipartReader::fill() {
  if (fd_ < 0) return false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> MultipartReader::line() {
  for (;;) {
    auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return text;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<std::string> MultipartReader::take(size_t count) {
  while (buffer_.size() < count) {
    if (!fill()) return std::nullopt;
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

namespace {

bool headerLine(const std::string& text, std::map<std::string, std::string>& into) {
  auto colon = text.find(": ");
  if (colon == std::string::npos) return false;
  into[text.substr(0, colon)] = text.substr(colon + 2);
  return true;
}

}  // namespace

std::optional<MultipartReader::Head> MultipartReader::readHead() {
  auto status = line();
  if (!status || status->rfind("HTTP/1.1 ", 0) != 0 || status->size() < 12) return std::nullopt;
  Head head;
  head.status = std::stoi(status->substr(9, 3));
  for (;;) {
    auto text = line();
    if (!text) return std::nullopt;
    if (text->empty()) return head;
    if (!headerLine(*text, head.headers)) return std::nullopt;
  }
}

std::optional<MultipartReader::Part> MultipartReader::next() {
  auto boundary = line();
  if (!boundary || *boundary != "--frame") return std::nullopt;
  Part part;
  for (;;) {
    auto text = line();
    if (!text) return std::nullopt;
    if (text->empty()) break;
    if (!headerLine(*text, part.headers)) return std::nullopt;
  }
  auto length = part.headers.find("Content-Length");
  if (length == part.headers.end()) return std::nullopt;
  auto body = take(std::stoull(length->second));
  auto end = take(2);
  if (!body || !end || *end != "\r\n") return std::nullopt;
  part.body = std::move(*body);
  return part;
}

std::string MultipartReader::rest() {
  while (fill()) {
  }
  return std::exchange(buffer_, std::string());
}

std::pair<int, std::string> MultipartReader::exchange(const std::string& socketPath, const std::string& request) {
  MultipartReader reader(socketPath);
  reader.send(request);
  auto head = reader.readHead();
  if (!head) return {0, ""};
  return {head->status, reader.rest()};
}

}  // namespace kelo::testing

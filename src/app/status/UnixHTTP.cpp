#include "app/status/UnixHTTP.h"

#include "app/AppError.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

namespace kelo::UnixHTTP {
namespace {

struct Socket {
  int fd;
  ~Socket() { ::close(fd); }
};

// UTF-8 with each invalid sequence replaced by U+FFFD, so a status line prints safely.
std::string replacingInvalid(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (valid && length > 1) {
      uint32_t code = c & (0xFF >> (length + 1));
      for (size_t k = 1; k < length; ++k) code = (code << 6) | (bytes[i + k] & 0x3F);
      static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= least[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

Response parse(std::string_view answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) throw AppError("no HTTP head in the answer");
  std::string head = replacingInvalid(answer.substr(0, end));
  std::string statusLine = head.substr(0, head.find("\r\n"));
  std::vector<std::string> pieces;
  std::stringstream stream(statusLine);
  for (std::string piece; std::getline(stream, piece, ' ');) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  int status = 0;
  bool good = pieces.size() >= 2 && pieces[0].starts_with("HTTP/1.");
  if (good) {
    const std::string& digits = pieces[1];
    auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    good = error == std::errc() && last == digits.data() + digits.size();
  }
  if (!good) throw AppError("bad status line: " + statusLine);
  return {status, std::string(answer.substr(end + 4))};
}

Response request(const std::string& socketPath, const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, double timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw systemError("socket", errno);
  Socket socket{fd};
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout);
  limit.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(limit.tv_sec)) * 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The app keeps to the 104-byte address of the platforms the service runs on, although
  // Linux allows 108, so that a home that works here works everywhere.
  if (socketPath.size() + 1 > 104) throw AppError("socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw systemError("connect", errno);

  std::string message = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (body) message += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  message += "\r\n";
  if (body) message += *body;
  for (size_t sent = 0; sent < message.size();) {
    // MSG_NOSIGNAL: a service that went away gives EPIPE, not a signal that ends the app.
    ssize_t count = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw systemError("write", errno);
    }
    sent += size_t(count);
  }
  std::string answer;
  char chunk[16384];
  for (;;) {
    ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", errno);
    }
    if (count == 0) break;
    answer.append(chunk, size_t(count));
  }
  return parse(answer);
}

}  // namespace kelo::UnixHTTP

#include "server/portmap/SystemPortMapNetwork.h"

#include "base/async/Clock.h"
#include "server/host/http/RequestTarget.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace kelo {
namespace {

constexpr size_t datagramMax = 2048;
constexpr size_t readChunk = 16384;
constexpr size_t responseMax = 524288;
constexpr double preferredLinger = 0.25;

double now() { return Clock::real().now(); }

// Closes the descriptor on every way out.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Received {
  PortMap::Bytes data;
  sockaddr_in from{};
};

std::optional<Received> receive(int fd) {
  Received received;
  received.data.assign(datagramMax, 0);
  socklen_t length = sizeof received.from;
  ssize_t n = ::recvfrom(fd, received.data.data(), received.data.size(), 0,
                         reinterpret_cast<sockaddr*>(&received.from), &length);
  if (n < 0) return std::nullopt;
  received.data.resize(static_cast<size_t>(n));
  return received;
}

void sendAll(int fd, const std::vector<PortMapNetwork::Datagram>& requests) {
  for (const auto& request : requests) {
    auto address = SystemPortMapNetwork::inetAddr(request.host, request.port);
    if (!address) continue;
    ::sendto(fd, request.payload.data(), request.payload.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  }
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// An optional sign, then digits of the base; nothing on overflow past 2^62.
std::optional<int64_t> integer(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (digit >= base) return std::nullopt;
    if (value > (int64_t{1} << 62) / base) return std::nullopt;
    value = value * base + digit;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<sockaddr_in> SystemPortMapNetwork::inetAddr(const std::string& host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (!PortMap::ipv4(host) || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

std::string SystemPortMapNetwork::string(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return "";
  return text;
}

bool SystemPortMapNetwork::wait(int fd, short events, double until, const PortMapAbandon* abandon) {
  while (true) {
    if (abandon && abandon->abandoned()) return false;
    double left = until - now();
    int milliseconds = left > 0 ? static_cast<int>(std::min(left * 1000.0, 86400000.0)) : 0;
    pollfd entries[2] = {{fd, events, 0}, {abandon ? abandon->fd() : -1, POLLIN, 0}};
    int result = ::poll(entries, abandon ? 2 : 1, milliseconds);
    if (result < 0 && errno == EINTR) continue;
    if (abandon && abandon->abandoned()) return false;
    return result > 0 && (entries[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
}

std::optional<std::string> SystemPortMapNetwork::defaultGateway(std::string_view routeTable) {
  std::istringstream lines{std::string(routeTable)};
  std::string line;
  std::getline(lines, line);  // the column names
  std::optional<std::string> best;
  long bestMetric = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    auto flagBits = integer(flags, 16);
    auto metricValue = integer(metric, 10);
    auto gatewayBits = integer(gateway, 16);
    constexpr int64_t up = 0x1, viaGateway = 0x2;
    if (destination != "00000000" || mask != "00000000" || !flagBits || !metricValue || !gatewayBits) continue;
    if ((*flagBits & (up | viaGateway)) != (up | viaGateway) || gateway.size() != 8) continue;
    // The kernel prints the address in host byte order, which is little-endian here.
    in_addr address{};
    address.s_addr = static_cast<uint32_t>(*gatewayBits);
    if (!best || *metricValue < bestMetric) {
      best = string(address);
      bestMetric = *metricValue;
    }
  }
  if (best && !PortMap::ipv4(*best)) return std::nullopt;
  return best;
}

std::optional<std::string> SystemPortMapNetwork::gateway() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return defaultGateway(text.str());
}

std::optional<std::string> SystemPortMapNetwork::localAddress(const std::string& towards) {
  auto target = inetAddr(towards, 9);
  if (!target) return std::nullopt;
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket.valid()) return std::nullopt;
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*target), sizeof *target) != 0) return std::nullopt;
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return std::nullopt;
  std::string text = string(own.sin_addr);
  if (text == "0.0.0.0" || text.empty()) return std::nullopt;
  return text;
}

std::optional<PortMap::Bytes> SystemPortMapNetwork::udp(const std::string& host, uint16_t port,
                                                        const PortMap::Bytes& payload,
                                                        const std::vector<double>& timeouts,
                                                        const std::function<bool(const PortMap::Bytes&)>& accept,
                                                        const PortMapAbandon* abandon) {
  auto target = inetAddr(host, port);
  if (!target) return std::nullopt;
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket.valid()) return std::nullopt;
  for (double timeout : timeouts) {
    if (abandon && abandon->abandoned()) return std::nullopt;
    if (::sendto(socket.fd(), payload.data(), payload.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&*target), sizeof *target) < 0) {
      return std::nullopt;
    }
    double end = now() + timeout;
    while (wait(socket.fd(), POLLIN, end, abandon)) {
      auto received = receive(socket.fd());
      if (!received) break;
      if (string(received->from.sin_addr) != host || ntohs(received->from.sin_port) != port) continue;
      if (accept(received->data)) return received->data;
    }
  }
  return std::nullopt;
}

std::vector<PortMapNetwork::Answer> SystemPortMapNetwork::ssdp(const std::vector<Datagram>& requests, double waitTime,
                                                               const std::optional<std::string>& localAddress,
                                                               const std::optional<std::string>& preferFrom,
                                                               const PortMapAbandon* abandon) {
  std::vector<Answer> answers;
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket.valid()) return answers;
  unsigned char ttl = 2;
  ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  if (localAddress) {
    if (auto local = inetAddr(*localAddress, 0)) {
      ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &local->sin_addr, sizeof local->sin_addr);
    }
  }
  sendAll(socket.fd(), requests);
  double start = now();
  double end = start + waitTime;
  double firstPhase = start + std::min(waitTime / 3, 0.5);
  bool sentAgain = false;
  while (true) {
    double until = sentAgain ? end : std::min(firstPhase, end);
    if (wait(socket.fd(), POLLIN, until, abandon)) {
      if (auto received = receive(socket.fd())) {
        std::string from = string(received->from.sin_addr);
        answers.push_back({from, repairUTF8(std::string_view(reinterpret_cast<const char*>(received->data.data()),
                                                             received->data.size()))});
        if (preferFrom && from == *preferFrom) end = std::min(end, now() + preferredLinger);
        continue;
      }
    }
    if (now() >= end || (abandon && abandon->abandoned())) break;
    if (!sentAgain) {
      sendAll(socket.fd(), requests);
      sentAgain = true;
    }
  }
  return answers;
}

std::optional<std::string> SystemPortMapNetwork::requestTarget(const PortMap::URL& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (url.query) target += "?" + *url.query;
  for (char c : target) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  return target;
}

bool SystemPortMapNetwork::refusedHost(const std::string& host) {
  auto addressClass = PortMap::classify(host);
  if (addressClass == PortMap::AddressClass::loopback || addressClass == PortMap::AddressClass::linkLocal ||
      addressClass == PortMap::AddressClass::unspecified) {
    return true;
  }
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  bool own = false;
  for (ifaddrs* entry = interfaces; entry && !own; entry = entry->ifa_next) {
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
      own = string(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr) == host;
    }
  }
  ::freeifaddrs(interfaces);
  return own;
}

PortMapNetwork::Response SystemPortMapNetwork::http(const PortMap::URL& url, const std::string& method,
                                                    const std::map<std::string, std::string>& headers,
                                                    const std::optional<std::string>& body, double timeout,
                                                    const PortMapAbandon* abandon) {
  const std::string notHTTP = "not an http://<IPv4> URL: " + url.text;
  if (url.scheme != "http" || !url.authority || url.host.empty()) throw PortMapNetworkError(notHTTP);
  uint16_t port = url.port.value_or(80);
  auto address = inetAddr(url.host, port);
  auto target = requestTarget(url);
  if (!address || !target) throw PortMapNetworkError(notHTTP);
  if (refusedHost(url.host)) throw PortMapNetworkError("not a router address: " + url.text);

  double deadline = now() + timeout;
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket.valid()) throw PortMapNetworkError("socket: " + std::to_string(errno));
  // Broken pipes are suppressed per send (MSG_NOSIGNAL).
  ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);

  const std::string refused = "connect " + url.host + ": timed out or refused";
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINPROGRESS || !wait(socket.fd(), POLLOUT, deadline, abandon)) throw PortMapNetworkError(refused);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw PortMapNetworkError("connect " + url.host + ": " + std::strerror(error));
  }

  std::string request = method + " " + *target + " HTTP/1.1\r\n";
  request += "Host: " + url.host + ":" + std::to_string(port) + "\r\n";
  request += "Connection: close\r\n";
  request += "User-Agent: KeloDesk portmap\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;

  size_t sent = 0;
  while (sent < request.size()) {
    if (!wait(socket.fd(), POLLOUT, deadline, abandon)) throw PortMapNetworkError("send: timed out");
    ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw PortMapNetworkError("send: " + std::to_string(errno));
    }
    sent += static_cast<size_t>(n);
  }

  std::string response;
  std::vector<char> chunk(readChunk);
  int on = 1;
  while (response.size() < responseMax) {
    // Routers write head and body apart; acknowledging at once keeps their second write from
    // waiting on our delayed ACK (about 40 ms per exchange). The kernel clears it again.
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    if (!wait(socket.fd(), POLLIN, deadline, abandon)) throw PortMapNetworkError("read: timed out");
    ssize_t n = ::recv(socket.fd(), chunk.data(), chunk.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw PortMapNetworkError("read: " + std::to_string(errno));
    }
    response.append(chunk.data(), static_cast<size_t>(n));
  }
  return parseHTTPResponse(response);
}

PortMapNetwork::Response SystemPortMapNetwork::parseHTTPResponse(std::string_view bytes) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) throw PortMapNetworkError("no HTTP header");
  std::string head = repairUTF8(bytes.substr(0, headEnd));
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  auto pieces = splitDroppingEmpty(lines[0], ' ');
  std::optional<int64_t> status;
  if (pieces.size() >= 2 && pieces[0].rfind("HTTP/", 0) == 0) status = integer(pieces[1], 10);
  if (!status || *status < INT32_MIN || *status > INT32_MAX) throw PortMapNetworkError("not an HTTP response");

  std::string_view rest = bytes.substr(headEnd + 4);
  bool chunked = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lowerASCII(lines[i]);
    if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos) chunked = true;
  }
  std::string body;
  if (!chunked) {
    body = std::string(rest);
  } else {
    while (true) {
      size_t lineEnd = rest.find("\r\n");
      if (lineEnd == std::string_view::npos) break;
      auto sizePieces = splitDroppingEmpty(rest.substr(0, lineEnd), ';');
      std::string_view sizeText = sizePieces.empty() ? std::string_view() : sizePieces[0];
      while (!sizeText.empty() && (sizeText.front() == ' ' || sizeText.front() == '\t')) sizeText.remove_prefix(1);
      while (!sizeText.empty() && (sizeText.back() == ' ' || sizeText.back() == '\t')) sizeText.remove_suffix(1);
      auto size = integer(sizeText, 16);
      if (!size || *size < 1) break;
      rest.remove_prefix(lineEnd + 2);
      if (static_cast<uint64_t>(*size) > rest.size()) break;
      body.append(rest.substr(0, static_cast<size_t>(*size)));
      rest.remove_prefix(std::min(rest.size(), static_cast<size_t>(*size) + 2));
    }
  }
  return {static_cast<int>(*status), repairUTF8(body)};
}

}  // namespace kelo

#include "Signal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "base/text/Json.h"

namespace {

// An offer record is at most 64 KiB; a bit more is read so that an oversized one is refused
// with the record's own words.
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxHead = 16 << 10;

void setTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void sendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += size_t(n);
  }
}

struct Message {
  std::string head;  // start line and headers
  std::string body;
};

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

std::optional<size_t> contentLength(const std::string& head) {
  std::string l = lower(head);
  size_t at = l.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  at += 17;
  while (at < l.size() && l[at] == ' ') ++at;
  size_t end = at;
  while (end < l.size() && std::isdigit(uint8_t(l[end]))) ++end;
  if (end == at || end - at > 9) return std::nullopt;
  return std::stoul(l.substr(at, end - at));
}

// Reads one message; nullopt when the peer went away or sent something unreadable.
std::optional<Message> readMessage(int fd, bool* tooLarge) {
  std::string buf;
  char chunk[8192];
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, size_t(n));
  }
  Message m{buf.substr(0, headEnd + 2), buf.substr(headEnd + 4)};
  size_t want = contentLength(m.head).value_or(0);
  if (want > kMaxBody) {
    if (tooLarge) *tooLarge = true;
    return m;
  }
  while (m.body.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    m.body.append(chunk, size_t(n));
  }
  m.body.resize(want);
  return m;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void respond(int fd, int status, const std::string& body) {
  // The test page is served from another origin than this port.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                     "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: content-type\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  sendAll(fd, head + body);
}

std::string errorBody(const std::string& text) { return kelo::JsonWriter::compact({{"error", text}}); }

}  // namespace

SignalServer::SignalServer(const std::string& address, Handler handle) : handle_(std::move(handle)) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--signal takes IP:PORT");
  std::string ip = address.substr(0, colon);
  if (ip.size() > 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  unsigned long port = std::strtoul(address.c_str() + colon + 1, nullptr, 10);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    len = sizeof *v6;
  } else {
    throw std::runtime_error("--signal: " + ip + " is not an IP address");
  }
  listenFd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 64) != 0) {
    std::string why = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("--signal " + address + ": " + why);
  }
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  thread_ = std::thread([this] { serve(); });
}

SignalServer::~SignalServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

void SignalServer::serve() {
  while (!stopping_) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
    // A browser keeps spare connections open without a request: each gets its own thread.
    std::thread([this, fd, ip = std::string(text)] {
      answer(fd, ip);
      ::close(fd);
    }).detach();
  }
}

void SignalServer::answer(int fd, const std::string& sourceIp) {
  setTimeout(fd, 10'000);
  bool tooLarge = false;
  auto m = readMessage(fd, &tooLarge);
  if (!m) return;
  if (tooLarge) return respond(fd, 413, errorBody("request body too large"));
  std::string line = m->head.substr(0, m->head.find("\r\n"));
  if (line.rfind("OPTIONS ", 0) == 0) return respond(fd, 204, "");
  if (line.rfind("POST /rtc/offer ", 0) != 0) return respond(fd, 404, errorBody("no such endpoint"));
  SignalAnswer a = handle_(m->body, sourceIp);
  respond(fd, a.status, a.body);
}

SignalAnswer postSignal(const std::string& url, const std::string& body, int timeoutMs) {
  if (url.rfind("http://", 0) != 0) throw std::runtime_error("--signal takes an http:// URL");
  std::string rest = url.substr(7);
  size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/rtc/offer" : rest.substr(slash);
  size_t colon = hostPort.rfind(':');
  std::string host = colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
  std::string port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("cannot resolve " + host);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeout(fd, timeoutMs);
  bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!connected) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(url + ": " + why);
  }
  sendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: " + hostPort +
                  "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  auto m = readMessage(fd, nullptr);
  ::close(fd);
  if (!m) throw std::runtime_error("no answer from " + url);
  SignalAnswer a;
  size_t sp = m->head.find(' ');
  a.status = sp == std::string::npos ? 0 : std::atoi(m->head.c_str() + sp + 1);
  a.body = m->body;
  return a;
}

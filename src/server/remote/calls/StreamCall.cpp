#include "server/remote/calls/StreamCall.h"

#include "base/text/Json.h"
#include "server/remote/calls/DuplexWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelo::StreamCall {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw LinkCallError(std::string("connection lost: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Reads exactly `size` bytes; false at the end of the stream before the first byte.
bool readExact(int fd, char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LinkCallError(std::string("connection lost: ") + std::strerror(errno));
    }
    if (n == 0) {
      if (got == 0) return false;
      throw LinkCallError("connection lost in the middle of a message");
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

class StreamResponder final : public RpcResponder {
 public:
  StreamResponder(std::shared_ptr<Socket> socket, bool duplex) : socket_(std::move(socket)), duplex_(duplex) {}

  void respond(uint16_t status, const Headers& headers, const std::string& body) override {
    writeHead(status, headers, body.size());
    writeAll(socket_->fd(), body);
    ::shutdown(socket_->fd(), SHUT_WR);
  }

  std::shared_ptr<LinkDuplex> acceptDuplex(const Headers& headers) override {
    if (!duplex_) throw LinkCallError("not a duplex request");
    writeHead(101, headers, 0);
    return std::make_shared<StreamDuplex>(socket_);
  }

 private:
  void writeHead(uint16_t status, const Headers& headers, size_t length) {
    Json head{{"status", status}, {"headers", headers}, {"length", length}};
    writeAll(socket_->fd(), JsonWriter::compact(head) + "\n");
  }

  std::shared_ptr<Socket> socket_;
  bool duplex_;
};

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void StreamDuplex::send(const DuplexMessage& message) {
  std::string wire = DuplexWire::encode(message);
  if (wire.size() - DuplexWire::kHeaderSize > kDuplexMessageLimit) {
    throw LinkCallError(duplexSendTooLarge(wire.size() - DuplexWire::kHeaderSize));
  }
  std::lock_guard lock(sendMutex_);
  if (finished_) throw LinkCallError("duplex stream finished");
  writeAll(socket_->fd(), wire);
}

std::optional<DuplexMessage> StreamDuplex::recv() {
  std::lock_guard lock(recvMutex_);
  if (cancelled_) return std::nullopt;
  char head[DuplexWire::kHeaderSize];
  if (!readExact(socket_->fd(), head, sizeof head)) return std::nullopt;
  auto header = DuplexWire::readHeader(std::string_view(head, sizeof head));
  DuplexWire::checkLength(header);
  std::string payload(header.length, '\0');
  if (header.length > 0 && !readExact(socket_->fd(), payload.data(), payload.size())) {
    throw LinkCallError("connection lost in the middle of a message");
  }
  return DuplexWire::decodePayload(header, payload);
}

void StreamDuplex::finish() {
  std::lock_guard lock(sendMutex_);
  if (finished_) return;
  finished_ = true;
  ::shutdown(socket_->fd(), SHUT_WR);
}

void StreamDuplex::cancel() {
  // Not under recvMutex_: a waiting recv() holds it. Shutting the reading side down ends the
  // wait with the end of the stream.
  cancelled_ = true;
  ::shutdown(socket_->fd(), SHUT_RD);
}

std::optional<std::string> readLine(int fd, size_t limit) {
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() >= limit) return std::nullopt;
    line += c;
  }
}

void serve(std::shared_ptr<Socket> socket, const Handler& handler) {
  auto line = readLine(socket->fd(), kHeadLimit);
  if (!line) return;
  Json head = parseJson(*line);
  RpcRequest request;
  uint64_t length = 0;
  bool valid = head.is_object() && head.contains("method") && head["method"].is_string() &&
               head.contains("path") && head["path"].is_string() &&
               (!head.contains("duplex") || head["duplex"].is_boolean()) &&
               (!head.contains("length") || head["length"].is_number_unsigned());
  if (valid) {
    request.method = head["method"].get<std::string>();
    request.path = head["path"].get<std::string>();
    request.duplex = head.value("duplex", false);
    length = head.value("length", uint64_t{0});
  }
  StreamResponder responder(socket, request.duplex);
  if (!valid || length > kBodyLimit) {
    std::string error = valid ? "request body over 4 MiB" : "malformed call head";
    try {
      responder.respond(400, {{"content-type", "application/json"}}, JsonWriter::compact(Json{{"error", error}}));
    } catch (const LinkCallError&) {
    }
    return;
  }
  std::string body(length, '\0');
  try {
    if (length > 0 && !readExact(socket->fd(), body.data(), body.size())) return;
  } catch (const LinkCallError&) {
    return;
  }
  handler(request, body, responder);
}

Reply call(std::shared_ptr<Socket> socket, const RpcRequest& request, const std::string& body) {
  Json head{{"method", request.method}, {"path", request.path}, {"duplex", request.duplex}, {"length", body.size()}};
  writeAll(socket->fd(), JsonWriter::compact(head) + "\n" + body);
  auto line = readLine(socket->fd(), kHeadLimit);
  if (!line) throw LinkCallError("no answer");
  Json answer = parseJson(*line);
  if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_number_unsigned()) {
    throw LinkCallError("malformed answer head");
  }
  Reply reply;
  reply.status = answer["status"].get<uint16_t>();
  if (answer.contains("headers") && answer["headers"].is_object()) {
    for (auto& [name, value] : answer["headers"].items()) {
      if (value.is_string()) reply.headers[name] = value.get<std::string>();
    }
  }
  if (reply.status == 101) {
    reply.duplex = std::make_shared<StreamDuplex>(socket);
    return reply;
  }
  uint64_t length = answer.value("length", uint64_t{0});
  if (length > kBodyLimit) throw LinkCallError("answer body over 4 MiB");
  reply.body.assign(length, '\0');
  if (length > 0 && !readExact(socket->fd(), reply.body.data(), reply.body.size())) {
    throw LinkCallError("answer ended early");
  }
  return reply;
}

}  // namespace kelo::StreamCall

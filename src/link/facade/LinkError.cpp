#include "link/facade/LinkError.h"

namespace kk_link_ffi {

namespace {

const char* prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument: return "invalid argument: ";
    case ErrorKind::Bind: return "bind failed: ";
    case ErrorKind::Connect: return "connect failed: ";
    case ErrorKind::Timeout: return "timed out: ";
    case ErrorKind::Denied: return "denied: ";
    case ErrorKind::Protocol: return "protocol error: ";
    case ErrorKind::Closed: return "session closed: ";
    case ErrorKind::Binding: return "binding: ";
    case ErrorKind::Datagram: return "datagram: ";
    case ErrorKind::Io: return "";
    case ErrorKind::Media: return "media: ";
    case ErrorKind::Internal: return "";
  }
  return "";
}

}  // namespace

std::string LinkError::text(ErrorKind kind, DenyCode code, const std::string& message) {
  if (kind == ErrorKind::Denied) return std::string("denied (") + denyCodeText(code) + "): " + message;
  return prefix(kind) + message;
}

LinkError::LinkError(ErrorKind kind, std::string message)
    : std::runtime_error(text(kind, DenyCode::busy, message)), kind_(kind), message_(std::move(message)) {}

LinkError::LinkError(DenyCode code, std::string message)
    : std::runtime_error(text(ErrorKind::Denied, code, message)), kind_(ErrorKind::Denied), code_(code),
      message_(std::move(message)) {}

const char* denyCodeText(DenyCode code) {
  switch (code) {
    case DenyCode::unauthorized: return "unauthorized";
    case DenyCode::rateLimited: return "rate-limited";
    case DenyCode::busy: return "busy";
  }
  return "busy";
}

const char* pathKindName(PathKind kind) {
  static const char* names[] = {"relay", "lan", "direct", "punched", "none"};
  return names[uint8_t(kind) < 5 ? uint8_t(kind) : 4];
}

const char* ifaceName(Iface iface) {
  static const char* names[] = {"wifi", "cellular", "wired", "other"};
  return names[uint8_t(iface) < 4 ? uint8_t(iface) : 3];
}

const char* transportName(Transport transport) { return transport == Transport::rtc ? "rtc" : "quic"; }

}  // namespace kk_link_ffi

#include "link/core/LinkError.h"

namespace kk_link::error {

const char* deny_text(DenyCode code) {
  switch (code) {
    case DenyCode::unauthorized: return "unauthorized";
    case DenyCode::rateLimited: return "rate-limited";
    default: return "busy";
  }
}

DenyCode parse_deny_code(std::string_view text) {
  if (text == "unauthorized") return DenyCode::unauthorized;
  if (text == "rate-limited") return DenyCode::rateLimited;
  return DenyCode::busy;
}

std::string LinkError::display(ErrorKind kind, DenyCode deny, const std::string& m) {
  switch (kind) {
    case ErrorKind::InvalidArgument: return "invalid argument: " + m;
    case ErrorKind::Bind: return "bind failed: " + m;
    case ErrorKind::Connect: return "connect failed: " + m;
    case ErrorKind::Timeout: return "timed out: " + m;
    case ErrorKind::Denied: return std::string("denied (") + deny_text(deny) + "): " + m;
    case ErrorKind::Protocol: return "protocol error: " + m;
    case ErrorKind::Closed: return "session closed: " + m;
    case ErrorKind::Binding: return "binding: " + m;
    case ErrorKind::Datagram: return "datagram: " + m;
    case ErrorKind::Io: return m;
    case ErrorKind::Media: return "media: " + m;
  }
  return m;
}

LinkError::LinkError(ErrorKind kind, std::string message)
    : std::runtime_error(display(kind, DenyCode::busy, message)), kind_(kind), message_(std::move(message)) {}

LinkError::LinkError(DenyCode code, std::string message)
    : std::runtime_error(display(ErrorKind::Denied, code, message)),
      kind_(ErrorKind::Denied),
      deny_(code),
      message_(std::move(message)) {}

}  // namespace kk_link::error

#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kk_link::error {

// Why a server refuses a client; a refused session closes with close code value + 1.
enum class DenyCode : uint8_t { unauthorized = 0, rateLimited = 1, busy = 2 };

const char* deny_text(DenyCode code);
// Exact, case-sensitive; every other text (the empty one too) means busy.
DenyCode parse_deny_code(std::string_view text);

enum class ErrorKind : uint8_t {
  InvalidArgument = 0,
  Bind = 1,
  Connect = 2,
  Timeout = 3,
  Denied = 4,
  Protocol = 5,
  Closed = 6,
  Binding = 7,
  Datagram = 8,
  Io = 9,
  Media = 10,
};

// The one error of the link core. Thrown by fallible operations; what() is the display text.
class LinkError : public std::runtime_error {
 public:
  LinkError(ErrorKind kind, std::string message);
  LinkError(DenyCode code, std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  DenyCode deny() const { return deny_; }

  static std::string display(ErrorKind kind, DenyCode deny, const std::string& message);

 private:
  ErrorKind kind_;
  DenyCode deny_ = DenyCode::busy;
  std::string message_;
};

inline LinkError invalid(std::string m) { return LinkError(ErrorKind::InvalidArgument, std::move(m)); }
inline LinkError protocol(std::string m) { return LinkError(ErrorKind::Protocol, std::move(m)); }
inline LinkError closed(std::string m) { return LinkError(ErrorKind::Closed, std::move(m)); }

}  // namespace kk_link::error

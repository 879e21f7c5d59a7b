#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/core/endpoint/Binding.h"

namespace kk_link::rtc::signal {

// Neither record is read past this many bytes.
constexpr size_t kMaxRecordBytes = 65536;

// The offering side's record; `offer` is its SDP exactly as its WebRTC stack wrote it.
struct RtcOffer {
  uint32_t v = 1;
  std::string offer;
  struct Device {
    std::string id;
    std::string name;
  } device;
  std::optional<std::string> rk;       // lower-case hex SHA-256 of a restart token
  std::optional<std::string> restart;  // the token, when this offer restarts a connection

  // Throws LinkError (InvalidArgument).
  static RtcOffer parse(std::string_view text);
  std::string to_json() const;
};

// The answering side's record, signed by its identity key.
struct RtcAnswer {
  uint32_t v = 1;
  std::string answer;
  std::string fingerprint;  // "sha256:" and 64 lower-case hex digits
  binding::Binding binding;
  std::string sig;  // base64 of r ‖ s
  bool restarts = false;

  // Throws LinkError (Protocol); the version is checked by verify_answer.
  static RtcAnswer parse(std::string_view text);
  std::string to_json() const;
};

// Exactly 64 digits or lower-case a-f: what an offer's `rk` must be to count.
bool valid_restart_key(std::string_view text);

}  // namespace kk_link::rtc::signal
